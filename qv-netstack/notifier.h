// The engine's notifier: a wake-up with one stored permit, signalled by the TCP sessions (data queued or
// a chunk taken), the read pump (a packet arrived) and the shutdown watch, and waited for by the engine
// loop alone. Signalling is an atomic store; only when the loop actually sleeps does it cost a post to
// the loop's executor, which ends the loop's single timer wait. No coroutine is raced or cancelled, so
// a busy engine pays almost nothing per signal.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "qv-base/async.h"

namespace qv::netstack {

class Notifier {
 public:
  Notifier() : s_(std::make_shared<State>()) {}

  // Stores the permit and wakes the loop if it sleeps. Any thread.
  void notify_one() const {
    s_->permit.store(true);
    wake();
  }
  // Wakes the loop if it sleeps, without a permit: the caller made some other condition true first.
  void wake() const {
    // A plain load first: signals come per packet and per chunk from several threads, and only the one
    // that finds the loop asleep needs to own the flag's cache line.
    if (!s_->sleeping.load() || !s_->sleeping.exchange(false)) return;
    async::Executor ex;
    {
      std::lock_guard lk(s_->mu);
      if (!s_->timer) return;
      ex = s_->executor;
    }
    // Posted outside the lock: the post may wake a worker, which then takes the same lock to cancel.
    asio::post(ex, [s = s_] { s->cancel(); });
  }
  // True when a permit waits (it stays).
  bool pending() const { return s_->permit.load(); }
  // Takes the permit; true when there was one.
  bool take() const { return s_->permit.exchange(false); }

  // The loop's side. `attach` once on the loop's strand before the first sleep, `detach` when done.
  void attach(asio::steady_timer& timer, async::Executor strand) const {
    std::lock_guard lk(s_->mu);
    s_->timer = &timer;
    s_->executor = std::move(strand);
  }
  void detach() const {
    std::lock_guard lk(s_->mu);
    s_->timer = nullptr;
  }
  // Sleeps until woken or until `deadline` (none: no deadline). `ready` is checked after the loop has
  // declared itself asleep, so a signal given just before is never lost.
  template <class Ready>
  async::awaitable<void> sleep(asio::steady_timer& timer, std::optional<std::chrono::steady_clock::time_point> deadline,
                               Ready ready) const {
    s_->sleeping.store(true);
    if (s_->permit.load() || ready()) {
      s_->sleeping.store(false);
      co_return;
    }
    timer.expires_at(deadline.value_or(std::chrono::steady_clock::time_point::max()));
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    s_->sleeping.store(false);
  }

 private:
  struct State {
    std::atomic<bool> permit{false};
    std::atomic<bool> sleeping{false};
    std::mutex mu;
    asio::steady_timer* timer = nullptr;  // the loop's, while attached
    async::Executor executor;
    void cancel() {
      std::lock_guard lk(mu);
      if (timer) timer->cancel();
    }
  };
  std::shared_ptr<State> s_;
};

// What marks a session as named in the list: set by the signal that lists it, cleared as the loop takes
// it out.
struct SessionMark {
  explicit SessionMark(std::uint64_t i) : id(i) {}
  std::atomic<bool> listed{false};
  const std::uint64_t id;
};

// The sessions that have something for the engine loop since it last looked, by the id the loop gave
// each: the loop then looks at those sessions only, rather than at every session it keeps.
class SignalledSessions {
 public:
  // Moves the ids signalled so far into `out` (emptied first) and clears their marks, so that the next
  // signal of each lists it again; the caller looks at every session taken after this returns. Cleared
  // here, where an id leaves the list, and nowhere else: cleared where the loop looks at a session, a
  // signal between that look and this take would leave the session marked but unlisted, and its later
  // signals would name nobody.
  void take(std::vector<std::uint64_t>& out) {
    out.clear();
    {
      std::lock_guard lk(mu_);
      taken_.swap(listed_);
    }
    for (auto& m : taken_) {
      out.push_back(m->id);
      m->listed.store(false);
    }
    taken_.clear();
  }
  // Lists the session unless its mark says it is listed already.
  void add(const std::shared_ptr<SessionMark>& mark) {
    if (mark->listed.exchange(true)) return;
    std::lock_guard lk(mu_);
    listed_.push_back(mark);
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<SessionMark>> listed_;
  std::vector<std::shared_ptr<SessionMark>> taken_;  // the loop's alone: take's scratch list
};

// How a session task wakes the engine loop: it names its session (once until the loop has taken it from
// the list) and signals the loop's notifier. Made from a notifier alone it only signals.
class SessionSignal {
 public:
  SessionSignal() = default;
  SessionSignal(Notifier loop) : loop_(std::move(loop)) {}  // NOLINT: a bare notifier signals unnamed
  SessionSignal(Notifier loop, std::shared_ptr<SignalledSessions> list, std::uint64_t id)
      : loop_(std::move(loop)), list_(std::move(list)), mark_(std::make_shared<SessionMark>(id)) {}

  void operator()() const {
    if (list_) list_->add(mark_);
    loop_.notify_one();
  }

 private:
  Notifier loop_;
  std::shared_ptr<SignalledSessions> list_;
  std::shared_ptr<SessionMark> mark_;
};

}  // namespace qv::netstack
