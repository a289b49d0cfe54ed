/*
 * Tracks the control pipe's running sessions so that the service's stop can end them. `spawn`
 * counts a session in under the mutex, then runs it wrapped in `member`, whose `Member` guard
 * counts it out however the task ends. `end` marks the group as ending, cancels `stop` so each
 * wrapped session stops waiting, and waits up to `grace` for `gone`. `gone` is cancelled by
 * whichever of `end` or the last `Member` sees the count at zero while ending.
 */
#include "qv-service/session_group.h"

#include <mutex>
#include <utility>

namespace qv::server {

struct SessionGroup::State {
  mutable std::mutex mu;
  std::size_t running = 0;
  bool ending = false;
  async::CancellationToken stop;  // cancelled by end()
  async::CancellationToken gone;  // cancelled once ending and no session is left
};

namespace {

// Counts its session out when the session's task ends, however it ends.
struct Member {
  std::shared_ptr<SessionGroup::State> state;
  ~Member() {
    bool last = false;
    {
      std::lock_guard lk(state->mu);
      last = --state->running == 0 && state->ending;
    }
    if (last) state->gone.cancel();
  }
};

async::awaitable<void> member(std::shared_ptr<SessionGroup::State> state, async::awaitable<void> session) {
  const Member counted{state};
  // Whichever finishes first ends the task. After `end`, `stop` is already cancelled, so a late
  // session ends as it starts.
  co_await async::either(std::move(session), state->stop.cancelled());
}

}  // namespace

SessionGroup::SessionGroup() : state_(std::make_shared<State>()) {}

void SessionGroup::spawn(const async::Executor& ex, async::awaitable<void> session) {
  {
    std::lock_guard lk(state_->mu);
    // Counted before the task starts, so an `end` that runs meanwhile still waits for this
    // session.
    ++state_->running;
  }
  async::spawn(ex, member(state_, std::move(session)));
}

async::awaitable<std::size_t> SessionGroup::end(std::chrono::steady_clock::duration grace) {
  {
    std::lock_guard lk(state_->mu);
    state_->ending = true;
    // With no session left, no `Member` destructor will cancel `gone`, so `end` does it here.
    if (state_->running == 0) state_->gone.cancel();
  }
  state_->stop.cancel();
  co_await async::timeout(grace, state_->gone.cancelled());
  co_return running();
}

std::size_t SessionGroup::running() const {
  std::lock_guard lk(state_->mu);
  return state_->running;
}

}  // namespace qv::server
