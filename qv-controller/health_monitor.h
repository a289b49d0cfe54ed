// The health monitor: judges a running phone session from four checks (items), turns failed items into
// issues with a cause, a start, escalations and an end, and writes every health event to the connection
// history. It also holds what the status snapshot reports about health: the open issue and the last one
// that ended.
//
// Only the controller task touches it, so it has no locks. It reads no clock: every operation takes the
// caller's wall-clock time (and, for metrics, a monotonic instant).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv-base/time.h"
#include "qv-controller/connections_judge.h"
#include "qv-controller/health_config.h"
#include "qv-controller/history.h"
#include "qv-controller/settings.h"
#include "qv-ipc/health.h"
#include "qv-ipc/status.h"

namespace qv::monitor {

inline constexpr std::string_view kLogTarget = "qv_core::health::monitor";

// The four checks, in snapshot order.
enum class Item : std::uint8_t { Channel, PhoneExit, Tunnel, Connections };

// One step of an issue: `start` is when the issue began, `at` when this step takes effect.
struct IssueTransition {
  time::WallTime start;
  time::WallTime at;
  ipc::IssueCause cause = ipc::IssueCause::Channel;
  ipc::IssuePhase phase = ipc::IssuePhase::Start;
  friend bool operator==(const IssueTransition&, const IssueTransition&) = default;
};

class HealthMonitor {
 public:
  // `history` absent: no health folder, so every event is dropped and nothing is pruned.
  HealthMonitor(HealthConfig config, std::optional<history::HistoryStore> history,
                ConnectionsJudge::Options judge_options = {});

  // Feeds one sample of `item`; returns the issue transitions it causes (none, one or two), which the
  // caller hands to apply_transitions. Samples before the grace period ends, or with no session, are
  // ignored.
  std::vector<IssueTransition> sample(Item item, Sample sample, time::WallTime now);

  // Records one event per transition, in order, and keeps `last_issue`.
  void apply_transitions(const std::vector<IssueTransition>& transitions);

  // Appends the event to the history; a failure is logged and the event is lost.
  void record(const ipc::HealthEvent& event);

  ipc::HealthSnapshot snapshot() const;

  // Keeps the frame (also with no session) and, during a session, samples phoneExit and connections.
  void metrics_received(const ipc::MetricsFrame& frame, time::WallTime now, time::MonoTime now_mono);

  // During a session, samples phoneExit and connections as no data when no frame arrived for longer than
  // `metrics_stale_after`.
  void check_metrics_staleness(time::MonoTime now_mono, time::WallTime now);

  void session_started(const std::string& session_id, time::WallTime now);
  void session_ended(std::optional<std::string> detail, time::WallTime now);

  // On suspend and resume: ends an open issue at `now`, makes every item unknown and restarts the grace
  // period of a running session. The caller applies the returned transitions.
  std::vector<IssueTransition> reset(time::WallTime now);

  // Notes the companion app's version and records "versionChanged" when it or this service's version
  // differs from the stored `previous`; returns the versions to store. Stored versions that are both null
  // (nothing seen since the install) count as none; a single null compares and shows as an empty text.
  settings::LastVersions phone_version_seen(const std::optional<settings::LastVersions>& previous,
                                            const std::string& version, time::WallTime now);

  // The round trip of the last successful latency probe.
  void set_channel_rtt(std::chrono::nanoseconds rtt) { channel_rtt_ = rtt; }

  // The judged state of one item.
  ipc::ProbeStatus state(Item item) const { return items_[static_cast<std::size_t>(item)].state; }
  const std::optional<ipc::IssueCause>& cause() const { return cause_; }
  const std::optional<time::WallTime>& issue_since() const { return issue_since_; }
  const std::optional<ipc::LastIssue>& last_issue() const { return last_issue_; }
  // At controller start, from the history.
  void set_last_issue(std::optional<ipc::LastIssue> issue) { last_issue_ = std::move(issue); }
  const std::optional<history::HistoryStore>& history() const { return history_; }
  bool active() const { return active_; }

 private:
  struct HealthItem {
    std::uint32_t fails = 0;
    std::uint32_t oks = 0;
    std::uint32_t unknowns = 0;
    ipc::ProbeStatus state = ipc::ProbeStatus::Unknown;
  };

  void update_item(HealthItem& item, Sample sample) const;
  std::optional<ipc::IssueCause> choose_cause() const;
  void reset_items();
  // Closes an open issue at `now` (its end transition, if any, is returned) and makes every item unknown.
  std::vector<IssueTransition> end_issue(time::WallTime now);
  void sample_and_apply(Item item, Sample sample, time::WallTime now);
  // Notes the time of a call; when the wall clock went back since the last one, moves the kept judging
  // times back with it.
  void follow_clock(time::WallTime now);

  std::optional<time::WallTime> issue_since_;
  std::optional<ipc::IssueCause> cause_;
  std::optional<ipc::IssueCause> pending_cause_;
  time::WallTime pending_since_{};
  std::optional<time::WallTime> judge_from_;
  std::optional<time::WallTime> latest_;  // the time of the last call that passed one
  std::chrono::nanoseconds grace_;
  std::chrono::nanoseconds cause_hold_;
  std::uint32_t fail_after_;
  std::uint32_t recover_after_;
  std::uint32_t unknown_after_;
  std::array<HealthItem, 4> items_{};
  std::optional<ipc::MetricsFrame> metrics_;
  std::optional<time::MonoTime> metrics_at_;
  std::optional<std::chrono::nanoseconds> channel_rtt_;
  std::optional<ipc::LastIssue> last_issue_;
  std::string computer_version_;
  std::optional<std::string> phone_version_;
  ConnectionsJudge judge_;
  std::optional<history::HistoryStore> history_;
  HealthConfig config_;
  bool active_ = false;
  bool history_failing_ = false;
};

}  // namespace qv::monitor
