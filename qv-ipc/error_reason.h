// The failure kinds that clients of the control pipe see: the payload of an error response and of the
// "retrying" connection state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qv-base/json.h"

namespace qv::ipc {

// The seventeen reasons, in their fixed order; other modules index per-reason tables by this value.
enum class ErrorCode : std::uint16_t {
  NoUsbService,
  PhoneNotReady,
  PhoneTooOld,
  SessionChanged,
  NoExit,
  PhoneGone,
  ResolverPortBusy,  // carries port()
  ChosenPhoneMissing,
  ForwardingStopped,
  Timeout,
  Tunnel,    // carries detail()
  Internal,  // carries detail()
  NotInGroup,
  NotAllowed,
  BadRequest,
  ShuttingDown,
  BadDay,
};
inline constexpr std::size_t kErrorCodeCount = 17;

// Its JSON code: "no_usb_service" ... "bad_day".
std::string_view code_name(ErrorCode code);
// Its name in diagnostic text: "NoUsbService" ... "BadDay".
std::string_view variant_name(ErrorCode code);

class ErrorReason {
 public:
  // A reason without payload. For ResolverPortBusy, Tunnel and Internal use the factories below (this
  // constructor gives them port 0 or an empty detail).
  ErrorReason(ErrorCode code) noexcept : code_(code) {}
  static ErrorReason resolver_port_busy(std::uint16_t port);
  static ErrorReason tunnel(std::string detail);
  static ErrorReason internal(std::string detail);

  ErrorCode code() const noexcept { return code_; }
  std::size_t index() const noexcept { return static_cast<std::size_t>(code_); }
  // ResolverPortBusy only; 0 otherwise.
  std::uint16_t port() const noexcept { return port_; }
  // Tunnel and Internal only; empty otherwise.
  const std::string& detail() const noexcept { return detail_; }

  friend bool operator==(const ErrorReason&, const ErrorReason&) = default;

 private:
  ErrorCode code_;
  std::uint16_t port_ = 0;
  std::string detail_;
};

// {"code":"resolver_port_busy","port":53}, {"code":"tunnel","detail":"..."}, {"code":"bad_request"}.
void write_json(json::Writer& w, const ErrorReason& reason);

// The diagnostic text form for log lines, appended to `out`: NoUsbService, ResolverPortBusy { port: 53 },
// Tunnel { detail: "no \"adapter\"\n" }.
void error_reason_debug(std::string& out, const ErrorReason& reason);
std::string error_reason_debug(const ErrorReason& reason);

}  // namespace qv::ipc
