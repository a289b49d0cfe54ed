#include "qv-service/client_limits.h"

#include <algorithm>
#include <utility>

namespace qv::server {

struct ClientSlot::Entry {
  std::optional<std::chrono::steady_clock::time_point> waiting_since;  // waits on its client since
  bool cut = false;
  async::CancellationToken token;  // cancelled when asked to make room
};

ClientSlot::ClientSlot() : entry_(std::make_shared<Entry>()) {}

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

void ClientSlot::release() {
  if (!table_) return;
  {
    std::lock_guard lk(table_->mu_);
    table_->entries_.remove(entry_);
  }
  table_->changed_.notify_one();
  table_.reset();
}

void ClientSlot::wait_on_client() {
  if (!table_) return;
  bool wake = false;
  {
    std::lock_guard lk(table_->mu_);
    entry_->waiting_since = std::chrono::steady_clock::now();
    wake = table_->admitting_;
  }
  if (wake) table_->changed_.notify_one();
}

bool ClientSlot::back_to_work() {
  if (!table_) return true;
  std::lock_guard lk(table_->mu_);
  entry_->waiting_since.reset();
  return !entry_->cut;
}

async::awaitable<void> ClientSlot::cut() const { return entry_->token.cancelled(); }

ClientTable::ClientTable(ClientLimits limits) : limits_(limits) {
  limits_.max_clients = std::max<std::size_t>(limits_.max_clients, 1);
}

std::size_t ClientTable::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

bool ClientTable::full() const { return size() >= limits_.max_clients; }

std::optional<std::chrono::steady_clock::duration> ClientTable::make_room(std::chrono::steady_clock::time_point now,
                                                                          std::shared_ptr<ClientSlot::Entry>& cut) {
  std::shared_ptr<ClientSlot::Entry> longest;
  for (const auto& e : entries_) {
    // One already asked ends at its next step; its place comes with that.
    if (e->cut) return std::nullopt;
    if (e->waiting_since && (!longest || *e->waiting_since < *longest->waiting_since)) longest = e;
  }
  if (!longest) return std::nullopt;
  const auto waited = now - *longest->waiting_since;
  if (waited < limits_.idle_cut) return limits_.idle_cut - waited;
  longest->cut = true;
  cut = std::move(longest);
  return std::nullopt;
}

async::awaitable<ClientSlot> ClientTable::admit() {
  for (;;) {
    std::optional<std::chrono::steady_clock::duration> due;
    std::shared_ptr<ClientSlot::Entry> cut;
    {
      std::lock_guard lk(mu_);
      if (entries_.size() < limits_.max_clients) {
        admitting_ = false;
        auto entry = std::make_shared<ClientSlot::Entry>();
        entries_.push_back(entry);
        co_return ClientSlot(shared_from_this(), std::move(entry));
      }
      admitting_ = true;
      due = make_room(std::chrono::steady_clock::now(), cut);
    }
    if (cut) cut->token.cancel();
    if (due) {
      co_await async::either(changed_.notified(), async::sleep(*due));
    } else {
      co_await changed_.notified();
    }
  }
}

}  // namespace qv::server
