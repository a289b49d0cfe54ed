#include "qv-service/client_limits.h"

#include <algorithm>
#include <map>
#include <utility>

namespace qv::server {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

namespace {

// Members of a user's turn that are sessions asked to leave, beyond any process id.
constexpr std::uint64_t kLeavingMembers = std::uint64_t{1} << 32;

}  // namespace

struct ClientSlot::Entry {
  ClientOwner owner;
  std::uint64_t number = 0;  // order of arrival
  bool placed = false;
  bool turned_away = false;
  bool heard = true;                       // its client has sent something
  bool cut = false;                        // asked to leave
  bool winding = false;                    // gave up its place while it winds up
  TimePoint came;                          // when it was entered
  std::optional<TimePoint> waiting_since;  // waits on its client since
  TimePoint cut_at;
  Duration waited_since_cut{};         // on its client, in waits that have ended
  async::CancellationToken decided;    // cancelled once placed or turned away
  async::CancellationToken cut_token;  // cancelled when asked to leave
};

// Places held per user and per process, by sessions not asked to leave.
struct ClientTable::Holdings {
  std::map<std::string, long, std::less<>> users;
  std::map<std::pair<std::string, std::uint32_t>, long> processes;

  void add(const ClientOwner& o, long n) {
    users[o.user] += n;
    processes[{o.user, o.process}] += n;
  }
  long user(const ClientOwner& o) const {
    const auto it = users.find(o.user);
    return it == users.end() ? 0 : it->second;
  }
  long process(const ClientOwner& o) const {
    const auto it = processes.find({o.user, o.process});
    return it == processes.end() ? 0 : it->second;
  }
  // Whether `a` comes before `b` in the newcomers' turn: fewer places of its user, then of its process,
  // then the older.
  bool in_turn(const ClientSlot::Entry& a, const ClientSlot::Entry& b) const {
    if (user(a.owner) != user(b.owner)) return user(a.owner) < user(b.owner);
    if (process(a.owner) != process(b.owner)) return process(a.owner) < process(b.owner);
    return a.number < b.number;
  }
  // Whether `a` is to leave before `b`: more places of its user, then of its process; then the one waiting
  // on its client the longest, else the newest.
  bool leaves_first(const ClientSlot::Entry& a, const ClientSlot::Entry& b) const {
    if (user(a.owner) != user(b.owner)) return user(a.owner) > user(b.owner);
    if (process(a.owner) != process(b.owner)) return process(a.owner) > process(b.owner);
    if (a.waiting_since.has_value() != b.waiting_since.has_value()) return a.waiting_since.has_value();
    if (a.waiting_since && *a.waiting_since != *b.waiting_since) return *a.waiting_since < *b.waiting_since;
    return a.number > b.number;
  }
};

LimitWarning::LimitWarning(const ClientLimits& limits)
    : limit_(std::max<std::size_t>(limits.max_clients, 1)), every_(limits.limit_warning_every) {}

bool LimitWarning::due(std::size_t in_use, TimePoint now) {
  if (in_use <= limit_ / 2) armed_ = true;
  if (in_use < limit_ || !armed_) return false;
  // A rise to the limit soon after the last warning waits: told at the first newcomer that finds the pipe
  // at its limit once the time has passed, so that an overload that stays is told however soon it came.
  if (last_ && now - *last_ < every_) return false;
  armed_ = false;
  last_ = now;
  return true;
}

ClientSlot::ClientSlot() : entry_(std::make_shared<Entry>()) { entry_->placed = true; }

ClientSlot::ClientSlot(std::shared_ptr<ClientTable> table, std::shared_ptr<Entry> entry)
    : table_(std::move(table)), entry_(std::move(entry)), limits_(table_->limits()) {}

ClientSlot& ClientSlot::operator=(ClientSlot&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    entry_ = std::move(other.entry_);
    limits_ = other.limits_;
  }
  return *this;
}

ClientSlot::~ClientSlot() { release(); }

const ClientOwner& ClientSlot::owner() const { return entry_->owner; }

void ClientSlot::release() {
  if (!table_) return;
  std::vector<async::CancellationToken> fire;
  {
    std::lock_guard lk(table_->mu_);
    if (entry_->winding) {
      --table_->winding_;
    } else if (entry_->placed) {
      table_->placed_.remove(entry_);
    } else {
      table_->waiting_.remove(entry_);
    }
    if (!table_->waiting_.empty()) table_->settle(fire);
  }
  for (const auto& t : fire) t.cancel();
  table_.reset();
}

