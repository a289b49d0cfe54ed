// Asynchronous building blocks over standalone Asio with C++20 coroutines.
//
// Tasks are `asio::awaitable` coroutines, each spawned on a strand of its own (`spawn`), so that a task
// never runs on two threads at once and can be aborted from any thread. Tasks talk through:
//   - `channel<T>(capacity)`: a bounded multi-producer, single-consumer queue. Senders learn that the
//     receiver is gone, the receiver learns that every sender is gone. Senders waiting for room are let
//     through one at a time, in the order they came.
//   - `watch<T>(value)`: the latest value with a version; receivers wait for a change.
//   - `oneshot<T>()`: one value, once.
//   - `Notify`: a wake-up with one stored permit.
//   - `CancellationToken`: cancellation with child tokens.
//
// Every wait here is safe to lose a race: a `recv()` that is cancelled (by a task abort, or because it is
// the losing branch of a `race` or `either`) never takes the value, so the value stays
// for the next receive. Waits complete on the waiting task's own executor, never inline.
//
// Aborting a task makes its current wait end with asio::error::operation_aborted, thrown as
// asio::system_error by the awaitable machinery; the task unwinds and its join reports Cancelled.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qv-base/expected.h"

namespace qv::async {

using asio::awaitable;
using Executor = asio::any_io_executor;

// Completion token that makes an awaited operation return (error_code, results...) instead of throwing.
inline constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);

// The executor under a strand (or `ex` itself): what new sockets and independently started tasks should
// use, so that they do not share the caller's strand.
inline Executor io_executor(const Executor& ex) {
  if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  return ex;
}

namespace detail {

// One coroutine waiting for a condition. The wait list and the cancellation handler share it; whichever
// marks it done first completes it.
struct Waiter {
  std::move_only_function<void(std::error_code)> complete;
  bool done = false;
  // Handed what it waits for (a permit, a channel's place) by Wakeups::take_first, rather than woken to
  // look again; whoever holds it then must use it or pass it on.
  bool granted = false;
  // Its place in the list it waits in, valid while it is not done.
  std::list<std::shared_ptr<Waiter>>::iterator at;
};

class Wakeups;

// Waiters in the order they came, under their owner's mutex. A waiter that is not done is in the list it
// was added to and knows its place there, so one that is cancelled leaves without a look at the others:
// leaving costs the same however many wait (a shared token may have thousands).
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  void push_back(std::shared_ptr<Waiter> w) {
    Waiter& waiter = *w;
    waiter.at = items_.insert(items_.end(), std::move(w));
  }
  // Takes out a waiter of this list that is not done.
  void remove(Waiter& w) {
    ++looked_at_;
    items_.erase(w.at);
  }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  const std::shared_ptr<Waiter>& front() const { return items_.front(); }
  void pop_front() { items_.pop_front(); }

  // Waiters this list's operations have looked at so far: the work its waits cost, counted.
  std::size_t looked_at() const { return looked_at_; }

 private:
  friend class Wakeups;
  std::list<std::shared_ptr<Waiter>> items_;
  std::size_t looked_at_ = 0;
};

// Waiters taken off their lists under the owner's mutex and completed only once it is released, in the
// destructor: declare it before the lock. Completing a waiter hands its handler to the waiting task's
// executor, and an executor that is shutting down destroys the handler there and then, together with the
// task's frame, whose channel ends take the same mutex again (a runtime's teardown does exactly that).
// So no handler is ever run or destroyed under a channel's lock.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups() {
    for (auto& w : taken_) w->complete(ec_);
  }

  // Takes every waiter of `list` (success). Call with the owner's mutex held.
  void take_all(WaitList& list) {
    for (auto& w : list.items_) w->done = true;
    list.looked_at_ += list.items_.size();
    taken_.splice(taken_.end(), list.items_);
  }
  // Takes the oldest waiter of `list`, granted what it waits for (success); false when none waits. Call
  // with the owner's mutex held.
  bool take_first(WaitList& list) {
    if (list.empty()) return false;
    Waiter& w = *list.front();
    w.granted = true;
    w.done = true;
    ec_ = {};
    ++list.looked_at_;
    taken_.splice(taken_.end(), list.items_, list.items_.begin());  // its node moves: nothing allocated
    return true;
  }
  // Takes one waiter, already removed from its list, to complete with `ec`.
  void take(std::shared_ptr<Waiter> w, std::error_code ec) {
    w->done = true;
    ec_ = ec;
    taken_.push_back(std::move(w));
  }

 private:
  std::list<std::shared_ptr<Waiter>> taken_;
  std::error_code ec_;
};

