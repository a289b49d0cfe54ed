#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qv-base/co_test.h"
#include "qv-base/log.h"
#include "qv-service/session.h"
#include "qv-service/windows/service.h"

namespace qv::windows {
namespace {

std::string unique_pipe(const char* what) {
  return std::string(R"(\\.\pipe\quorvanta-test-)") + what + "-" + std::to_string(GetCurrentProcessId());
}

class NoDoctor final : public server::DoctorFn {
 public:
  async::awaitable<std::vector<ipc::Check>> call() const override { co_return std::vector<ipc::Check>{}; }
};

class NoBackends final : public controller::BackendFactory {
 public:
  qv::expected<std::unique_ptr<controller::TunnelBackend>, std::string> create(
      const controller::TunnelConfig&) override {
    return qv::unexpected(std::string("no tunnel backend in this test"));
  }
  bool resolver_on_adapter() override { return true; }
};

RunSetup test_setup(const std::string& pipe_name) {
  RunSetup setup;
  setup.data_folder = std::filesystem::temp_directory_path() / ("qv-run-" + std::to_string(GetCurrentProcessId()));
  setup.pipe_name = pipe_name;
  setup.backend_factory = std::make_shared<NoBackends>();
  setup.clean_up_leftovers = [] {
    return qv::expected<void, std::string>(qv::unexpected(std::string("can't load wintun.dll (test)")));
  };
  setup.doctor = std::make_shared<NoDoctor>();
  setup.standby = [](power::PowerSender) -> qv::expected<std::unique_ptr<power::StandbySubscription>, std::string> {
    return qv::unexpected(std::string("no event log here"));
  };
  return setup;
}

// A stop before any client came: the ready and stopping lines, the controller answers, success; and the
// runtime can be dropped afterwards.
std::string exchange(HANDLE h, const std::string& line) {
  DWORD n = 0;
  if (!WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &n, nullptr)) return "write failed";
  std::string got;
  char buf[4096];
  while (got.find('\n') == std::string::npos) {
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr) || n == 0) return "read failed: " + got;
    got.append(buf, n);
  }
  return got;
}

HANDLE open_client(const std::string& name) {
  const std::wstring wide(name.begin(), name.end());
  for (int i = 0; i < 100; ++i) {
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    if (GetLastError() == ERROR_PIPE_BUSY)
      WaitNamedPipeW(wide.c_str(), 1000);
    else
      Sleep(10);
  }
  return INVALID_HANDLE_VALUE;
}

// Two clients connected at the same time both get their hello replies; the run stops with them gone.
TEST(RunTask, TwoClientsAtOnce) {
  const std::string name = unique_pipe("two");
  async::CancellationToken token;
  auto [tx, rx] = async::channel<power::PowerEvent>(power::kChannelCapacity);
  std::string first, second;
  {
    auto runtime = build_runtime();
    ASSERT_TRUE(runtime.has_value());
    std::thread clients([&] {
      HANDLE a = open_client(name);
      HANDLE b = open_client(name);
      first = exchange(a, "{\"cmd\":\"hello\"}\n");
      second = exchange(b, "{\"cmd\":\"hello\"}\n");
      CloseHandle(a);
      CloseHandle(b);
      token.cancel();
    });
    const auto result = (*runtime)->block_on(run(token, std::move(tx), std::move(rx), test_setup(name)));
    clients.join();
    EXPECT_TRUE(result.has_value());
  }
  EXPECT_EQ(first, "{\"type\":\"hello\",\"protocol\":6,\"version\":\"1.0.0\"}\n");
  EXPECT_EQ(second, first);
}

bool write_bytes(HANDLE h, const std::string& bytes) {
  DWORD n = 0;
  return WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) && n == bytes.size();
}

// Whether the service still holds the connection, once what it wrote has been read.
bool still_open(HANDLE h) {
  char buf[4096];
  for (;;) {
    DWORD available = 0;
    DWORD n = 0;
    if (!PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available == 0) return true;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) return false;
  }
}