async::awaitable<bool> ClientSlot::placed() const {
  if (!table_) co_return true;
  const std::shared_ptr<ClientTable> table = table_;
  const std::shared_ptr<Entry> entry = entry_;
  for (;;) {
    const std::optional<Duration> recheck = table->settle_for(*entry);
    if (!recheck) break;
    // Sessions become due to give way as time passes: looked at again by then at the latest.
    co_await async::either(entry->decided.cancelled(),
                           async::sleep(std::max<Duration>(*recheck, std::chrono::milliseconds(1))));
  }
  std::lock_guard lk(table->mu_);
  co_return entry->placed;
}

bool ClientSlot::has_place() const {
  if (!table_) return true;
  std::lock_guard lk(table_->mu_);
  return entry_->placed;
}

void ClientSlot::heard() {
  if (!table_) return;
  std::vector<async::CancellationToken> fire;
  {
    std::lock_guard lk(table_->mu_);
    if (entry_->heard) return;
    entry_->heard = true;
    if (!entry_->placed && !entry_->turned_away) table_->settle(fire);
  }
  for (const auto& t : fire) t.cancel();
}

void ClientSlot::wait_on_client() {
  if (!table_) return;
  std::lock_guard lk(table_->mu_);
  entry_->waiting_since = table_->now_();
}

void ClientSlot::back_to_work() {
  if (!table_) return;
  std::lock_guard lk(table_->mu_);
  if (entry_->cut && entry_->waiting_since) {
    entry_->waited_since_cut += table_->now_() - std::max(*entry_->waiting_since, entry_->cut_at);
  }
  entry_->waiting_since.reset();
}

bool ClientSlot::leaving() const {
  if (!table_) return false;
  std::lock_guard lk(table_->mu_);
  return entry_->cut;
}

async::awaitable<void> ClientSlot::cut() const { return entry_->cut_token.cancelled(); }

async::awaitable<void> ClientSlot::overdue(Duration early) const {
  const std::shared_ptr<ClientTable> table = table_;
  const std::shared_ptr<Entry> entry = entry_;
  co_await entry->cut_token.cancelled();
  Duration left = limits_.leave_time - early;
  if (table) {
    std::lock_guard lk(table->mu_);
    left -= entry->waited_since_cut;
    if (entry->waiting_since) left -= table->now_() - std::max(*entry->waiting_since, entry->cut_at);
  }
  if (left > Duration::zero()) co_await async::sleep(left);
}

async::TurnOwner ClientSlot::turn() const {
  async::TurnOwner turn(entry_->owner.user, entry_->owner.process);
  if (table_) turn.then = async::TurnOwner::Then{entry_->cut_token, kLeavingMembers + entry_->number};
  return turn;
}

void ClientSlot::give_up_place() {
  if (!table_) return;
  std::vector<async::CancellationToken> fire;
  {
    std::lock_guard lk(table_->mu_);
    if (!entry_->cut || !entry_->placed || entry_->winding || table_->winding_ >= limits_.max_waiting) return;
    entry_->winding = true;
    ++table_->winding_;
    table_->placed_.remove(entry_);
    if (!table_->waiting_.empty()) table_->settle(fire);
  }
  for (const auto& t : fire) t.cancel();
}

