// How long a "status" request waits while many clients keep asking the doctor. A client session server
// (the service's own, over loopback TCP instead of the named pipe) answers 64 clients that send "doctor"
// again as soon as each answer comes, and one client that asks "status" every 10 ms and times each answer,
// then "history", whose file reading goes to the same blocking pool as the doctor's calls.
// The doctor's platform calls block for as long as the Windows calls they stand for take; usbmuxd is a
// closed port. Three ways to place the doctor's work:
//
//   inline       the blocking calls on the runtime's worker, every request a run of its own (as before)
//   independent  the blocking calls on the blocking pool, every request a run of its own
//   shared       the blocking calls on the blocking pool, requests sharing the run in flight (the service)
//
//   doctor_bench [inline|independent|shared] [clients 64] [workers 2] [seconds 3] [trust-ms 30]
//                [tables-ms 8] [registry-ms 3]
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qv-controller/controller.h"
#include "qv-diag/doctor.h"
#include "qv-service/session.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using asio::ip::tcp;

struct Costs {
  std::chrono::milliseconds registry, trust, tables;
};

qv::doctor::Platform sleeping_platform(Costs c) {
  qv::doctor::Platform p;
  // Three registry reads of the run, each a third of the cost.
  p.queries.registry_key_exists = [c](std::string_view) {
    std::this_thread::sleep_for(c.registry / 3);
    return false;
  };
  p.queries.registry_subkeys = [c](std::string_view) {
    std::this_thread::sleep_for(c.registry * 2 / 3);
    return std::vector<std::string>{};
  };
  p.check_wintun_signature = [c](const std::filesystem::path&) {
    std::this_thread::sleep_for(c.trust);
    return qv::ipc::Check{qv::ipc::CheckId::Wintun, true, {}};
  };
  p.read_port_tables = [c] {
    std::this_thread::sleep_for(c.tables);
    return qv::ipc::Check{qv::ipc::CheckId::Dns, true, {}};
  };
  return p;
}

const std::filesystem::path kFolder = "C:\\Program Files\\Quorvanta";

// The doctor as it ran before: the same waits, the blocking calls made on the worker that runs it.
class InlineDoctor final : public qv::server::DoctorFn {
 public:
  InlineDoctor(qv::mux::Endpoint usbmuxd, Costs costs) : usbmuxd_(usbmuxd), costs_(costs) {}
  qv::async::awaitable<std::vector<qv::ipc::Check>> call() const override {
    std::this_thread::sleep_for(costs_.registry);
    auto checks = co_await qv::doctor::run(kFolder, usbmuxd_, quick_);
    std::this_thread::sleep_for(costs_.trust + costs_.tables);
    co_return checks;
  }

 private:
  qv::mux::Endpoint usbmuxd_;
  Costs costs_;
  qv::doctor::Platform quick_ = sleeping_platform({0ms, 0ms, 0ms});
};

// Every request a run of its own, its blocking calls on the pool.
class IndependentDoctor final : public qv::server::DoctorFn {
 public:
  IndependentDoctor(qv::mux::Endpoint usbmuxd, Costs costs) : usbmuxd_(usbmuxd), platform_(sleeping_platform(costs)) {}
  qv::async::awaitable<std::vector<qv::ipc::Check>> call() const override {
    return qv::doctor::run(kFolder, usbmuxd_, platform_);
  }

 private:
  qv::mux::Endpoint usbmuxd_;
  qv::doctor::Platform platform_;
};

// As the service does it.
class SharedDoctor final : public qv::server::DoctorFn {
 public:
  SharedDoctor(qv::mux::Endpoint usbmuxd, Costs costs)
      : runs([usbmuxd, platform = sleeping_platform(costs)] { return qv::doctor::run(kFolder, usbmuxd, platform); }) {}
  qv::async::awaitable<std::vector<qv::ipc::Check>> call() const override { return runs.call(); }
  qv::doctor::SharedRuns runs;
};

qv::async::awaitable<void> serve(tcp::acceptor& acceptor, qv::controller::ControllerHandle handle,
                                 std::shared_ptr<const qv::server::Services> services) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(qv::async::kUse);
    if (ec) co_return;
    qv::async::spawn(acceptor.get_executor(),
                     qv::server::handle_client(std::move(socket), std::string("S-1-5-18"), qv::server::ClientAccess::Full,
                                               handle, services));
  }
}

