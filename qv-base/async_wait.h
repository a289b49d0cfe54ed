// For code that builds its own waits on a detail::WaitList (as detail::wait_until does): the cancellation
// handler that takes a waiter off its list and completes it with operation_aborted.
#pragma once

#include <memory>
#include <mutex>

#include "qv-base/async.h"

namespace qv::async::detail {

struct CancelWait {
  std::shared_ptr<void> keep_alive;  // the state that owns `mu` and `list`
  std::mutex* mu;
  WaitList* list;
  std::weak_ptr<Waiter> waiter;

  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    auto w = waiter.lock();
    if (!w) return;
    Wakeups wake;
    std::lock_guard lk(*mu);
    if (w->done) return;
    list->remove(*w);  // through its place: no walk over the others
    wake.take(std::move(w), asio::error::operation_aborted);
  }
};

}  // namespace qv::async::detail
