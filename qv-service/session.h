// The conversation with one control-pipe client, over any byte stream: one request line in, one reply
// line out, in order, until the client goes; `subscribe` turns the rest of the connection into a status
// stream. The session writes no log records.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/semaphore.h"
#include "qv-base/time.h"
#include "qv-base/time_zone.h"
#include "qv-controller/controller.h"
#include "qv-controller/history.h"
#include "qv-ipc/line_reader.h"
#include "qv-ipc/request.h"
#include "qv-ipc/response.h"
#include "qv-link/error.h"
#include "qv-service/access.h"
#include "qv-service/client_limits.h"

namespace qv::server {

inline constexpr std::string_view kTarget = "quorvanta_service::server";
inline constexpr auto kRejectWait = std::chrono::seconds(1);

// The read-only facts every session hands to the diagnostics request.
struct ServerContext {
  std::filesystem::path log_source;         // the folder of the service's own log files
  std::optional<std::string> logs_refused;  // why that folder is not read (start-up refused it)
  std::optional<std::filesystem::path> health_dir;
  time::TimeZone time_zone;
  std::optional<std::string> dns_host_name;
  std::optional<std::string> netbios_name;
};

// Starts doctor runs: every call is an independent run, and runs may overlap.
class DoctorFn {
 public:
  virtual ~DoctorFn() = default;
  virtual async::awaitable<std::vector<ipc::Check>> call() const = 0;
};

// Answers a diagnostics request with the bundle or an error; `turn` is whose turn it takes where requests
// wait for each other.
using DiagnosticsFn = std::function<async::awaitable<ipc::Response>(
    ipc::Request::Diagnostics request, controller::ControllerHandle handle, std::shared_ptr<const DoctorFn> doctor,
    std::shared_ptr<const ServerContext> context, std::optional<std::string> sid, async::TurnOwner turn)>;

// What the accept loop shares with every session.
struct Services {
  std::shared_ptr<const DoctorFn> doctor;
  std::shared_ptr<const ServerContext> context;
  DiagnosticsFn diagnostics;
};

// Exactly "YYYY-MM-DD" in ASCII digits, naming a day that exists.
std::optional<std::chrono::year_month_day> parse_day(std::string_view text);

// Whether `access` may make `request`.
bool allowed(const ipc::Request& request, ClientAccess access);

// Whose turn a client's requests take where they wait for the requests of others (the diagnostics bundle,
// the pool that reads for clients): its user's, and within it its process's; once its session is asked to
// leave, one of its own ahead of its user's other programs, so that what it has begun ends soon however
// many programs that user runs. Sessions without an owner (tests, the service's own) share one turn.
inline async::TurnOwner turn_of(const ClientSlot& slot) { return slot.turn(); }

// The reply to one request other than subscribe and history, which the session writes as it goes; `sid`
// and `turn` are only handed to the diagnostics request.
async::awaitable<ipc::Response> respond(const ipc::Request& request, const controller::ControllerHandle& handle,
                                        const std::shared_ptr<const Services>& services,
                                        const std::optional<std::string>& sid, const async::TurnOwner& turn);

// The reply to a history request, to be made step by step; none when the day is refused (bad_day).
std::shared_ptr<history::DayReply> history_reply(const controller::ControllerHandle& handle,
                                                 const ipc::Request::History& request);

namespace detail {

// Writes all of `bytes`; false when a write fails or takes nothing.
template <class Stream>
async::awaitable<bool> write_all(Stream& stream, std::string_view bytes) {
  while (!bytes.empty()) {
    auto [ec, n] = co_await stream.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return false;
    bytes.remove_prefix(n);
  }
  co_return true;
}

template <class Stream>
async::awaitable<bool> write_response(Stream& stream, const ipc::Response& response) {
  const std::string line = ipc::encode_line(response);
  co_return co_await write_all(stream, line);
}

inline ipc::Response error_response(ipc::ErrorReason reason) {
  return ipc::Response(ipc::Response::Error{std::move(reason)});
}

// The most bytes of such lines a session asked to leave writes at once: what a pipe's buffer takes.
inline constexpr std::size_t kRefusalsPerWrite = 65536;

// The line for a request that a session asked to leave does not carry out.
inline constexpr std::string_view kNotCarriedOut =
    "not carried out: the service is closing this connection to make room for another client; connect again";

inline ipc::Response not_carried_out() {
  return error_response(ipc::ErrorReason::internal(std::string(kNotCarriedOut)));
}

// Writes `bytes`; false when the write failed. While the write waits, the session waits on its client
// and may be asked to leave; once asked, its client has the leave time in all to take what it is sent.
template <class Stream>
async::awaitable<bool> write_to_client(Stream& stream, ClientSlot& slot, std::string_view bytes) {
  slot.wait_on_client();
  // Named before they are awaited (g++ 12 and temporaries inside a co_await expression).
  auto write = write_all(stream, bytes);
  auto overdue = slot.overdue();
  const auto written = co_await async::either(std::move(write), std::move(overdue));
  slot.back_to_work();
  co_return written.index() == 0 && std::get<0>(written);
}

// Writes one reply line, as write_to_client.
template <class Stream>
async::awaitable<bool> write_reply(Stream& stream, ClientSlot& slot, const ipc::Response& response) {
  const std::string line = ipc::encode_line(response);
  co_return co_await write_to_client(stream, slot, line);
}

// Steps of a history reply taken in one turn once its session is asked to leave.
inline constexpr int kLeavingStepsPerTurn = 4;

// The history reply, each step read on the pool for the work clients ask for, in the client's turn, and
// written as soon as it is made, so that a large day holds neither much memory nor a thread for long, and
// a client's many replies keep no other client's behind them all. False when the session is to end: a
// write failed, or the reply was begun and cannot be finished.
template <class Stream>
async::awaitable<bool> write_history(Stream& stream, ClientSlot& slot, const controller::ControllerHandle& handle,
                                     const ipc::Request::History& request) {
  const std::shared_ptr<history::DayReply> reply = history_reply(handle, request);
  if (!reply) {
    const ipc::Response bad_day = error_response(ipc::ErrorCode::BadDay);
    co_return co_await write_reply(stream, slot, bad_day);
  }
  bool begun = false;
  for (;;) {
    // Asked to leave, it takes several steps a turn, so that a newcomer waiting for its place waits less
    // for the pieces of other programs between them. Named before it is awaited: g++ 12 destroys a closure
    // built inside a co_await expression twice.
    const int steps = slot.leaving() ? kLeavingStepsPerTurn : 1;
    auto pending = async::spawn_request(turn_of(slot), [reply, steps] {
      std::string piece;
      for (int i = 0; i < steps && !reply->done(); ++i) piece += reply->next();
      return piece;
    });
    auto step = co_await std::move(pending);
    if (!step) {
      // A line begun cannot take an error any more: ending the session tells the client.
      if (begun) co_return false;
      const ipc::Response failed =
          error_response(ipc::ErrorReason::internal("history job ended early: " + step.error().text()));
      co_return co_await write_reply(stream, slot, failed);
    }
    if (!step->empty()) {
      begun = true;
      if (!co_await write_to_client(stream, slot, *step)) co_return false;
    }
    if (reply->done()) co_return true;
  }
}

// Whether a request may take long (it waits for files, the doctor or its turn), so that its client is
// watched while it is carried out.
inline bool watched(const ipc::Request& request) {
  return std::holds_alternative<ipc::Request::Doctor>(request.value) ||
         std::holds_alternative<ipc::Request::History>(request.value) ||
         std::holds_alternative<ipc::Request::Diagnostics>(request.value);
}

// Carries out a request and writes its reply; false when the session is to end.
template <class Stream>
async::awaitable<bool> answer(Stream& stream, ClientSlot& slot, const ipc::Request& request,
                              const controller::ControllerHandle& handle,
                              const std::shared_ptr<const Services>& services, const std::optional<std::string>& sid) {
  if (const auto* h = std::get_if<ipc::Request::History>(&request.value)) {
    co_return co_await write_history(stream, slot, handle, *h);
  }
  const async::TurnOwner turn = turn_of(slot);
  const ipc::Response reply = co_await respond(request, handle, services, sid, turn);
  co_return co_await write_reply(stream, slot, reply);
}

// Completes once the client has gone (end of stream or a read error) while one of its requests is carried
// out, or while it waits for a place. What it sends meanwhile stays in the reader for the lines that
// follow, and is told to `slot` (ClientSlot::heard); once the reader's buffer is full the client is watched
// no more (a write to a client that has gone then ends the session).
template <class Stream>
async::awaitable<void> client_gone(ipc::BufferedReader<Stream>& reader, ClientSlot& slot) {
  for (;;) {
    const std::size_t had = reader.buffered().size();
    const std::error_code ec = co_await reader.read_ahead();
    if (reader.buffered().size() > had) slot.heard();
    if (ec == asio::error::no_buffer_space) break;
    if (ec) co_return;
  }
  const async::CancellationToken never;
  co_await never.cancelled();
}

// Waits for the connection's place among those served, watching its client meanwhile. False when it was
// turned away, or its client went first: it then leaves without having taken a place.
template <class Stream>
async::awaitable<bool> wait_for_place(ipc::BufferedReader<Stream>& reader, ClientSlot& slot) {
  if (slot.has_place()) co_return true;
  // Named before they are awaited (g++ 12 and temporaries inside a co_await expression).
  auto placed = slot.placed();
  auto gone = client_gone(reader, slot);
  const auto first = co_await async::either(std::move(placed), std::move(gone));
  co_return first.index() == 0 && std::get<0>(first);
}

}  // namespace detail

// A session's reads of its client: while it waits for bytes, the session waits on its client and may be
// asked to leave. Bytes read as it is asked stay buffered. Once asked, it gives up its place (unless it
// reads the request it came with, `carrying`, which it still carries out), and a wait for bytes lasts
// the leave's quiet time at most, and ends that long before the leave time is up: then fill() fails with
// operation_aborted and reads no more.
template <class Stream>
class ClientReader {
 public:
  ClientReader(ipc::BufferedReader<Stream>& reader, ClientSlot& slot, bool carrying)
      : reader_(reader), slot_(slot), carrying_(carrying) {}