// Whether a reply arrives (or the pipe closes) within `ms`.
bool reply_within(HANDLE h, int ms) {
  for (int waited = 0; waited <= ms; waited += 10) {
    DWORD available = 0;
    if (!PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr) || available > 0) return true;
    Sleep(10);
  }
  return false;
}

// Reads one line; "<end>" when the pipe closes first, "<none>" when nothing comes within 5 s.
std::string read_reply(HANDLE h) {
  std::string got;
  for (;;) {
    if (!reply_within(h, 5000)) return "<none>";
    char c = 0;
    DWORD n = 0;
    if (!ReadFile(h, &c, 1, &n, nullptr) || n != 1) return "<end>";
    if (c == '\n') return got;
    got.push_back(c);
  }
}

// At most two clients at once. A newcomer takes the place of a client that keeps it waiting (with
// nothing to say, or stuck in the middle of a line, which is told its request was not carried out), never
// that of a subscriber; with only subscribers it waits for one to leave. A half line is answered
// bad_request once the line time is over, and its client is let go.
TEST(RunTask, ClientLimitAndLineTime) {
  const std::string name = unique_pipe("limits");
  async::CancellationToken token;
  auto [tx, rx] = async::channel<power::PowerEvent>(power::kChannelCapacity);
  RunSetup setup = test_setup(name);
  setup.client_limits = server::ClientLimits{2, std::chrono::seconds(1), std::chrono::milliseconds(100)};
  const std::string hello = "{\"type\":\"hello\",\"protocol\":6,\"version\":\"1.0.0\"}";
  const std::string bad_request = "{\"type\":\"error\",\"reason\":{\"code\":\"bad_request\"}}";
  std::string not_carried_out = ipc::encode_line(server::detail::not_carried_out());
  not_carried_out.pop_back();
  const std::string hello_request = "{\"cmd\":\"hello\"}\n";
  const std::string subscribe = "{\"cmd\":\"subscribe\"}\n";
  std::vector<std::string> seen;
  log::Capture capture(log::LevelFilter::Info);
  {
    auto runtime = build_runtime();
    ASSERT_TRUE(runtime.has_value());
    std::thread clients([&] {
      HANDLE subscriber = open_client(name);
      write_bytes(subscriber, subscribe);
      seen.push_back(read_reply(subscriber).substr(0, 16));
      HANDLE idle = open_client(name);
      write_bytes(idle, hello_request);
      seen.push_back(read_reply(idle));
      // Both places taken: the newcomer is answered once the idle client has made room.
      HANDLE late = open_client(name);
      write_bytes(late, hello_request);
      seen.push_back(read_reply(late));
      seen.push_back(read_reply(idle));
      // A half line takes the late client's place; alone, it is answered when the line time is over.
      HANDLE half = open_client(name);
      write_bytes(half, "{\"cmd\":\"hel");
      seen.push_back(read_reply(half));
      seen.push_back(read_reply(half));
      seen.push_back(read_reply(late));
      // Stuck in the middle of a line, it makes room for a newcomer without waiting for the line time.
      HANDLE stuck = open_client(name);
      write_bytes(stuck, "{\"cmd\":\"hel");
      HANDLE next = open_client(name);
      write_bytes(next, hello_request);
      seen.push_back(read_reply(next));
      seen.push_back(read_reply(stuck));
      // Two subscribers: a newcomer waits until one of them leaves.
      HANDLE second = open_client(name);
      write_bytes(second, subscribe);
      seen.push_back(read_reply(second).substr(0, 16));
      seen.push_back(read_reply(next));
      HANDLE waiting = open_client(name);
      write_bytes(waiting, hello_request);
      seen.push_back(reply_within(waiting, 500) ? "answered while full" : "waits");
      CloseHandle(second);
      seen.push_back(read_reply(waiting));
      // The first subscriber was there all along.
      seen.push_back(still_open(subscriber) ? "subscriber open" : "subscriber closed");
      for (HANDLE h : {subscriber, idle, late, half, stuck, next, waiting}) CloseHandle(h);
      token.cancel();
    });
    const auto result = (*runtime)->block_on(run(token, std::move(tx), std::move(rx), std::move(setup)));
    clients.join();
    EXPECT_TRUE(result.has_value());
  }
  const std::string status = "{\"type\":\"status\"";
  EXPECT_EQ(seen, (std::vector<std::string>{status, hello, hello, "<end>", bad_request, "<end>", "<end>", hello,
                                            not_carried_out, status, "<end>", "waits", hello, "subscriber open"}));
  // Reached again after falling to half, within the minute: told once.
  const auto records = capture.records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const log::Record& r) {
                            return r.level == log::Level::Warn &&
                                   r.message == "control pipe serving its limit of 2 clients; new ones wait";
                          }),
            1);
}

