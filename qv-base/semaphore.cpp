#include "qv-base/semaphore.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace qv::async {

// The waiters by owner. Only owners with waiters are kept: each group in the ring of groups, each member
// in its group's ring, the next to be served at the front; one who is served goes to the back of its ring.
// A newcomer joins at the back, but ahead of the owner served last, so that an owner who has just had a
// turn (also one taken without waiting) never has the next one before somebody who has had none. Members
// whose turn has changed (TurnOwner::Then) keep to the front of their group's ring, in a ring of their own.
struct Semaphore::State {
  struct Member {
    std::uint64_t key = 0;
    bool ahead = false;        // waits ahead of its group's other members
    detail::WaitList waiters;  // oldest first
  };
  struct Group {
    std::string key;
    std::list<Member> members;
    std::unordered_map<std::uint64_t, std::list<Member>::iterator> index;
    std::optional<std::uint64_t> served;  // its member served last, while that is known
  };
  // A waiter that knows its owner's places, so that it leaves without a look at anyone else.
  struct Waiter : detail::Waiter {
    std::list<Group>::iterator group;
    std::list<Member>::iterator member;
  };

  std::mutex mu;
  std::size_t available = 0;
  std::size_t waiting = 0;
  std::list<Group> groups;
  std::unordered_map<std::string, std::list<Group>::iterator> index;
  std::optional<TurnOwner> last;  // the owner served last

  // A new place at the back of `ring`, ahead of its last element when that one is `served_last`.
  template <class T, class ServedLast>
  static typename std::list<T>::iterator join(std::list<T>& ring, ServedLast served_last) {
    auto at = ring.end();
    if (!ring.empty() && served_last(ring.back())) --at;
    return ring.emplace(at);
  }

  // Where the front ring of `group`'s members ends: its first member not ahead.
  static std::list<Member>::iterator ahead_end(Group& group) {
    return std::find_if(group.members.begin(), group.members.end(), [](const Member& m) { return !m.ahead; });
  }

  void enqueue(const std::shared_ptr<Waiter>& w, TurnOwner owner, bool ahead) {
    auto g = index.find(owner.group);
    if (g == index.end()) {
      const auto group = join<Group>(groups, [&](const Group& back) { return last && back.key == last->group; });
      group->key = owner.group;
      if (last && last->group == owner.group) group->served = last->member;
      g = index.emplace(std::move(owner.group), group).first;
    }
    Group& group = *g->second;
    auto m = group.index.find(owner.member);
    if (m == group.index.end()) {
      const auto member =
          ahead ? group.members.emplace(ahead_end(group)) : join<Member>(group.members, [&](const Member& back) {
            return !back.ahead && back.key == group.served;
          });
      member->key = owner.member;
      member->ahead = ahead;
      m = group.index.emplace(owner.member, member).first;
    }
    w->group = g->second;
    w->member = m->second;
    m->second->waiters.push_back(w);
    ++waiting;
  }

  // Drops the places of an owner who has no waiters left.
  void prune(std::list<Group>::iterator g, std::list<Member>::iterator m) {
    if (!m->waiters.empty()) return;
    g->index.erase(m->key);
    g->members.erase(m);
    if (!g->members.empty()) return;
    index.erase(g->key);
    groups.erase(g);
  }

  // Takes out a waiter that is not done.
  void leave(Waiter& w) {
    w.member->waiters.remove(w);
    --waiting;
    prune(w.group, w.member);
  }

  // Hands a permit to the oldest waiter of the owner whose turn it is; false when none waits.
  bool hand_over(detail::Wakeups& wake) {
    if (groups.empty()) return false;
    const auto g = groups.begin();
    const auto m = g->members.begin();
    wake.take_first(m->waiters);
    --waiting;
    last = TurnOwner(g->key, m->key);
    g->served = m->key;
    if (!m->waiters.empty()) {
      // To the back of its ring: the front one when it waits ahead.
      const auto back = m->ahead ? ahead_end(*g) : g->members.end();
      g->members.splice(back, g->members, m);
    }
    if (!m->waiters.empty() || g->members.size() > 1) groups.splice(groups.end(), groups, g);
    prune(g, m);
    return true;
  }

  // Cancels a wait: the waiter leaves the queue and completes with operation_aborted.
  struct Cancel {
    std::shared_ptr<State> s;
    std::weak_ptr<Waiter> waiter;

    void operator()(asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      auto w = waiter.lock();
      if (!w) return;
      detail::Wakeups wake;
      std::lock_guard lk(s->mu);
      if (w->done) return;
      s->leave(*w);
      wake.take(std::move(w), asio::error::operation_aborted);
    }
  };
};

Semaphore::Semaphore(std::size_t permits) : s_(std::make_shared<State>()) { s_->available = permits; }

void Semaphore::Permit::release() {
  auto s = std::move(s_);
  if (!s) return;
  // The waiter is completed once the lock is released (declared before it): completing may destroy the
  // waiting task there and then, and what its frame owns may come back to this semaphore.
  detail::Wakeups wake;
  std::lock_guard lk(s->mu);
  // Hand it straight to the next waiter; it stays taken.
  if (!s->hand_over(wake)) ++s->available;
}

std::size_t Semaphore::available() const {
  std::lock_guard lk(s_->mu);
  return s_->available;
}

std::size_t Semaphore::waiters() const {
  std::lock_guard lk(s_->mu);
  return s_->waiting;
}

awaitable<Semaphore::Permit> Semaphore::acquire(TurnOwner owner) {
  const std::optional<TurnOwner::Then> then = std::exchange(owner.then, std::nullopt);
  if (!then) co_return co_await wait(std::move(owner), false);
  if (!then->when.is_cancelled()) {
    // Named before they are awaited: g++ 12 destroys values built inside a co_await expression twice. A
    // permit handed over just as the turn changes is given back by the losing branch, and taken anew.
    auto in_turn = wait(owner, false);
    auto changed = then->when.cancelled();
    auto first = co_await either(std::move(in_turn), std::move(changed));
    if (first.index() == 0) co_return std::get<0>(std::move(first));
  }
  owner.member = then->member;
  co_return co_await wait(std::move(owner), true);
}

awaitable<Semaphore::Permit> Semaphore::wait(TurnOwner owner, bool ahead) {
  auto s = s_;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto w = std::make_shared<State::Waiter>();
        w->complete = [h = std::move(handler), ex, slot](std::error_code ec) mutable {
          asio::post(ex, [h = std::move(h), ec, slot]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(h)(ec);
          });
        };
        detail::Wakeups wake;  // completes after the lock, as in release()
        std::lock_guard lk(s->mu);
        if (s->available > 0 && s->waiting == 0) {
          --s->available;
          s->last = std::move(owner);
          wake.take(std::move(w), {});
          return;
        }
        s->enqueue(w, std::move(owner), ahead);
        if (slot.is_connected()) slot.template emplace<State::Cancel>(State::Cancel{s, w});
      },
      asio::use_awaitable);
  co_return Permit(std::move(s));
}

}  // namespace qv::async
