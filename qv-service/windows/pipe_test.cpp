#include "qv-service/windows/pipe.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "qv-base/co_test.h"

namespace qv::pipe {
namespace {

std::string unique_name(const char* what) {
  return std::string(R"(\\.\pipe\quorvanta-pipe-test-)") + what + "-" + std::to_string(GetCurrentProcessId());
}

// A client of this very process is identified from its process and token: its SID, and an access level.
TEST(ControlPipe, AcceptsAndIdentifiesAClient) {
  async::Runtime rt;
  const std::string name = unique_name("accept");
  rt.block_on([&]() -> async::awaitable<void> {
    auto listener = create_first_instance(co_await asio::this_coro::executor, name);
    CO_ASSERT_TRUE(listener.has_value());
    EXPECT_EQ(listener->sddl, kSddl);
    std::thread client([&] {
      const std::wstring wide(name.begin(), name.end());
      HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      EXPECT_NE(h, INVALID_HANDLE_VALUE);
      Sleep(100);
      CloseHandle(h);
    });
    auto accepted = co_await accept(*listener);
    client.join();
    CO_ASSERT_TRUE(accepted.has_value());
    CO_ASSERT_TRUE(accepted->sid.has_value());
    EXPECT_EQ(accepted->sid->rfind("S-1-5-", 0), 0u) << *accepted->sid;
    EXPECT_NE(accepted->access, auth::ClientAccess::None);
    // The replacement instance waits for the next client.
    EXPECT_TRUE(listener->instance.has_value());
  }());
}

// With the name taken, the first instance reports who holds it; any other failure is "can't create".
TEST(ControlPipe, FirstInstanceErrors) {
  async::Runtime rt;
  const std::string name = unique_name("taken");
  const std::wstring wide(name.begin(), name.end());
  HANDLE held = CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 512, 512, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  auto taken = create_first_instance(rt.executor(), name);
  CloseHandle(held);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().text.rfind(name + " already exists: another program holds the control pipe (", 0), 0u)
      << taken.error().text;
  // The system's message and the code as an HRESULT, as Windows errors read in log lines.
  EXPECT_TRUE(std::regex_search(taken.error().text, std::regex(R"(\S \(0x8007[0-9A-F]{4}\)\)$)")))
      << taken.error().text;
  auto bad = create_first_instance(rt.executor(), R"(\\.\notapipe\x)");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text.rfind(R"(can't create \\.\notapipe\x: )", 0), 0u) << bad.error().text;
}

}  // namespace
}  // namespace qv::pipe
