// How many control-pipe clients are served at once, how the places are shared out between programs, and
// how long a client may take over one line.
//
// Every connection enters a ClientTable, which knows its owner: the client's user and process. While
// there is room it gets a place at once. When every place is taken, room is made by fairness: the
// session to go is taken from the user holding the most places, and within that user from the process
// holding the most, whenever that owner holds at least two more places than the newcomer's own (its user,
// or its process when both run as the same user). Each such turn-away leaves the places shared more
// evenly than before (the sum of the squares of the owners' places falls), so owners that reopen what
// they were asked to close come to rest instead of passing one place back and forth. So a newcomer from
// a program holding two places fewer than the biggest holder always gets in, whatever that holder, or
// that user's programs, do with their connections. Apart from that, a session that has waited on its own
// client (for bytes of its next request, or for the client to take a reply) for `idle_cut` gives its
// place to any newcomer whose owner holds no more than its own: silent and half-finished clients give
// way, quiet ones of a small program stay.
//
// Within the owner chosen, the session that has waited on its client the longest goes first, else the
// newest. It is asked to leave: one carrying out a request goes on until its reply is written, however
// long the service's own work on it takes (a command is answered whatever happens, and what the session
// waits its turn for it then waits for ahead of its user's other programs, `turn()`); then it carries
// out nothing more and gives up its place (`give_up_place()`) while it answers what its client has sent
// and closes; a client that does not take what it is sent is waited for `leave_time` at most. The
// newcomer takes the place once it is free. A newcomer that finds no room takes
// part only once its client has sent something: a client that connects and goes takes no place and makes
// nobody leave. Newcomers wait `max_waiting` at most: beyond that the one last in turn (the newest of the
// owner holding the most, its waiting newcomers counted with its places; between owners holding alike,
// first one whose client has said nothing for `idle_cut` since it came) is turned away and its connection
// closed. Memory stays bounded by places and waiting room, and nobody waits in the accept loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/semaphore.h"

namespace qv::server {

inline constexpr std::size_t kMaxClients = 64;
inline constexpr std::size_t kMaxWaiting = 16;
inline constexpr auto kLineTime = std::chrono::seconds(10);
inline constexpr auto kIdleCut = std::chrono::seconds(1);
inline constexpr auto kLeaveTime = std::chrono::seconds(2);
inline constexpr auto kLeaveQuiet = std::chrono::milliseconds(250);
inline constexpr auto kLimitWarningEvery = std::chrono::minutes(1);

struct ClientLimits {
  std::size_t max_clients = kMaxClients;  // sessions served at once, subscribers included
  // From the first byte of a request line to its line feed; a line that takes longer is a bad line.
  std::chrono::steady_clock::duration line_time = kLineTime;
  // How long a session must have waited on its client before it gives its place to a newcomer whose owner
  // holds no more places than its own.
  std::chrono::steady_clock::duration idle_cut = kIdleCut;
  std::size_t max_waiting = kMaxWaiting;  // newcomers waiting for a place at once
  // How long, in all, a session asked to leave still waits on its client (for it to take what it is sent,
  // or to send what it is sending).
  std::chrono::steady_clock::duration leave_time = kLeaveTime;
  // How long a session asked to leave, once it carries out nothing more, waits for its client's next
  // bytes (a client that has just read a reply may be sending its next request) before it closes.
  std::chrono::steady_clock::duration leave_quiet = kLeaveQuiet;
  // The least time between two warnings that every place is taken.
  std::chrono::steady_clock::duration limit_warning_every = kLimitWarningEvery;
};

// When to warn that every place is taken: as the limit is reached, and again only once the places in use
// have fallen to half the limit or fewer and the limit is reached anew, `limit_warning_every` at the
// soonest after the last warning (a rise sooner is told then, if a newcomer still finds the pipe at its
// limit). Clients coming and going at the limit, or a program that fills the pipe and half empties it
// over and over, can't fill the log, and a new overload that stays is always told.
class LimitWarning {
 public:
  explicit LimitWarning(const ClientLimits& limits);
  // Whether to warn now, as a newcomer comes with `in_use` places taken.
  bool due(std::size_t in_use, std::chrono::steady_clock::time_point now);

