/*
 * Answers the control-pipe requests that are neither subscribe nor history, and prepares history
 * replies. `respond` picks a branch by request type. Connect, disconnect and settings become
 * controller commands, sent through `command`, which turns a failed controller request into an
 * error reply. Doctor and diagnostics requests go to the shared services. `allowed` keeps
 * state-changing and diagnostics requests for full-access clients. `history_reply` checks the
 * requested day with `parse_day` before building a `DayReply`.
 */
#include "qv-service/session.h"

#include <algorithm>

#include "qv-base/time.h"

namespace qv::server {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Awaits the controller's answer to `cmd`. A failure becomes an error reply carrying the reason
// mapped from the controller's error, and success becomes an empty Ok.
async::awaitable<ipc::Response> command(const controller::ControllerHandle& handle, controller::Command cmd) {
  auto done = co_await controller::controller_request(handle.commands, std::move(cmd));
  if (!done) co_return detail::error_response(error::to_reason(done.error()));
  co_return ipc::Response(ipc::Response::Ok{});
}

}  // namespace

std::shared_ptr<history::DayReply> history_reply(const controller::ControllerHandle& handle,
                                                 const ipc::Request::History& request) {
  // Left unset when the request names no day, and handed to `DayReply` that way.
  std::optional<std::chrono::year_month_day> day;
  if (request.day) {
    day = parse_day(*request.day);
    // A day that is present but malformed gives null, the same result as a day out of range, so
    // the caller answers both with bad_day.
    if (!day) return nullptr;
  }
  auto reply = std::make_shared<history::DayReply>(handle.history, handle.time_zone, day);
  // A well-formed day outside the seven the history keeps.
  if (!reply->in_range()) return nullptr;
  return reply;
}

std::optional<std::chrono::year_month_day> parse_day(std::string_view text) {
  // The shape is checked here: exactly 10 characters, dashes at positions 4 and 7, and digits at
  // the other eight positions. Signs, spaces or single-digit months fail before `time::parse_date`
  // judges whether the day exists.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!is_digit(text[i])) return std::nullopt;
  }
  return time::parse_date(text);
}

bool allowed(const ipc::Request& request, ClientAccess access) {
  // Full access may make any request. Any other access is refused exactly these four kinds, and
  // every other kind passes.
  if (access == ClientAccess::Full) return true;
  return !std::holds_alternative<ipc::Request::Connect>(request.value) &&
         !std::holds_alternative<ipc::Request::Disconnect>(request.value) &&
         !std::holds_alternative<ipc::Request::SetSettings>(request.value) &&
         !std::holds_alternative<ipc::Request::Diagnostics>(request.value);
}

async::awaitable<ipc::Response> respond(const ipc::Request& request, const controller::ControllerHandle& handle,
                                        const std::shared_ptr<const Services>& services,
                                        const std::optional<std::string>& sid, const async::TurnOwner& turn) {
  using R = ipc::Request;
  // Hello and Status are answered at once, without awaiting anything.
  if (std::holds_alternative<R::Hello>(request.value)) co_return ipc::Response(ipc::Response::Hello{});
  if (std::holds_alternative<R::Status>(request.value)) {
    co_return ipc::Response(ipc::Response::Status{controller::snapshot(handle)});
  }
  // Commands are built as named values before the co_await (g++ 12 destroys an aggregate temporary made
  // inside a co_await expression twice).
  if (const auto* c = std::get_if<R::Connect>(&request.value)) {
    controller::Command connect(controller::Command::Connect{c->choice()});
    co_return co_await command(handle, std::move(connect));
  }
  if (std::holds_alternative<R::Disconnect>(request.value)) {
    controller::Command disconnect(controller::Command::Disconnect{});
    co_return co_await command(handle, std::move(disconnect));
  }
  if (const auto* s = std::get_if<R::SetSettings>(&request.value)) {
    controller::Command set(controller::Command::SetSettings{s->phone, s->auto_connect, s->strict_dns});
    co_return co_await command(handle, std::move(set));
  }
  if (std::holds_alternative<R::Doctor>(request.value)) {
    // Each call starts an independent doctor run, so overlapping Doctor requests do not share a
    // result.
    std::vector<ipc::Check> checks = co_await services->doctor->call();
    co_return ipc::Response(ipc::Response::Doctor{std::move(checks)});
  }
  if (const auto* d = std::get_if<R::Diagnostics>(&request.value)) {
    // `sid` and `turn` are used only on this branch.
    co_return co_await services->diagnostics(*d, handle, services->doctor, services->context, sid, turn);
  }
  // Subscribe and history are the caller's.
  co_return detail::error_response(ipc::ErrorCode::BadRequest);
}

}  // namespace qv::server
