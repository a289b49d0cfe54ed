// What the power signals report: suspend and resume, Modern Standby's Kernel-Power records 506 and 507,
// and the wall-clock jumps the power task notices. Kept apart from the power task's channel and task,
// so that readers of the records need none of the asynchronous machinery.
#pragma once

#include <cstdint>
#include <optional>

namespace qv::power {

inline constexpr std::uint32_t kStandbyEnterId = 506;
inline constexpr std::uint32_t kStandbyExitId = 507;

// Wall-clock times: signed counts of 100 ns since 1601-01-01 00:00:00 UTC (the Windows system clock).
using Ticks = std::int64_t;
inline constexpr Ticks kTicksPerSecond = 10'000'000;

struct PowerEvent {
  enum class Kind : std::uint8_t { Suspend, Resume, StandbyEnter, StandbyExit, ClockJump };
  Kind kind = Kind::Suspend;
  Ticks at = 0;  // StandbyEnter and StandbyExit: the record's time; ClockJump: `since`, the earlier tick
  std::optional<std::uint32_t> reason;  // StandbyEnter and StandbyExit only

  static PowerEvent suspend() { return {Kind::Suspend, 0, std::nullopt}; }
  static PowerEvent resume() { return {Kind::Resume, 0, std::nullopt}; }
  static PowerEvent standby_enter(Ticks at, std::optional<std::uint32_t> reason) {
    return {Kind::StandbyEnter, at, reason};
  }
  static PowerEvent standby_exit(Ticks at, std::optional<std::uint32_t> reason) {
    return {Kind::StandbyExit, at, reason};
  }
  static PowerEvent clock_jump(Ticks since) { return {Kind::ClockJump, since, std::nullopt}; }

  friend bool operator==(const PowerEvent&, const PowerEvent&) = default;
};

}  // namespace qv::power