// A borrowed reference to a condition, so that the wait below is compiled once rather than once per
// condition. The condition must outlive the wait (a lambda in the waiting coroutine's own expression does).
class ReadyRef {
 public:
  template <class F>
  ReadyRef(const F& f)
      : obj_(&f), call_([](const void* o) { return static_cast<bool>((*static_cast<const F*>(o))()); }) {}
  bool operator()() const { return call_(obj_); }

 private:
  const void* obj_;
  bool (*call_)(const void*);
};

// Waits until `ready()` (evaluated under `mu`) holds. The waiter is registered in `list`; whoever makes
// the condition true takes the list's waiters into a Wakeups under `mu`. The caller may bring its own
// waiter `w` (new, not done) to learn afterwards whether it was granted something.
awaitable<void> wait_until(std::shared_ptr<void> owner, std::mutex& mu, WaitList& list, ReadyRef ready,
                           std::shared_ptr<Waiter> w);
inline awaitable<void> wait_until(std::shared_ptr<void> owner, std::mutex& mu, WaitList& list, ReadyRef ready) {
  return wait_until(std::move(owner), mu, list, ready, std::make_shared<Waiter>());
}

// True when the calling coroutine has been asked to stop (task abort or a lost `||` race).
inline awaitable<bool> cancelled_here() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

[[noreturn]] inline void throw_aborted() { throw asio::system_error(asio::error::operation_aborted); }

}  // namespace detail

// ---------------------------------------------------------------------------------------------------------
// Bounded channel

enum class SendStatus { Ok, Full, Closed };

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_closed = false;
  WaitList recv_waiters;  // wait for a value or for every sender to be gone
  // Senders that found no room, in the order they came. A place that frees up is granted to the oldest
  // alone (and counted in `granted` until it sends), so a receive wakes one sender however many wait.
  // A sender that is there means there is no free place: every place freed while it waits is granted.
  WaitList send_waiters;
  WaitList closed_waiters;  // wait for the receiver to be gone
  std::size_t granted = 0;

  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  // A place neither taken nor granted to a woken sender.
  bool free_place() const { return queue.size() + granted < capacity; }
  // Grants the places free to the oldest waiting senders. Call with the mutex held.
  void grant(Wakeups& wake) {
    while (free_place() && wake.take_first(send_waiters)) ++granted;
  }
};

// A sending task's turn: the waiter of its current wait for a place. A place granted to it is used by its
// send, or else passed on when the send ends without it (the task was stopped after it was woken, or
// destroyed before it ran), so no place is lost. The sending task keeps the channel alive meanwhile.
template <class T>
class Turn {
 public:
  explicit Turn(ChannelState<T>* s) : s_(s) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() {
    if (!w_) return;
    Wakeups wake;
    std::lock_guard lk(s_->mu);
    if (take_grant()) s_->grant(wake);
  }

  // A new waiter for the next wait.
  std::shared_ptr<Waiter> next() { return w_ = std::make_shared<Waiter>(); }
  // Takes back the place granted to this turn, if one was. Call with the channel's mutex held.
  bool take_grant() {
    // Looked at once the wait is over: nothing grants it a place any more, so the turn forgets it and its
    // end has nothing to pass on.
    auto w = std::move(w_);
    if (!w || !w->granted) return false;
    w->granted = false;
    --s_->granted;
    return true;
  }

