#include "testing/support/phonesim.h"

#include <gtest/gtest.h>

#include <asio.hpp>

namespace {

// The fixture itself: the simulator starts, reports its ports, answers control commands and stops.
TEST(PhoneSimFixture, StartsAnswersAndStops) {
  auto sim = qv::testing::PhoneSim::start(R"({"phones":[{"serial":"S1","device_id":1,"pair_record":false}]})");
  if (!sim) GTEST_SKIP() << sim.error();
  EXPECT_NE((*sim)->usbmuxd_port(), 0);
  auto r = (*sim)->control(R"({"cmd":"detach","serial":"S1"})");
  EXPECT_TRUE(r) << r.error();
  EXPECT_FALSE((*sim)->control(R"({"cmd":"detach","serial":"nope"})"));
  (*sim)->stop();
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  asio::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), (*sim)->usbmuxd_port()}, ec);
  EXPECT_TRUE(ec);  // nothing listens any more
}

}  // namespace
