/*
 * Judges a running phone session from runs of samples on four items and turns the chosen cause
 * into issue transitions, which become history events. sample() first moves kept times back when
 * the wall clock was set back, drops anything before judge_from_, updates one item's run counters,
 * picks a cause by fixed priority and compares it with the open cause_ and any pending milder one.
 * The returned transitions go to apply_transitions, which records them and keeps last_issue_;
 * metrics_received and check_metrics_staleness do both steps themselves through sample_and_apply.
 * session_started sets judge_from_ after the grace, while session_ended and reset close an open
 * issue through end_issue.
 */
#include "qv-controller/health_monitor.h"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "qv-base/log.h"
#include "qv-ipc/response.h"

namespace qv::monitor {

namespace {

using ipc::IssueCause;
using ipc::IssuePhase;
using ipc::ProbeStatus;
using time::WallTime;

// t + d, held at the ends of WallTime's range instead of wrapping.
WallTime add_saturating(WallTime t, std::chrono::nanoseconds d) {
  // The offset is first put in WallTime's unit, and compared against max() - step rather than
  // added first, so the check itself cannot overflow; a grace of nanoseconds::max() gives
  // judge_from_ = WallTime::max().
  const auto step = std::chrono::duration_cast<WallTime::duration>(d);
  if (step.count() >= 0 && t > WallTime::max() - step) return WallTime::max();
  if (step.count() < 0 && t < WallTime::min() - step) return WallTime::min();
  return t + step;
}

// Half away from zero; not-a-number gives 0 and values beyond the signed 64-bit range its nearest end.
std::int64_t round_to_i64(double value) {
  // NaN is caught first because std::round keeps it NaN and no integer can hold it; otherwise 12.5
  // gives 13 and -12.5 gives -13.
  if (std::isnan(value)) return 0;
  const double r = std::round(value);
  // 2^63 is exactly representable; everything at or above it saturates.
  if (r >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // -2^63 is the minimum itself, so returning min also covers r equal to it; infinities fall into
  // one of these two checks.
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// Keeps a run counter at the uint32 maximum instead of wrapping back to 0.
std::uint32_t bump(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

bool failed(ProbeStatus s) { return s == ProbeStatus::Failed; }

ipc::HealthEvent event_of(WallTime t, ipc::EventKind kind, std::optional<std::string> detail = std::nullopt) {
  ipc::HealthEvent e;
  e.t = t;
  e.kind = kind;
  e.detail = std::move(detail);
  return e;
}

}  // namespace

// The thresholds are copied into members for update_item and sample; config_ keeps the whole
// config for metrics_stale_after, and computer_version_ is reported in snapshots and compared in
// phone_version_seen.
HealthMonitor::HealthMonitor(HealthConfig config, std::optional<history::HistoryStore> history,
                             ConnectionsJudge::Options judge_options)
    : grace_(config.grace),
      cause_hold_(config.cause_hold),
      fail_after_(config.fail_after),
      recover_after_(config.recover_after),
      unknown_after_(config.unknown_after),
      computer_version_(ipc::kServiceVersion),
      judge_(judge_options),
      history_(std::move(history)),
      config_(config) {}

// A Sample is empty for no data, false for a failed check and true for a good one; each branch
// zeroes the other two counters, so they hold only the current run. The state changes only when a
// run reaches its threshold: with the defaults fail, fail gives failed, and four following no-data
// samples leave it failed until the fifth makes it unknown.
void HealthMonitor::update_item(HealthItem& item, Sample sample) const {
  if (!sample) {
    item.unknowns = bump(item.unknowns);
    item.fails = 0;
    item.oks = 0;
    if (item.unknowns >= unknown_after_) item.state = ProbeStatus::Unknown;
  } else if (!*sample) {
    item.fails = bump(item.fails);
    item.oks = 0;
    item.unknowns = 0;
    if (item.fails >= fail_after_) item.state = ProbeStatus::Failed;
  } else {
    item.oks = bump(item.oks);
    item.fails = 0;
    item.unknowns = 0;
    // A failed item must prove itself; an unknown one only lacked data.
    const std::uint32_t need = item.state == ProbeStatus::Failed ? recover_after_ : 1;
    // With recover_after 3 a failed item needs three oks in a row, while an unknown or ok item
    // becomes ok at the first one.
    if (item.oks >= need) item.state = ProbeStatus::Ok;
  }
}

// Only failed items count; ok and unknown ones are alike here. A failed channel wins over all, a
// failed tunnel with a failed phone exit or connections gives PhoneNetwork, and otherwise tunnel,
// phone exit and connections give their own cause in that order: phone exit plus connections
// yields PhoneUnstable.
std::optional<IssueCause> HealthMonitor::choose_cause() const {
  const bool channel = failed(items_[static_cast<std::size_t>(Item::Channel)].state);
  const bool phone_exit = failed(items_[static_cast<std::size_t>(Item::PhoneExit)].state);
  const bool tunnel = failed(items_[static_cast<std::size_t>(Item::Tunnel)].state);
  const bool connections = failed(items_[static_cast<std::size_t>(Item::Connections)].state);
  if (channel) return IssueCause::Channel;
  if (tunnel && (phone_exit || connections)) return IssueCause::PhoneNetwork;
  if (tunnel) return IssueCause::ComputerRelay;
  if (phone_exit) return IssueCause::PhoneUnstable;
  if (connections) return IssueCause::PartialFailures;
  return std::nullopt;
}

void HealthMonitor::reset_items() { items_.fill(HealthItem{}); }

// Unlike the no-cause branch of sample, this also zeroes every item, so judging resumes from fresh
// runs; judge_from_ is left to the caller.
std::vector<IssueTransition> HealthMonitor::end_issue(WallTime now) {
  std::vector<IssueTransition> out;
  if (cause_) out.push_back(IssueTransition{*issue_since_, now, *cause_, IssuePhase::End});
  cause_.reset();
  issue_since_.reset();
  pending_cause_.reset();
  reset_items();
  return out;
}

void HealthMonitor::follow_clock(WallTime now) {
  // A clock set back brings no power event, and every rule here compares wall times: without this the
  // grace would last as long as the jump, and a waiting cause or an open issue would seem to lie ahead.
  if (latest_ && now < *latest_) {
    // With the last call at T and now at T - 1 h + 5 s, back is 1 h - 5 s, so an issue opened at T
    // now starts exactly at now and its duration counts only time seen after the jump.
    const auto back = *latest_ - now;
    if (judge_from_) judge_from_ = add_saturating(*judge_from_, -back);
    if (issue_since_) issue_since_ = add_saturating(*issue_since_, -back);
    if (pending_cause_) pending_since_ = add_saturating(pending_since_, -back);
  }
  // Set even when sample then drops the call, so an ignored sample still anchors the next
  // comparison.
  latest_ = now;
}

std::vector<IssueTransition> HealthMonitor::sample(Item item, Sample sample, WallTime now) {
  follow_clock(now);
  // With no session judge_from_ is unset; inside the grace the sample is dropped with its
  // counters, so early fails never count toward a later threshold. A sample at exactly judge_from_
  // counts.
  if (!judge_from_ || now < *judge_from_) return {};
  update_item(items_[static_cast<std::size_t>(item)], sample);

  const std::optional<IssueCause> next = choose_cause();
  // No failed item: an open issue ends now, but unlike end_issue the items keep their states.
  if (!next) {
    pending_cause_.reset();
    if (!cause_) return {};
    IssueTransition end{*issue_since_, now, *cause_, IssuePhase::End};
    cause_.reset();
    issue_since_.reset();
    return {end};
  }
  // The open cause is back, so the wait for a milder one is cancelled; if the milder cause returns
  // it waits the full hold again.
  if (next == cause_) {
    pending_cause_.reset();
    return {};
  }
  if (!cause_) {
    pending_cause_.reset();
    cause_ = next;
    issue_since_ = now;
    return {IssueTransition{now, now, *next, IssuePhase::Start}};
  }
  // A cause that compares less than the open one counts as more severe and replaces it at once,
  // keeping issue_since_ so the issue keeps its start.
  if (*next < *cause_) {
    pending_cause_.reset();
    cause_ = next;
    return {IssueTransition{*issue_since_, now, *next, IssuePhase::Escalate}};
  }
  // A milder cause takes over only once it has held for `cause_hold`, so a brief recovery does not split
  // one issue into many.
  if (pending_cause_ != next) {
    // A new or different milder cause restarts the hold from now; the same one keeps its first
    // time.
    pending_cause_ = next;
    pending_since_ = now;
  }
  // With a 20 s hold and a wait from +4 s, samples at +23 s and +24 s - 1 ns return nothing and
  // the one at exactly +24 s returns the pair.
  if (add_saturating(pending_since_, cause_hold_) > now) return {};
  // Both steps are dated at pending_since_, not now, so the old issue's duration and the new one's
  // start match when the milder cause appeared.
  std::vector<IssueTransition> out{
      IssueTransition{*issue_since_, pending_since_, *cause_, IssuePhase::End},
      IssueTransition{pending_since_, pending_since_, *next, IssuePhase::Start},
  };
  cause_ = next;
  issue_since_ = pending_since_;
  pending_cause_.reset();
  return out;
}

// Relies on cause_ already matching the transitions, as sample and end_issue update it before
// returning them; this is how the End branch tells a real end from a handover.
void HealthMonitor::apply_transitions(const std::vector<IssueTransition>& transitions) {
  for (const IssueTransition& tr : transitions) {
    ipc::HealthEvent e = event_of(tr.at, ipc::EventKind::Issue);
    e.cause = tr.cause;
    e.phase = tr.phase;
    // Start and escalate events carry the item states and metrics at the moment they are applied;
    // end events carry a duration instead.
    if (tr.phase != IssuePhase::End) {
      e.snapshot = snapshot();
      record(e);
      continue;
    }
    // The duration spans the whole issue: a start at kJudge and an end at kJudge + 8 s gives 8.
    const std::int64_t duration = ipc::issue_duration_seconds(tr.at - tr.start);
    e.duration = duration;
    record(e);
    // An issue that a milder one replaced is not over for the user; only a real end counts.
    if (!cause_) last_issue_ = ipc::LastIssue{tr.cause, tr.at, duration};
  }
}

// Without a store the event is dropped without any log.
void HealthMonitor::record(const ipc::HealthEvent& event) {
  if (!history_) return;
  const auto written = history::append(*history_, event);
  // A success clears the failure flag, so the next failing append warns again.
  if (written) {
    history_failing_ = false;
    return;
  }
  // One warning per run of failures; the rest would only repeat it.
  if (!history_failing_) {
    QV_WARN(kLogTarget, "can't write the connection history: {}", written.error().text);
    history_failing_ = true;
  } else {
    QV_DEBUG(kLogTarget, "can't write the connection history: {}", written.error().text);
  }
}

// The four item states are always set; the other fields only when known, with the latency rounded
// by round_to_i64 and the round trip converted to milliseconds.
ipc::HealthSnapshot HealthMonitor::snapshot() const {
  ipc::HealthSnapshot s;
  s.channel = items_[static_cast<std::size_t>(Item::Channel)].state;
  s.phone_exit = items_[static_cast<std::size_t>(Item::PhoneExit)].state;
  s.tunnel = items_[static_cast<std::size_t>(Item::Tunnel)].state;
  s.connections = items_[static_cast<std::size_t>(Item::Connections)].state;
  if (channel_rtt_) s.channel_rtt = ipc::round_trip_millis(*channel_rtt_);
  if (metrics_) {
    if (metrics_->latency) s.phone_latency = round_to_i64(*metrics_->latency);
    s.phone_loss = metrics_->loss;
    s.radio = metrics_->radio;
    s.thermal = metrics_->thermal;
  }
  // No deltas leave the field absent rather than an empty map.
  if (!judge_.failure_deltas().empty()) s.connects_failed = judge_.failure_deltas();
  s.computer_version = computer_version_;
  s.phone_version = phone_version_;
  return s;
}

void HealthMonitor::sample_and_apply(Item item, Sample sample, WallTime now) {
  // this-> is needed because the parameter named sample hides the member function.
  apply_transitions(this->sample(item, sample, now));
}

// The frame and its monotonic arrival time are kept even with no session, so the snapshot shows
// them; only judging needs a session.
void HealthMonitor::metrics_received(const ipc::MetricsFrame& frame, WallTime now, time::MonoTime now_mono) {
  metrics_ = frame;
  metrics_at_ = now_mono;
  if (!active_) return;
  // exit_ok is the PhoneExit sample, so a frame without it is no data for that item.
  sample_and_apply(Item::PhoneExit, frame.exit_ok, now);
  // Left empty unless the frame has connects_ok, making such a frame a no-data sample for
  // Connections; the judge sees every frame of a session, also during the grace, and missing
  // failure counts are judged as an empty set.
  Sample connections;
  if (frame.connects_ok) {
    connections = judge_.evaluate(*frame.connects_ok, frame.connects_failed.value_or(ConnectionsJudge::Counts{}), now);
  }
  sample_and_apply(Item::Connections, connections, now);
}

void HealthMonitor::check_metrics_staleness(time::MonoTime now_mono, WallTime now) {
  if (!active_) return;
  // Fresh while the last frame is at most metrics_stale_after old: with 6 s, an age of exactly 6 s
  // is fresh and 6 s + 1 ns stale; no frame since start or since the last session ended counts as
  // stale.
  if (metrics_at_ && now_mono - *metrics_at_ <= config_.metrics_stale_after) return;
  // The stored frame stays for the snapshot; only the judging learns that it is old.
  sample_and_apply(Item::PhoneExit, std::nullopt, now);
  sample_and_apply(Item::Connections, std::nullopt, now);
}

void HealthMonitor::session_started(const std::string& session_id, WallTime now) {
  // A second start while active is ignored, so judging keeps the first start's grace.
  if (active_) return;
  follow_clock(now);
  active_ = true;
  // History older than the store keeps is pruned at each session start, relative to now.
  if (history_) history::prune(*history_, now);
  reset_items();
  judge_from_ = add_saturating(now, grace_);
  judge_.reset();
  record(event_of(now, ipc::EventKind::TunnelStarted, "session " + session_id));
}

// Only an active session ends, so a second end records nothing.
void HealthMonitor::session_ended(std::optional<std::string> detail, WallTime now) {
  if (!active_) return;
  follow_clock(now);
  active_ = false;
  // The open issue is closed and its end recorded before tunnelStopped, and cause_ is already
  // clear, so apply_transitions keeps it as last_issue_.
  std::vector<IssueTransition> transitions = end_issue(now);
  judge_from_.reset();
  apply_transitions(transitions);
  record(event_of(now, ipc::EventKind::TunnelStopped, std::move(detail)));
  metrics_.reset();
  // Forgetting the arrival time makes the next session count as stale until a new frame comes,
  // instead of measuring from an old frame.
  metrics_at_.reset();
  channel_rtt_.reset();
}

// Leaves active_ and the metrics alone; unless the caller applies the result, the end is neither
// recorded nor kept as the last issue.
std::vector<IssueTransition> HealthMonitor::reset(WallTime now) {
  follow_clock(now);
  std::vector<IssueTransition> transitions = end_issue(now);
  // The grace restarts only for a running session; otherwise judge_from_ stays unset and nothing
  // is judged.
  if (judge_from_) judge_from_ = add_saturating(now, grace_);
  return transitions;
}

settings::LastVersions HealthMonitor::phone_version_seen(const std::optional<settings::LastVersions>& previous,
                                                         const std::string& version, WallTime now) {
  // Noted before comparing, so the snapshot shows the version even when nothing is recorded.
  phone_version_ = version;
  settings::LastVersions current{computer_version_, version};
  // Stored versions with both members null were never set (a fresh install): nothing to compare with.
  const bool known = previous && (previous->computer || previous->phone);
  // A stored null differs from any current value, and the detail shows it as empty text.
  if (known && (previous->computer != current.computer || previous->phone != current.phone)) {
    record(event_of(now, ipc::EventKind::VersionChanged,
                    fmt::format("{} | {} \u2192 {} | {}", previous->computer.value_or(""), previous->phone.value_or(""),
                                *current.computer, *current.phone)));
  }
  // The current pair is returned whether or not an event was recorded.
  return current;
}

}  // namespace qv::monitor
