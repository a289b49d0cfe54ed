/*
 * Implements a one-permit semaphore over shared state held by s_: a mutex, a taken flag and a
 * queue of waiters. acquire takes a free permit at once or queues a waiter that can be cancelled.
 * A Permit's release passes the permit straight to the oldest waiter not yet done, and marks it
 * free only when no such waiter exists.
 */
#include "qv-diag/fifo_semaphore.h"

#include "qv-base/async_wait.h"

namespace qv::diagnostics {

void FifoSemaphore::Permit::release() {
  // Moving s_ out makes a second release do nothing.
  auto s = std::move(s_);
  if (!s) return;
  std::lock_guard lk(s->mu);
  // Hand it straight to the oldest waiter; it stays taken.
  while (!s->queue.empty()) {
    auto w = std::move(s->queue.front());
    s->queue.pop_front();
    // Waiters already marked done are dropped, and the permit goes to the next one.
    if (w->done) continue;
    w->done = true;
    w->complete({});
    return;
  }
  s->taken = false;
}

bool FifoSemaphore::taken() const {
  std::lock_guard lk(s_->mu);
  return s_->taken;
}

std::size_t FifoSemaphore::waiters() const {
  std::lock_guard lk(s_->mu);
  return s_->queue.size();
}

async::awaitable<FifoSemaphore::Permit> FifoSemaphore::acquire() {
  auto s = s_;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto w = std::make_shared<async::detail::Waiter>();
        // Completion is posted to the handler's executor, so the waiter resumes only after the
        // lock held here is released.
        w->complete = [h = std::move(handler), ex, slot](std::error_code ec) mutable {
          asio::post(ex, [h = std::move(h), ec, slot]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(h)(ec);
          });
        };
        std::lock_guard lk(s->mu);
        // Taking the permit at once requires an empty queue as well, which keeps first-come order.
        if (!s->taken && s->queue.empty()) {
          s->taken = true;
          w->done = true;
          w->complete({});
          return;
        }
        s->queue.push_back(w);
        if (slot.is_connected())
          slot.template emplace<async::detail::CancelWait>(async::detail::CancelWait{s, &s->mu, &s->queue, w});
      },
      asio::use_awaitable);
  co_return Permit(std::move(s));
}

}  // namespace qv::diagnostics
