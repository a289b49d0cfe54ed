#include "qv-ipc/error_reason.h"

#include <array>
#include <optional>
#include <utility>

#include "qv-base/text.h"

namespace qv::ipc {

namespace {

struct Names {
  std::string_view code;
  std::string_view variant;
};

// Row i belongs to the enumerator with value i. code_name and variant_name index this table
// directly with no range check.
constexpr std::array<Names, kErrorCodeCount> kNames{{
    {"no_usb_service", "NoUsbService"},
    {"phone_not_ready", "PhoneNotReady"},
    {"phone_too_old", "PhoneTooOld"},
    {"session_changed", "SessionChanged"},
    {"no_exit", "NoExit"},
    {"phone_gone", "PhoneGone"},
    {"resolver_port_busy", "ResolverPortBusy"},
    {"chosen_phone_missing", "ChosenPhoneMissing"},
    {"forwarding_stopped", "ForwardingStopped"},
    {"timeout", "Timeout"},
    {"tunnel", "Tunnel"},
    {"internal", "Internal"},
    {"not_in_group", "NotInGroup"},
    {"not_allowed", "NotAllowed"},
    {"bad_request", "BadRequest"},
    {"shutting_down", "ShuttingDown"},
    {"bad_day", "BadDay"},
}};

// start marks where each sequence began, so a printable scalar is copied as its original bytes.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const std::optional<char32_t> scalar = text::next_scalar(s, pos);
    // An ill-formed sequence becomes U+FFFD, which then goes through the same printable test as
    // any other character.
    const char32_t c = scalar.value_or(text::kReplacement);
    switch (c) {
      case U'"':
        out += "\\\"";
        // Inside the switch, continue goes on to the next loop pass, skipping the printable and
        // escape steps for these six characters.
        continue;
      case U'\\':
        out += "\\\\";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\0':
        out += "\\0";
        continue;
      default:
        break;
    }
    if (text::is_printable(c)) {
      if (scalar) {
        out.append(s.substr(start, pos - start));
      } else {
        // Appends the replacement character's UTF-8 encoding, since the original bytes are not
        // valid to copy.
        text::append_utf8(out, c);  // an ill-formed sequence shows as U+FFFD
      }
      continue;
    }
    out += "\\u{";
    bool leading = true;
    for (int shift = 20; shift >= 0; shift -= 4) {
      const unsigned digit = (c >> shift) & 0xF;
      if (digit == 0 && leading && shift != 0) continue;
      leading = false;
      out += kHex[digit];
    }
    out += '}';
  }
  out += '"';
}

}  // namespace

std::string_view code_name(ErrorCode code) { return kNames[static_cast<std::size_t>(code)].code; }

std::string_view variant_name(ErrorCode code) { return kNames[static_cast<std::size_t>(code)].variant; }

// Each factory builds the reason from its code and then sets the payload. Equality compares code,
// port and detail, so two ports make two distinct reasons.
ErrorReason ErrorReason::resolver_port_busy(std::uint16_t port) {
  ErrorReason r(ErrorCode::ResolverPortBusy);
  r.port_ = port;
  return r;
}

ErrorReason ErrorReason::tunnel(std::string detail) {
  ErrorReason r(ErrorCode::Tunnel);
  r.detail_ = std::move(detail);
  return r;
}

ErrorReason ErrorReason::internal(std::string detail) {
  ErrorReason r(ErrorCode::Internal);
  r.detail_ = std::move(detail);
  return r;
}

// Every code writes the code key. Only ResolverPortBusy, Tunnel and Internal add a second key, and
// the detail is escaped by the JSON writer, not by append_quoted.
void write_json(json::Writer& w, const ErrorReason& reason) {
  w.begin_object().key("code").string(code_name(reason.code()));
  switch (reason.code()) {
    case ErrorCode::ResolverPortBusy:
      w.key("port").u64(reason.port());
      break;
    case ErrorCode::Tunnel:
    case ErrorCode::Internal:
      w.key("detail").string(reason.detail());
      break;
    default:
      break;
  }
  w.end_object();
}

// Appends instead of replacing, so a caller can build a log line around the reason.
void error_reason_debug(std::string& out, const ErrorReason& reason) {
  out += variant_name(reason.code());
  switch (reason.code()) {
    case ErrorCode::ResolverPortBusy:
      out += " { port: ";
      out += std::to_string(reason.port());
      out += " }";
      break;
    case ErrorCode::Tunnel:
    case ErrorCode::Internal:
      out += " { detail: ";
      append_quoted(out, reason.detail());
      out += " }";
      break;
    default:
      break;
  }
}

// The same text as the appending overload, in a new string.
std::string error_reason_debug(const ErrorReason& reason) {
  std::string out;
  error_reason_debug(out, reason);
  return out;
}

}  // namespace qv::ipc
