// A counting semaphore whose waiters get a permit in the order they asked for one. A waiter that is
// cancelled (its task aborted or dropped, or the losing branch of a race) leaves the queue, at the same
// cost however many wait; a permit is handed to the next waiter when its holder lets go of it, also when
// the holder's task ends abnormally.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "qv-base/async.h"

namespace qv::async {

class Semaphore {
  struct State {
    std::mutex mu;
    std::size_t available = 0;
    detail::WaitList queue;  // waiters, oldest first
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
    explicit operator bool() const { return s_ != nullptr; }

   private:
    std::shared_ptr<State> s_;
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for a permit.
  awaitable<Permit> acquire();
  // Permits no holder has now, and how many wait for one.
  std::size_t available() const;
  std::size_t waiters() const;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace qv::async
