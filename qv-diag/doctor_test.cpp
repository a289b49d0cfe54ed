// The doctor: the service-kind rules, the apple_service check, and whole runs against the phone
// simulator's usbmuxd (refusing, silent, no phones, phones with and without pairing records).
#include "qv-diag/doctor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>

#include "qv-base/co_test.h"
#include "qv-diag/test_queries.h"
#include "testing/support/phonesim.h"

namespace qv::doctor {
namespace {

using ipc::Check;
using ipc::CheckId;
using namespace std::chrono_literals;

TEST(DoctorClassify, ImagePathAndPackages) {
  using V = std::vector<std::string>;
  const std::string suffixless = std::string(kApplePackagePrefix) + "1.0_x64";
  struct Case {
    std::optional<std::string> image;
    V packages;
    std::optional<std::string> kind;
  };
  const Case cases[] = {
      {"", {}, "itunes"},
      {R"("C:\Program Files\Common Files\Apple\Mobile Device Support\AppleMobileDeviceService.exe")", {}, "itunes"},
      {R"(C:\Program Files\WindowsApps\AppleInc.AppleDevices_1.0\AMDS\AppleMobileDeviceService.exe)", {}, "store"},
      {R"(C:\PROGRAM FILES\WINDOWSAPPS\x.exe)", {}, "store"},
      {R"(C:\Program Files\wInDoWsApPs\x.exe)", {}, "store"},
      // With an image path the packages are not looked at.
      {"C:\\x.exe", {"AppleInc.AppleDevices_nzyj5cx40ttqa"}, "itunes"},
      {std::nullopt, {}, std::nullopt},
      {std::nullopt, {"AppleInc.AppleDevices_nzyj5cx40ttqa"}, "store"},
      {std::nullopt, {"Other", "AppleInc.AppleDevices_1.2.3.0_x64__nzyj5cx40ttqa"}, "store"},
      {std::nullopt, {"appleinc.appledevices_nzyj5cx40ttqa"}, std::nullopt},
      {std::nullopt, {"AppleInc.AppleDevices__NZYJ5CX40TTQA"}, std::nullopt},
      {std::nullopt, {"AppleInc.AppleDevices_"}, std::nullopt},
      {std::nullopt, {suffixless}, std::nullopt},
      {std::nullopt, {"AppleInc.iTunes_nzyj5cx40ttqa"}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_device_service_path(c.image, c.packages), c.kind) << c.image.value_or("(none)");
  }
}

TEST(DoctorClassify, AppleServiceCheck) {
  EXPECT_EQ(apple_devices_app_state(true, "itunes", true),
            (Check{CheckId::AppleService, true, {{"kind", "itunes"}, {"running", "true"}}}));
  EXPECT_EQ(apple_devices_app_state(false, "store", false),
            (Check{CheckId::AppleService, true, {{"app", "apple_devices"}, {"kind", "store"}, {"running", "false"}}}));
  EXPECT_EQ(apple_devices_app_state(false, std::nullopt, true),
            (Check{CheckId::AppleService, false, {{"running", "true"}}}));
}

// A doctor run against the simulator (or a closed port), with made-up platform answers.
class DoctorRun : public ::testing::Test {
 protected:
  testing::FakeComputer pc;

  Platform platform() const {
    Platform p;
    p.queries = pc.queries();
    p.check_wintun_signature = [](const std::filesystem::path& folder) {
      return Check{CheckId::Wintun, folder == "C:\\Program Files\\Quorvanta", {}};
    };
    p.read_port_tables = [] { return Check{CheckId::Dns, true, {}}; };
    return p;
  }

  std::vector<Check> run_doctor(mux::Endpoint usbmuxd, Timeouts timeouts = {}) {
    async::Runtime rt;
    return rt.block_on(run("C:\\Program Files\\Quorvanta", usbmuxd, platform(), timeouts));
  }

