#include "qv-base/async.h"

#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>

#include "qv-base/async_wait.h"
#include "qv-base/semaphore.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace qv::async {

namespace detail {

using namespace asio::experimental::awaitable_operators;

awaitable<void> wait_until(std::shared_ptr<void> owner, std::mutex& mu, WaitList& list, ReadyRef ready,
                           std::shared_ptr<Waiter> w) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        w->complete = [h = std::move(handler), ex, slot](std::error_code ec) mutable {
          asio::post(ex, [h = std::move(h), ec, slot]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(h)(ec);
          });
        };
        Wakeups wake;
        std::lock_guard lk(mu);
        if (ready()) {
          wake.take(std::move(w), {});
          return;
        }
        list.push_back(w);
        if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{owner, &mu, &list, w});
      },
      asio::use_awaitable);
}

void start_task(const Executor& ex, awaitable<void> task, asio::cancellation_slot slot,
                std::move_only_function<void(std::exception_ptr)> done) {
  asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(slot, std::move(done)));
}

awaitable<std::size_t> race(std::vector<awaitable<void>> tasks) {
  const std::size_t n = tasks.size();
  auto last = std::move(tasks.back());
  tasks.pop_back();
  if (n == 2) {
    auto r = co_await (std::move(tasks.front()) || std::move(last));
    co_return r.index();
  }
  std::optional<std::size_t> first;
  auto r = co_await (keep_value(race(std::move(tasks)), &first) || std::move(last));
  co_return r.index() == 0 ? *first : n - 1;
}

awaitable<void> both(awaitable<void> a, awaitable<void> b) { co_await (std::move(a) && std::move(b)); }

asio::execution_context::id PendingAborts::id;

void PendingAborts::request(std::shared_ptr<TaskControl> task) {
  auto& self = asio::use_service<PendingAborts>(asio::query(task->strand, asio::execution::context));
  std::list<std::shared_ptr<TaskControl>>::iterator at;
  {
    std::lock_guard lk(self.mu_);
    // Asked while the context is being torn down (from a frame it destroys): the other services may
    // have let go of their operations already, so the cancellation must not run now; the post is
    // dropped with the context.
    if (!self.shut_down_) at = self.pending_.insert(self.pending_.end(), task);
  }
  Executor strand = task->strand;
  asio::post(strand, [&self, at, task = std::move(task)] {
    {
      std::lock_guard lk(self.mu_);
      if (self.shut_down_) return;  // the shutdown ran it
      self.pending_.erase(at);
    }
    task->signal.emit(asio::cancellation_type::terminal);
  });
}

void PendingAborts::shutdown() {
  std::list<std::shared_ptr<TaskControl>> pending;
  {
    std::lock_guard lk(mu_);
    shut_down_ = true;
    pending.swap(pending_);
  }
  // Nothing runs the context any more, so this thread stands in for each task's strand.
  for (auto& task : pending) task->signal.emit(asio::cancellation_type::terminal);
}

}  // namespace detail

// ----- Notify

void Notify::notify_one() const {
  detail::Wakeups wake;
  std::lock_guard lk(s_->mu);
  s_->permit = true;
  // Every waiter re-checks; the first to resume takes the permit, the others wait again. This keeps
  // the permit when the woken waiter has meanwhile been cancelled.
  wake.take_all(s_->waiters);
}

void Notify::notify_waiters() const {
  detail::Wakeups wake;
  std::lock_guard lk(s_->mu);
  ++s_->generation;
  wake.take_all(s_->waiters);
}

awaitable<void> Notify::notified() const {
  auto s = s_;
  std::uint64_t gen;
  {
    std::lock_guard lk(s->mu);
    gen = s->generation;
  }
  for (;;) {
    co_await detail::wait_until(s, s->mu, s->waiters, [&] { return s->permit || s->generation != gen; });
    if (co_await detail::cancelled_here()) detail::throw_aborted();
    std::lock_guard lk(s->mu);
    if (s->generation != gen) co_return;
    if (s->permit) {
      s->permit = false;
      co_return;
    }
  }
}

// ----- CancellationToken

struct CancellationToken::State {
  std::mutex mu;
  bool cancelled = false;
  std::vector<std::weak_ptr<State>> children;
  // Children that ended are dropped when the list has doubled since the last time, so a new child costs
  // the same however many live (a walk over them all at each one made every new flow cost every other).
  std::size_t prune_at = 16;
  detail::WaitList waiters;
};

CancellationToken::CancellationToken() : s_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<State>();
  std::lock_guard lk(s_->mu);
  if (s_->cancelled) {
    child->cancelled = true;
  } else {
    if (s_->children.size() >= s_->prune_at) {
      std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      s_->prune_at = std::max<std::size_t>(16, 2 * s_->children.size());
    }
    s_->children.push_back(child);
  }
  return CancellationToken(child);
}

