#include "qv-controller/connections_judge.h"

namespace qv::monitor {

namespace {

std::int64_t count_of(const ConnectionsJudge::Counts& counts, const std::string& reason) {
  const auto it = counts.find(reason);
  return it == counts.end() ? 0 : it->second;
}

// a - b, saturating, so that hostile totals cannot overflow.
std::int64_t minus(std::int64_t a, std::int64_t b) {
  std::int64_t d;
  if (__builtin_sub_overflow(a, b, &d)) return a < b ? INT64_MIN : INT64_MAX;
  return d;
}

std::int64_t plus(std::int64_t a, std::int64_t b) {
  std::int64_t s;
  if (__builtin_add_overflow(a, b, &s)) return a < 0 ? INT64_MIN : INT64_MAX;
  return s;
}

}  // namespace

Sample ConnectionsJudge::evaluate(std::int64_t connects_ok, const Counts& connects_failed, time::WallTime now) {
  // A total that went down: the app restarted its counters, so the window starts again. So does a wall
  // clock set back: samples that seem to lie ahead would never age out of the window.
  if (!samples_.empty()) {
    const JudgeSample& newest = samples_.back();
    bool restart = connects_ok < newest.connects_ok || now < newest.at;
    for (const auto& [reason, count] : connects_failed)
      if (count < count_of(newest.connects_failed, reason)) restart = true;
    if (restart) reset();
  }

  samples_.push_back(JudgeSample{now, connects_ok, connects_failed});

  // Keep as base the newest sample that is at least a window old; two samples always stay.
  while (samples_.size() >= 3 && now - samples_[1].at >= options_.window) samples_.pop_front();

  // A gap of more than two windows: nothing to compare with.
  if (now - samples_.front().at > 2 * options_.window) {
    samples_.erase(samples_.begin(), samples_.end() - 1);
    failure_deltas_.clear();
    return std::nullopt;
  }
  if (samples_.size() < 2) return std::nullopt;

  const JudgeSample& base = samples_.front();
  failure_deltas_.clear();
  std::int64_t failed = 0;
  for (const auto& [reason, count] : connects_failed) {
    const std::int64_t before = count_of(base.connects_failed, reason);
    if (count > before) {
      const std::int64_t delta = minus(count, before);
      failure_deltas_.emplace(reason, delta);
      failed = plus(failed, delta);
    }
  }
  const std::int64_t attempts = plus(minus(connects_ok, base.connects_ok), failed);
  if (attempts < options_.min_attempts) return std::nullopt;
  const double ratio = static_cast<double>(failed) / static_cast<double>(attempts);
  return ratio <= options_.max_failure_ratio;
}

void ConnectionsJudge::reset() {
  samples_.clear();
  failure_deltas_.clear();
}

}  // namespace qv::monitor