// Runs the run task with `setup` until its ready line, then stops it; whether it ended in success.
bool run_until_ready(RunSetup setup, const log::Capture& capture) {
  async::CancellationToken token;
  auto [tx, rx] = async::channel<power::PowerEvent>(power::kChannelCapacity);
  auto runtime = build_runtime();
  if (!runtime) return false;
  std::thread stopper([&] {
    for (int i = 0; i < 500 && !capture.contains(log::Level::Info, "ready on"); ++i) Sleep(10);
    token.cancel();
  });
  const auto result = (*runtime)->block_on(run(token, std::move(tx), std::move(rx), std::move(setup)));
  stopper.join();
  return result.has_value();
}

TEST(RunTask, StopsInOrder) {
  log::Capture capture(log::LevelFilter::Info);
  EXPECT_TRUE(run_until_ready(test_setup(unique_pipe("stop")), capture));
  EXPECT_TRUE(
      capture.contains(log::Level::Warn, "clearing leftovers from a previous run: can't load wintun.dll (test)"));
  EXPECT_TRUE(capture.contains(log::Level::Info, "quorvanta-service ready on \\\\.\\pipe\\quorvanta-test-stop-"));
  EXPECT_TRUE(capture.contains(log::Level::Info, "quorvanta-service stopping"));
  EXPECT_FALSE(capture.contains(log::Level::Warn, "control socket accept failed"));
}

// A data folder that start-up refused is not written into: the settings stay in memory and no history is
// kept; a usable one gets its settings file.
TEST(RunTask, RefusedDataFolderIsNotWrittenInto) {
  for (const bool usable : {false, true}) {
    RunSetup setup = test_setup(unique_pipe(usable ? "usable" : "refused"));
    std::filesystem::remove_all(setup.data_folder);
    std::filesystem::create_directories(setup.data_folder);
    setup.settings_file = usable;
    setup.history = usable;
    log::Capture capture(log::LevelFilter::Info);
    EXPECT_TRUE(run_until_ready(std::move(setup), capture));
    const RunSetup again = test_setup("");
    EXPECT_EQ(std::filesystem::exists(again.data_folder / "settings.json"), usable);
    if (!usable) {
      EXPECT_TRUE(std::filesystem::is_empty(again.data_folder));
    }
    std::filesystem::remove_all(again.data_folder);
  }
}

// Another program holds the pipe's name: the run ends at once with "can't serve" and the pipe's error as
// its cause, before the controller or any task is started.
TEST(RunTask, PipeHeldByAnotherProgram) {
  const std::string name = unique_pipe("held");
  const std::wstring wide(name.begin(), name.end());
  // One instance at most, so no second one of this name can be made.
  HANDLE held = CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 512, 512, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  log::Capture capture(log::LevelFilter::Info);
  async::CancellationToken token;
  auto [tx, rx] = async::channel<power::PowerEvent>(power::kChannelCapacity);
  auto runtime = build_runtime();
  ASSERT_TRUE(runtime.has_value());
  const auto result = (*runtime)->block_on(run(token, std::move(tx), std::move(rx), test_setup(name)));
  CloseHandle(held);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "can't serve " + name);
  ASSERT_EQ(result.error().causes.size(), 1u);
  EXPECT_EQ(result.error().causes[0].rfind(name + " already exists: another program holds the control pipe (", 0), 0u)
      << result.error().causes[0];
  EXPECT_FALSE(capture.contains(log::Level::Info, "ready on"));
}

}  // namespace
}  // namespace qv::windows