// One request line out, one reply line back, on a blocking socket; false when the connection ends.
bool exchange(tcp::socket& s, const std::string& request, std::string& pending) {
  std::error_code ec;
  asio::write(s, asio::buffer(request), ec);
  if (ec) return false;
  for (;;) {
    const auto nl = pending.find('\n');
    if (nl != std::string::npos) {
      pending.erase(0, nl + 1);
      return true;
    }
    char buf[4096];
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) return false;
    pending.append(buf, n);
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "shared";
  const int clients = argc > 2 ? std::atoi(argv[2]) : 64;
  const unsigned workers = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 2;
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 3;
  const Costs costs{std::chrono::milliseconds(argc > 7 ? std::atoi(argv[7]) : 3),
                    std::chrono::milliseconds(argc > 5 ? std::atoi(argv[5]) : 30),
                    std::chrono::milliseconds(argc > 6 ? std::atoi(argv[6]) : 8)};

  // A loopback port with nothing listening: usbmuxd refuses at once.
  qv::mux::Endpoint usbmuxd;
  {
    asio::io_context io;
    tcp::acceptor closed(io, {asio::ip::address_v4::loopback(), 0});
    usbmuxd = closed.local_endpoint();
  }

  qv::async::Runtime rt{qv::async::Runtime::Options{.workers = workers}};
  auto [commands, command_rx] = qv::async::channel<qv::controller::ControllerMessage>(qv::controller::kCommandCapacity);
  auto [status_tx, status_rx] = qv::async::watch<qv::ipc::StatusSnapshot>(qv::controller::initial_snapshot());
  const qv::controller::ControllerHandle handle{std::move(commands), std::move(status_rx), nullptr,
                                                qv::time::TimeZone::utc()};
  auto services = std::make_shared<qv::server::Services>();
  std::shared_ptr<const SharedDoctor> shared;
  if (mode == "inline") {
    services->doctor = std::make_shared<InlineDoctor>(usbmuxd, costs);
  } else if (mode == "independent") {
    services->doctor = std::make_shared<IndependentDoctor>(usbmuxd, costs);
  } else if (mode == "shared") {
    shared = std::make_shared<SharedDoctor>(usbmuxd, costs);
    services->doctor = shared;
  } else {
    std::fprintf(stderr, "usage: doctor_bench [inline|independent|shared] [clients] [workers] [seconds] ...\n");
    return 2;
  }
  services->context = std::make_shared<qv::server::ServerContext>();

  tcp::acceptor acceptor(rt.context(), {asio::ip::address_v4::loopback(), 0});
  const tcp::endpoint server = acceptor.local_endpoint();
  qv::async::spawn(rt.executor(), serve(acceptor, handle, services));

  std::atomic<bool> stop{false};
  std::atomic<long> doctor_answers{0};
  std::vector<std::unique_ptr<asio::io_context>> ios;  // outlive the sockets on them
  std::vector<std::unique_ptr<tcp::socket>> sockets;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients + 1; ++i) {
    ios.push_back(std::make_unique<asio::io_context>());
    sockets.push_back(std::make_unique<tcp::socket>(*ios.back()));
    sockets.back()->connect(server);
  }
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, s = sockets[i].get()] {
      std::string pending;
      while (!stop && exchange(*s, "{\"cmd\":\"doctor\"}\n", pending)) ++doctor_answers;
    });
  }
  std::this_thread::sleep_for(200ms);  // every doctor client has asked
  std::vector<double> latencies, history;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::string pending;
  while (Clock::now() < end) {
    const auto asked = Clock::now();
    if (!exchange(*sockets.back(), "{\"cmd\":\"status\"}\n", pending)) break;
    const auto status_answered = Clock::now();
    latencies.push_back(std::chrono::duration<double, std::milli>(status_answered - asked).count());
    if (!exchange(*sockets.back(), "{\"cmd\":\"history\"}\n", pending)) break;
    history.push_back(std::chrono::duration<double, std::milli>(Clock::now() - status_answered).count());
    std::this_thread::sleep_until(asked + 10ms);
  }
  const long answered = doctor_answers;
  stop = true;
  for (auto& s : sockets) ::shutdown(s->native_handle(), SHUT_RDWR);
  for (auto& t : threads) t.join();

  auto most = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end()); };
  std::printf("%-11s clients %2d workers %u: status %3zu answers, p50 %7.2f / p99 %7.2f / max %7.2f ms; "
              "history p50 %7.2f / p99 %7.2f ms; doctor answers %5ld",
              mode.c_str(), clients, workers, latencies.size(), percentile(latencies, 0.5),
              percentile(latencies, 0.99), most(latencies), percentile(history, 0.5), percentile(history, 0.99),
              answered);
  if (shared) std::printf(", runs %zu", shared->runs.runs());
  std::printf("\n");
  rt.shutdown();  // before what its tasks refer to goes
  return 0;
}
