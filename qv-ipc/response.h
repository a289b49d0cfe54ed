// Responses of the control pipe and the doctor's check records. The service only encodes these.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qv-base/json.h"
#include "qv-ipc/error_reason.h"
#include "qv-ipc/health.h"
#include "qv-ipc/status.h"

namespace qv::ipc {

// What the service's hello reports.
inline constexpr std::uint32_t kProtocolVersion = 6;
inline constexpr std::string_view kServiceVersion = "1.0.0";

// What a doctor check examined; written as its name. Only some of them are produced by this service,
// the rest belong to the protocol.
enum class CheckId : std::uint8_t {
  Service,
  Group,
  Usbmuxd,
  Phone,
  Trust,
  Resolved,
  Polkit,
  PolkitRule,
  Tun,
  AppleService,
  Wintun,
  Dns,
};
// "service", "group", "usbmuxd", "phone", "trust", "resolved", "polkit", "polkit_rule", "tun",
// "apple_service", "wintun", "dns".
std::string_view name(CheckId id);
json::Value check_id_to_value(CheckId id);

// One doctor result. args is written with its keys in ascending byte order.
struct Check {
  CheckId id = CheckId::Service;
  bool ok = false;
  std::map<std::string, std::string> args;
  friend bool operator==(const Check&, const Check&) = default;
};

// Builders for chaining: insert (or replace) one argument and hand the check back.
Check check_with_arg(Check check, std::string_view key, std::string value);
Check check_with_str_arg(Check check, std::string_view key, std::string_view value);

// A reply, tagged by "type" (written first).
struct Response {
  struct Hello {
    std::uint32_t protocol = kProtocolVersion;
    std::string version = std::string(kServiceVersion);
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  struct Status {
    StatusSnapshot snapshot;
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Ok {
    friend bool operator==(const Ok&, const Ok&) = default;
  };
  struct Error {
    ErrorReason reason;
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct Doctor {
    std::vector<Check> checks;
    friend bool operator==(const Doctor&, const Doctor&) = default;
  };
  struct History {
    HistoryDay day;
    friend bool operator==(const History&, const History&) = default;
  };
  // The diagnostics bundle's own JSON text, carried as one JSON string. It has no size cap here.
  struct Diagnostics {
    std::string json;
    friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
  };
  using Value = std::variant<Hello, Status, Ok, Error, Doctor, History, Diagnostics>;

  Value value;

  template <class T>
  requires std::is_constructible_v<Value, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, Response>)Response(T&& alternative)
      : value(std::forward<T>(alternative)) {}

  friend bool operator==(const Response&, const Response&) = default;
};

void write_json(json::Writer& w, const Check& check);
void write_json(json::Writer& w, const Response& response);

}  // namespace qv::ipc