  void itunes_installed() {
    pc.keys.insert(std::string(kAppleServiceKey));
    pc.values[{std::string(kAppleServiceKey), "ImagePath"}] = "C:\\Program Files\\Apple\\AppleMobileDeviceService.exe";
  }
};

mux::Endpoint sim_usbmuxd(const testing::PhoneSim& sim) {
  return {asio::ip::address_v4::loopback(), sim.usbmuxd_port()};
}

// A loopback port with nothing listening.
mux::Endpoint closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint();
}

#define START_SIM(sim, scenario)                             \
  auto sim##_started = testing::PhoneSim::start(scenario);   \
  if (!sim##_started) GTEST_SKIP() << sim##_started.error(); \
  testing::PhoneSim& sim = **sim##_started

TEST_F(DoctorRun, UsbmuxdRefusing) {
  const Check dns{CheckId::Dns, true, {}};
  const Check wintun{CheckId::Wintun, true, {}};
  EXPECT_EQ(run_doctor(closed_port()), (std::vector<Check>{
                                           {CheckId::AppleService, false, {{"running", "false"}}},
                                           {CheckId::Usbmuxd, false, {}},
                                           {CheckId::Phone, false, {}},
                                           wintun,
                                           dns,
                                       }));
  itunes_installed();
  EXPECT_EQ(run_doctor(closed_port()), (std::vector<Check>{
                                           {CheckId::AppleService, true, {{"kind", "itunes"}, {"running", "false"}}},
                                           {CheckId::Usbmuxd, true, {{"running", "false"}}},
                                           {CheckId::Phone, false, {}},
                                           wintun,
                                           dns,
                                       }));
}

// Accepting but never answering: after the list's 3 s, usbmuxd counts as not running while the
// service does.
TEST_F(DoctorRun, UsbmuxdSilent) {
  START_SIM(sim, R"({"usbmuxd":{"mode":"silent"},"phones":[{"serial":"S1","device_id":1}]})");
  itunes_installed();
  async::Runtime rt;
  const auto started = std::chrono::steady_clock::now();
  const auto checks = rt.block_on(run("C:\\Program Files\\Quorvanta", sim_usbmuxd(sim), platform()));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(checks.size(), 5u);
  EXPECT_EQ(checks[0], (Check{CheckId::AppleService, true, {{"kind", "itunes"}, {"running", "true"}}}));
  EXPECT_EQ(checks[1], (Check{CheckId::Usbmuxd, true, {{"running", "false"}}}));
  EXPECT_EQ(checks[2], (Check{CheckId::Phone, false, {}}));
  EXPECT_GE(took, 3s);
}

TEST_F(DoctorRun, NoPhones) {
  START_SIM(sim, R"({"phones":[]})");
  const auto checks = run_doctor(sim_usbmuxd(sim));
  ASSERT_EQ(checks.size(), 5u);
  EXPECT_EQ(checks[0], (Check{CheckId::AppleService, false, {{"running", "true"}}}));
  EXPECT_EQ(checks[1], (Check{CheckId::Usbmuxd, true, {{"running", "true"}}}));
  EXPECT_EQ(checks[2], (Check{CheckId::Phone, false, {}}));
  EXPECT_EQ(checks[3].id, CheckId::Wintun);
}

TEST_F(DoctorRun, TrustNamesPhonesWithoutPairingRecords) {
  START_SIM(sim, R"({"phones":[
      {"serial":"S2","device_id":2,"pair_record":false,"services":[]},
      {"serial":"S1","device_id":1,"pair_record":true,"pair_record_reply":"string","services":[]},
      {"serial":"N1","device_id":3,"connection":"Network","pair_record":false,"services":[]}]})");
  pc.subkeys[std::string(kPackagesKey)] = {"AppleInc.AppleDevices_1.0.0.0_x64__nzyj5cx40ttqa"};
  auto checks = run_doctor(sim_usbmuxd(sim));
  EXPECT_EQ(checks,
            (std::vector<Check>{
                {CheckId::AppleService, true, {{"app", "apple_devices"}, {"kind", "store"}, {"running", "true"}}},
                {CheckId::Usbmuxd, true, {{"running", "true"}}},
                {CheckId::Phone, true, {{"count", "2"}}},
                {CheckId::Trust, false, {{"serials", "S2"}}},
                {CheckId::Wintun, true, {}},
                {CheckId::Dns, true, {}},
            }));

  // Both lacking one (X9 is not attached at all): both named, in list order.
  async::Runtime rt;
  checks = rt.block_on(phone_checks(sim_usbmuxd(sim), std::vector<std::string>{"X9", "S1", "S2"}));
  EXPECT_EQ(checks, (std::vector<Check>{{CheckId::Phone, true, {{"count", "3"}}},
                                        {CheckId::Trust, false, {{"serials", "X9, S2"}}}}));
  checks = rt.block_on(phone_checks(sim_usbmuxd(sim), std::vector<std::string>{"S1"}));
  EXPECT_EQ(checks, (std::vector<Check>{{CheckId::Phone, true, {{"count", "1"}}}, {CheckId::Trust, true, {}}}));
}

