#include "qv-ipc/status.h"

#include "qv-ipc/overloaded.h"

#include <type_traits>

namespace qv::ipc {

namespace {

// Keys whose absent value is left out.
void opt(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.key(key).string(*v);
}
void opt(json::Writer& w, std::string_view key, const std::optional<bool>& v) {
  if (v) w.key(key).boolean(*v);
}
void opt(json::Writer& w, std::string_view key, const std::optional<double>& v) {
  if (v) w.key(key).f64(*v);
}
void opt(json::Writer& w, std::string_view key, const std::optional<std::int64_t>& v) {
  if (v) w.key(key).i64(*v);
}
template <class T>
requires std::is_unsigned_v<T>
void opt(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  if (v) w.key(key).u64(*v);
}

void write_counts(json::Writer& w, const std::map<std::string, std::int64_t>& counts) {
  w.begin_object();
  for (const auto& [k, n] : counts) w.key(k).i64(n);
  w.end_object();
}

}  // namespace

std::string_view name(DnsMode m) {
  switch (m) {
    case DnsMode::Phone:
      return "phone";
    case DnsMode::Public:
      return "public";
    case DnsMode::Unmanaged:
      return "unmanaged";
  }
  return "phone";
}

void write_json(json::Writer& w, const PhoneState& state) {
  w.begin_object().key("state");
  std::visit(detail::Overloaded{
                 [&](const PhoneState::NoUsbService&) { w.string("no_usb_service"); },
                 [&](const PhoneState::NoPhone&) { w.string("no_phone"); },
                 [&](const PhoneState::ChoosePhone&) { w.string("choose_phone"); },
                 [&](const PhoneState::Idle&) { w.string("idle"); },
                 [&](const PhoneState::Connecting&) { w.string("connecting"); },
                 [&](const PhoneState::Connected& c) {
                   w.string("connected").key("phone_version").string(c.phone_version).key("dns").string(name(c.dns));
                 },
                 [&](const PhoneState::Retrying& r) {
                   w.string("retrying").key("reason");
                   write_json(w, r.reason);
                 },
             },
             state.value);
  w.end_object();
}

void write_json(json::Writer& w, const StrictDnsState& state) {
  w.begin_object().key("state");
  std::visit(detail::Overloaded{
                 [&](const StrictDnsState::NotApplicable&) { w.string("not_applicable"); },
                 [&](const StrictDnsState::On&) { w.string("on"); },
                 [&](const StrictDnsState::Off& off) { w.string("off").key("reason").string(off.reason); },
                 [&](const StrictDnsState::Disabled&) { w.string("disabled"); },
                 [&](const StrictDnsState::Unknown&) { w.string("unknown"); },
             },
             state.value);
  w.end_object();
}

void write_json(json::Writer& w, const SettingsView& settings) {
  w.begin_object().key("auto_connect").boolean(settings.auto_connect).key("chosen_serial");
  if (settings.chosen_serial) {
    w.string(*settings.chosen_serial);
  } else {
    w.null();
  }
  w.key("strict_dns").boolean(settings.strict_dns).end_object();
}

void write_json(json::Writer& w, const MetricsFrame& f) {
  w.begin_object();
  opt(w, "carrier", f.carrier);
  opt(w, "radio", f.radio);
  opt(w, "sharing", f.sharing);
  opt(w, "download", f.download);
  opt(w, "upload", f.upload);
  opt(w, "session_bytes", f.session_bytes);
  opt(w, "quality_score", f.quality_score);
  opt(w, "latency", f.latency);
  opt(w, "loss", f.loss);
  opt(w, "battery", f.battery);
  opt(w, "charging", f.charging);
  opt(w, "low_power", f.low_power);
  opt(w, "thermal", f.thermal);
  opt(w, "exit_ok", f.exit_ok);
  opt(w, "exit_latency", f.exit_latency);
  opt(w, "connects_ok", f.connects_ok);
  if (f.connects_failed) write_counts(w.key("connects_failed"), *f.connects_failed);
  w.end_object();
}

void write_json(json::Writer& w, const TrailSample& sample) {
  w.begin_object().key("download").f64(sample.download).key("upload").f64(sample.upload).end_object();
}

void write_json(json::Writer& w, const SimInfo& sim) {
  w.begin_object();
  opt(w, "bundle", sim.bundle);
  opt(w, "mcc", sim.mcc);
  opt(w, "mnc", sim.mnc);
  w.end_object();
}

void write_json(json::Writer& w, const BatteryInfo& b) {
  w.begin_object();
  opt(w, "level", b.level);
  w.key("charging").boolean(b.charging);
  w.key("external_connected").boolean(b.external_connected);
  w.key("fully_charged").boolean(b.fully_charged);
  opt(w, "watts", b.watts);
  opt(w, "adapter_watts", b.adapter_watts);
  w.key("wireless").boolean(b.wireless);
  opt(w, "health", b.health);
  opt(w, "cycles", b.cycles);
  opt(w, "design_capacity", b.design_capacity);
  opt(w, "full_charge_capacity", b.full_charge_capacity);
  opt(w, "input_watts", b.input_watts);
  opt(w, "minutes_to_full", b.minutes_to_full);
  opt(w, "temperature", b.temperature);
  w.end_object();
}

void write_json(json::Writer& w, const UsbDetails& usb) {
  w.begin_object();
  opt(w, "model", usb.model);
  opt(w, "os_version", usb.os_version);
  w.key("sims").begin_array();
  for (const SimInfo& sim : usb.sims) write_json(w, sim);
  w.end_array();
  opt(w, "baseband", usb.baseband);
  opt(w, "sim_tray", usb.sim_tray);
  if (usb.battery) write_json(w.key("battery"), *usb.battery);
  w.end_object();
}

void write_json(json::Writer& w, const PhoneView& view) {
  w.begin_object();
  if (view.frame) write_json(w.key("frame"), *view.frame);
  w.key("stale").boolean(view.stale);
  w.key("trail").begin_array();
  for (const std::optional<TrailSample>& sample : view.trail) {
    if (sample) {
      write_json(w, *sample);
    } else {
      w.null();
    }
  }
  w.end_array();
  if (view.usb) write_json(w.key("usb"), *view.usb);
  w.end_object();
}

void write_json(json::Writer& w, const DeviceLabel& label) {
  w.begin_object();
  opt(w, "name", label.name);
  opt(w, "model", label.model);
  w.end_object();
}

void write_json(json::Writer& w, const StatusSnapshot& s) {
  w.begin_object();
  write_json(w.key("state"), s.state);
  w.key("devices").begin_array();
  for (const std::string& serial : s.devices) w.string(serial);
  w.end_array();
  w.key("selected");
  if (s.selected) {
    w.string(*s.selected);
  } else {
    w.null();
  }
  w.key("wants_connection").boolean(s.wants_connection);
  w.key("phone");
  if (s.phone) {
    write_json(w, *s.phone);
  } else {
    w.null();
  }
  w.key("labels").begin_object();
  for (const auto& [serial, label] : s.labels) write_json(w.key(serial), label);
  w.end_object();
  write_json(w.key("settings"), s.settings);
  write_json(w.key("health"), s.health);
  if (s.socks_port) w.key("socks_port").u64(*s.socks_port);
  write_json(w.key("strict_dns"), s.strict_dns);
  w.end_object();
}

}  // namespace qv::ipc
