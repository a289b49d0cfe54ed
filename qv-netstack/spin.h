// A short spin before a side of a packet hand-off goes to sleep. Under load the next packet or chunk
// usually arrives within microseconds; sleeping instead costs the other side a wake-up (a futex or an
// event, and a context switch on both threads) for every packet. Between looks the thread yields, so a
// busy machine runs its other threads meanwhile; once the budget is spent the caller sleeps as before.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "qv-base/async.h"

namespace qv::netstack {

// About what a sleep and the wake-up that ends it cost the two threads. Longer spins were measured to
// cost more CPU than they save at moderate rates (a packet every 20-50 us), and the CPU they burn is
// taken from the other threads on the packet's path when cores are few.
inline constexpr std::chrono::microseconds kSpinBudget{10};

// A spin budget that follows the traffic, for one side of a hand-off. A sleep that ended sooner than
// the longest budget means a longer spin would have saved that sleep and its wake-up: the next spin
// lasts twice as long. A longer sleep means the traffic has thinned out: the next spin lasts half as long.
// An idle side spins once, at most the longest budget, after its last packet and then sleeps.
class SpinBudget {
 public:
  static std::chrono::microseconds env(const char* name, std::chrono::microseconds d) {
    const char* v = std::getenv(name);
    return v ? std::chrono::microseconds(std::atoi(v)) : d;
  }
  inline static const std::chrono::microseconds kMin = env("QV_SPIN_MIN", kSpinBudget);
  inline static const std::chrono::microseconds kMax = env("QV_SPIN_MAX", std::chrono::microseconds{80});

  std::chrono::microseconds get() const { return budget_; }
  // The spin found nothing and the side then slept for `slept`.
  void slept(std::chrono::steady_clock::duration slept) {
    budget_ = slept < kMax ? std::min(budget_ * 2, kMax) : std::max(budget_ / 2, kMin);
  }

 private:
  std::chrono::microseconds budget_ = kMin;
};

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
