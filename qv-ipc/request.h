// Requests of the control pipe and their strict decoding.
//
// A request is one JSON object tagged by "cmd"; the alternative's fields are further keys of the same
// object. Decoding is strict where it matters ("cmd" exactly once and case-sensitive, a known field
// twice fails, types are checked, 1.0 is not an integer) and lenient where clients rely on it (unknown
// keys are skipped, null is the same as absent for optional fields). Also accepted: the array form
// (["connect","serial"]), a PhoneChoice "mode" given as 0 or 1, and a HistoryRange given as
// {"day":null} or {"week":{}}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "qv-base/expected.h"
#include "qv-base/json.h"
#include "qv-ipc/decode.h"

namespace qv::ipc {

// The longest serial a request may name, in bytes. A phone's serial (its device identifier) is 40
// hexadecimal digits on older iPhones and 25 characters (8 and 16 hexadecimal digits joined by a dash)
// on newer ones; 64 leaves room for another form without letting a client store and repeat in every
// status line whatever it sends.
inline constexpr std::size_t kMaxSerialLength = 64;

// Which phone to use, tagged by "mode": "auto" (the service picks) or "serial".
struct PhoneChoice {
  struct Auto {
    friend bool operator==(const Auto&, const Auto&) = default;
  };
  struct Serial {
    std::string serial;  // as usbmuxd lists it
    friend bool operator==(const Serial&, const Serial&) = default;
  };
  using Value = std::variant<Auto, Serial>;

  Value value;

  PhoneChoice() = default;
  template <class T>
  requires std::is_constructible_v<Value, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, PhoneChoice>)PhoneChoice(T&& alternative)
      : value(std::forward<T>(alternative)) {}

  // The chosen serial, or null for Auto.
  const std::string* serial() const noexcept {
    const Serial* s = std::get_if<Serial>(&value);
    return s ? &s->serial : nullptr;
  }

  friend bool operator==(const PhoneChoice&, const PhoneChoice&) = default;
};

// The user's contact details for a diagnostics bundle.
struct Contact {
  std::optional<std::string> email;
  std::optional<std::string> note;
  friend bool operator==(const Contact&, const Contact&) = default;
};

// The span a diagnostics bundle covers: "day" (24 hours) or "week" (7 days).
enum class HistoryRange : std::uint8_t { Day, Week };
std::string_view name(HistoryRange r);

struct Request {
  struct Hello {
    friend bool operator==(const Hello&, const Hello&) = default;
  };
  struct Status {
    friend bool operator==(const Status&, const Status&) = default;
  };
  // No serial means PhoneChoice::Auto.
  struct Connect {
    std::optional<std::string> serial;
    PhoneChoice choice() const { return serial ? PhoneChoice(PhoneChoice::Serial{*serial}) : PhoneChoice(); }
    friend bool operator==(const Connect&, const Connect&) = default;
  };
  struct Disconnect {
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
  };
  // Each present field replaces the stored setting; absent ones leave it.
  struct SetSettings {
    std::optional<bool> auto_connect;
    std::optional<PhoneChoice> phone;
    std::optional<bool> strict_dns;
    friend bool operator==(const SetSettings&, const SetSettings&) = default;
  };
  struct Doctor {
    friend bool operator==(const Doctor&, const Doctor&) = default;
  };
  struct Subscribe {
    friend bool operator==(const Subscribe&, const Subscribe&) = default;
  };
  // day: any text here; the server checks that it is a real "YYYY-MM-DD". Absent means today.
  struct History {
    std::optional<std::string> day;
    friend bool operator==(const History&, const History&) = default;
  };
  struct Diagnostics {
    HistoryRange range = HistoryRange::Day;
    std::optional<Contact> contact;
    friend bool operator==(const Diagnostics&, const Diagnostics&) = default;
  };
  using Value = std::variant<Hello, Status, Connect, Disconnect, SetSettings, Doctor, Subscribe, History, Diagnostics>;

  Value value;

  template <class T>
  requires std::is_constructible_v<Value, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, Request>)Request(T&& alternative)
      : value(std::forward<T>(alternative)) {}

  friend bool operator==(const Request&, const Request&) = default;
};

// The "cmd" of each alternative: "hello", "status", "connect", ...
std::string_view command_name(const Request& request);

// Decodes one line's content bytes (white space around the value allowed; a "\r" is white space).
// At most 127 levels of nesting, the request itself being the first.
qv::expected<Request, DecodeError> decode_request(std::string_view bytes);

// The same rules applied to a value already read.
qv::expected<Request, DecodeError> decode_request_value(const json::Value& value);

// The canonical object form of a request (absent fields left out), as a client writes it; decoding it
// gives the same request.
std::string encode_request(const Request& request);

}  // namespace qv::ipc
