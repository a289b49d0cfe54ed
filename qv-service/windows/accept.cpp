#include "qv-service/windows/accept.h"

#include "qv-base/log.h"
#include "qv-service/windows/win_error.h"

namespace qv::server {

namespace {

// A client's session once it holds a place, which it keeps until it ends; a client turned away, or gone,
// before it got one has its connection closed.
async::awaitable<void> serve_in_place(pipe::Instance instance, std::optional<std::string> sid, ClientAccess access,
                                      controller::ControllerHandle handle, std::shared_ptr<const Services> services,
                                      ClientSlot slot) {
  if (access == ClientAccess::None) {
    co_await reject_client(std::move(instance), std::move(slot));
    co_return;
  }
  // Named before it is awaited (g++ 12 and temporaries inside a co_await expression).
  auto session = handle_client(std::move(instance), std::move(sid), access, std::move(handle), std::move(services),
                               std::move(slot));
  co_await std::move(session);
}

async::awaitable<void> accept_forever(pipe::PipeListener& listener, const controller::ControllerHandle& handle,
                                      const std::shared_ptr<const Services>& services,
                                      const std::shared_ptr<ClientTable>& clients, SessionGroup& sessions) {
  const auto executor = async::io_executor(co_await asio::this_coro::executor);
  bool failing = false;
  LimitWarning limit_warning(clients->limits());
  for (;;) {
    auto accepted = co_await pipe::accept(listener);
    if (accepted) {
      failing = false;
      if (limit_warning.due(clients->size(), std::chrono::steady_clock::now())) {
        QV_WARN(kTarget, "control pipe serving its limit of {} clients; new ones wait", clients->limits().max_clients);
      }
      // Never waits: a newcomer that must wait for its place does so in its own task.
      // Its client is heard from once its session has read something (a newcomer that must wait for a place
      // asks for one only then).
      ClientSlot slot = clients->enter(ClientOwner{accepted->sid.value_or(std::string()), accepted->process}, false);
      sessions.spawn(executor, serve_in_place(std::move(accepted->instance), std::move(accepted->sid), accepted->access,
                                              handle, services, std::move(slot)));
      continue;
    }
    // A cancelled wait (the service is stopping) is not a failure.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    if (!failing) {
      QV_WARN(kTarget, "control socket accept failed")
          .field("error", win_error::text(static_cast<DWORD>(accepted.error().value())));
      failing = true;
    }
    co_await async::sleep(kAcceptPause);
  }
}

}  // namespace

async::awaitable<void> accept_loop(pipe::PipeListener& listener, async::CancellationToken shutdown,
                                   controller::ControllerHandle handle, std::shared_ptr<const Services> services,
                                   SessionGroup& sessions, ClientLimits limits) {
  const auto clients = std::make_shared<ClientTable>(limits);
  co_await async::either(accept_forever(listener, handle, services, clients, sessions), shutdown.cancelled());
}

}  // namespace qv::server
