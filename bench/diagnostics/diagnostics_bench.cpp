// How long a week's diagnostics request takes, and how much memory it holds, when the history holds a
// week of busy days: seven day files of N events each, 2,000 log lines. Each figure comes from a child
// process of its own, so its peak resident size is the request's alone.
//
//   diagnostics_bench [events-per-day] [cap...]     (defaults: 100000; 500 2000 5000 20000)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "qv-base/json.h"
#include "qv-base/time.h"
#include "qv-controller/history.h"
#include "qv-diag/diagnostics.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const qv::time::WallTime kNow = *qv::time::parse_rfc3339("2025-03-08T12:00:00Z");

// A day of events as the health monitor writes them: issues with their snapshots, tunnel starts and
// stops with session ids, device events; some details carry addresses and names.
void write_history(const fs::path& dir, std::size_t per_day) {
  fs::create_directories(dir);
  const qv::history::HistoryStore store{dir, qv::time::TimeZone::utc()};
  for (int day = 6; day >= 0; --day) {
    const qv::time::WallTime start = kNow - std::chrono::days(day) - 12h;
    std::ofstream out(qv::history::day_path(dir, qv::time::TimeZone::utc().local_date(start)), std::ios::binary);
    std::string line;
    for (std::size_t i = 0; i < per_day; ++i) {
      qv::ipc::HealthEvent e;
      e.t = start + std::chrono::milliseconds(86'400'000 / per_day * i);
      switch (i % 4) {
        case 0:
          e.kind = qv::ipc::EventKind::Issue;
          e.cause = qv::ipc::IssueCause::PhoneNetwork;
          e.phase = qv::ipc::IssuePhase::Start;
          e.snapshot = qv::ipc::HealthSnapshot{};
          e.snapshot->channel_rtt = 38;
          e.snapshot->phone_latency = 120;
          e.snapshot->radio = "5G";
          e.snapshot->phone_version = "2.1";
          e.snapshot->computer_version = "1.0.0";
          e.detail = "exit check failed via 172.20.10.1 on DESKTOP-7Q2";
          break;
        case 1:
          e.kind = qv::ipc::EventKind::TunnelStarted;
          e.detail = "session 0f8fad5b-d9cb-469f-a165-70867728950e";
          break;
        case 2:
          e.kind = qv::ipc::EventKind::TunnelStopped;
          e.detail = "phone 00008030-001A2B3C4D5E6F70 gone";
          break;
        default:
          e.kind = qv::ipc::EventKind::UsbAttached;
          break;
      }
      line = qv::ipc::serialize_health_event_file(e);
      line += '\n';
      out << line;
    }
  }
}

void write_log(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream out(dir / "service.log.2025-03-08", std::ios::binary);
  for (int i = 0; i < 2000; ++i) {
    out << "2025-03-08T11:00:00.000000Z  INFO qv_core::controller: status changed state=connected phone="
           "00008030-001A2B3C4D5E6F70 via 172.20.10.1 on DESKTOP-7Q2 line "
        << i << "\n";
  }
}

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmHWM:") {
      status >> value;
      return value;
    }
  }
  return -1;
}

// Asio's block_on wants a value it can make empty; a Response has no empty form.
qv::async::awaitable<std::optional<qv::ipc::Response>> optional_reply(qv::async::awaitable<qv::ipc::Response> r) {
  co_return co_await std::move(r);
}

// The cap is set where the request has one (a build from before it had none).
template <class C>
void set_cap(C& ctx, std::size_t cap) {
  if constexpr (requires { ctx.max_events; }) ctx.max_events = cap;
}

// One week's request; prints a line of figures.
void measure(const fs::path& root, std::size_t cap) {
  static const qv::time::ManualClock clock(kNow);
  auto ctx = std::make_shared<qv::diagnostics::Context>();
  ctx->logs_dir = root / "logs";
  ctx->health_dir = root / "health";
  ctx->time_zone = qv::time::TimeZone::utc();
  ctx->dns_host_name = "DESKTOP-7Q2";
  ctx->clock = &clock;
  set_cap(*ctx, cap);
  qv::diagnostics::SnapshotCall snapshot = [] { return qv::ipc::StatusSnapshot{}; };
  qv::diagnostics::DoctorCall doctor = []() -> qv::async::awaitable<std::vector<qv::ipc::Check>> { co_return std::vector<qv::ipc::Check>{}; };
  qv::async::Runtime rt;
  const auto started = Clock::now();
  const auto reply = rt.block_on(optional_reply(qv::diagnostics::handle_request(
      qv::ipc::HistoryRange::Week, std::nullopt, snapshot, doctor, ctx, std::nullopt)));
  const double took = std::chrono::duration<double>(Clock::now() - started).count();
  const auto* d = reply ? std::get_if<qv::ipc::Response::Diagnostics>(&reply->value) : nullptr;
  std::size_t entries = 0;
  if (d) {
    if (auto doc = qv::json::parse(d->json); doc && doc->find("timeline") && doc->find("timeline")->as_array())
      entries = doc->find("timeline")->as_array()->size();
  }
  std::printf("%-8zu %8.2f s %9.1f MiB %9zu bytes %7zu entries\n", cap, took, peak_rss_kib() / 1024.0,
              d ? d->json.size() : 0, entries);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t per_day = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
  std::vector<std::size_t> caps;
  for (int i = 2; i < argc; ++i) caps.push_back(std::strtoull(argv[i], nullptr, 10));
  if (caps.empty()) caps = {500, 2000, 5000, 20000};

  const fs::path root = fs::temp_directory_path() / ("qv-diagnostics-bench-" + std::to_string(getpid()));
  fs::remove_all(root);
  write_history(root / "health", per_day);
  write_log(root / "logs");
  std::uintmax_t bytes = 0;
  for (const auto& f : fs::directory_iterator(root / "health")) bytes += f.file_size();
  std::printf("history: 7 days x %zu events (%.1f MiB); log: 2,000 lines; a week's request\n", per_day,
              bytes / 1048576.0);
  std::printf("%-8s %10s %13s %15s %15s\n", "cap", "time", "peak RSS", "bundle", "timeline");
  std::fflush(stdout);
  for (const std::size_t cap : caps) {
    // A child per figure: its peak resident size is this request's alone.
    const pid_t child = fork();
    if (child == 0) {
      measure(root, cap);
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
  }
  fs::remove_all(root);
  return 0;
}