ClientTable::ClientTable(ClientLimits limits, Clock now) : limits_(limits), now_(std::move(now)) {
  limits_.max_clients = std::max<std::size_t>(limits_.max_clients, 1);
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

std::size_t ClientTable::size() const {
  std::lock_guard lk(mu_);
  return placed_.size();
}

std::size_t ClientTable::waiting() const {
  std::lock_guard lk(mu_);
  return waiting_.size();
}

bool ClientTable::full() const { return size() >= limits_.max_clients; }

ClientSlot ClientTable::enter(ClientOwner owner, bool heard) {
  auto entry = std::make_shared<ClientSlot::Entry>();
  entry->owner = std::move(owner);
  entry->heard = heard;
  std::vector<async::CancellationToken> fire;
  {
    std::lock_guard lk(mu_);
    entry->number = ++arrivals_;
    entry->came = now_();
    // A free place costs nobody: taken whether or not the client has said anything. (While there is one,
    // no newcomer that has been heard from waits.)
    if (placed_.size() < limits_.max_clients) {
      entry->placed = true;
      placed_.push_back(entry);
    } else {
      waiting_.push_back(entry);
      settle(fire);
    }
  }
  for (const auto& t : fire) t.cancel();
  return ClientSlot(shared_from_this(), std::move(entry));
}

std::optional<Duration> ClientTable::settle_for(const ClientSlot::Entry& entry) {
  std::vector<async::CancellationToken> fire;
  std::optional<Duration> recheck;
  {
    std::lock_guard lk(mu_);
    if (!entry.placed && !entry.turned_away) {
      const Duration next = settle(fire);
      if (!entry.placed && !entry.turned_away) recheck = next;
    }
  }
  for (const auto& t : fire) t.cancel();
  return recheck;
}

Duration ClientTable::settle(std::vector<async::CancellationToken>& fire) {
  const TimePoint now = now_();
  Duration recheck = limits_.idle_cut;
  Holdings held;
  std::size_t leaving = 0;
  for (const auto& e : placed_) {
    if (e->cut) {
      ++leaving;
    } else {
      held.add(e->owner, 1);
    }
  }
  // Who is turned away goes by the places their owners hold now and their newcomers waiting.
  Holdings crowd = held;
  for (const auto& w : waiting_) crowd.add(w->owner, 1);
  // A newcomer whose client has not sent anything yet waits: one that connects and goes at once takes
  // no place and makes nobody leave.
  std::vector<EntryPtr> queue;
  for (const auto& w : waiting_) {
    if (w->heard) queue.push_back(w);
  }
  while (!queue.empty()) {
    const auto next = std::min_element(queue.begin(), queue.end(),
                                       [&](const EntryPtr& a, const EntryPtr& b) { return held.in_turn(*a, *b); });
    const EntryPtr w = *next;
    queue.erase(next);
    if (placed_.size() < limits_.max_clients) {
      waiting_.remove(w);
      w->placed = true;
      placed_.push_back(w);
      held.add(w->owner, 1);
      fire.push_back(w->decided);
      continue;
    }
    // A place being left goes to the first in turn.
    if (leaving > 0) {
      --leaving;
      held.add(w->owner, 1);
      continue;
    }
    if (const EntryPtr v = victim_for(w->owner, held, now, recheck)) {
      v->cut = true;
      v->cut_at = now;
      fire.push_back(v->cut_token);
      held.add(v->owner, -1);
      held.add(w->owner, 1);
    }
  }
  // Between owners alike, a newcomer whose client has said nothing for the idle time goes first, the one
  // that came first before the rest, as a silent session gives way: newcomers that never speak, one per
  // process, would otherwise keep every later one of their user out.
  const auto silent = [&](const ClientSlot::Entry& e) { return !e.heard && now - e.came >= limits_.idle_cut; };
  const auto stays_before = [&](const EntryPtr& a, const EntryPtr& b) {
    const bool alike =
        crowd.user(a->owner) == crowd.user(b->owner) && crowd.process(a->owner) == crowd.process(b->owner);
    if (!alike) return crowd.in_turn(*a, *b);
    if (silent(*a) != silent(*b)) return silent(*b);
    return silent(*a) ? a->number > b->number : a->number < b->number;
  };
  while (waiting_.size() > limits_.max_waiting) {
    const auto last = std::max_element(waiting_.begin(), waiting_.end(), stays_before);
    crowd.add((*last)->owner, -1);
    (*last)->turned_away = true;
    fire.push_back((*last)->decided);
    waiting_.erase(last);
  }
  return recheck;
}

ClientTable::EntryPtr ClientTable::victim_for(const ClientOwner& owner, const Holdings& held, TimePoint now,
                                              Duration& recheck) const {
  EntryPtr best;
  for (const auto& e : placed_) {
    if (e->cut) continue;
    // Compared by process between programs of the same user (an elevated administrator and their own
    // unelevated programs share a SID), else by user.
    const long margin = e->owner.user == owner.user ? held.process(e->owner) - held.process(owner)
                                                    : held.user(e->owner) - held.user(owner);
    if (margin < 0) continue;
    // One place more than the newcomer's owner is as even as it gets: taking it would only swap the two
    // owners' shares, and the loser's reopened connection would take it back.
    bool eligible = margin >= 2;
    if (!eligible && e->waiting_since) {
      const Duration waited = now - *e->waiting_since;
      if (waited >= limits_.idle_cut) {
        eligible = true;
      } else {
        recheck = std::min(recheck, limits_.idle_cut - waited);
      }
    }
    if (eligible && (!best || held.leaves_first(*e, *best))) best = e;
  }
  return best;
}

}  // namespace qv::server
