// History replies for large days, through the service's own client session over loopback TCP: the time and
// the peak memory of one reply, how long blocking work of the service's own (a tunnel's create, say) and a
// fifth reply wait beside four large replies, and how long the runtime takes to go away with eight
// replies in flight (what a stop of the service waits for). Each figure comes from a child process of its
// own, so its peak resident size is its own. Day files are written for today and the days before it; the
// reply measured alone is yesterday's, whose start replays the week before it.
//
//   history_bench [megabytes-per-day 15] [days 6]
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qv-base/time.h"
#include "qv-controller/history.h"
#include "qv-service/session.h"

namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const qv::time::TimeZone kZone = qv::time::TimeZone::utc();

std::chrono::year_month_day today() { return kZone.local_date(std::chrono::system_clock::now()); }

std::string day_text(int back) {
  return qv::time::format_date(std::chrono::year_month_day{std::chrono::sys_days{today()} - std::chrono::days(back)});
}

// A day of an event storm: a phone that comes and goes all day (about 55 bytes an event), with an issue
// and its snapshot now and then, `megabytes` of it.
void write_day(const fs::path& dir, int back, double megabytes) {
  const auto date = std::chrono::year_month_day{std::chrono::sys_days{today()} - std::chrono::days(back)};
  const auto begin = *kZone.day_start(date);
  auto event = [&](std::size_t i, std::chrono::nanoseconds at) {
    qv::ipc::HealthEvent e;
    e.t = begin + at;
    if (i % 50 == 49) {
      e.kind = qv::ipc::EventKind::Issue;
      e.cause = qv::ipc::IssueCause::Channel;
      e.phase = i % 100 == 99 ? qv::ipc::IssuePhase::End : qv::ipc::IssuePhase::Start;
      if (e.phase == qv::ipc::IssuePhase::Start) {
        e.snapshot = qv::ipc::HealthSnapshot{};
        e.snapshot->channel_rtt = 38;
        e.snapshot->radio = "5G";
        e.snapshot->computer_version = "1.0.0";
      } else {
        e.duration = 3;
      }
    } else {
      e.kind = i % 2 ? qv::ipc::EventKind::UsbDetached : qv::ipc::EventKind::UsbAttached;
    }
    return qv::ipc::serialize_health_event_file(e) + "\n";
  };
  std::size_t sample = 0;
  for (std::size_t i = 0; i < 100; ++i) sample += event(i, 1234567ns).size();
  const auto count = static_cast<std::size_t>(megabytes * 1e6 / (static_cast<double>(sample) / 100));
  std::ofstream out(qv::history::day_path(dir, date), std::ios::binary);
  for (std::size_t i = 0; i < count; ++i)
    out << event(i, std::chrono::nanoseconds(86'400'000'000'000 / count * i + 1'000'000));
}

long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string k;
  long value = -1;
  while (status >> k) {
    if (k == key) {
      status >> value;
      break;
    }
  }
  return value;
}

// Starts a new peak (Linux: writing 5 to clear_refs resets the peak resident size).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

qv::async::awaitable<void> serve(tcp::acceptor& acceptor, qv::controller::ControllerHandle handle,
                                 std::shared_ptr<const qv::server::Services> services) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(qv::async::kUse);
    if (ec) co_return;
    qv::async::spawn(acceptor.get_executor(),
                     qv::server::handle_client(std::move(socket), std::string("S-1-5-18"),
                                               qv::server::ClientAccess::Full, handle, services));
  }
}

class NoDoctor final : public qv::server::DoctorFn {
 public:
  qv::async::awaitable<std::vector<qv::ipc::Check>> call() const override { co_return std::vector<qv::ipc::Check>{}; }
};

// The service's session on a runtime like the service's, listening on loopback.
struct Server {
  qv::async::Runtime rt{qv::async::Runtime::Options{.workers = std::max(1u, std::thread::hardware_concurrency())}};
  qv::async::Sender<qv::controller::ControllerMessage> commands;
  tcp::endpoint at;

