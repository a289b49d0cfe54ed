#include "qv-base/semaphore.h"

#include "qv-base/async_wait.h"

namespace qv::async {

Semaphore::Semaphore(std::size_t permits) : s_(std::make_shared<State>()) { s_->available = permits; }

void Semaphore::Permit::release() {
  auto s = std::move(s_);
  if (!s) return;
  // The waiter is completed once the lock is released (declared before it): completing may destroy the
  // waiting task there and then, and what its frame owns may come back to this semaphore.
  detail::Wakeups wake;
  std::lock_guard lk(s->mu);
  // Hand it straight to the oldest waiter; it stays taken.
  if (!wake.take_first(s->queue)) ++s->available;
}

std::size_t Semaphore::available() const {
  std::lock_guard lk(s_->mu);
  return s_->available;
}

std::size_t Semaphore::waiters() const {
  std::lock_guard lk(s_->mu);
  return s_->queue.size();
}

awaitable<Semaphore::Permit> Semaphore::acquire() {
  auto s = s_;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto w = std::make_shared<detail::Waiter>();
        w->complete = [h = std::move(handler), ex, slot](std::error_code ec) mutable {
          asio::post(ex, [h = std::move(h), ec, slot]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(h)(ec);
          });
        };
        detail::Wakeups wake;  // completes after the lock, as in release()
        std::lock_guard lk(s->mu);
        if (s->available > 0 && s->queue.empty()) {
          --s->available;
          wake.take(std::move(w), {});
          return;
        }
        s->queue.push_back(w);
        if (slot.is_connected()) slot.template emplace<detail::CancelWait>(detail::CancelWait{s, &s->mu, &s->queue, w});
      },
      asio::use_awaitable);
  co_return Permit(std::move(s));
}

}  // namespace qv::async
