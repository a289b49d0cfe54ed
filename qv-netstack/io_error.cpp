/*
 * Maps error kinds to fixed descriptions and operating-system error numbers to kinds, and builds
 * IoError values from raw OS codes or std::error_code. from_error_code sends system-category codes
 * through from_os, which keeps the number and the system's text. Every other code becomes a kind
 * with at most a message. text() then picks what to show in a fixed order: the code form first,
 * then the message, then the kind's description.
 */
#include "qv-netstack/io_error.h"

#include <fmt/format.h>
#include <asio/error.hpp>

#include <cerrno>
#include <cstdint>

#include "qv-base/data_files.h"

namespace qv {

std::string_view describe(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound:
      return "entity not found";
    case IoErrorKind::PermissionDenied:
      return "permission denied";
    case IoErrorKind::ConnectionRefused:
      return "connection refused";
    case IoErrorKind::ConnectionReset:
      return "connection reset";
    case IoErrorKind::ConnectionAborted:
      return "connection aborted";
    case IoErrorKind::NotConnected:
      return "not connected";
    case IoErrorKind::AddrInUse:
      return "address in use";
    case IoErrorKind::AddrNotAvailable:
      return "address not available";
    case IoErrorKind::BrokenPipe:
      return "broken pipe";
    case IoErrorKind::AlreadyExists:
      return "entity already exists";
    case IoErrorKind::WouldBlock:
      return "operation would block";
    case IoErrorKind::InvalidInput:
      return "invalid input parameter";
    case IoErrorKind::InvalidData:
      return "invalid data";
    case IoErrorKind::TimedOut:
      return "timed out";
    case IoErrorKind::WriteZero:
      return "write zero";
    case IoErrorKind::Interrupted:
      return "operation interrupted";
    case IoErrorKind::Unsupported:
      return "unsupported";
    case IoErrorKind::UnexpectedEof:
      return "unexpected end of file";
    case IoErrorKind::OutOfMemory:
      return "out of memory";
    case IoErrorKind::Other:
      return "other error";
    case IoErrorKind::Uncategorized:
      return "uncategorized error";
  }
  // Reached only when kind holds a value outside the enumerators, e.g. one cast from an integer.
  // It falls back to the Uncategorized text.
  return "uncategorized error";
}

// Windows and POSIX numbers overlap, so the table is picked at compile time. The same integer can
// name different errors on the two platforms.
IoErrorKind kind_of_os_code(int code) {
#if defined(_WIN32)
  switch (code) {
    case 2:  // ERROR_FILE_NOT_FOUND
    case 3:  // ERROR_PATH_NOT_FOUND
      return IoErrorKind::NotFound;
    case 5:  // ERROR_ACCESS_DENIED
      return IoErrorKind::PermissionDenied;
    case 8:   // ERROR_NOT_ENOUGH_MEMORY
    case 14:  // ERROR_OUTOFMEMORY
      return IoErrorKind::OutOfMemory;
    case 80:   // ERROR_FILE_EXISTS
    case 183:  // ERROR_ALREADY_EXISTS
      return IoErrorKind::AlreadyExists;
    case 87:     // ERROR_INVALID_PARAMETER
    case 131:    // ERROR_NEGATIVE_SEEK
    case 10022:  // WSAEINVAL
      return IoErrorKind::InvalidInput;
    case 109:  // ERROR_BROKEN_PIPE
    case 232:  // ERROR_NO_DATA
      return IoErrorKind::BrokenPipe;
    case 1460:   // ERROR_TIMEOUT
    case 10060:  // WSAETIMEDOUT
      return IoErrorKind::TimedOut;
    case 10004:  // WSAEINTR
      return IoErrorKind::Interrupted;
    case 10013:  // WSAEACCES
      return IoErrorKind::PermissionDenied;
    case 10035:  // WSAEWOULDBLOCK
      return IoErrorKind::WouldBlock;
    case 10048:  // WSAEADDRINUSE
      return IoErrorKind::AddrInUse;
    case 10049:  // WSAEADDRNOTAVAIL
      return IoErrorKind::AddrNotAvailable;
    case 10053:  // WSAECONNABORTED
      return IoErrorKind::ConnectionAborted;
    case 10054:  // WSAECONNRESET
      return IoErrorKind::ConnectionReset;
    case 10057:  // WSAENOTCONN
      return IoErrorKind::NotConnected;
    case 10061:  // WSAECONNREFUSED
      return IoErrorKind::ConnectionRefused;
    default:
      return IoErrorKind::Uncategorized;
  }
#else
  // The POSIX cases use the <cerrno> names, so their numeric values are whatever the platform's
  // headers define.
  switch (code) {
    case ENOENT:
      return IoErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return IoErrorKind::PermissionDenied;
    case ECONNREFUSED:
      return IoErrorKind::ConnectionRefused;
    case ECONNRESET:
      return IoErrorKind::ConnectionReset;
    case ECONNABORTED:
      return IoErrorKind::ConnectionAborted;
    case ENOTCONN:
      return IoErrorKind::NotConnected;
    case EADDRINUSE:
      return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL:
      return IoErrorKind::AddrNotAvailable;
    case EPIPE:
      return IoErrorKind::BrokenPipe;
    case EEXIST:
      return IoErrorKind::AlreadyExists;
    case EAGAIN:
      return IoErrorKind::WouldBlock;
    case EINVAL:
      return IoErrorKind::InvalidInput;
    case ETIMEDOUT:
      return IoErrorKind::TimedOut;
    case EINTR:
      return IoErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP:
      return IoErrorKind::Unsupported;
    case ENOMEM:
      return IoErrorKind::OutOfMemory;
    default:
      return IoErrorKind::Uncategorized;
  }
#endif
}

IoError IoError::from_os(int code, std::string system_text) {
  // The kind is derived from the code; the system text becomes the message, so text() shows both.
  IoError e(kind_of_os_code(code), std::move(system_text));
  e.os_code_ = code;
  return e;
}

IoError IoError::from_error_code(const std::error_code& ec) {
  // Codes from either system category carry a raw OS number that kind_of_os_code can classify.
  if (ec.category() == asio::system_category() || ec.category() == std::system_category()) {
    // The system's text in UTF-8 (on Windows the runtime's message() is in the ANSI code page).
    return from_os(ec.value(), data_files::error_text(ec));
  }
  // Codes from other categories carry no OS number, so end of stream is matched by value. It gets
  // no message, and so displays as "unexpected end of file".
  if (ec == asio::error::eof) return IoError(IoErrorKind::UnexpectedEof);
  // A cancelled asio operation reports operation_aborted. It maps to Interrupted rather than to an
  // error kind of its own.
  if (ec == asio::error::operation_aborted) return IoError(IoErrorKind::Interrupted);
  // Anything else keeps its category's message text under kind Other.
  return IoError(IoErrorKind::Other, ec.message());
}

std::string IoError::text() const {
  // Windows error codes are unsigned 32-bit values, and HRESULT-style ones lie at 0x80000000 and above;
  // POSIX codes are small and print the same either way.
  if (os_code_) return fmt::format("{} (os error {})", message_.value_or(""), static_cast<std::uint32_t>(*os_code_));
  // Without an OS code, a message wins over the kind's description. E.g. IoError(InvalidData,
  // "socks method refused") shows only that text.
  if (message_) return *message_;
  return std::string(describe(kind_));
}

}  // namespace qv
