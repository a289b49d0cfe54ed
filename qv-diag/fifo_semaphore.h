// A one-permit semaphore whose waiters get the permit in the order they asked for it. A waiter that is
// cancelled (its task aborted or dropped) leaves the queue; a permit is handed to the next waiter when
// its holder lets go of it, also when the holder's task ends abnormally.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include "qv-base/async.h"

namespace qv::diagnostics {

class FifoSemaphore {
  struct State {
    std::mutex mu;
    bool taken = false;
    async::detail::WaitList queue;  // waiters, oldest first
  };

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

   private:
    std::shared_ptr<State> s_;
  };

  FifoSemaphore() : s_(std::make_shared<State>()) {}

  // Waits for the permit.
  async::awaitable<Permit> acquire();
  // Whether a holder has it now, and how many wait for it.
  bool taken() const;
  std::size_t waiters() const;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace qv::diagnostics
