// The control pipe's instances: made with a fixed security descriptor, one always listening, each
// connection identified before it is handed on.
#pragma once

#include <windows.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "qv-base/async.h"
#include "qv-base/expected.h"
#include "qv-service/windows/auth.h"

namespace qv::pipe {

inline constexpr std::string_view kTarget = "quorvanta_service::windows::pipe";
inline constexpr std::string_view kPipeName = R"(\\.\pipe\quorvanta-control)";
// LocalSystem and Administrators all access; interactive users read and write but may not create an
// instance; nothing inherited.
inline constexpr std::string_view kSddl = "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;IU)";
inline constexpr DWORD kBufferSize = 65536;

using Instance = asio::windows::stream_handle;

// An error with the kind of the failed call and a message of its own.
struct PipeError {
  std::error_code code;
  std::string text;
};

// Owns the instance that waits for the next client.
struct PipeListener {
  std::optional<Instance> instance;
  std::string name;
  std::string sddl;
};

struct Accepted {
  Instance instance;
  std::optional<std::string> sid;  // absent when the client could not be identified
  auth::ClientAccess access = auth::ClientAccess::None;
  DWORD process = 0;  // the client's process id; 0 when it could not be identified
};

// One overlapped instance, registered with the runtime of `executor`.
qv::expected<Instance, std::error_code> create_instance(const async::Executor& executor, std::string_view name,
                                                        std::string_view sddl, bool first);

// The first instance (FILE_FLAG_FIRST_PIPE_INSTANCE); when the name is taken: "{} already exists: another
// program holds the control pipe ({})", otherwise "can't create {}: {}".
qv::expected<PipeListener, PipeError> create_first_instance(const async::Executor& executor, std::string_view name);

// Waits for the next client, puts a replacement instance into the listener and identifies the client.
// When abandoned while waiting, the instance it took is closed and the listener is left without one.
async::awaitable<qv::expected<Accepted, std::error_code>> accept(PipeListener& listener);

}  // namespace qv::pipe
