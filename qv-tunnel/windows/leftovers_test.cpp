#include "qv-tunnel/windows/leftovers.h"

#include <gtest/gtest.h>

#include "qv-base/log.h"
#include "qv-tunnel/windows/ipconfig.h"
#include "testing/tunnel-fakes/fake_os.h"
#include "testing/wintun-standin/standin_control.h"

namespace qv::leftovers {
namespace {

class Leftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    f.reset();
    f.default_guid = ipconfig::kAdapterGuid;
  }
  fake::FakeOs& f = fake::os();
};

// With no adapter both families are set to an empty list, the library is unloaded after the check,
// and a denied DNS call returns its OS code.
TEST_F(Leftovers, ClearsBothFamiliesWhenNoAdapterExists) {
  f.dns_v4 = "1.1.1.1";
  f.dns_v6 = "2606:4700:4700::1111";
  ASSERT_TRUE(clean_up(fake::api()));
  EXPECT_EQ(f.calls(), (std::vector<std::string>{"SetInterfaceDnsSettings v4 ", "SetInterfaceDnsSettings v6 "}));
  EXPECT_EQ(f.dns(false), "");
  EXPECT_EQ(f.dns(true), "");
  EXPECT_EQ(GetModuleHandleW(L"wintun.dll"), nullptr);  // unloaded again

  f.fail("SetInterfaceDnsSettings", ERROR_ACCESS_DENIED);
  auto r = clean_up(fake::api());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_code(), 5);
}

// The test holds the adapter itself: check_adapter warns once, makes no OS call and closes only
// the handle it opened, leaving one adapter live. A failed open is then returned, again without
// DNS calls.
TEST_F(Leftovers, LeavesAnAdapterInUseAlone) {
  auto lib = wintun::load_with_hint();
  ASSERT_TRUE(lib);
  auto held = wintun::create_adapter(*lib, "quorvanta0", "Quorvanta", ipconfig::kAdapterGuid);
  ASSERT_TRUE(held);
  auto ctl = standin::controls();
  log::Capture capture;
  ASSERT_TRUE(check_adapter(fake::api(), *lib));
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "qv_platform::windows::leftovers");
  EXPECT_EQ(records[0].message, "quorvanta0 is in use by another process; leaving it and its DNS servers alone");
  EXPECT_TRUE(f.calls().empty());
  EXPECT_EQ(ctl.live("adapters"), 1);  // the handle opened for the check is closed again

  ctl.fail("WintunOpenAdapter", ERROR_ACCESS_DENIED, 1);
  auto denied = check_adapter(fake::api(), *lib);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().os_code(), 5);
  EXPECT_TRUE(f.calls().empty());
}

}  // namespace
}  // namespace qv::leftovers
