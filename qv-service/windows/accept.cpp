#include "qv-service/windows/accept.h"

#include "qv-base/log.h"
#include "qv-service/windows/win_error.h"

namespace qv::server {

namespace {

// A rejected client's session, holding its place until it ends.
async::awaitable<void> reject_in_place(pipe::Instance instance, ClientSlot) {
  co_await reject_client(std::move(instance));
}

async::awaitable<void> accept_forever(pipe::PipeListener& listener, const controller::ControllerHandle& handle,
                                      const std::shared_ptr<const Services>& services,
                                      const std::shared_ptr<ClientTable>& clients, SessionGroup& sessions) {
  const auto executor = async::io_executor(co_await asio::this_coro::executor);
  bool failing = false;
  bool at_limit = false;
  for (;;) {
    auto accepted = co_await pipe::accept(listener);
    if (accepted) {
      failing = false;
      // Told once each time the limit is reached, not for every client that then waits.
      const bool full = clients->full();
      if (full && !at_limit) {
        QV_WARN(kTarget, "control pipe serving its limit of {} clients; new ones wait", clients->limits().max_clients);
      }
      at_limit = full;
      ClientSlot slot = co_await clients->admit();
      if (accepted->access == ClientAccess::None) {
        sessions.spawn(executor, reject_in_place(std::move(accepted->instance), std::move(slot)));
      } else {
        sessions.spawn(executor, handle_client(std::move(accepted->instance), std::move(accepted->sid),
                                               accepted->access, handle, services, std::move(slot)));
      }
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