 private:
  ChannelState<T>* s_;
  std::shared_ptr<Waiter> w_;
};
}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : s_(o.s_) {
    if (s_) {
      std::lock_guard lk(s_->mu);
      ++s_->senders;
    }
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues `value`, waiting for room. False when the receiver is gone (the value is dropped). Senders
  // that have to wait are let through in the order they came, each place freed waking the oldest alone; a
  // sender that finds others waiting joins the end of the line. Safe to lose a race: woken, it checks
  // for its cancellation before it queues, and passes the place on if it was cancelled.
  awaitable<bool> send(T value) {
    auto s = s_;
    if (!s) co_return false;
    detail::Turn<T> turn(s.get());
    for (;;) {
      {
        detail::Wakeups wake;
        std::lock_guard lk(s->mu);
        const bool granted = turn.take_grant();
        if (s->receiver_closed) co_return false;
        if (granted || (s->send_waiters.empty() && s->free_place())) {
          s->queue.push_back(std::move(value));
          wake.take_all(s->recv_waiters);
          co_return true;
        }
      }
      co_await detail::wait_until(
          s, s->mu, s->send_waiters, [&] { return s->receiver_closed || (s->send_waiters.empty() && s->free_place()); },
          turn.next());
      // As cancelled_here(), without a coroutine of its own: a woken sender passes here once per item.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) detail::throw_aborted();
    }
  }

  // Queues `value` when there is room. `value` is moved from only on Ok.
  SendStatus try_send(T&& value) {
    if (!s_) return SendStatus::Closed;
    detail::Wakeups wake;
    std::lock_guard lk(s_->mu);
    if (s_->receiver_closed) return SendStatus::Closed;
    if (!s_->free_place()) return SendStatus::Full;
    s_->queue.push_back(std::move(value));
    wake.take_all(s_->recv_waiters);
    return SendStatus::Ok;
  }
  SendStatus try_send(const T& value) {
    T copy = value;
    return try_send(std::move(copy));
  }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return s_->receiver_closed;
  }

  // Completes when the receiver is gone.
  awaitable<void> closed() const {
    auto s = s_;
    if (!s) co_return;
    co_await detail::wait_until(s, s->mu, s->closed_waiters, [&] { return s->receiver_closed; });
  }

  bool same_channel(const Sender& o) const { return s_ == o.s_; }

  // Drops this sender now. The sender is empty before the receiver's waiters are woken: a woken task
  // destroyed there and then (a runtime's teardown) may own this very sender.
  void reset() {
    auto s = std::move(s_);
    if (!s) return;
    detail::Wakeups wake;
    std::lock_guard lk(s->mu);
    if (--s->senders == 0) wake.take_all(s->recv_waiters);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next value, or nothing once every sender is gone and the queue is empty. Safe to lose a race:
  // the wait always completes through the executor, so a competing branch that finished first has
  // signalled its cancellation before this one takes anything.
  awaitable<std::optional<T>> recv() {
    auto s = s_;
    if (!s) co_return std::nullopt;
    for (;;) {
      co_await ready();
      // Cancellation is only ever signalled on this task's own strand, so nothing can change it between
      // this check and the take below.
      if (co_await detail::cancelled_here()) detail::throw_aborted();
      detail::Wakeups wake;
      std::lock_guard lk(s->mu);
      if (!s->queue.empty()) {
        T v = std::move(s->queue.front());
        s->queue.pop_front();
        s->grant(wake);
        co_return std::optional<T>(std::move(v));
      }
      if (s->senders == 0) co_return std::nullopt;
    }
  }

  // Completes when a value is queued or every sender is gone; takes nothing.
  awaitable<void> ready() {
    auto s = s_;
    if (!s) co_return;
    co_await detail::wait_until(s, s->mu, s->recv_waiters, [&] { return !s->queue.empty() || s->senders == 0; });
  }

  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    detail::Wakeups wake;
    std::lock_guard lk(s_->mu);
    if (s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    s_->grant(wake);
    return v;
  }

  // True when every sender is gone (values may still be queued).
  bool senders_gone() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return s_->senders == 0;
  }

  std::size_t size() const {
    if (!s_) return 0;
    std::lock_guard lk(s_->mu);
    return s_->queue.size();
  }

  // Refuses further sends; queued values can still be received.
  void close() {
    if (!s_) return;
    detail::Wakeups wake;
    std::lock_guard lk(s_->mu);
    if (s_->receiver_closed) return;
    s_->receiver_closed = true;
    wake.take_all(s_->send_waiters);
    wake.take_all(s_->closed_waiters);
  }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// ---------------------------------------------------------------------------------------------------------
// Watch: the latest value plus a version.

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {
template <class T>
struct WatchState {
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  std::size_t receivers = 0;
  WaitList waiters;
  explicit WatchState(T v) : value(std::move(v)) {}
};
}  // namespace detail

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial);