  std::string_view buffered() const noexcept { return reader_.buffered(); }
  void consume(std::size_t n) noexcept { reader_.consume(n); }
  async::awaitable<std::error_code> fill() {
    if (!reader_.buffered().empty()) co_return std::error_code();
    if (stopped_) co_return asio::error::operation_aborted;
    slot_.wait_on_client();
    std::optional<std::error_code> got;
    if (!slot_.leaving()) {
      auto filled = co_await async::either(reader_.fill(), slot_.cut());
      if (filled.index() == 0) got = std::get<0>(filled);
    }
    if (!got && reader_.buffered().empty()) {
      if (!carrying_) slot_.give_up_place();
      // Named before they are awaited (g++ 12 and temporaries inside a co_await expression).
      auto filled = reader_.fill();
      // Reading stops the quiet time before the leave time is up, so that what was read is still answered.
      auto overdue = slot_.overdue(slot_.limits().leave_quiet);
      auto quiet = async::sleep(slot_.limits().leave_quiet);
      auto first = co_await async::either(std::move(filled), std::move(overdue), std::move(quiet));
      if (first.index() == 0) got = std::get<0>(first);
    }
    slot_.back_to_work();
    if (!reader_.buffered().empty()) co_return std::error_code();
    if (got) co_return *got;
    stopped_ = true;
    co_return asio::error::operation_aborted;
  }
  bool stopped() const { return stopped_; }

