// How many control-pipe clients are served at once, and how long a client may take over one line.
//
// Every session takes a place in a ClientTable before it starts. When every place is taken, a newcomer
// waits; once some session has waited on its own client (for bytes of its next request, or for the
// client to take a reply) for `idle_cut`, the one that has waited longest is asked to end and the
// newcomer takes its place. A session that is working on a request or waiting for the next status change
// of a subscription is never asked: a quiet subscriber stays, and silent or half-finished clients cannot
// keep subscribers out. A line that keeps coming without an end is bounded by `line_time` instead.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "qv-base/async.h"

namespace qv::server {

inline constexpr std::size_t kMaxClients = 64;
inline constexpr auto kLineTime = std::chrono::seconds(10);
inline constexpr auto kIdleCut = std::chrono::seconds(1);

struct ClientLimits {
  std::size_t max_clients = kMaxClients;  // sessions served at once, subscribers included
  // From the first byte of a request line to its line feed; a line that takes longer is a bad line.
  std::chrono::steady_clock::duration line_time = kLineTime;
  // When every place is taken and a newcomer waits: how long a session must have waited on its client
  // before it is asked to make room.
  std::chrono::steady_clock::duration idle_cut = kIdleCut;
};

class ClientTable;

// A session's place. Released when destroyed. A default place belongs to no table: it is never cut and
// has the default limits.
class ClientSlot {
 public:
  ClientSlot();
  ClientSlot(ClientSlot&&) noexcept = default;
  ClientSlot& operator=(ClientSlot&&) noexcept;
  ClientSlot(const ClientSlot&) = delete;
  ClientSlot& operator=(const ClientSlot&) = delete;
  ~ClientSlot();

  const ClientLimits& limits() const { return limits_; }

  // From now on the session waits on its client.
  void wait_on_client();
  // The session works again. False when it was asked to make room meanwhile: it must end.
  [[nodiscard]] bool back_to_work();
  // Completes once the session has been asked to make room.
  async::awaitable<void> cut() const;

  struct Entry;

 private:
  friend class ClientTable;
  ClientSlot(std::shared_ptr<ClientTable> table, std::shared_ptr<Entry> entry);
  void release();

  std::shared_ptr<ClientTable> table_;
  std::shared_ptr<Entry> entry_;
  ClientLimits limits_;
};

class ClientTable : public std::enable_shared_from_this<ClientTable> {
 public:
  explicit ClientTable(ClientLimits limits);

  const ClientLimits& limits() const { return limits_; }
  std::size_t size() const;
  bool full() const;

  // A place for a new session: at once while there is room, else once a session ends, asking the one
  // that has waited longest on its client to end when it has waited `idle_cut`. One caller at a time.
  async::awaitable<ClientSlot> admit();

 private:
  friend class ClientSlot;
  // Picks a session to make room, or says how long to wait before one is due (none: until one ends or
  // starts waiting on its client). Called with the mutex held; the session to cut is returned in `cut`.
  std::optional<std::chrono::steady_clock::duration> make_room(std::chrono::steady_clock::time_point now,
                                                               std::shared_ptr<ClientSlot::Entry>& cut);

  ClientLimits limits_;
  mutable std::mutex mu_;
  std::list<std::shared_ptr<ClientSlot::Entry>> entries_;
  bool admitting_ = false;  // a newcomer waits in admit()
  async::Notify changed_;   // a session ended, or began to wait on its client while a newcomer waits
};

}  // namespace qv::server
