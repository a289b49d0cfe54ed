// The control pipe's running sessions, so that the service's stop can end them. A session waits on its
// client for as long as the client likes (for its next line, for it to take a reply); one still waiting
// when the runtime is dropped keeps the runtime's teardown waiting for its pipe I/O, which Wine never
// completes once the teardown has closed the handle.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "qv-base/async.h"

namespace qv::server {

// How long the stop waits for the sessions it ended to be gone.
inline constexpr auto kSessionsEnd = std::chrono::seconds(5);

class SessionGroup {
 public:
  SessionGroup();

  // Runs `session` on a task of its own until it ends, or until the group is ended.
  void spawn(const async::Executor& ex, async::awaitable<void> session);
  // Ends every session, whatever it waits for (its pending reads and writes are cancelled), and any
  // spawned later at once; waits up to `grace` for them to be gone. The number still running then.
  async::awaitable<std::size_t> end(std::chrono::steady_clock::duration grace);
  std::size_t running() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qv::server
