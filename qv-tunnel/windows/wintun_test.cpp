/*
 * Exercises the Wintun binding against a wintun.dll whose behaviour the ctl controls shape. They
 * make named entry points fail with a chosen last error, count calls, inject packets into a
 * session's receive ring, read back what was sent, limit the send ring and count live objects.
 * Fixture tests load the library with load_with_hint and reset the controls first, so each test's
 * counts start at zero. The plain TEST cases load files by name themselves.
 */
#include "qv-tunnel/windows/wintun.h"

#include <gtest/gtest.h>

#include "qv-tunnel/windows/os_api.h"
#include "testing/wintun-standin/standin_control.h"

namespace qv::wintun {
namespace {

// One fixed GUID, so every adapter the tests create carries the same identity.
constexpr GUID kAdapterGuid = {0x1b2c3d4e, 0x5f60, 0x4a71, {0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9}};

class WintunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = load_with_hint();
    ASSERT_TRUE(l) << l.error().text();
    lib = *l;
    ctl = standin::controls();
    // The reset comes after loading, so the counts a test sees cover only its own calls.
    ctl.reset();
  }
  std::shared_ptr<WintunSession> session() {
    auto a = create_adapter(lib, "qvtest0", "Quorvanta", kAdapterGuid);
    EXPECT_TRUE(a);
    auto s = start_session(*a, 0x400000);
    EXPECT_TRUE(s);
    return *s;
  }
  std::shared_ptr<Wintun> lib;
  standin::Controls ctl;
};

TEST(WintunLoad, MissingEntryPointNamesItAndUnloads) {
  // This file lacks WintunSendPacket, the last name looked up, so the ten names before it resolve
  // first and the error names only that one.
  auto l = load("wintun-nosend.dll");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind(), IoErrorKind::InvalidData);
  EXPECT_EQ(l.error().text(), "wintun.dll has no WintunSendPacket");
  // A null handle here shows that load freed the module on the failure path.
  EXPECT_EQ(GetModuleHandleW(L"wintun-nosend.dll"), nullptr);
}

// Codes of the HRESULT form show as the unsigned numbers Windows uses; those of the form 0x8007xxxx are
// reduced to their low 16 bits first.
TEST(OsErrors, CodesFrom0x80000000OnShowUnsigned) {
  // 0x80004005 has its top bit set and shows as 2147500037, not as a negative number.
  EXPECT_TRUE(os::os_error(0x80004005).text().ends_with("(os error 2147500037)")) << os::os_error(0x80004005).text();
  EXPECT_TRUE(os::os_error(0xC0000022).text().ends_with("(os error 3221225506)"));
  // 0x80070005 keeps only its low 16 bits, 0x0005, so the code becomes 5.
  EXPECT_EQ(os::os_error(0x80070005).os_code(), 5);
  EXPECT_TRUE(os::os_error(0x80070005).text().ends_with("(os error 5)"));
}

TEST(WintunLoad, AbsentLibraryAndNulInName) {
  auto l = load("absent-wintun.dll");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().os_code(), 126);
  // Eleven characters with a NUL at index 3; to_wide refuses the name before LoadLibraryExW runs.
  auto nul = load(std::string("win\0tun.dll", 11));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), IoError(IoErrorKind::InvalidInput, "string contains NUL"));
}

TEST_F(WintunTest, LibraryStaysLoadedWhileReferencedAndUnloadsAfter) {
  auto a = create_adapter(lib, "qvtest0", "Quorvanta", kAdapterGuid);
  ASSERT_TRUE(a);
  lib.reset();  // the adapter still holds it
  EXPECT_NE(GetModuleHandleW(L"wintun.dll"), nullptr);
  EXPECT_NE((*a)->luid(), 0u);
  // Dropping the adapter releases the last Wintun reference, so FreeLibrary runs and the module
  // handle disappears.
  a->reset();
  EXPECT_EQ(GetModuleHandleW(L"wintun.dll"), nullptr);
}

TEST_F(WintunTest, OpenAdapterTellsNoAdapterFromFailure) {
  struct Case {
    DWORD code;
    bool absent;
  };
  // Codes 1168 and 2 mean no adapter and give an empty optional; code 5 stays an error and keeps
  // its code.
  for (Case c : {Case{1168, true}, Case{2, true}, Case{5, false}}) {
    ctl.fail("WintunOpenAdapter", c.code, 1);
    auto r = open_adapter(lib, "qvtest0");
    if (c.absent) {
      ASSERT_TRUE(r) << c.code;
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().os_code(), 5);
    }
  }
  // Really absent, then present.
  auto none = open_adapter(lib, "qvtest0");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto created = create_adapter(lib, "qvtest0", "Quorvanta", kAdapterGuid);
  ASSERT_TRUE(created);
  auto opened = open_adapter(lib, "qvtest0");
  ASSERT_TRUE(opened && opened->has_value());
  EXPECT_EQ((**opened)->luid(), (*created)->luid());
}

