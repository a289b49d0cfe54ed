/*
 * Checks control_handler's answer for each control and power notification, along with which power
 * event it posts. Also checks that Stop and Shutdown cancel the token. Further tests cover the
 * warning when the power channel is full, closed or released, and the status record built for each
 * reported state.
 */
#include "qv-service/windows/scm.h"

#include <gtest/gtest.h>

#include "qv-base/log.h"

namespace qv::scm {
namespace {

TEST(ControlHandler, Table) {
  auto [tx, rx] = async::channel<power::PowerEvent>(power::kChannelCapacity);
  // The context takes a copy of tx, so the channel stays open while rx is read after each call.
  HandlerContext context(async::CancellationToken(), tx);
  struct Case {
    DWORD control;
    DWORD event_type;
    DWORD result;
    std::optional<power::PowerEvent> posted;
  };
  // No case in the table cancels the token; Stop and Shutdown come after it because they do.
  const Case cases[] = {
      {SERVICE_CONTROL_INTERROGATE, 0, NO_ERROR, {}},
      {SERVICE_CONTROL_PAUSE, 0, ERROR_CALL_NOT_IMPLEMENTED, {}},
      {SERVICE_CONTROL_CONTINUE, 0, ERROR_CALL_NOT_IMPLEMENTED, {}},
      {SERVICE_CONTROL_SESSIONCHANGE, 0, ERROR_CALL_NOT_IMPLEMENTED, {}},
      {SERVICE_CONTROL_PRESHUTDOWN, 0, ERROR_CALL_NOT_IMPLEMENTED, {}},
      {200, 0, ERROR_CALL_NOT_IMPLEMENTED, {}},
      {SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND, NO_ERROR, power::PowerEvent::suspend()},
      {SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMEAUTOMATIC, NO_ERROR, power::PowerEvent::resume()},
      {SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMESUSPEND, NO_ERROR, {}},
      {SERVICE_CONTROL_POWEREVENT, PBT_APMQUERYSUSPEND, NO_ERROR, {}},
      {SERVICE_CONTROL_POWEREVENT, PBT_APMQUERYSUSPENDFAILED, NO_ERROR, {}},
      {SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMECRITICAL, NO_ERROR, {}},
      {SERVICE_CONTROL_POWEREVENT, PBT_APMBATTERYLOW, NO_ERROR, {}},
      {SERVICE_CONTROL_POWEREVENT, PBT_APMPOWERSTATUSCHANGE, NO_ERROR, {}},
      {SERVICE_CONTROL_POWEREVENT, PBT_APMOEMEVENT, NO_ERROR, {}},
      {SERVICE_CONTROL_POWEREVENT, PBT_POWERSETTINGCHANGE, ERROR_CALL_NOT_IMPLEMENTED, {}},
  };
  for (const Case& c : cases) {
    // The code 200 is not one the handler knows, so it falls to the default case and gets
    // ERROR_CALL_NOT_IMPLEMENTED.
    EXPECT_EQ(control_handler(c.control, c.event_type, nullptr, &context), c.result)
        << c.control << "/" << c.event_type;
    // try_recv returns the posted event or nothing. This checks both that suspend and automatic
    // resume post the right event and that every other notification posts none.
    EXPECT_EQ(rx.try_recv(), c.posted) << c.control << "/" << c.event_type;
    EXPECT_FALSE(context.token.is_cancelled());
  }
  EXPECT_EQ(control_handler(SERVICE_CONTROL_STOP, 0, nullptr, &context), static_cast<DWORD>(NO_ERROR));
  EXPECT_TRUE(context.token.is_cancelled());
  // A second Stop on the cancelled token still answers NO_ERROR.
  EXPECT_EQ(control_handler(SERVICE_CONTROL_STOP, 0, nullptr, &context), static_cast<DWORD>(NO_ERROR));
  // Shutdown gets a fresh context, since the first token is already cancelled and could not show a
  // new cancel.
  HandlerContext shutdown(async::CancellationToken(), tx);
  EXPECT_EQ(control_handler(SERVICE_CONTROL_SHUTDOWN, 0, nullptr, &shutdown), static_cast<DWORD>(NO_ERROR));
  EXPECT_TRUE(shutdown.token.is_cancelled());
}

TEST(ControlHandler, AFullPowerChannelDropsWithAWarning) {
  auto [tx, rx] = async::channel<power::PowerEvent>(power::kChannelCapacity);
  HandlerContext context(async::CancellationToken(), tx);
  // These 32 posts fill the channel; the test relies on it holding exactly 32, which the rx.size()
  // check below confirms.
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(control_handler(SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND, nullptr, &context),
              static_cast<DWORD>(NO_ERROR));
  }
  // Capture starts only now, so its single record must come from the 33rd post.
  log::Capture capture;
  EXPECT_EQ(control_handler(SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND, nullptr, &context),
            static_cast<DWORD>(NO_ERROR));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message, "power event dropped: Suspend");
  // The count is still 32: the dropped event was not queued, yet the handler answered NO_ERROR.
  EXPECT_EQ(rx.size(), 32u);
  // With the receiver gone, the same.
  rx.close();
  capture.clear();
  EXPECT_EQ(control_handler(SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMEAUTOMATIC, nullptr, &context),
            static_cast<DWORD>(NO_ERROR));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "power event dropped: Resume"));
  // Once the context has let go of the channel, the same.
  context.release_power();
  capture.clear();
  EXPECT_EQ(control_handler(SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND, nullptr, &context),
            static_cast<DWORD>(NO_ERROR));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "power event dropped: Suspend"));
}

TEST(ServiceStatus, Records) {
  struct Case {
    DWORD state;
    bool failed;
    DWORD hint;
    DWORD controls, exit, specific, wait;
  };
  // 0x45 combines stop 0x1, shutdown 0x4 and power event 0x40 and appears only for Running. 1066
  // is ERROR_SERVICE_SPECIFIC_ERROR, paired with specific code 1. A 10-second hint becomes 10000.
  const Case cases[] = {
      {SERVICE_START_PENDING, false, 10, 0, NO_ERROR, 0, 10000},
      {SERVICE_RUNNING, false, 0, 0x45, NO_ERROR, 0, 0},
      {SERVICE_STOP_PENDING, false, 10, 0, NO_ERROR, 0, 10000},
      {SERVICE_STOPPED, false, 0, 0, NO_ERROR, 0, 0},
      {SERVICE_STOPPED, true, 0, 0, 1066, 1, 0},
  };
  for (const Case& c : cases) {
    const SERVICE_STATUS s = status_record(c.state, c.failed, c.hint);
    // 0x10 is SERVICE_WIN32_OWN_PROCESS, expected for every state.
    EXPECT_EQ(s.dwServiceType, 0x10u);
    EXPECT_EQ(s.dwCurrentState, c.state);
    EXPECT_EQ(s.dwControlsAccepted, c.controls);
    EXPECT_EQ(s.dwWin32ExitCode, c.exit);
    EXPECT_EQ(s.dwServiceSpecificExitCode, c.specific);
    // The checkpoint stays zero in every state, so pending states carry only the wait hint.
    EXPECT_EQ(s.dwCheckPoint, 0u);
    EXPECT_EQ(s.dwWaitHint, c.wait);
  }
  EXPECT_EQ(state_name(SERVICE_START_PENDING), "StartPending");
  EXPECT_EQ(state_name(SERVICE_STOPPED), "Stopped");
}

}  // namespace
}  // namespace qv::scm
