/*
 * Builds the status snapshot from the controller's fields and keeps per-phone labels in step with
 * the usbmux device list. build_status combines select_phone, build_phone_view and a private
 * priority chain of phone states, and publish_status passes the result on only when it differs
 * from the published one. describe_new_phones, stale_phones and forget_phone start, find and drop
 * label work per serial.
 */
#include <algorithm>
#include <utility>

#include "qv-controller/controller_state.h"
#include "qv-phone/lockdown_describe.h"

namespace qv::controller {

// A chosen serial matches the first device with exactly that serial and never falls back to
// another, so an unlisted choice is Missing; without a choice, zero devices are Missing, one is
// Found and more are Ambiguous. The returned pointer points into devices.
PhoneSelection select_phone(std::span<const UsbmuxDevice> devices, const std::optional<std::string>& chosen) {
  if (chosen) {
    for (const UsbmuxDevice& d : devices) {
      if (d.serial == *chosen) return {Selection::Found, &d};
    }
    return {Selection::Missing, nullptr};
  }
  if (devices.empty()) return {Selection::Missing, nullptr};
  if (devices.size() == 1) return {Selection::Found, &devices.front()};
  return {Selection::Ambiguous, nullptr};
}

std::optional<ipc::PhoneView> build_phone_view(const phone_api::MetricsSample& sample, MonoTime now,
                                               const std::optional<ipc::UsbDetails>& usb) {
  if (sample.frame && sample.taken_at) {
    // A taken_at ahead of now counts as age zero; truncation to whole seconds then makes 5999 ms
    // count as 5 s.
    const auto age = now > *sample.taken_at ? now - *sample.taken_at : MonoTime::duration::zero();
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(age);
    if (whole < kFrameGoneAge) {
      ipc::PhoneView view;
      view.frame = sample.frame;
      view.stale = whole >= kFrameStaleAge;
      view.trail = sample.trail;
      view.usb = usb;
      return view;
    }
  }
  // Without a usable frame, USB details alone still make a view with no frame, not stale and an
  // empty trail.
  if (usb) {
    ipc::PhoneView view;
    view.usb = usb;
    return view;
  }
  return std::nullopt;
}

namespace {

// First match wins, so a session outranks a running connect and an unlisted chosen phone outranks
// last_error; reordering the checks changes what clients see.
ipc::PhoneState state_of(const Controller& c) {
  if (!c.usbmux_listening) return ipc::PhoneState::NoUsbService{};
  if (c.session) return ipc::PhoneState::Connected{c.session->hello.version, c.session->dns_mode};
  if (c.connecting) return ipc::PhoneState::Connecting{};
  if (c.devices.empty()) return ipc::PhoneState::NoPhone{};
  if (!c.wants_connection()) return ipc::PhoneState::Idle{};
  const std::optional<std::string>& chosen = c.settings.stored.chosen_serial;
  if (!chosen && c.devices.size() >= 2) return ipc::PhoneState::ChoosePhone{};
  if (chosen && select_phone(c.devices, chosen).kind == Selection::Missing) {
    return ipc::PhoneState::Retrying{ipc::ErrorReason(ipc::ErrorCode::ChosenPhoneMissing)};
  }
  if (c.last_error) return ipc::PhoneState::Retrying{*c.last_error};
  return ipc::PhoneState::Connecting{};
}

}  // namespace

ipc::StatusSnapshot build_status(const Controller& c) {
  const settings::Stored& stored = c.settings.stored;
  ipc::StatusSnapshot s;
  s.state = state_of(c);
  s.devices.reserve(c.devices.size());
  for (const UsbmuxDevice& d : c.devices) s.devices.push_back(d.serial);
  // A session's serial wins over the stored choice, which may name another phone.
  s.selected = c.session ? std::optional<std::string>(c.session->serial) : stored.chosen_serial;
  s.wants_connection = c.wants_connection();
  s.phone = build_phone_view(c.metrics, c.now(), c.battery_details);
  s.labels = c.labels;
  s.settings = ipc::SettingsView{stored.auto_connect, stored.chosen_serial, stored.strict_dns};
  s.health.cause = c.health.cause();
  s.health.since = c.health.issue_since();
  s.health.last_issue = c.health.last_issue();
  // No SOCKS port is reported once the session's backend is taken out.
  if (c.session && c.session->backend) s.socks_port = c.session->relay.port();
  s.strict_dns = c.session ? c.session->strict_dns : ipc::StrictDnsState(ipc::StrictDnsState::NotApplicable{});
  return s;
}

void publish_status(Controller& c) {
  ipc::StatusSnapshot next = build_status(c);
  c.status.send_if_modified([&](ipc::StatusSnapshot& current) {
    // Returning false leaves subscribers unwoken when the snapshot compares equal, down to label
    // fields.
    if (current == next) return false;
    current = std::move(next);
    return true;
  });
}

void describe_new_phones(Controller& c, const SessionEventSender& events) {
  for (const UsbmuxDevice& d : c.devices) {
    if (c.labels.contains(d.serial) || c.describing.contains(d.serial)) continue;
    // Pre-increment makes the first token 1; the stored token lets a result from a forgotten,
    // earlier task be told apart from the current one.
    const std::uint64_t token = ++c.describe_counter;
    phone::PhoneTarget target(d.serial, d.device_id, c.config.usbmuxd);
    auto task = async::spawn(c.executor, lockdown::describe_task(std::move(target), d.serial, events, token));
    c.describing[d.serial] = Describing{token, std::move(task)};
  }
}

void forget_phone(Controller& c, const std::string& serial) {
  c.labels.erase(serial);
  auto entry = c.describing.find(serial);
  // A serial without a describe task only loses its label.
  if (entry == c.describing.end()) return;
  entry->second.task.abort();
  c.describing.erase(entry);
}

// Labels are scanned first, so an unlisted serial with both a label and a task appears twice; a
// second forget_phone on it finds nothing left to remove.
std::vector<std::string> stale_phones(const Controller& c, std::span<const UsbmuxDevice> devices) {
  const auto gone = [&](const std::string& serial) {
    return std::none_of(devices.begin(), devices.end(), [&](const UsbmuxDevice& d) { return d.serial == serial; });
  };
  std::vector<std::string> stale;
  for (const auto& [serial, label] : c.labels) {
    if (gone(serial)) stale.push_back(serial);
  }
  for (const auto& [serial, entry] : c.describing) {
    if (gone(serial)) stale.push_back(serial);
  }
  return stale;
}

}  // namespace qv::controller
