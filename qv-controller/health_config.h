// The health monitor's thresholds and the intervals of the health probes, with the service's defaults.
// The controller's configuration carries one and hands it whole to the monitor; tests shorten the times.
#pragma once

#include <chrono>
#include <cstdint>

namespace qv::monitor {

struct HealthConfig {
  // Judging starts this long after a session start or a reset.
  std::chrono::nanoseconds grace = std::chrono::seconds(10);
  // A less severe issue cause must persist this long before it takes over.
  std::chrono::nanoseconds cause_hold = std::chrono::seconds(20);
  // Consecutive failed samples that make an item failed.
  std::uint32_t fail_after = 2;
  // Consecutive good samples that repair a failed item.
  std::uint32_t recover_after = 3;
  // Consecutive samples without data that make an item unknown.
  std::uint32_t unknown_after = 5;
  // Interval of the latency probe and of the metrics staleness check.
  std::chrono::nanoseconds latency_probe_every = std::chrono::seconds(3);
  // Interval of the captive-portal probe while nothing is wrong.
  std::chrono::nanoseconds captive_probe_every = std::chrono::seconds(15);
  // Interval of the captive-portal probe after a failed probe and while something is wrong.
  std::chrono::nanoseconds captive_probe_every_when_failing = std::chrono::seconds(3);
  // Metrics frames older than this count as stale.
  std::chrono::nanoseconds metrics_stale_after = std::chrono::seconds(6);
  // Time allowed to one latency probe.
  std::chrono::nanoseconds latency_probe_timeout = std::chrono::seconds(2);
};

}  // namespace qv::monitor
