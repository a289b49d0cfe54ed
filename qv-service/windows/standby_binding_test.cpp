#include "qv-service/windows/standby.h"

#include <gtest/gtest.h>

#include <string>

#include "qv-base/log.h"

namespace qv::power::standby {
namespace {

// The rendering the fake event log hands out, in bytes (may be odd).
std::u16string g_rendering;
DWORD g_bytes = 0;
bool g_render_fails = false;

BOOL WINAPI fake_render(EVT_HANDLE, EVT_HANDLE, DWORD flags, DWORD size, PVOID buffer, PDWORD used, PDWORD) {
  EXPECT_EQ(flags, static_cast<DWORD>(EvtRenderEventXml));
  *used = g_bytes;
  if (buffer == nullptr || size < g_bytes) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (g_render_fails) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::memcpy(buffer, g_rendering.data(), g_bytes);
  return TRUE;
}

const std::u16string kXml =
    u"<Event><System><EventID>507</EventID><TimeCreated SystemTime='2024-05-01T06:30:12.3456789Z'/></System>"
    u"<EventData><Data Name='Reason'>3</Data></EventData></Event>";

TEST(StandbyBinding, RendersAndPostsRecords) {
  EventLogApi api;
  api.render = fake_render;
  auto [tx, rx] = async::channel<PowerEvent>(kChannelCapacity);
  CallbackContext held{std::make_shared<StandbyContext>(std::move(tx)), &api};

  // Trailing NULs, and an odd byte count that gains a unit.
  g_rendering = kXml + std::u16string(2, u'\0');
  g_bytes = static_cast<DWORD>(g_rendering.size() * 2 - 1);
  EXPECT_EQ(render_record(api, nullptr), std::string(kXml.begin(), kXml.end()));
  EXPECT_EQ(on_record(EvtSubscribeActionDeliver, &held, nullptr), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx.try_recv()->kind, PowerEvent::Kind::StandbyExit);

  log::Capture capture;
  g_render_fails = true;
  EXPECT_EQ(on_record(EvtSubscribeActionDeliver, &held, nullptr), static_cast<DWORD>(ERROR_SUCCESS));
  g_render_fails = false;
  EXPECT_TRUE(capture.contains(log::Level::Debug, "unreadable Kernel-Power record"));
  EXPECT_EQ(rx.size(), 0u);

  // The error action carries the Win32 code in place of the record, and wakes the watch.
  EXPECT_EQ(on_record(EvtSubscribeActionError, &held,
                      reinterpret_cast<EVT_HANDLE>(static_cast<std::uintptr_t>(ERROR_EVT_QUERY_RESULT_STALE))),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Modern Standby subscription error 15011"));
}

// Wine's EvtSubscribe does nothing and returns no handle: the watch gets the error's text.
TEST(StandbyBinding, FailedSubscriptionGivesTheWindowsError) {
  auto [tx, rx] = async::channel<PowerEvent>(kChannelCapacity);
  const EventLogApi* api = system_event_log();
  if (api == nullptr) GTEST_SKIP() << "no wevtapi.dll";
  auto made = subscribe(api, std::move(tx));
  if (made) GTEST_SKIP() << "this event log subscribes for real";
  EXPECT_NE(made.error().find("(0x"), std::string::npos) << made.error();
  // The context and its sender are released at once.
  EXPECT_TRUE(rx.senders_gone());
}

}  // namespace
}  // namespace qv::power::standby
