/*
 * Each test drives a fresh or scripted ConnectionsJudge with totals and timestamps, then checks
 * the verdict and the failure deltas after every call. Most cases are table rows whose frames go
 * through `play` in order, so each case is a short history. Timestamps are offsets from `kStart`,
 * which keeps negative offsets such as -3600 s meaningful when a clock set back is tested.
 */
#include "qv-controller/connections_judge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qv::monitor::ConnectionsJudge;
using qv::monitor::Sample;
using Counts = ConnectionsJudge::Counts;

const qv::time::WallTime kStart = qv::time::WallTime{} + 1'700'000'000s;

// `at` is the offset from `kStart`; `verdict` and `deltas` are what evaluate and failure_deltas
// must give right after this frame.
struct Frame {
  std::chrono::milliseconds at;
  std::int64_t ok;
  Counts failed;
  Sample verdict;
  Counts deltas;
};

// Deltas are checked on every frame, including those whose verdict is none, because the judge
// fills them before it applies the min_attempts test.
void play(ConnectionsJudge& judge, const std::vector<Frame>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    const Frame& f = frames[i];
    EXPECT_EQ(judge.evaluate(f.ok, f.failed, kStart + f.at), f.verdict);
    EXPECT_EQ(judge.failure_deltas(), f.deltas);
  }
}

TEST(ConnectionsJudge, Verdicts) {
  // `unknown` is the empty optional, the judge's "no data" answer.
  const std::optional<bool> unknown, ok = true, fail = false;
  struct Case {
    const char* what;
    std::vector<Frame> frames;
  };
  // Worked example for "half failed is still ok": the base has 0 ok and refused 1, and the next
  // frame has 3 ok and refused 4, so failed 3 and attempts 6. 3/6 = 0.5 does not exceed the
  // default 0.5, so the verdict is ok. With refused 5 it is 4/7, which fails.
  const Case cases[] = {
      {"first frame", {{0ms, 100, {}, unknown, {}}}},
      {"four attempts are too few", {{0ms, 0, {}, unknown, {}}, {1s, 4, {}, unknown, {}}}},
      {"half failed is still ok",
       {{0ms, 0, {{"refused", 1}}, unknown, {}}, {1s, 3, {{"refused", 4}}, ok, {{"refused", 3}}}}},
      {"more than half failed",
       {{0ms, 0, {{"refused", 1}}, unknown, {}}, {1s, 3, {{"refused", 5}}, fail, {{"refused", 4}}}}},
      {"no failures: ok, no deltas", {{0ms, 5, {{"timeout", 2}}, unknown, {}}, {1s, 15, {{"timeout", 2}}, ok, {}}}},
      {"two reasons with equal growth, in key order",
       {{0ms, 0, {}, unknown, {}}, {1s, 10, {{"timeout", 2}, {"dns", 2}}, ok, {{"dns", 2}, {"timeout", 2}}}}},
      {"ok going down restarts the window",
       {{0ms, 0, {}, unknown, {}}, {1s, 10, {}, ok, {}}, {2s, 9, {}, unknown, {}}, {3s, 19, {}, ok, {}}}},
      {"a reason going down restarts the window",
       {{0ms, 0, {{"refused", 3}}, unknown, {}},
        {1s, 10, {{"refused", 3}}, ok, {}},
        {2s, 20, {{"refused", 2}}, unknown, {}}}},
      {"a negative count restarts the window",
       {{0ms, 0, {}, unknown, {}}, {1s, 10, {}, ok, {}}, {2s, 20, {{"odd", -1}}, unknown, {}}}},
      {"a reason that disappears restarts nothing", {{0ms, 0, {{"refused", 3}}, unknown, {}}, {1s, 10, {}, ok, {}}}},
      {"a wall clock set back starts the window afresh",
       {{0ms, 0, {}, unknown, {}},
        {1s, 10, {{"refused", 20}}, fail, {{"refused", 20}}},
        {-3600s, 20, {{"refused", 20}}, unknown, {}},
        {-3599s, 30, {{"refused", 20}}, ok, {}}}},
      {"a gap of more than two windows",
       {{0ms, 0, {}, unknown, {}},
        {1s, 10, {{"refused", 1}}, ok, {{"refused", 1}}},
        {25s, 30, {}, unknown, {}},
        {26s, 40, {}, ok, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new judge per case, so no window carries over between cases.
    ConnectionsJudge judge;
    play(judge, c.frames);
  }
}

// Frames every second: the base is the newest sample at least ten seconds old, so at 11 s the one of 0 s
// is gone and at 12 s the base is the one of 2 s (seen through the growth of a reason counting seconds).
TEST(ConnectionsJudge, BaseIsTheNewestSampleAWindowOld) {
  ConnectionsJudge judge;
  // At t = 11 the 0 s sample is popped because the 1 s sample is already 10 s old. At t = 12 the 1
  // s sample goes too, so the delta stays 10. Up to t = 4 there are fewer than 5 attempts.
  for (int t = 0; t <= 12; ++t) {
    SCOPED_TRACE(t);
    const Sample verdict = judge.evaluate(0, {{"x", t}}, kStart + std::chrono::seconds(t));
    EXPECT_EQ(verdict, t < 5 ? Sample() : Sample(false));
    const Counts deltas = t == 0 ? Counts{} : Counts{{"x", std::min(t, 10)}};
    EXPECT_EQ(judge.failure_deltas(), deltas);
  }
}

TEST(ConnectionsJudge, ResetStartsAfresh) {
  ConnectionsJudge judge;
  judge.evaluate(0, {}, kStart);
  EXPECT_EQ(judge.evaluate(10, {{"x", 1}}, kStart + 1s), Sample(true));
  judge.reset();
  EXPECT_TRUE(judge.failure_deltas().empty());
  // After reset one sample is only a base, so even grown totals give none.
  EXPECT_EQ(judge.evaluate(50, {{"x", 1}}, kStart + 2s), Sample());
}

// Totals near the ends of the range neither overflow nor restart the window wrongly.
TEST(ConnectionsJudge, ExtremeTotals) {
  ConnectionsJudge judge;
  judge.evaluate(INT64_MIN, {{"x", 0}}, kStart);
  // Worked example: ok grows from INT64_MIN to INT64_MAX, which saturates to INT64_MAX, and adding
  // the failed INT64_MAX saturates again. The ratio is about 1, so the verdict is fail and nothing
  // wraps negative.
  EXPECT_EQ(judge.evaluate(INT64_MAX, {{"x", INT64_MAX}}, kStart + 1s), Sample(false));
}

}  // namespace