void CancellationToken::cancel() const {
  std::vector<std::weak_ptr<State>> children;
  {
    detail::Wakeups wake;
    std::lock_guard lk(s_->mu);
    if (s_->cancelled) return;
    s_->cancelled = true;
    wake.take_all(s_->waiters);
    children.swap(s_->children);
  }
  for (auto& w : children) {
    if (auto c = w.lock()) CancellationToken(c).cancel();
  }
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lk(s_->mu);
  return s_->cancelled;
}

awaitable<void> CancellationToken::cancelled() const {
  auto s = s_;
  co_await detail::wait_until(s, s->mu, s->waiters, [&] { return s->cancelled; });
}

// ----- Time

awaitable<void> sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

awaitable<bool> timeout(std::chrono::steady_clock::duration d, awaitable<void> task) {
  co_return co_await race(std::move(task), sleep(d)) == 0;
}

// ----- Runtime

namespace {
thread_local Runtime* current_runtime = nullptr;
}

Runtime::Runtime() : Runtime(Options{}) {}

namespace {
int concurrency_hint(const Runtime::Options& o) {
#if defined(ASIO_HAS_IOCP)
  (void)o;
  return ASIO_CONCURRENCY_HINT_DEFAULT;
#else
  return o.keep_local ? 1 : ASIO_CONCURRENCY_HINT_DEFAULT;
#endif
}
}  // namespace

Runtime::Runtime(Options o)
    : ctx_(concurrency_hint(o)),
      blocking_(o.blocking_threads == 0 ? 1 : o.blocking_threads),
      request_threads_(o.request_threads == 0 ? 1 : o.request_threads) {
  work_.emplace(ctx_.get_executor());
  const unsigned n = o.workers == 0 ? 1 : o.workers;
  threads_.reserve(n);
  running_ = n;
  for (unsigned i = 0; i < n; ++i) {
    threads_.emplace_back([this, name = o.thread_name] {
      current_runtime = this;
      set_current_thread_name(name);
      ctx_.run();
      current_runtime = nullptr;
      {
        std::lock_guard lk(running_mu_);
        --running_;
      }
      running_cv_.notify_all();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

asio::thread_pool& Runtime::request_pool() {
  std::lock_guard lk(requests_mu_);
  if (!requests_) requests_.emplace(request_threads_);
  return *requests_;
}

Semaphore& Runtime::request_turns() {
  std::lock_guard lk(requests_mu_);
  if (!request_turns_) request_turns_ = std::make_unique<Semaphore>(request_threads_);
  return *request_turns_;
}

void Runtime::shutdown() {
  // First, so that jobs already running give up while the workers go.
  stopping_->store(true, std::memory_order_relaxed);
  if (work_) work_.reset();
  ctx_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  asio::thread_pool* requests = nullptr;
  {
    std::lock_guard lk(requests_mu_);
    if (requests_) requests = &*requests_;
  }
  blocking_.stop();
  if (requests) requests->stop();
  blocking_.join();
  if (requests) requests->join();
}

void Runtime::shutdown(std::chrono::steady_clock::duration grace) {
  // Without the guard the workers leave their loop as soon as no task, timer or wait is left.
  if (work_) work_.reset();
  {
    std::unique_lock lk(running_mu_);
    running_cv_.wait_for(lk, grace, [this] { return running_ == 0; });
  }
  shutdown();
}

asio::thread_pool& current_blocking_pool() {
  if (current_runtime) return current_runtime->blocking_pool();
  static asio::thread_pool fallback(4);
  return fallback;
}

asio::thread_pool& current_request_pool() {
  if (current_runtime) return current_runtime->request_pool();
  static asio::thread_pool fallback(1);
  return fallback;
}

Semaphore& current_request_turns() {
  if (current_runtime) return current_runtime->request_turns();
  static Semaphore fallback(1);  // the fallback pool's one thread
  return fallback;
}

namespace detail {
JobStop JobStopAccess::make(std::shared_ptr<std::atomic<bool>> abandoned) {
  JobStop stop;
  stop.abandoned_ = std::move(abandoned);
  if (current_runtime) stop.stopping_ = current_runtime->stopping_;
  return stop;
}
}  // namespace detail

void set_current_thread_name(const std::string& name) {
#if defined(_WIN32)
  // SetThreadDescription exists from Windows 10 1607; look it up rather than link to it.
  using Fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const Fn fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!fn) return;
  std::wstring wide(name.begin(), name.end());
  fn(GetCurrentThread(), wide.c_str());
#else
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

}  // namespace qv::async