  explicit Server(const fs::path& dir) {
    auto [tx, rx] = qv::async::channel<qv::controller::ControllerMessage>(qv::controller::kCommandCapacity);
    commands = tx;
    auto [status_tx, status_rx] = qv::async::watch<qv::ipc::StatusSnapshot>(qv::controller::initial_snapshot());
    (void)status_tx;
    const qv::controller::ControllerHandle handle{
        std::move(tx), std::move(status_rx),
        std::make_shared<const qv::history::HistoryStore>(qv::history::HistoryStore{dir, kZone}), kZone};
    auto services = std::make_shared<qv::server::Services>();
    services->doctor = std::make_shared<NoDoctor>();
    services->context = std::make_shared<qv::server::ServerContext>();
    auto acceptor = std::make_shared<tcp::acceptor>(rt.context(), tcp::endpoint{asio::ip::address_v4::loopback(), 0});
    at = acceptor->local_endpoint();
    qv::async::spawn(rt.executor(), [](auto acceptor, auto handle, auto services) -> qv::async::awaitable<void> {
      co_await serve(*acceptor, handle, services);
    }(acceptor, handle, services));
  }
};

// One history request on a blocking socket of its own: the reply's bytes (0 when none came whole) and
// the seconds it took.
struct Reply {
  std::size_t bytes = 0;
  double seconds = 0;
};
Reply ask(const tcp::endpoint& at, const std::string& day) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(at);
  const auto started = Clock::now();
  asio::write(s, asio::buffer("{\"cmd\":\"history\",\"day\":\"" + day + "\"}\n"));
  Reply r;
  std::vector<char> buf(1 << 16);
  std::error_code ec;
  for (;;) {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) return {};
    r.bytes += n;
    if (buf[n - 1] == '\n') break;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return r;
}

void one(const fs::path& dir) {
  Server server(dir);
  const long before = status_kib("VmRSS:");
  reset_peak();
  const Reply r = ask(server.at, day_text(1));
  const long peak = status_kib("VmHWM:");
  std::printf("one reply for yesterday: %.2f s, %.1f MB sent, peak RSS %.1f MiB (%.1f MiB above the %.1f MiB before)\n",
              r.seconds, static_cast<double>(r.bytes) / 1e6, peak / 1024.0, (peak - before) / 1024.0, before / 1024.0);
}

void beside(const fs::path& dir) {
  Server server(dir);
  std::vector<std::future<Reply>> large;
  for (int i = 0; i < 4; ++i) large.push_back(std::async(std::launch::async, ask, server.at, day_text(1 + i % 5)));
  std::this_thread::sleep_for(500ms);
  // Blocking work of the service's own, as the tunnel's create and stop and the strict-DNS switch are.
  const auto started = Clock::now();
  auto own = qv::async::spawn(server.rt.executor(), []() -> qv::async::awaitable<void> {
    co_await qv::async::spawn_blocking([] { return 0; });
  }());
  server.rt.block_on(own.join());
  const double own_wait = std::chrono::duration<double>(Clock::now() - started).count();
  // A fifth reply meanwhile, for the oldest of the seven days (no file of its own; it reads its neighbours').
  const Reply fifth = ask(server.at, day_text(6));
  double slowest = 0;
  for (auto& f : large) slowest = std::max(slowest, f.get().seconds);
  std::printf(
      "beside four large replies: a job on the blocking pool waited %.3f s; a fifth reply, for the oldest "
      "day, took %.2f s; the four took up to %.2f s\n",
      own_wait, fifth.seconds, slowest);
}

void stop(const fs::path& dir) {
  auto server = std::make_unique<Server>(dir);
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) clients.emplace_back([at = server->at, i] { ask(at, day_text(1 + i % 5)); });
  std::this_thread::sleep_for(500ms);
  const auto started = Clock::now();
  server.reset();
  const double took = std::chrono::duration<double>(Clock::now() - started).count();
  for (auto& t : clients) t.join();
  std::printf("runtime gone with eight replies in flight: %.2f s\n", took);
}

}  // namespace

int main(int argc, char** argv) {
  const double megabytes = argc > 1 ? std::strtod(argv[1], nullptr) : 15;
  const int days = argc > 2 ? std::atoi(argv[2]) : 6;
  const fs::path dir = fs::temp_directory_path() / ("qv-history-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (int back = 0; back < days; ++back) write_day(dir, back, megabytes);
  std::uintmax_t bytes = 0;
  for (const auto& f : fs::directory_iterator(dir)) bytes += f.file_size();
  std::printf("history: %d day files up to today, %.1f MB\n", days, static_cast<double>(bytes) / 1e6);
  std::fflush(stdout);
  for (auto* measure : {one, beside, stop}) {
    const pid_t child = fork();
    if (child == 0) {
      measure(dir);
      std::fflush(stdout);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
  }
  fs::remove_all(dir);
  return 0;
}