 private:
  std::size_t limit_;
  std::chrono::steady_clock::duration every_;
  bool armed_ = true;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// Whose connection it is.
struct ClientOwner {
  std::string user;           // the user's SID; empty when the client could not be identified
  std::uint32_t process = 0;  // the client's process id; 0 when unknown
};

class ClientTable;

// A connection's entry in the table: a place, or a turn to wait for one. Given up when destroyed. A
// default slot belongs to no table: it holds a place, is never asked to leave and has the default limits.
class ClientSlot {
 public:
  ClientSlot();
  ClientSlot(ClientSlot&&) noexcept = default;
  ClientSlot& operator=(ClientSlot&&) noexcept;
  ClientSlot(const ClientSlot&) = delete;
  ClientSlot& operator=(const ClientSlot&) = delete;
  ~ClientSlot();

  const ClientLimits& limits() const { return limits_; }
  // Whose connection it is.
  const ClientOwner& owner() const;

  // Completes once the connection holds a place (true), or was turned away (false).
  async::awaitable<bool> placed() const;
  bool has_place() const;
  // Its client has sent something: a newcomer that waits takes part from now on.
  void heard();
  // From now on the session waits on its client.
  void wait_on_client();
  // The session works again.
  void back_to_work();
  // Whether the session has been asked to leave: it ends at its next step.
  bool leaving() const;
  // Completes once the session has been asked to leave.
  async::awaitable<void> cut() const;
  // Completes once the session, since it was asked to leave, has waited on its client for the leave time
  // in all; awaited during such waits.
  // `early`: that much before.
  async::awaitable<void> overdue(std::chrono::steady_clock::duration early = {}) const;
  // Whose turn the session's requests take where they wait for others' (its user's, then its process's);
  // once it is asked to leave, a turn of its own ahead of its user's other programs.
  async::TurnOwner turn() const;
  // Asked to leave, the session carries out nothing more: its place goes to the newcomer it makes room
  // for while it winds up (answers what its client has sent and closes), unless `max_waiting` sessions
  // already wind up so; it then keeps the place until it ends.
  void give_up_place();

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
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `now` reads the time (the steady clock when empty).
  explicit ClientTable(ClientLimits limits, Clock now = {});

  const ClientLimits& limits() const { return limits_; }
  std::size_t size() const;  // connections holding a place
  std::size_t waiting() const;
  bool full() const;

  // Takes in a new connection: a place at once while there is room, else a turn to wait for one, asking
  // a session to leave when fairness says so; `heard`: whether its client has sent anything yet (else
  // ClientSlot::heard() tells). Never waits.
  ClientSlot enter(ClientOwner owner, bool heard = true);

 private:
  friend class ClientSlot;
  using EntryPtr = std::shared_ptr<ClientSlot::Entry>;
  struct Holdings;

  // Gives places to the newcomers in turn, asks sessions to leave for them, and turns away the waiting
  // beyond the waiting room. Called with the mutex held; the tokens to cancel once it is released go into
  // `fire`. The time after which a waiting session may be due to give way.
  std::chrono::steady_clock::duration settle(std::vector<async::CancellationToken>& fire);
  // The session to leave for a newcomer of `owner`, if any; `recheck` is shortened to when one may be due.
  EntryPtr victim_for(const ClientOwner& owner, const Holdings& held, std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::duration& recheck) const;
  // settle() for a waiting slot: whether it was decided (placed or turned away), else when to look again.
  std::optional<std::chrono::steady_clock::duration> settle_for(const ClientSlot::Entry& entry);

  ClientLimits limits_;
  Clock now_;
  mutable std::mutex mu_;
  std::list<EntryPtr> placed_;
  std::list<EntryPtr> waiting_;
  std::size_t winding_ = 0;  // sessions that gave up their places and still run
  std::uint64_t arrivals_ = 0;
};

}  // namespace qv::server
