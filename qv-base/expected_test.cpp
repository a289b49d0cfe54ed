/*
 * Checks that qv::expected carries either a value or an error: half(8) yields 4, half(3) yields
 * the error "odd", and a default expected<void, int> holds a value.
 */
#include "qv-base/expected.h"

#include <gtest/gtest.h>

#include <string>

namespace {

qv::expected<int, std::string> half(int v) {
  if (v % 2) return qv::unexpected(std::string("odd"));
  return v / 2;
}

TEST(Expected, ValueAndErrorPaths) {
  EXPECT_EQ(*half(8), 4);
  EXPECT_EQ(half(3).error(), "odd");
  EXPECT_EQ(half(3).value_or(-1), -1);
  qv::expected<void, int> ok;
  EXPECT_TRUE(ok.has_value());
  qv::expected<void, int> bad = qv::unexpected(5);
  EXPECT_EQ(bad.error(), 5);
}

}  // namespace