// Two runs at once are independent.
TEST_F(DoctorRun, TwoRunsAtOnce) {
  START_SIM(sim, R"({"phones":[{"serial":"S1","device_id":1,"services":[]}]})");
  async::Runtime rt;
  const Platform p = platform();
  auto both = rt.block_on([&]() -> async::awaitable<std::pair<std::vector<Check>, std::vector<Check>>> {
    using namespace async;
    auto [a, b] = co_await async::both(run("x", sim_usbmuxd(sim), p), run("y", sim_usbmuxd(sim), p));
    co_return std::pair{std::move(a), std::move(b)};
  }());
  EXPECT_EQ(both.first.size(), 6u);
  EXPECT_EQ(both.first[3], (Check{CheckId::Trust, true, {}}));
  EXPECT_EQ(std::vector(both.first.begin(), both.first.end() - 2),
            std::vector(both.second.begin(), both.second.end() - 2));
}

// Polls `done` for up to 10 s; false when it never held.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 10'000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

// The platform's calls block. They run on the blocking pool, so however many runs are stuck in them the
// runtime's workers stay free for everything else, such as a status request.
TEST_F(DoctorRun, BlockingCallsLeaveTheWorkersFree) {
  async::Runtime rt{async::Runtime::Options{.workers = 2, .blocking_threads = 2}};
  std::promise<void> open;
  const std::shared_future<void> gate = open.get_future().share();
  std::atomic<int> blocked{0};
  std::atomic<bool> on_worker{false};
  const auto workers = rt.context().get_executor();
  auto block = [&] {
    on_worker = on_worker || workers.running_in_this_thread();
    ++blocked;
    gate.wait();
  };
  Platform p = platform();
  p.queries.registry_key_exists = [&, inner = p.queries.registry_key_exists](std::string_view key) {
    block();
    return inner(key);
  };
  p.check_wintun_signature = [&, inner = p.check_wintun_signature](const std::filesystem::path& folder) {
    block();
    return inner(folder);
  };
  p.read_port_tables = [&, inner = p.read_port_tables] {
    block();
    return inner();
  };
  const mux::Endpoint usbmuxd = closed_port();
  std::vector<async::JoinHandle<std::vector<Check>>> runs;
  for (int i = 0; i < 64; ++i) runs.push_back(async::spawn(rt.executor(), run("C:\\Program Files\\Quorvanta", usbmuxd, p)));
  ASSERT_TRUE(eventually([&] { return blocked >= 2; }));

  std::promise<void> answered;
  async::spawn(rt.executor(), [](std::promise<void>* a) -> async::awaitable<void> {
    a->set_value();
    co_return;
  }(&answered));
  const bool in_time = answered.get_future().wait_for(10s) == std::future_status::ready;
  open.set_value();
  for (auto& r : runs) {
    const auto checks = rt.block_on(r.join());
    ASSERT_TRUE(checks);
    EXPECT_EQ(checks->size(), 5u);
  }
  EXPECT_TRUE(in_time) << "a task waited while doctor runs blocked the workers";
  EXPECT_FALSE(on_worker);
}

// A job that fails becomes its check's failure; the run still answers.
TEST_F(DoctorRun, FailingJobsFailTheirChecks) {
  Platform p = platform();
  p.queries.registry_key_exists = [](std::string_view) -> bool { throw std::bad_alloc(); };
  p.check_wintun_signature = [](const std::filesystem::path&) -> Check { throw std::bad_alloc(); };
  p.read_port_tables = []() -> Check { throw std::runtime_error("no tables"); };
  async::Runtime rt;
  const auto checks = rt.block_on(run("C:\\Program Files\\Quorvanta", closed_port(), p));
  EXPECT_EQ(checks, (std::vector<Check>{
                        {CheckId::AppleService, false, {{"running", "false"}}},
                        {CheckId::Usbmuxd, false, {}},
                        {CheckId::Phone, false, {}},
                        {CheckId::Wintun, false, {}},
                        {CheckId::Dns,
                         false,
                         {{"cause", "unreadable"}, {"error", "port tables: task failed: no tables"}}},
                    }));
}