TEST_F(WintunTest, CreatingAnExistingAdapterIsAlreadyExists) {
  auto first = create_adapter(lib, "qvtest0", "Quorvanta", kAdapterGuid);
  ASSERT_TRUE(first);
  auto second = create_adapter(lib, "qvtest0", "Quorvanta", kAdapterGuid);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), IoErrorKind::AlreadyExists);
  // The NUL name never reaches WintunCreateAdapter, so only the two earlier calls are counted.
  auto nul = create_adapter(lib, std::string("qv\0", 3), "Quorvanta", kAdapterGuid);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "string contains NUL");
  EXPECT_EQ(ctl.calls("WintunCreateAdapter"), 2);
}

TEST_F(WintunTest, SendRefusesLengthsOutsideOneTo65535BeforeAnyCall) {
  auto s = session();
  std::vector<std::uint8_t> big(65536, 0x45);
  auto empty = send_packet(*s, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), IoError(IoErrorKind::InvalidInput, "packet of 0 bytes"));
  auto too_big = send_packet(*s, big);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), IoError(IoErrorKind::InvalidInput, "packet of 65536 bytes"));
  EXPECT_EQ(ctl.calls("WintunAllocateSendPacket"), 0);

  // 65535 bytes, the largest size allowed, goes through and is read back in full from the sent
  // packets.
  big.pop_back();
  ASSERT_TRUE(send_packet(*s, big));
  EXPECT_EQ(ctl.calls("WintunAllocateSendPacket"), 1);
  std::vector<BYTE> out(70000);
  EXPECT_EQ(ctl.take_sent(s->handle(), out.data(), static_cast<DWORD>(out.size())), 65535);
}

TEST_F(WintunTest, EmptyRingIsNoPacketAndFullSendRingIs111) {
  auto s = session();
  Packet packet;
  auto none = receive_packet(*s, packet);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  const BYTE data[] = {0x45, 0, 0, 3};
  ctl.inject(s->handle(), data, sizeof data);
  auto one = receive_packet(*s, packet);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(packet, Packet(std::begin(data), std::end(data)));
  // Exactly one release shows that receive_packet handed the slot back after copying.
  EXPECT_EQ(ctl.calls("WintunReleaseReceivePacket"), 1);

  // 1117 is not the empty-ring code 259, so it comes back as an error rather than as false.
  ctl.fail("WintunReceivePacket", 1117, 1);
  auto failed = receive_packet(*s, packet);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().os_code(), 1117);

  // With room for one packet, the second allocation fails and code 111 comes back.
  ctl.set_send_capacity(s->handle(), 1);
  ASSERT_TRUE(send_packet(*s, data));
  auto full = send_packet(*s, data);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().os_code(), 111);
}

// The receive thread sleeps on this event until packets wait; one not set when they arrive would leave
// them until its wait times out.
TEST_F(WintunTest, ReadWaitEventIsSetExactlyWhilePacketsWait) {
  auto s = session();
  HANDLE ready = s->fns().GetReadWaitEvent(s->handle());
  auto signalled = [&] { return WaitForSingleObject(ready, 0) == WAIT_OBJECT_0; };
  const BYTE data[] = {0x45, 0, 0, 3};
  EXPECT_FALSE(signalled());
  ctl.inject(s->handle(), data, sizeof data);
  ctl.inject(s->handle(), data, sizeof data);
  EXPECT_TRUE(signalled());
  Packet packet;
  ASSERT_TRUE(receive_packet(*s, packet).value());
  EXPECT_TRUE(signalled());  // one still waits
  ASSERT_TRUE(receive_packet(*s, packet).value());
  EXPECT_FALSE(signalled());
  EXPECT_FALSE(receive_packet(*s, packet).value());
  EXPECT_FALSE(signalled());
  ctl.inject(s->handle(), data, sizeof data);
  EXPECT_TRUE(signalled());
}

TEST_F(WintunTest, LastHolderEndsTheSessionThenTheAdapterCloses) {
  auto s = session();
  auto thread_ref = s;
  s.reset();  // the backend lets go; a packet thread still holds it
  EXPECT_EQ(ctl.calls("WintunEndSession"), 0);
  EXPECT_EQ(ctl.calls("WintunCloseAdapter"), 0);
  // Only the last release ends the session; the session's adapter reference goes with it, so the
  // adapter closes in the same step.
  thread_ref.reset();
  EXPECT_EQ(ctl.calls("WintunEndSession"), 1);
  EXPECT_EQ(ctl.calls("WintunCloseAdapter"), 1);
  EXPECT_EQ(ctl.live("sessions"), 0);
  EXPECT_EQ(ctl.live("adapters"), 0);
}

}  // namespace
}  // namespace qv::wintun
