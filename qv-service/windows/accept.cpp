#include "qv-service/windows/accept.h"

#include "qv-base/log.h"
#include "qv-service/windows/win_error.h"

namespace qv::server {

namespace {

async::awaitable<void> accept_forever(pipe::PipeListener& listener, const controller::ControllerHandle& handle,
                                      const std::shared_ptr<const Services>& services) {
  const auto executor = async::io_executor(co_await asio::this_coro::executor);
  bool failing = false;
  for (;;) {
    auto accepted = co_await pipe::accept(listener);
    if (accepted) {
      failing = false;
      if (accepted->access == ClientAccess::None) {
        async::spawn(executor, reject_client(std::move(accepted->instance)));
      } else {
        async::spawn(executor, handle_client(std::move(accepted->instance), std::move(accepted->sid), accepted->access,
                                             handle, services));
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
                                   controller::ControllerHandle handle, std::shared_ptr<const Services> services) {
  co_await async::either(accept_forever(listener, handle, services), shutdown.cancelled());
}

}  // namespace qv::server
