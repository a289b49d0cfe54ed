/*
 * Creates and serves instances of the named control pipe through asio Windows stream handles.
 * create_first_instance claims the name with FILE_FLAG_FIRST_PIPE_INSTANCE and turns a taken name
 * into a readable PipeError. accept takes the listener's waiting instance, waits for a client with
 * an overlapped ConnectNamedPipe, puts a replacement into the listener so the next client can
 * connect, and then identifies the client. The PipeListener is the shared state: its optional
 * instance is empty while accept holds it. accept rebuilds instances from the listener's stored
 * name and sddl, so the listener must come from create_first_instance.
 */
#include "qv-service/windows/pipe.h"

#include <sddl.h>

#include <fmt/format.h>

#include "qv-base/log.h"
#include "qv-service/utf16.h"
#include "qv-service/windows/win_error.h"

namespace qv::pipe {

namespace {

// Copies the UTF-16 code units one for one into wchar_t, which is 16 bits on Windows.
std::wstring wide(std::string_view s) {
  const std::u16string u = utf16::from_utf8(s);
  return std::wstring(u.begin(), u.end());
}

std::error_code last_error() { return win_error::code(GetLastError()); }

// ConnectNamedPipe in overlapped mode, completing when a client is connected (or the wait failed).
// Cancelling the wait cancels the pending I/O.
template <class Token>
auto async_connect(Instance& instance, Token&& token) {
  // The cancellation slot is bound only while the connect is pending, and it is cleared in the
  // completion. This keeps a later cancellation from calling CancelIoEx for an operation that has
  // already finished.
  return asio::async_initiate<Token, void(std::error_code)>(
      [&instance](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        const HANDLE h = instance.native_handle();
        auto done = [h = std::move(handler), slot](std::error_code ec, std::size_t) mutable {
          if (slot.is_connected()) slot.clear();
          std::move(h)(ec);
        };
        asio::windows::overlapped_ptr op(instance.get_executor(), std::move(done));
        const BOOL ok = ConnectNamedPipe(h, op.get());
        const DWORD error = GetLastError();
        // ERROR_PIPE_CONNECTED means a client connected between creation and this call.
        // ERROR_NO_DATA means a client came and already closed. Both count as a successful
        // connection and complete at once.
        if (!ok && (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA)) {
          op.complete(std::error_code(), 0);
        } else if (!ok && error != ERROR_IO_PENDING) {
          // Any other immediate failure completes the operation with that error.
          op.complete(win_error::code(error), 0);
        } else {
          // Pending (or done at once): the completion arrives through the runtime.
          if (slot.is_connected()) slot.assign([h](asio::cancellation_type) { CancelIoEx(h, nullptr); });
          // Hands the OVERLAPPED to the runtime, which calls the handler when the kernel reports
          // the connect.
          op.release();
        }
      },
      token);
}

// Gives the listener an instance back after a failed wait: the same one disconnected, else a new one,
// else the old one as it is.
void recycle(PipeListener& listener, Instance instance) {
  // A disconnected instance can listen again, so it is tried first. Failing that, a fresh
  // non-first instance replaces it, and the old handle closes when `instance` goes out of scope.
  if (DisconnectNamedPipe(instance.native_handle())) {
    listener.instance.emplace(std::move(instance));
    return;
  }
  if (auto fresh = create_instance(instance.get_executor(), listener.name, listener.sddl, false)) {
    listener.instance.emplace(std::move(*fresh));
    return;
  }
  // Putting back the instance as it is keeps the listener non-empty, so the next accept still has
  // something to wait on.
  listener.instance.emplace(std::move(instance));
}

}  // namespace

qv::expected<Instance, std::error_code> create_instance(const async::Executor& executor, std::string_view name,
                                                        std::string_view sddl, bool first) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The SDDL string becomes a self-relative descriptor, which has to be LocalFree'd after use.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(wide(sddl).c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return qv::unexpected(last_error());
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
  // With `first`, creation fails if any instance of this name already exists, so another program
  // cannot own the name first.
  if (first) open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
  const HANDLE h = CreateNamedPipeW(wide(name).c_str(), open_mode,
                                    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                    PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, &attributes);
  // The error is read before LocalFree, so that call cannot overwrite it.
  const DWORD error = GetLastError();
  LocalFree(descriptor);
  if (h == INVALID_HANDLE_VALUE) return qv::unexpected(win_error::code(error));
  Instance instance(async::io_executor(executor));
  std::error_code ec;
  // On failure `instance` does not own the handle, so it is closed here.
  instance.assign(h, ec);
  if (ec) {
    CloseHandle(h);
    return qv::unexpected(ec);
  }
  return instance;
}

