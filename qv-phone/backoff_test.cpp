/*
 * Checks each step of the back-off table, and that attempts far past the cap, up to the largest
 * uint32, still give 30 seconds.
 */
#include "qv-phone/backoff.h"

#include <gtest/gtest.h>

namespace {

TEST(Backoff, RetryDelay) {
  struct Case {
    std::uint32_t attempt;
    long long seconds;
  };
  const Case cases[] = {{0, 2},  {1, 2},  {2, 4},   {3, 8},   {4, 16},
                        {5, 30}, {6, 30}, {31, 30}, {32, 30}, {4294967295u, 30}};
  for (const auto& c : cases) EXPECT_EQ(qv::backoff::retry_delay(c.attempt).count(), c.seconds) << c.attempt;
}

}  // namespace
