// A counting semaphore whose waiters take turns by owner. Each waiter names whose it is (a TurnOwner):
// one owner's waiters get a permit in the order they asked for one, and owners take turns, group by group
// and, within a group, member by member, an owner who has just had a turn after one who comes new; so a
// newcomer waits for about one turn of each other owner, not for every waiter ahead of it. Waiters that
// all name the same owner (the default) are served first in, first out. A waiter that is cancelled (its
// task aborted or dropped, or the losing branch of a race) leaves the queue, at the same cost however
// many wait; a permit is handed to the next waiter when its holder lets go of it, also when the holder's
// task ends abnormally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "qv-base/async.h"

namespace qv::async {

// Whose a waiter is: a group (such as a user) and a member of it (such as one of its processes). Not an
// aggregate: g++ 12 destroys an aggregate temporary made inside a co_await expression (a default
// argument of acquire) twice.
struct TurnOwner {
  TurnOwner() = default;
  TurnOwner(std::string g, std::uint64_t m) : group(std::move(g)), member(m) {}

  std::string group;
  std::uint64_t member = 0;

  // Once `when` is cancelled, the waiter waits as `member` of its group instead, ahead of the group's other
  // members (such members take turns among themselves): work whose end somebody waits for (a client's
  // session asked to make room) then waits for no other owner of its group, and for about one turn of each
  // other group, however many members its group has.
  struct Then {
    CancellationToken when;
    std::uint64_t member = 0;
  };
  std::optional<Then> then;
};

class Semaphore {
  struct State;

 public:
  // Held while it lives.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Permit() { release(); }
    // Gives the permit back now.
    void release();
    explicit operator bool() const { return s_ != nullptr; }

   private:
    std::shared_ptr<State> s_;
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for a permit, in `owner`'s turn.
  awaitable<Permit> acquire(TurnOwner owner = {});
  // Permits no holder has now, and how many wait for one.
  std::size_t available() const;
  std::size_t waiters() const;

 private:
  // acquire() without a change of turn; `ahead`: ahead of the group's other members.
  awaitable<Permit> wait(TurnOwner owner, bool ahead);

  std::shared_ptr<State> s_;
};

namespace detail {
// A job that holds its turn on the request pool until it has ended (spawn_request).
template <class F>
struct TakesTurn {
  Semaphore::Permit turn;
  F job;

  decltype(auto) operator()(const JobStop& stop) {
    if constexpr (std::is_invocable_v<F&, const JobStop&>) {
      return job(stop);
    } else {
      return job();
    }
  }
};
}  // namespace detail

// Runs `job`, one short step of work that clients ask for, on the pool for such work
// (current_request_pool), in `owner`'s turn: the pool's threads are shared out by owner
// (current_request_turns), so that no owner's many jobs keep another's behind them all; a job that
// is running is waited for whole, so that pool takes no long ones. The turn is held until the job has ended, also when
// the caller stops waiting for it, so that the pool never queues more jobs than it has threads. Otherwise as
// spawn_blocking.
template <class F>
auto spawn_request(TurnOwner owner, F job)
    -> awaitable<qv::expected<typename detail::Stored<typename detail::JobResult<F>::type>::type, JoinError>> {
  Semaphore::Permit turn = co_await current_request_turns().acquire(std::move(owner));
  // Named before it is awaited: g++ 12 destroys an aggregate built inside a co_await expression twice.
  auto pending = spawn_blocking(detail::TakesTurn<F>{std::move(turn), std::move(job)}, current_request_pool());
  co_return co_await std::move(pending);
}

}  // namespace qv::async