qv::expected<PipeListener, PipeError> create_first_instance(const async::Executor& executor, std::string_view name) {
  auto made = create_instance(executor, name, kSddl, true);
  if (!made) {
    const std::error_code ec = made.error();
    const std::string reason = win_error::text(static_cast<DWORD>(ec.value()));
    // ERROR_ACCESS_DENIED (the first-instance flag with an existing instance) and ERROR_PIPE_BUSY
    // (the instance limit reached) both mean the name is held. The test pipe created with a limit
    // of one instance hits this case.
    if (ec.value() == ERROR_ACCESS_DENIED || ec.value() == ERROR_PIPE_BUSY) {
      return qv::unexpected(
          PipeError{ec, fmt::format("{} already exists: another program holds the control pipe ({})", name, reason)});
    }
    return qv::unexpected(PipeError{ec, fmt::format("can't create {}: {}", name, reason)});
  }
  PipeListener listener;
  listener.instance.emplace(std::move(*made));
  listener.name = std::string(name);
  // Stored so that every later instance gets the same descriptor.
  listener.sddl = std::string(kSddl);
  return listener;
}

async::awaitable<qv::expected<Accepted, std::error_code>> accept(PipeListener& listener) {
  const auto executor = co_await asio::this_coro::executor;
  // The listener is empty after an abandoned accept, so a fresh instance is made before waiting.
  if (!listener.instance) {
    auto fresh = create_instance(executor, listener.name, listener.sddl, false);
    if (!fresh) co_return qv::unexpected(fresh.error());
    listener.instance.emplace(std::move(*fresh));
  }
  // Held by this frame: abandoning the accept closes it.
  Instance instance = std::move(*listener.instance);
  // A moved-from optional stays engaged, so it is reset explicitly. That lets the next accept see
  // that it must create an instance.
  listener.instance.reset();

  auto [connect_error] = co_await async_connect(instance, asio::experimental::as_tuple(asio::use_awaitable));
  if (connect_error) {
    recycle(listener, std::move(instance));
    co_return qv::unexpected(connect_error);
  }

  // The next client can connect while this one is identified and served.
  auto replacement = create_instance(executor, listener.name, listener.sddl, false);
  if (!replacement) {
    const std::error_code first_error = replacement.error();
    // A second attempt that succeeds keeps the pipe listening, but this client is still dropped by
    // returning the first error.
    if (auto second = create_instance(executor, listener.name, listener.sddl, false)) {
      listener.instance.emplace(std::move(*second));
      // The connected client finds the pipe closed without a reply.
    } else {
      QV_WARN(kTarget, "can't replace a used control pipe instance; reusing it")
          .field("error", win_error::text(static_cast<DWORD>(second.error().value())));
      if (!DisconnectNamedPipe(instance.native_handle())) {
        QV_WARN(kTarget, "can't disconnect a used control pipe instance")
            .field("error", win_error::text(GetLastError()));
      }
      // With no new instance available, the connected one is disconnected and reused as the
      // listener. This drops the client but keeps the name served.
      listener.instance.emplace(std::move(instance));
    }
    co_return qv::unexpected(first_error);
  }
  listener.instance.emplace(std::move(*replacement));

  auto identity = auth::authorize_pipe_client(instance.native_handle());
  if (!identity) {
    QV_WARN(kTarget, "can't identify a control pipe client").field("error", win_error::text(identity.error()));
    // An unidentified client is still returned, with no SID, ClientAccess::None and process 0.
    co_return Accepted{std::move(instance), std::nullopt, auth::ClientAccess::None};
  }
  const auth::ClientAccess access = auth::access_for(*identity);
  co_return Accepted{std::move(instance), std::move(identity->sid), access, identity->process};
}

}  // namespace qv::pipe