 private:
  ipc::BufferedReader<Stream>& reader_;
  ClientSlot& slot_;
  bool carrying_;
  bool stopped_ = false;
};

// The next request line: its bytes, the end of the stream, or an error (a read error, a line too long
// or truncated, or one not ended within the line time). The line time runs from the line's first byte:
// a client that has begun no line is not timed. Once the session is asked to leave, its client is waited
// for as ClientReader says: nothing when it sent no byte more in time, the error operation_aborted when
// it began a line and did not end it in time.
template <class Stream>
async::awaitable<std::optional<ipc::LineResult>> next_line(ipc::BufferedReader<Stream>& reader, ClientSlot& slot,
                                                           bool carrying = false) {
  ClientReader<Stream> client(reader, slot, carrying);
  const std::error_code first = co_await client.fill();
  if (client.stopped()) co_return std::nullopt;
  if (first == asio::error::eof) co_return ipc::LineResult(std::optional<std::string>());
  if (first) co_return ipc::LineResult(qv::unexpected(first));
  auto line = co_await async::timeout(slot.limits().line_time, ipc::read_line(client, ipc::kMaxLineLength));
  if (!line) co_return ipc::LineResult(qv::unexpected(std::make_error_code(std::errc::timed_out)));
  co_return std::move(*line);
}

// What ended a subscribed session's wait: a newer status (true) or the status channel closed (false), or
// the result of a read from the client (empty when bytes came: they are dropped).
using ChangeOrInput = std::variant<bool, std::error_code>;

template <class Stream>
async::awaitable<ChangeOrInput> select_change_or_input(controller::StatusReceiver& status,
                                                       ipc::BufferedReader<Stream>& reader) {
  // The client is read only to notice that it has gone: what it sends, and what came behind the subscribe
  // line, is dropped a whole buffer at a time.
  reader.consume(reader.buffered().size());
  auto r = co_await async::either(status.changed(), reader.fill());
  if (r.index() == 0) co_return ChangeOrInput(std::get<0>(r));
  co_return ChangeOrInput(std::get<1>(r));
}

// A subscription waits on the service, not on its client: only its writes count as waiting on the client.
// Asked to leave, it ends between two status lines.
template <class Stream>
async::awaitable<void> subscribe(Stream& stream, ipc::BufferedReader<Stream>& reader,
                                 const controller::ControllerHandle& handle, ClientSlot& slot) {
  controller::StatusReceiver status = handle.status;
  // Replies are built as named values before each co_await (g++ 12 destroys an aggregate temporary made
  // inside a co_await expression twice).
  const ipc::Response current(ipc::Response::Status{status.borrow_and_update()});
  if (!co_await detail::write_reply(stream, slot, current)) co_return;
  for (;;) {
    auto wait = select_change_or_input(status, reader);
    auto got_or_cut = co_await async::either(std::move(wait), slot.cut());
    if (got_or_cut.index() == 1) co_return;
    const ChangeOrInput got = std::get<0>(std::move(got_or_cut));
    if (const bool* changed = std::get_if<bool>(&got)) {
      if (!*changed) co_return;
      // Changes that came meanwhile are one line with the newest status.
      const ipc::Response newest(ipc::Response::Status{status.borrow_and_update()});
      if (!co_await detail::write_reply(stream, slot, newest)) co_return;
      continue;
    }
    if (std::get<1>(got)) co_return;  // the client has gone, or its read failed
  }
}

namespace detail {

// The lines saying that `lines` requests, and the whole ones `reader` holds, were not carried out (those
// taken from it), at most kRefusalsPerWrite bytes of them.
template <class Reader>
std::string refusals_for(Reader& reader, std::size_t lines) {
  const std::string refused = ipc::encode_line(not_carried_out());
  std::string refusals;
  for (std::size_t i = 0; i < lines; ++i) refusals += refused;
  for (std::size_t lf = 0; refusals.size() + refused.size() <= kRefusalsPerWrite &&
                           (lf = reader.buffered().find('\n')) != std::string_view::npos;) {
    reader.consume(lf + 1);
    refusals += refused;
  }
  return refusals;
}

// A newcomer turned away before it had a place: each line its client has sent, and the one it has begun,
// is answered that it was not carried out, in a write to a connection nothing else has been written to,
// which its pipe takes at once (the leave's quiet time at most).
template <class Stream>
async::awaitable<void> refuse_waiting(Stream& connection, ipc::BufferedReader<Stream>& reader,
                                      const ClientLimits& limits) {
  std::string refusals = refusals_for(reader, 0);
  const std::string refused = ipc::encode_line(not_carried_out());
  if (!reader.buffered().empty() && refusals.size() + refused.size() <= kRefusalsPerWrite) refusals += refused;
  if (refusals.empty()) co_return;
  co_await async::timeout(limits.leave_quiet, write_all(connection, refusals));
}

template <class Stream>
async::awaitable<void> serve(Stream& connection, ipc::BufferedReader<Stream>& reader,
                             const std::optional<std::string>& sid, ClientAccess access,
                             const controller::ControllerHandle& handle,
                             const std::shared_ptr<const Services>& services, ClientSlot& slot) {
  // What came while the session waited for its place is the request it asked for the place with: carried
  // out even when the session is asked to leave before it has read it, or that request would go unanswered.
  bool carrying = !reader.buffered().empty();
  for (;;) {
    const bool carried = std::exchange(carrying, false);
    const std::optional<ipc::LineResult> next = co_await next_line(reader, slot, carried);
    if (!next) co_return;  // asked to leave, and its client sent nothing more in time
    const ipc::LineResult& line = *next;
    if (!line) {
      // A line the leave cut short is one more request not carried out.
      const bool cut_short = slot.leaving() && line.error() == asio::error::operation_aborted;
      const ipc::Response bad_line =
          cut_short ? detail::not_carried_out() : detail::error_response(ipc::ErrorCode::BadRequest);
      co_await detail::write_reply(connection, slot, bad_line);
      co_return;
    }
    if (!*line) co_return;
    // Asked to leave, the session carries out nothing more (but the request it came with): each line its
    // client has sent, or sends while it is told so, is answered that it was not carried out. The whole
    // lines already read are answered in the same write, so that a client that had many requests sent
    // has them all answered well within the leave time.
    if (slot.leaving() && !carried) {
      slot.give_up_place();
      const std::string refusals = refusals_for(reader, 1);
      if (!co_await detail::write_to_client(connection, slot, refusals)) co_return;
      continue;
    }
    auto request = ipc::decode_request(**line);
    std::optional<ipc::Response> reply;
    if (!request) {
      reply = detail::error_response(ipc::ErrorCode::BadRequest);
    } else if (!allowed(*request, access)) {
      reply = detail::error_response(ipc::ErrorCode::NotAllowed);
    } else if (std::holds_alternative<ipc::Request::Subscribe>(request->value)) {
      co_await subscribe(connection, reader, handle, slot);
      co_return;
    } else if (detail::watched(*request)) {
      // A client that goes meanwhile has its request stopped (its place in a queue given up, its reads
      // ended), and the session ends with it.
      auto answered = detail::answer(connection, slot, *request, handle, services, sid);
      auto gone = detail::client_gone(reader, slot);
      const auto first = co_await async::either(std::move(answered), std::move(gone));
      if (first.index() == 1 || !std::get<0>(first)) co_return;
      continue;
    } else {
      const async::TurnOwner turn = turn_of(slot);
      reply = co_await respond(*request, handle, services, sid, turn);
    }
    if (!co_await detail::write_reply(connection, slot, *reply)) co_return;
  }
}

}  // namespace detail

// The session of an identified client, once it holds its place among the clients served (`slot`). Asked to
// leave, a subscription ends at once; a request being carried out (also the one its client sent while it
// waited for its place) is answered, however long the work takes. Then the session gives up its place,
// answers every further line its client has sent, or sends without pausing for the leave's quiet time,
// that it was not carried out, and closes; its client has the leave time in all to take what it is sent
// and to send what it had begun (what it sends in the last quiet time of it is not read).
template <class Stream>
async::awaitable<void> handle_client(Stream connection, std::optional<std::string> sid, ClientAccess access,
                                     controller::ControllerHandle handle, std::shared_ptr<const Services> services,
                                     ClientSlot slot = {}) {
  ipc::BufferedReader<Stream> reader(connection, ipc::kReadBufferSize);
  if (!co_await detail::wait_for_place(reader, slot)) {
    co_await detail::refuse_waiting(connection, reader, slot.limits());
    co_return;
  }
  co_await detail::serve(connection, reader, sid, access, handle, services, slot);
}

// The session of a client without an identity, once it holds its place: one not_allowed reply, after its
// first line or 1 s.
template <class Stream>
async::awaitable<void> reject_client(Stream connection, ClientSlot slot = {},
                                     std::chrono::steady_clock::duration wait = kRejectWait) {
  {
    ipc::BufferedReader<Stream> reader(connection, ipc::kReadBufferSize);
    if (!co_await detail::wait_for_place(reader, slot)) co_return;
    co_await async::either(ipc::read_line(reader, ipc::kMaxLineLength), async::sleep(wait));
  }
  const ipc::Response not_allowed = detail::error_response(ipc::ErrorCode::NotAllowed);
  co_await detail::write_response(connection, not_allowed);
}

}  // namespace qv::server