// Shared runs whose checks say which run they came from; the first run waits until open() is called.
class DoctorSharedRuns : public ::testing::Test {
 protected:
  void open() { open_.set_value(); }
  static std::string answer(const std::vector<Check>& checks) {
    return checks.size() == 1 ? checks[0].args.at("run") : std::string("none");
  }

  async::Runtime rt;
  std::atomic<int> started{0};
  std::promise<void> open_;
  const std::shared_future<void> gate_ = open_.get_future().share();
  const SharedRuns runs{[this]() -> async::awaitable<std::vector<Check>> {
    const int n = ++started;
    if (n == 1) {
      // Named before it is awaited: g++ 12 destroys a temporary built inside a co_await twice.
      auto wait = async::spawn_blocking([gate = gate_] { gate.wait(); });
      co_await std::move(wait);
    }
    co_return std::vector<Check>{{CheckId::Dns, true, {{"run", std::to_string(n)}}}};
  }};
};

// Callers that come while a run goes on share the next run, which starts when that one ends: 64 callers
// make two runs, and each answer comes from a run that started after its caller asked.
TEST_F(DoctorSharedRuns, CallersShareTheNextRun) {
  auto first = async::spawn(rt.executor(), runs.call());
  ASSERT_TRUE(eventually([&] { return started == 1; }));
  std::vector<async::JoinHandle<std::vector<Check>>> later;
  for (int i = 0; i < 63; ++i) later.push_back(async::spawn(rt.executor(), runs.call()));
  ASSERT_TRUE(eventually([&] { return runs.waiting() == 63; }));
  EXPECT_EQ(runs.runs(), 1u);
  open();

  EXPECT_EQ(answer(*rt.block_on(first.join())), "1");
  for (auto& h : later) EXPECT_EQ(answer(*rt.block_on(h.join())), "2");
  EXPECT_EQ(runs.runs(), 2u);
  EXPECT_EQ(answer(rt.block_on(runs.call())), "3");  // nothing going on: a run of its own
}

// A caller that went away while it waited (its client left) gets no run.
TEST_F(DoctorSharedRuns, NoRunForACallerThatLeft) {
  auto holding = async::spawn(rt.executor(), runs.call());
  ASSERT_TRUE(eventually([&] { return started == 1; }));
  auto leaving = async::spawn(rt.executor(), runs.call());
  ASSERT_TRUE(eventually([&] { return runs.waiting() == 1; }));
  leaving.abort();
  rt.block_on(leaving.join());
  open();
  EXPECT_EQ(answer(*rt.block_on(holding.join())), "1");
  EXPECT_EQ(answer(rt.block_on(runs.call())), "2");
  EXPECT_EQ(runs.runs(), 2u);
}

// A runtime torn down while one run goes on and a caller waits for the next frees both tasks and the runs
// they share: the callers waiting for a run are held by that run's task, not by the runs they hold.
TEST(DoctorSharedRunsTeardown, WaitingCallersGoWithTheRuntime) {
  struct Sentinel {
    explicit Sentinel(std::atomic<bool>* g) : gone(g) {}
    ~Sentinel() { *gone = true; }
    std::atomic<bool>* gone;
  };
  std::atomic<bool> gone{false};
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([&gone, done] {
    {
      async::Runtime rt{async::Runtime::Options{.workers = 1, .blocking_threads = 1, .thread_name = "qv-teardown"}};
      asio::steady_timer first(rt.context());  // the strands shut down before the timers
      auto sentinel = std::make_shared<Sentinel>(&gone);
      auto runs = std::make_shared<SharedRuns>([sentinel]() -> async::awaitable<std::vector<Check>> {
        co_await async::sleep(1h);
        co_return std::vector<Check>{};
      });
      sentinel.reset();
      auto caller = [](std::shared_ptr<SharedRuns> runs) -> async::awaitable<void> { co_await runs->call(); };
      async::spawn(rt.executor(), caller(runs));
      if (!eventually([&] { return runs->runs() == 1; })) return;
      async::spawn(rt.executor(), caller(runs));
      if (!eventually([&] { return runs->waiting() == 1; })) return;
      runs.reset();  // the callers hold them now
    }
    done->set_value();
  }).detach();
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready) << "the runtime's teardown hung";
  EXPECT_TRUE(gone) << "the shared runs outlived their runtime";
}

}  // namespace
}  // namespace qv::doctor
