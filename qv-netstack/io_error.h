// IoError: the input/output error value of the packet engine and the Windows backend. A kind, and
// either a message or an operating-system error code. It displays as its message; an OS code as
// "{system text} (os error {code})"; an error with neither as its kind's description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qv {

enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
  Uncategorized,
};

// "broken pipe", "timed out", "write zero", ...
std::string_view describe(IoErrorKind kind);

class IoError {
 public:
  explicit IoError(IoErrorKind kind) : kind_(kind) {}
  IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  // An operating-system error code with the system's text for it.
  static IoError from_os(int code, std::string system_text);
  // A socket or system error as the runtime reports it (system codes keep their number).
  static IoError from_error_code(const std::error_code& ec);

  IoErrorKind kind() const { return kind_; }
  std::optional<int> os_code() const { return os_code_; }
  std::string text() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoErrorKind kind_;
  std::optional<std::string> message_;
  std::optional<int> os_code_;
};

// The kind of an operating-system error code; codes outside the table are Uncategorized.
IoErrorKind kind_of_os_code(int code);

}  // namespace qv
