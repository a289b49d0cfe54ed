#include "qv-diag/diagnostics.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "qv-base/data_files.h"
#include "qv-base/log.h"
#include "qv-base/logs.h"
#include "qv-base/text.h"
#include "qv-diag/environment.h"

namespace qv::diagnostics {

namespace {

constexpr std::string_view kComputer = "computer";

ipc::ErrorReason internal_error() { return ipc::ErrorReason::internal(std::string(kErrorDetail)); }

std::string build_json(const bundle::Bundle& b, const redact::RedactionNames& names,
                       const std::optional<std::string>& user) {
  std::optional<std::string_view> user_view;
  if (user) user_view = *user;
  return bundle::to_json(bundle::finalize(b, names, user_view));
}

// The bundle's permit, shared by the request and each step it has on the blocking pool.
using HeldPermit = std::shared_ptr<FifoSemaphore::Permit>;

// Runs one step of the bundle on the blocking pool. The step keeps the permit until it has ended, also
// when its request is gone meanwhile (a bundle's build takes no stop and runs on), so that no more than
// one step of bundles is ever on that pool, where the tunnel's calls go.
template <class F>
auto bundle_step(const HeldPermit& held, F job) {
  return async::spawn_blocking([held, job = std::move(job)](const async::JobStop& stop) { return job(stop); });
}

}  // namespace

FifoSemaphore& diagnostics_semaphore() {
  static FifoSemaphore semaphore;
  return semaphore;
}

time::WallTime window_start(time::WallTime to, ipc::HistoryRange range) {
  const auto span =
      std::chrono::duration_cast<time::WallTime::duration>(range == ipc::HistoryRange::Week ? kWeekWindow : kDayWindow);
  if (to.time_since_epoch() < time::WallTime::min().time_since_epoch() + span) return to;
  return to - span;
}

std::pair<redact::RedactionNames, std::optional<std::string>> redaction_names(
    const std::optional<std::string>& dns_host_name, const std::optional<std::string>& netbios_name,
    const std::optional<std::string>& account_name) {
  redact::RedactionNames names;
  if (dns_host_name) {
    const std::string_view host = text::trim(*dns_host_name);
    if (!host.empty()) {
      names[std::string(host)] = kComputer;
      const std::string_view label = host.substr(0, host.find('.'));
      if (!label.empty()) names[std::string(label)] = kComputer;
    }
  }
  if (netbios_name) {
    const std::string_view netbios = text::trim(*netbios_name);
    if (!netbios.empty()) {
      const std::string lower = text::to_lower(netbios);
      bool known = false;
      for (const auto& [name, word] : names) known = known || text::to_lower(name) == lower;
      if (!known) names[std::string(netbios)] = kComputer;
    }
  }
  std::optional<std::string> user;
  if (account_name && !account_name->empty()) user = *account_name;
  return {std::move(names), std::move(user)};
}

qv::expected<history::RecentEvents, std::string> read_history(const std::filesystem::path& dir,
                                                              const time::TimeZone& tz, time::WallTime from,
                                                              time::WallTime to, std::size_t max_events,
                                                              const std::function<bool()>& stop) {
  // The day files are read by name, and a file that cannot be opened counts as empty; so look at the
  // folder first, lest an unreadable history pass for a quiet week.
  std::error_code ec;
  std::filesystem::directory_iterator listing(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return history::RecentEvents{};
    return qv::unexpected(data_files::path_text(dir) + ": " + data_files::error_text(ec));
  }
  return history::recent_events_between(history::HistoryStore{dir, tz}, from, to, max_events, stop);
}

LogOutcome log_outcome(const qv::expected<qv::expected<logs::RecentLines, std::string>, async::JoinError>& read) {
  LogOutcome out;
  if (!read) {
    out.text = "unavailable: " + read.error().text();
    return out;
  }
  if (!*read) {
    out.text = "unavailable: " + read->error();
    return out;
  }
  const logs::RecentLines& recent = **read;
  out.lines = recent.lines;
  out.text = out.lines.empty() ? std::string("ok, no lines") : "ok, " + std::to_string(out.lines.size()) + " lines";
  // The lines of a file that could not be read are missing: said, lest the log look quieter than it was.
  const std::size_t named = std::min(recent.skipped.size(), kMaxSkippedNamed);
  for (std::size_t i = 0; i < named; ++i) {
    const logs::SkippedFile& f = recent.skipped[i];
    out.text += fmt::format("; skipped {}: {}", data_files::path_text(f.path.filename()), f.why);
  }
  if (recent.skipped.size() > named) out.text += fmt::format("; {} more files skipped", recent.skipped.size() - named);
  return out;
}

ipc::ErrorReason report_lock_error(std::string_view text) {
  QV_ERROR(kLogTarget, "building diagnostics: {}", text);
  return internal_error();
}

ipc::ErrorReason report_build_error(const async::JoinError& error) {
  QV_ERROR(kLogTarget, "building diagnostics: {}", error.text());
  return internal_error();
}

async::awaitable<ipc::Response> handle_request(ipc::HistoryRange range, std::optional<ipc::Contact> contact,
                                               SnapshotCall snapshot, DoctorCall doctor,
                                               std::shared_ptr<const Context> context,
                                               std::optional<std::string> client_sid, BundleJob job,
                                               async::TurnOwner turn) {
  const Context& ctx = *context;
  // Its reads and the bundle's making go to the blocking pool one step at a time, each holding the permit
  // (bundle_step): they are long, and on the pool that serves clients in short steps, such as a history
  // reply's, each of those would wait for one. A request whose client has gone is stopped at its next
  // wait, and a read then running gives up at its next step.
  // What the request reports is taken when it arrives, before it waits for its turn.
  std::vector<ipc::Check> checks = co_await doctor();
  const ipc::StatusSnapshot status = snapshot();
  const time::WallTime now = (ctx.clock ? *ctx.clock : time::real_clock()).wall_now();

  FifoSemaphore::Permit taken = co_await diagnostics_semaphore().acquire(turn);
  HeldPermit permit = std::make_shared<FifoSemaphore::Permit>(std::move(taken));

  const time::WallTime from = window_start(now, range);
  EnvironmentMap environment = build_environment(status, checks, ctx.queries);

  std::vector<ipc::HealthEvent> events;
  if (ctx.health_dir) {
    // Each job becomes a named awaitable before it is awaited: g++ 12 destroys values built inside a
    // co_await expression twice.
    auto pending =
        bundle_step(permit, [dir = *ctx.health_dir, tz = ctx.time_zone, from, now, max = ctx.max_events](
                                const async::JobStop& stop) { return read_history(dir, tz, from, now, max, stop); });
    auto read = co_await std::move(pending);
    if (read && *read) {
      events = std::move((*read)->events);
      if ((*read)->left_out)
        environment["History"] = fmt::format("ok, the latest {} events; older ones left out", ctx.max_events);
    } else if (read) {
      environment["History"] = "unavailable: " + read->error();
    }
  }

  std::vector<std::string> timeline;
  timeline.reserve(events.size());
  for (const ipc::HealthEvent& event : events) {
    std::string line;
    line.reserve(128);
    json::Writer w(line);
    ipc::serialize_health_event(w, event);
    timeline.push_back(std::move(line));
  }
  std::vector<std::string> sessions = bundle::session_ids(events);

  LogOutcome log;
  if (ctx.logs_refused) {
    log.text = "unavailable: " + *ctx.logs_refused;
  } else {
    auto pending_log = bundle_step(permit, [dir = ctx.logs_dir, from](const async::JobStop& stop) {
      return logs::recent_lines(dir, from, kMaxLogLines, stop);
    });
    auto read_log = co_await std::move(pending_log);
    log = log_outcome(read_log);
  }
  environment["Log"] = std::move(log.text);

  std::optional<std::string> account;
  if (client_sid) account = ctx.queries.account(*client_sid);
  std::pair<redact::RedactionNames, std::optional<std::string>> names =
      redaction_names(ctx.dns_host_name, ctx.netbios_name, account);

  bundle::Bundle b =
      bundle::new_bundle(kPlatform, now, std::string(kServiceVersion), system::windows_version(ctx.queries),
                         system::bios_product_name(ctx.queries), from, now, std::move(environment), std::move(timeline),
                         std::nullopt, std::move(log.lines));
  if (contact && (contact->email || contact->note)) b.contact = std::move(*contact);
  if (!sessions.empty()) b.sessions = std::move(sessions);

  if (!job) job = build_json;
  auto pending_json = bundle_step(permit, [job = std::move(job), b = std::move(b), names = std::move(names)](
                                              const async::JobStop&) { return job(b, names.first, names.second); });
  auto built = co_await std::move(pending_json);
  permit.reset();
  if (!built) {
    ipc::Response::Error error{report_build_error(built.error())};
    co_return error;
  }
  ipc::Response::Diagnostics reply{std::move(*built)};
  co_return reply;
}

}  // namespace qv::diagnostics
