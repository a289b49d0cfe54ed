// The connections judge of the health monitor: from the running totals of connection attempts that the
// companion app reports in every metrics frame (`connects_ok` and the failures per reason), it judges the
// share of failed attempts over about the last ten seconds, and keeps how much each failure reason grew
// over that window. A total that goes down, or a wall clock set back, starts a new window.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "qv-base/time.h"

namespace qv::monitor {

// A health sample: true ok, false fail, none no data.
using Sample = std::optional<bool>;

class ConnectionsJudge {
 public:
  using Counts = std::map<std::string, std::int64_t>;

  struct Options {
    std::chrono::nanoseconds window = std::chrono::seconds(10);  // the age the base sample aims at
    std::int64_t min_attempts = 5;                               // fewest attempts that give a verdict
    double max_failure_ratio = 0.5;                              // highest failed share that is still ok
  };

  ConnectionsJudge() = default;
  explicit ConnectionsJudge(Options options) : options_(options) {}

  // Takes one frame's totals (`connects_failed` empty when the frame had none) that arrived at `now`: ok,
  // fail, or none while the window is too young, too old or holds too few attempts.
  Sample evaluate(std::int64_t connects_ok, const Counts& connects_failed, time::WallTime now);

  // Forgets the window (at each session start).
  void reset();

  // Growth of each failure reason between the window's base and its newest frame; only reasons that grew.
  const Counts& failure_deltas() const { return failure_deltas_; }

 private:
  struct JudgeSample {
    time::WallTime at;
    std::int64_t connects_ok = 0;
    Counts connects_failed;
  };

  Options options_;
  std::deque<JudgeSample> samples_;
  Counts failure_deltas_;
};

}  // namespace qv::monitor