template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  ~WatchSender() {
    if (!s_) return;
    detail::Wakeups wake;
    std::lock_guard lk(s_->mu);
    s_->sender_alive = false;
    wake.take_all(s_->waiters);
  }

  // Replaces the value and wakes every receiver, whether or not anyone is listening.
  void send_replace(T value) {
    detail::Wakeups wake;
    std::lock_guard lk(s_->mu);
    std::swap(s_->value, value);  // the old value goes with the parameter, after the lock
    ++s_->version;
    wake.take_all(s_->waiters);
  }

  // Lets `modify` change the value in place; receivers are woken only when it returns true.
  template <class F>
  bool send_if_modified(F&& modify) {
    detail::Wakeups wake;
    std::lock_guard lk(s_->mu);
    if (!modify(s_->value)) return false;
    ++s_->version;
    wake.take_all(s_->waiters);
    return true;
  }

  T borrow() const {
    std::lock_guard lk(s_->mu);
    return s_->value;
  }
  std::size_t receiver_count() const {
    std::lock_guard lk(s_->mu);
    return s_->receivers;
  }
  WatchReceiver<T> subscribe() const;

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& o) : s_(o.s_), seen_(o.seen_) {
    std::lock_guard lk(s_->mu);
    ++s_->receivers;
  }
  WatchReceiver(WatchReceiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(s_, o.s_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    --s_->receivers;
  }

  // Waits until the value changes after the last seen version. False when the sender is gone.
  awaitable<bool> changed() {
    auto s = s_;
    co_await detail::wait_until(s, s->mu, s->waiters, [&] { return s->version != seen_ || !s->sender_alive; });
    std::lock_guard lk(s->mu);
    if (s->version != seen_) {
      seen_ = s->version;
      co_return true;
    }
    co_return false;
  }

  bool has_changed() const {
    std::lock_guard lk(s_->mu);
    return s_->version != seen_;
  }
  T borrow() const {
    std::lock_guard lk(s_->mu);
    return s_->value;
  }
  T borrow_and_update() {
    std::lock_guard lk(s_->mu);
    seen_ = s_->version;
    return s_->value;
  }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> watch<T>(T);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {
    std::lock_guard lk(s_->mu);
    ++s_->receivers;
  }
  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::uint64_t v;
  {
    std::lock_guard lk(s_->mu);
    v = s_->version;
  }
  return WatchReceiver<T>(s_, v);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

// ---------------------------------------------------------------------------------------------------------
// One-shot

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitList recv_waiters;
  WaitList closed_waiters;
};
}  // namespace detail

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  ~OneshotSender() { drop(); }

  // Delivers the value; false when the receiver is gone or a value was sent already.
  bool send(T value) {
    if (!s_) return false;
    detail::Wakeups wake;
    std::lock_guard lk(s_->mu);
    if (!s_->receiver_alive || !s_->sender_alive) return false;
    s_->value.emplace(std::move(value));
    s_->sender_alive = false;
    wake.take_all(s_->recv_waiters);
    return true;
  }
  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return !s_->receiver_alive;
  }
  awaitable<void> closed() const {
    auto s = s_;
    if (!s) co_return;
    co_await detail::wait_until(s, s->mu, s->closed_waiters, [&] { return !s->receiver_alive; });
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  void drop() {
    if (!s_) return;
    detail::Wakeups wake;
    std::lock_guard lk(s_->mu);
    s_->sender_alive = false;
    wake.take_all(s_->recv_waiters);
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  ~OneshotReceiver() {
    if (!s_) return;
    detail::Wakeups wake;
    std::lock_guard lk(s_->mu);
    s_->receiver_alive = false;
    wake.take_all(s_->closed_waiters);
  }

  // The value, or nothing when the sender went away without sending. Safe to lose a race.
  awaitable<std::optional<T>> recv() {
    auto s = s_;
    co_await detail::wait_until(s, s->mu, s->recv_waiters, [&] { return s->value || !s->sender_alive; });
    if (co_await detail::cancelled_here()) detail::throw_aborted();
    std::lock_guard lk(s->mu);
    std::optional<T> v = std::move(s->value);
    s->value.reset();
    co_return v;
  }
  std::optional<T> try_recv() {
    std::lock_guard lk(s_->mu);
    std::optional<T> v = std::move(s_->value);
    s_->value.reset();
    return v;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

// ---------------------------------------------------------------------------------------------------------
// Notify: wakes one waiter, or stores one permit for the next wait.

class Notify {
 public:
  Notify() : s_(std::make_shared<State>()) {}
  void notify_one() const;
  // Wakes every current waiter and stores no permit.
  void notify_waiters() const;
  awaitable<void> notified() const;

 private:
  struct State {
    std::mutex mu;
    bool permit = false;
    std::uint64_t generation = 0;  // bumped by notify_waiters
    detail::WaitList waiters;
  };
  std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------------------------------------------------
// Cancellation token with children: cancelling a token cancels all of its children, never its parent.

class CancellationToken {
 public:
  CancellationToken();
  CancellationToken child_token() const;
  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled.
  awaitable<void> cancelled() const;

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Cancels its token when destroyed.
class DropGuard {
 public:
  explicit DropGuard(CancellationToken t) : token_(std::move(t)) {}
  DropGuard(DropGuard&& o) noexcept : token_(std::move(o.token_)) { o.token_.reset(); }
  DropGuard& operator=(DropGuard&& o) noexcept {
    if (this != &o) {
      if (token_) token_->cancel();
      token_ = std::move(o.token_);
      o.token_.reset();
    }
    return *this;
  }
  DropGuard(const DropGuard&) = delete;
  ~DropGuard() {
    if (token_) token_->cancel();
  }
  void disarm() { token_.reset(); }

 private:
  std::optional<CancellationToken> token_;
};

// ---------------------------------------------------------------------------------------------------------
// Tasks

struct JoinError {
  enum class Kind { Cancelled, Panicked } kind;
  std::string message;
  bool is_cancelled() const { return kind == Kind::Cancelled; }
  std::string text() const { return kind == Kind::Cancelled ? "task was cancelled" : "task failed: " + message; }
};

namespace detail {
// What aborting a task needs, whatever its value.
struct TaskControl {
  std::mutex mu;
  asio::cancellation_signal signal;  // emitted only on `strand`, or while nothing runs its context
  Executor strand;
  bool abort_requested = false;
};

template <class T>
struct TaskState : TaskControl {
  std::optional<qv::expected<T, JoinError>> result;
  WaitList waiters;
};

// Aborts asked for whose cancellation has not yet run on the task's strand, per execution context. An
// abort is posted to the strand; should the context shut down first (a runtime going away right after
// a task was aborted), the cancellation runs then, while the context's other services still stand and
// no thread runs it. Otherwise the posted cancellation would be dropped unrun, and a task parked on one
// of our own waits (a token, a channel) would stay held by what it waits on, with its frame and all it
// holds, after the runtime is gone.
class PendingAborts final : public asio::execution_context::service {
 public:
  using key_type = PendingAborts;
  static asio::execution_context::id id;
  explicit PendingAborts(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  static void request(std::shared_ptr<TaskControl> task);

 private:
  void shutdown() override;
  std::mutex mu_;
  std::list<std::shared_ptr<TaskControl>> pending_;
  bool shut_down_ = false;
};

template <class T>
struct Stored {
  using type = T;
};
template <>
struct Stored<void> {
  using type = std::monostate;
};

inline JoinError join_error_from(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& se) {
    if (se.code() == asio::error::operation_aborted) return {JoinError::Kind::Cancelled, {}};
    return {JoinError::Kind::Panicked, se.what()};
  } catch (const std::exception& ex) {
    return {JoinError::Kind::Panicked, ex.what()};
  } catch (...) {
    return {JoinError::Kind::Panicked, "unknown exception"};
  }
}
}  // namespace detail

// The handle of a spawned task. Dropping it detaches the task; `abort()` stops it.
template <class T>
class JoinHandle {
 public:
  using Value = typename detail::Stored<T>::type;

  JoinHandle() = default;

  // Asks the task to stop at its current or next wait. Safe from any thread, any number of times.
  void abort() const {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      if (s_->result || s_->abort_requested) return;
      s_->abort_requested = true;
    }
    detail::PendingAborts::request(s_);
  }

  bool is_finished() const {
    if (!s_) return true;
    std::lock_guard lk(s_->mu);
    return s_->result.has_value();
  }

  // Waits for the task's end. Safe to lose a race (the result stays for the next join).
  awaitable<qv::expected<Value, JoinError>> join() const {
    auto s = s_;
    co_await detail::wait_until(s, s->mu, s->waiters, [&] { return s->result.has_value(); });
    std::lock_guard lk(s->mu);
    co_return *s->result;
  }

  explicit operator bool() const { return s_ != nullptr; }

 private:
  template <class U, class E>
  friend JoinHandle<U> spawn(const E& ex, awaitable<U> task);
  std::shared_ptr<detail::TaskState<Value>> s_;
};

namespace detail {
// Starts `task` on `ex`, cancellable through `slot` (when connected); `done` gets the exception it
// ended with, or none. Compiled once, so that a spawn of a task of any type reuses it.
void start_task(const Executor& ex, awaitable<void> task, asio::cancellation_slot slot,
                std::move_only_function<void(std::exception_ptr)> done);

// Runs `task` and keeps its value in `*out` (a std::optional<T>).
template <class T, class Out>
awaitable<void> keep_value(awaitable<T> task, Out out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

// Runs `task` on a new strand of `ex`.
template <class T, class E>
JoinHandle<T> spawn(const E& ex, awaitable<T> task) {
  using Value = typename JoinHandle<T>::Value;
  auto s = std::make_shared<detail::TaskState<Value>>();
  s->strand = asio::make_strand(io_executor(Executor(ex)));
  JoinHandle<T> h;
  h.s_ = s;
  auto finish = [s](qv::expected<Value, JoinError> r) {
    detail::Wakeups wake;
    std::lock_guard lk(s->mu);
    s->result.emplace(std::move(r));
    wake.take_all(s->waiters);
  };
  if constexpr (std::is_void_v<T>) {
    detail::start_task(s->strand, std::move(task), s->signal.slot(), [finish](std::exception_ptr e) {
      if (e) {
        finish(qv::unexpected(detail::join_error_from(e)));
      } else {
        finish(Value{});
      }
    });
  } else {
    auto value = std::make_shared<std::optional<T>>();
    detail::start_task(s->strand, detail::keep_value(std::move(task), value), s->signal.slot(),
                       [finish, value](std::exception_ptr e) {
                         if (e) {
                           finish(qv::unexpected(detail::join_error_from(e)));
                         } else {
                           finish(std::move(**value));
                         }
                       });
  }
  return h;
}

// Aborts its task when destroyed.
template <class T>
class AbortOnDrop {
 public:
  AbortOnDrop() = default;
  explicit AbortOnDrop(JoinHandle<T> h) : h_(std::move(h)) {}
  AbortOnDrop(AbortOnDrop&&) noexcept = default;
  AbortOnDrop& operator=(AbortOnDrop&& o) noexcept {
    if (this != &o) {
      h_.abort();
      h_ = std::move(o.h_);
    }
    return *this;
  }
  ~AbortOnDrop() { h_.abort(); }
  JoinHandle<T>& handle() { return h_; }
  const JoinHandle<T>& handle() const { return h_; }

 private:
  JoinHandle<T> h_;
};

// ---------------------------------------------------------------------------------------------------------
// Races and pairs of tasks: asio's awaitable operators `a || b` and `a && b`, with their machinery (a
// parallel group and a co_spawn per side) compiled once, in async.cpp, for tasks of every type.

namespace detail {
// `tasks[0] || tasks[1] || ...`, grouped from the left as the operators are: the index of the winner.
awaitable<std::size_t> race(std::vector<awaitable<void>> tasks);
// `a && b`.
awaitable<void> both(awaitable<void> a, awaitable<void> b);

// A void task for a race or pair; a value is kept in `*out`. A void task runs as it is.
template <class T>
awaitable<void> keep(awaitable<T> task, std::optional<typename Stored<T>::type>* out) {
  if constexpr (std::is_void_v<T>) {
    return task;
  } else {
    return keep_value(std::move(task), out);
  }
}

// The winner's value out of the values kept (a void task keeps none: std::monostate).
template <std::size_t I, class Variant, class Slots>
Variant take_kept(Slots& kept, std::size_t winner) {
  if constexpr (I + 1 < std::tuple_size_v<Slots>) {
    if (winner != I) return take_kept<I + 1, Variant>(kept, winner);
  }
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Variant>, std::monostate>) {
    return Variant(std::in_place_index<I>);
  } else {
    return Variant(std::in_place_index<I>, std::move(*std::get<I>(kept)));
  }
}
}  // namespace detail

// Runs the tasks at once: the first to finish without an exception wins and the others are cancelled
// (and waited for). The winner's index; when every task fails, asio::multiple_exceptions with the first
// failure. The same as asio's `a || b || ...`, grouped from the left.
template <class... More>
awaitable<std::size_t> race(awaitable<void> a, awaitable<void> b, More... more) {
  std::vector<awaitable<void>> tasks;
  tasks.reserve(2 + sizeof...(More));
  tasks.push_back(std::move(a));
  tasks.push_back(std::move(b));
  (tasks.push_back(awaitable<void>(std::move(more))), ...);
  return detail::race(std::move(tasks));
}

// `race` for tasks with values: the winner's value at its index (std::monostate for a void task); the
// values of the tasks that lost are dropped. The same type and behaviour as asio's `a || b || ...` for
// tasks whose values are not themselves variants.
template <class... T>
awaitable<std::variant<typename detail::Stored<T>::type...>> either(awaitable<T>... tasks) {
  static_assert(sizeof...(T) >= 2);
  std::tuple<std::optional<typename detail::Stored<T>::type>...> kept;
  std::vector<awaitable<void>> all;
  all.reserve(sizeof...(T));
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (all.push_back(detail::keep(std::move(tasks), &std::get<I>(kept))), ...);
  }
  (std::index_sequence_for<T...>{});
  const std::size_t winner = co_await detail::race(std::move(all));
  co_return detail::take_kept<0, std::variant<typename detail::Stored<T>::type...>>(kept, winner);
}

// Runs both tasks at once and waits for both; the first exception cancels the other task and is
// rethrown once both have ended (asio::multiple_exceptions with `a`'s when both failed). The same as
// asio's `a && b`.
inline awaitable<void> both(awaitable<void> a, awaitable<void> b) { return detail::both(std::move(a), std::move(b)); }
// With values: the value of the task that has one, or both values as a tuple.
template <class A, class B>
auto both(awaitable<A> a, awaitable<B> b)
    -> awaitable<std::conditional_t<std::is_void_v<A>, B, std::conditional_t<std::is_void_v<B>, A, std::tuple<A, B>>>> {
  std::optional<typename detail::Stored<A>::type> va;
  std::optional<typename detail::Stored<B>::type> vb;
  co_await detail::both(detail::keep(std::move(a), &va), detail::keep(std::move(b), &vb));
  if constexpr (std::is_void_v<A>) {
    co_return std::move(*vb);
  } else if constexpr (std::is_void_v<B>) {
    co_return std::move(*va);
  } else {
    co_return std::tuple<A, B>(std::move(*va), std::move(*vb));
  }
}

// ---------------------------------------------------------------------------------------------------------
// Time

// Waits for `d` on the calling task's executor.
awaitable<void> sleep(std::chrono::steady_clock::duration d);

// Runs `task` with a time limit: true when the task finished in time (the task is cancelled otherwise).
awaitable<bool> timeout(std::chrono::steady_clock::duration d, awaitable<void> task);
// For tasks with a value: the value, or nothing when the limit passed first (the task is cancelled then).
template <class T>
awaitable<std::optional<T>> timeout(std::chrono::steady_clock::duration d, awaitable<T> task) {
  std::optional<T> value;
  if (!co_await timeout(d, detail::keep_value(std::move(task), &value))) co_return std::nullopt;
  co_return std::move(value);
}

// ---------------------------------------------------------------------------------------------------------
// Runtime and blocking work

namespace detail {
struct JobStopAccess;
}

class Semaphore;

// A multi-threaded runtime: an io_context run by `workers` threads, plus pools for blocking work.
class Runtime {
 public:
  struct Options {
    unsigned workers = 2;
    unsigned blocking_threads = 4;
    std::string thread_name = "qv-worker";
    // A worker keeps what it posts in a queue of its own and runs it itself, instead of waking another
    // worker for it (asio's single-thread hint: the scheduler stays locked, so several workers remain
    // safe; work posted from other threads still wakes an idle worker). For a chain of tasks that hand
    // work to each other, this saves a cross-thread wake-up per hand-off. A task must then never block
    // its worker waiting for work it posted itself. Without effect on Windows (I/O completion ports keep
    // no per-thread queue; the hint would only let one worker run at a time).
    bool keep_local = false;
    // Threads for the blocking work that any number of clients may ask for at once (a history reply's
    // reads): a pool of its own, made when first used, so that no number of client requests holds up the
    // blocking work the service itself waits on (a tunnel's create, start and stop). One by default: that
    // work goes in short steps that take turns, so one thread serves any number of requests, and clients
    // never take more than one processor from the service (under Wine, two threads that parse at once each
    // ran several times slower than one alone). Its threads are taken in turn by the clients' owners
    // (request_turns). Long steps that only one request at a time may have (a diagnostics bundle's) go to
    // the blocking pool instead, lest every short step wait for one.
    unsigned request_threads = 1;
  };
  Runtime();
  explicit Runtime(Options o);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return ctx_.get_executor(); }
  asio::io_context& context() { return ctx_; }
  asio::thread_pool& blocking_pool() { return blocking_; }
  asio::thread_pool& request_pool();
  // The turns on the request pool: a permit per thread, shared out by owner (spawn_request).
  Semaphore& request_turns();

  // Runs `task` on the runtime and waits for its value on the calling thread; rethrows its exception.
  template <class T>
  T block_on(awaitable<T> task) {
    std::promise<typename detail::Stored<T>::type> p;
    auto f = p.get_future();
    if constexpr (std::is_void_v<T>) {
      detail::start_task(asio::make_strand(ctx_), std::move(task), {}, [&p](std::exception_ptr e) {
        if (e)
          p.set_exception(e);
        else
          p.set_value({});
      });
      f.get();
    } else {
      std::optional<T> value;
      detail::start_task(asio::make_strand(ctx_), detail::keep_value(std::move(task), &value), {},
                         [&p, &value](std::exception_ptr e) {
                           if (e)
                             p.set_exception(e);
                           else
                             p.set_value(std::move(*value));
                         });
      return f.get();
    }
  }

  // Stops the workers and joins them; pending tasks are dropped. Blocking jobs not yet started are
  // dropped too, and those running are told through their JobStop that nobody will take their results.
  // Called by the destructor.
  void shutdown();
  // Lets the workers go on for up to `grace` with what is left (they end by themselves once nothing is),
  // then stops them as shutdown() does.
  void shutdown(std::chrono::steady_clock::duration grace);

 private:
  friend struct detail::JobStopAccess;  // reads stopping_
  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  asio::thread_pool blocking_;
  std::mutex requests_mu_;
  unsigned request_threads_;
  std::optional<asio::thread_pool> requests_;
  std::unique_ptr<Semaphore> request_turns_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> threads_;
  std::mutex running_mu_;
  std::condition_variable running_cv_;
  unsigned running_ = 0;  // workers still in the loop
};

// The pool for blocking work of the runtime whose thread is calling, or a process-wide fallback pool.
asio::thread_pool& current_blocking_pool();
// The same for the blocking work that clients ask for (Runtime::Options::request_threads), and the turns
// on that pool.
asio::thread_pool& current_request_pool();
Semaphore& current_request_turns();

// Tells a blocking job that nobody will take its result: the task that awaits it has stopped waiting (it
// was aborted, or its client went), or the runtime it was started from is shutting down. A job that can
// take long looks at it between steps and gives up early; what it returns then is dropped.
class JobStop {
 public:
  JobStop() = default;  // never asks
  bool requested() const noexcept {
    return (abandoned_ && abandoned_->load(std::memory_order_relaxed)) ||
           (stopping_ && stopping_->load(std::memory_order_relaxed));
  }
  bool operator()() const noexcept { return requested(); }

 private:
  friend struct detail::JobStopAccess;
  std::shared_ptr<std::atomic<bool>> abandoned_;
  std::shared_ptr<const std::atomic<bool>> stopping_;
};

namespace detail {
struct JobStopAccess {
  // A stop for a job started from the calling thread, and the flag its awaiting task sets when it leaves.
  static JobStop make(std::shared_ptr<std::atomic<bool>> abandoned);
};

// Sets its flag when destroyed: the awaiting task has left, with or without the result.
struct AbandonOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  ~AbandonOnExit() { flag->store(true, std::memory_order_relaxed); }
};

// What a blocking job returns, whether or not it takes a JobStop.
template <class F>
struct JobResult {
  using type = std::invoke_result_t<F>;
};
template <class F>
requires std::is_invocable_v<F&, const JobStop&>
struct JobResult<F> {
  using type = std::invoke_result_t<F&, const JobStop&>;
};

// What spawn_blocking hands the pool: the job, and where its result goes. The job is declared last so
// that it is destroyed first, also when the pool drops it unrun at its shutdown.
template <class F, class Value>
struct BlockingJob {
  OneshotSender<qv::expected<Value, JoinError>> result;
  JobStop stop;
  std::optional<F> job;

  decltype(auto) call() {
    if constexpr (std::is_invocable_v<F&, const JobStop&>) {
      return (*job)(stop);
    } else {
      return (*job)();
    }
  }

  void operator()() {
    qv::expected<Value, JoinError> r = qv::unexpected(JoinError{JoinError::Kind::Panicked, ""});
    try {
      if constexpr (std::is_void_v<typename JobResult<F>::type>) {
        call();
        r = Value{};
      } else {
        r = call();
      }
    } catch (const std::exception& e) {
      r = qv::unexpected(JoinError{JoinError::Kind::Panicked, e.what()});
    } catch (...) {
      r = qv::unexpected(JoinError{JoinError::Kind::Panicked, "unknown exception"});
    }
    job.reset();  // before the result goes out
    result.send(std::move(r));
  }
};
}  // namespace detail

// Runs `job` on the blocking pool (by default the calling runtime's) and waits for its result without
// blocking the task. An exception thrown by the job becomes a JoinError; a job the pool drops unrun (at its
// shutdown) gives a Cancelled one. What the job owns is destroyed before the result is delivered, so
// whatever the caller does next never overlaps that clean-up. A job that takes a `const JobStop&` is
// given one.
template <class F>
auto spawn_blocking(F job, asio::thread_pool& pool = current_blocking_pool())
    -> awaitable<qv::expected<typename detail::Stored<typename detail::JobResult<F>::type>::type, JoinError>> {
  using Value = typename detail::Stored<typename detail::JobResult<F>::type>::type;
  auto [tx, rx] = oneshot<qv::expected<Value, JoinError>>();
  const detail::AbandonOnExit leaving{std::make_shared<std::atomic<bool>>(false)};
  asio::post(pool, detail::BlockingJob<F, Value>{std::move(tx), detail::JobStopAccess::make(leaving.flag),
                                                 std::optional<F>(std::move(job))});
  auto v = co_await rx.recv();
  if (!v) co_return qv::unexpected(JoinError{JoinError::Kind::Cancelled, {}});
  co_return std::move(*v);
}

// Names the calling thread for debuggers and crash dumps (best effort).
void set_current_thread_name(const std::string& name);

}  // namespace qv::async
