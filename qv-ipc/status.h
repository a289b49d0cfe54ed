// The status snapshot: the service's published state, sent in status responses and to subscribers. The
// controller publishes a new snapshot only when it differs from the last one, so equality compares every
// field of the whole record.
//
// Key order and the absent forms are fixed: a value "null when absent" always has its key, a value "left
// out when absent" loses its key. Non-finite numbers are written as null.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qv-base/json.h"
#include "qv-ipc/error_reason.h"
#include "qv-ipc/health.h"

namespace qv::ipc {

// How the tunnel's DNS is served: "phone", "public", "unmanaged".
enum class DnsMode : std::uint8_t { Phone, Public, Unmanaged };
std::string_view name(DnsMode m);

// The connection state, tagged by "state".
struct PhoneState {
  struct NoUsbService {
    friend bool operator==(const NoUsbService&, const NoUsbService&) = default;
  };
  struct NoPhone {
    friend bool operator==(const NoPhone&, const NoPhone&) = default;
  };
  struct ChoosePhone {
    friend bool operator==(const ChoosePhone&, const ChoosePhone&) = default;
  };
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Connecting {
    friend bool operator==(const Connecting&, const Connecting&) = default;
  };
  struct Connected {
    std::string phone_version;  // the companion app's version from its hello
    DnsMode dns = DnsMode::Phone;
    friend bool operator==(const Connected&, const Connected&) = default;
  };
  struct Retrying {
    ErrorReason reason;
    friend bool operator==(const Retrying&, const Retrying&) = default;
  };
  using Value = std::variant<NoUsbService, NoPhone, ChoosePhone, Idle, Connecting, Connected, Retrying>;

  Value value;

  PhoneState() = default;
  template <class T>
  requires std::is_constructible_v<Value, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, PhoneState>)PhoneState(T&& alternative)
      : value(std::forward<T>(alternative)) {}

  friend bool operator==(const PhoneState&, const PhoneState&) = default;
};

// The state of the strict-DNS rules, tagged by "state".
struct StrictDnsState {
  struct NotApplicable {
    friend bool operator==(const NotApplicable&, const NotApplicable&) = default;
  };
  struct On {
    friend bool operator==(const On&, const On&) = default;
  };
  struct Off {
    std::string reason;  // the rules' failure text, or "not started"
    friend bool operator==(const Off&, const Off&) = default;
  };
  struct Disabled {
    friend bool operator==(const Disabled&, const Disabled&) = default;
  };
  struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  using Value = std::variant<NotApplicable, On, Off, Disabled, Unknown>;

  Value value;

  StrictDnsState() = default;
  template <class T>
  requires std::is_constructible_v<Value, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, StrictDnsState>)StrictDnsState(T&& alternative)
      : value(std::forward<T>(alternative)) {}

  friend bool operator==(const StrictDnsState&, const StrictDnsState&) = default;
};

struct SettingsView {
  bool auto_connect = false;
  std::optional<std::string> chosen_serial;  // null when absent
  bool strict_dns = false;
  friend bool operator==(const SettingsView&, const SettingsView&) = default;
};

// The last frame of the companion app's metrics stream; every key left out when absent.
struct MetricsFrame {
  std::optional<std::string> carrier;
  std::optional<std::string> radio;
  std::optional<bool> sharing;
  std::optional<double> download;
  std::optional<double> upload;
  std::optional<std::int64_t> session_bytes;
  std::optional<std::int64_t> quality_score;
  std::optional<double> latency;
  std::optional<double> loss;
  std::optional<double> battery;
  std::optional<bool> charging;
  std::optional<bool> low_power;
  std::optional<std::int64_t> thermal;
  std::optional<bool> exit_ok;
  std::optional<double> exit_latency;
  std::optional<std::int64_t> connects_ok;
  std::optional<std::map<std::string, std::int64_t>> connects_failed;
  friend bool operator==(const MetricsFrame&, const MetricsFrame&) = default;
};

// One point of the metrics trail; both keys always written.
struct TrailSample {
  double download = 0;
  double upload = 0;
  friend bool operator==(const TrailSample&, const TrailSample&) = default;
};

struct SimInfo {
  std::optional<std::string> bundle;
  std::optional<std::string> mcc;
  std::optional<std::string> mnc;
  friend bool operator==(const SimInfo&, const SimInfo&) = default;
};

struct BatteryInfo {
  std::optional<std::uint8_t> level;
  bool charging = false;
  bool external_connected = false;
  bool fully_charged = false;
  std::optional<double> watts;
  std::optional<std::uint32_t> adapter_watts;
  bool wireless = false;
  std::optional<double> health;
  std::optional<std::uint32_t> cycles;
  std::optional<std::uint32_t> design_capacity;
  std::optional<std::uint32_t> full_charge_capacity;
  std::optional<double> input_watts;
  std::optional<std::uint32_t> minutes_to_full;
  std::optional<double> temperature;
  friend bool operator==(const BatteryInfo&, const BatteryInfo&) = default;
};

// Facts read from the phone over USB.
struct UsbDetails {
  std::optional<std::string> model;  // product type
  std::optional<std::string> os_version;
  std::vector<SimInfo> sims;  // always written
  std::optional<std::string> baseband;
  std::optional<std::string> sim_tray;
  std::optional<BatteryInfo> battery;
  friend bool operator==(const UsbDetails&, const UsbDetails&) = default;
};

// What is known of the current phone.
struct PhoneView {
  std::optional<MetricsFrame> frame;
  bool stale = false;
  std::vector<std::optional<TrailSample>> trail;  // oldest first, at most 60; an absent entry is null
  std::optional<UsbDetails> usb;
  friend bool operator==(const PhoneView&, const PhoneView&) = default;
};

// A phone's name and model from the lockdown describe.
struct DeviceLabel {
  std::optional<std::string> name;
  std::optional<std::string> model;
  friend bool operator==(const DeviceLabel&, const DeviceLabel&) = default;
};

struct StatusSnapshot {
  PhoneState state;
  std::vector<std::string> devices;  // attached serials, in the controller's order
  std::optional<std::string> selected;
  bool wants_connection = false;
  std::optional<PhoneView> phone;
  std::map<std::string, DeviceLabel> labels;  // by serial, ascending byte order
  SettingsView settings;
  HealthSummary health;
  std::optional<std::uint16_t> socks_port;  // left out when absent
  StrictDnsState strict_dns;
  friend bool operator==(const StatusSnapshot&, const StatusSnapshot&) = default;
};

void write_json(json::Writer& w, const PhoneState& state);
void write_json(json::Writer& w, const StrictDnsState& state);
void write_json(json::Writer& w, const SettingsView& settings);
void write_json(json::Writer& w, const MetricsFrame& frame);
void write_json(json::Writer& w, const TrailSample& sample);
void write_json(json::Writer& w, const SimInfo& sim);
void write_json(json::Writer& w, const BatteryInfo& battery);
void write_json(json::Writer& w, const UsbDetails& usb);
void write_json(json::Writer& w, const PhoneView& view);
void write_json(json::Writer& w, const DeviceLabel& label);
void write_json(json::Writer& w, const StatusSnapshot& snapshot);

}  // namespace qv::ipc
