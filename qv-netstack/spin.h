// A short spin before a side of a packet hand-off goes to sleep. Under load the next packet or chunk
// usually arrives within microseconds; sleeping instead costs the other side a wake-up (a futex or an
// event, and a context switch on both threads) for every packet. Between looks the thread yields, so a
// busy machine runs its other threads meanwhile; once the budget is spent the caller sleeps as before.
#pragma once

#include <chrono>
#include <thread>

#include "qv-base/async.h"

namespace qv::netstack {

inline constexpr std::chrono::microseconds kSpinBudget{50};

// True as soon as `ready()` holds, false once `budget` has passed without it.
template <class Ready>
bool spin_until(Ready&& ready, std::chrono::microseconds budget = kSpinBudget) {
  auto until = std::chrono::steady_clock::now() + budget;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::yield();
  }
}

// The same for a task on a shared runtime: between looks it goes round its executor, so the other tasks
// of the runtime run meanwhile, and a worker that is busy this way is never put to sleep (nor woken).
template <class Ready>
async::awaitable<bool> spin_yielding(Ready ready, std::chrono::microseconds budget = kSpinBudget) {
  auto until = std::chrono::steady_clock::now() + budget;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (ready()) co_return true;
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await asio::post(ex, asio::use_awaitable);
  }
}

}  // namespace qv::netstack
