/*
 * Tests the controller's configuration defaults, what build and start hand out, the command
 * channel's acknowledgement and ShuttingDown rules, the settings and day files at start, the tick
 * schedule, the selection over the four inputs, and teardown when the command sender is gone. Most
 * tests build the controller through the fixture's make. They then either work the channel ends
 * directly or run the task and drive it tick by tick on the manual clock. Results are read back
 * through the published status, captured log lines, the settings store and the recorded history
 * events.
 */
#include "qv-controller/controller.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "qv-base/log.h"
#include "qv-controller/controller_state.h"
#include "qv-controller/controller_test_util.h"
#include "qv-ipc/line.h"
#include "qv-ipc/response.h"

namespace qv::controller::testing {
namespace {

namespace fs = std::filesystem;

// Writes a snapshot with the IPC JSON writer into a string, so a test can compare the whole wire
// form at once instead of field by field.
std::string status_json(const ipc::StatusSnapshot& s) {
  std::string out;
  json::Writer w(out);
  ipc::write_json(w, s);
  return out;
}

// ---- Configuration and start ----

TEST(ControllerConfigTest, DefaultsOfTheConstructor) {
  const mux::Endpoint usbmuxd{asio::ip::make_address_v4("127.0.0.1"), 27015};
  auto factory = std::make_shared<NoFactory>();
  const ControllerConfig c(usbmuxd, factory);

  EXPECT_FALSE(c.computer_name);
  EXPECT_FALSE(c.usb_sysfs_root);
  EXPECT_FALSE(c.health_dir);
  // get_if returns null unless the default source is the in-memory variant; the ASSERT stops there
  // before the dereference, and the held record must equal a default-constructed one.
  const auto* in_memory = std::get_if<SettingsSource::InMemory>(&c.settings.value);
  ASSERT_NE(in_memory, nullptr);
  EXPECT_EQ(in_memory->stored, settings::Stored{});
  EXPECT_EQ(c.dns_timeout, 10s);
  EXPECT_EQ(c.usbmuxd_retry, 2s);
  EXPECT_EQ(c.channel_probe_every, 5s);
  EXPECT_EQ(c.channel_probe_timeout, 2s);
  EXPECT_EQ(c.recheck_every, 60s);
  EXPECT_EQ(c.recheck_after_exit_failure, 5s);
  EXPECT_EQ(c.metrics_recheck_min_gap, 30s);
  // The health monitor's defaults come through the config's health member, so they are pinned here
  // too.
  EXPECT_EQ(c.health.grace, 10s);
  EXPECT_EQ(c.health.cause_hold, 20s);
  EXPECT_EQ(c.health.fail_after, 2u);
  EXPECT_EQ(c.health.recover_after, 3u);
  EXPECT_EQ(c.health.unknown_after, 5u);
  EXPECT_EQ(c.health.latency_probe_every, 3s);
  EXPECT_EQ(c.health.captive_probe_every, 15s);
  EXPECT_EQ(c.health.captive_probe_every_when_failing, 3s);
  EXPECT_EQ(c.health.metrics_stale_after, 6s);
  EXPECT_EQ(c.health.latency_probe_timeout, 2s);
  EXPECT_EQ(c.usbmuxd, usbmuxd);
  EXPECT_EQ(c.dns_listen, (mux::Endpoint{asio::ip::make_address_v4("127.0.0.1"), 1053}));
  EXPECT_EQ(c.backend_factory, factory);
  EXPECT_TRUE(c.tunnel_flag);

  // dynamic_cast yields null unless the default exit check is the HTTPS one, so the target checks
  // only run on that concrete type; the captive probe below is checked the same way.
  const auto* exit = dynamic_cast<const exit_check::HttpsExitCheck*>(c.exit_check.get());
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->target().host, kTraceHost);
  EXPECT_EQ(exit->target().path, "/cdn-cgi/trace");
  EXPECT_TRUE(exit->target().tls);
  const auto* captive = dynamic_cast<const exit_check::HttpCaptiveProbe*>(c.captive_probe.get());
  ASSERT_NE(captive, nullptr);
  EXPECT_EQ(captive->config().host, kCaptiveHost);
  EXPECT_EQ(captive->config().path, "/hotspot-detect.html");
  EXPECT_EQ(captive->config().timeout, 5s);
  EXPECT_EQ(captive->config().port, 80);
}

TEST_F(ControllerTest, BuildHandsOutTheInitialSnapshotAndTheHistory) {
  make();
  const ControllerHandle& handle = built_->handle;
  // Before any task runs, the watch still holds initial_snapshot; the JSON pins how each empty
  // part is written, for instance selected and phone as null and strict DNS as not_applicable.
  EXPECT_EQ(snapshot(handle), initial_snapshot());
  EXPECT_EQ(status_json(snapshot(handle)),
            R"({"state":{"state":"no_usb_service"},"devices":[],"selected":null,"wants_connection":false,)"
            R"("phone":null,"labels":{},"settings":{"auto_connect":true,"chosen_serial":null,"strict_dns":true},)"
            R"("health":{},"strict_dns":{"state":"not_applicable"}})");
  // The fixture's configuration puts health_dir under root_, so build hands out a history store
  // and the monitor keeps one.
  ASSERT_TRUE(handle.history);
  EXPECT_EQ(handle.history->dir, root_ / "health");
  EXPECT_TRUE(c().health.history());
  // The settings moved into the store; the configuration keeps the in-memory default.
  EXPECT_TRUE(std::holds_alternative<SettingsSource::InMemory>(c().config.settings.value));
  // An in-memory source leaves the store without a path, so nothing is ever written for it.
  EXPECT_FALSE(c().settings.path);
}

// The real clock drives the tick and the usbmuxd retry (shortened here); a shutdown ends the task.
TEST_F(ControllerTest, StartRunsOnTheRealClock) {
  // Debug level captures every usbmuxd failure line, whatever level it is logged at.
  log::Capture capture(log::LevelFilter::Debug);
  ControllerConfig cfg = config();
  cfg.clock = real_clock();
  // A 100 ms retry is shorter than the tick, so the tick paces the attempts: with the first tick
  // at once, attempts fall at 0, 250 and 500 ms.
  cfg.usbmuxd_retry = 100ms;
  const auto started = std::chrono::steady_clock::now();
  ControllerHandle handle = start(std::move(cfg), runtime_.executor());
  const auto attempts = [&] {
    int n = 0;
    for (const auto& r : capture.records()) n += r.message.starts_with("usbmuxd not reachable: ");
    return n;
  };
  ASSERT_TRUE(eventually([&] { return attempts() >= 3; }));
  // Retries come only on ticks, 250 ms apart: the third on the third tick at the earliest.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
  block_on(shutdown(handle.commands));
  // Once the shutdown is acknowledged, a further request fails instead of waiting.
  EXPECT_FALSE(block_on(controller_request(handle.commands, Command::Disconnect{})));
  const WallTime now = std::chrono::system_clock::now();
  // Over the last hour of real wall time only the ServiceStarted record may exist, since usbmuxd
  // was never reached and no session started.
  const auto events = history::events_between(*handle.history, now - 1h, now);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, ipc::EventKind::ServiceStarted);
}

TEST_F(Running, WithoutAHealthFolderOrSettingsFileNothingIsWritten) {
  ControllerConfig cfg = config();
  // No health folder and an in-memory settings source leave nothing with a path to write, which
  // the last check confirms by root_ not existing.
  cfg.health_dir.reset();
  settings::Stored stored;
  stored.auto_connect = false;
  cfg.settings.value = SettingsSource::InMemory{stored};
  make(std::move(cfg));
  EXPECT_FALSE(built_->handle.history);
  run_it();
  wait_idle();
  ASSERT_TRUE(request(Command::Connect{ipc::PhoneChoice::Serial{"A"}}));
  ASSERT_TRUE(request(Command::Disconnect{}));
  EXPECT_EQ(status().settings, (ipc::SettingsView{false, std::nullopt, true}));
  EXPECT_FALSE(fs::exists(root_));
}

// Huge files at start (sparse ones of 4 GiB, a few KB on disk) cost nothing: the settings file is
// malformed and replaced by the defaults, today's day file reads as empty, and the controller runs.
TEST_F(Running, HugeFilesAtStartAreNotRead) {
  constexpr std::uintmax_t kHuge = std::uintmax_t{4} << 30;
  const fs::path settings_file = root_ / "settings.json";
  fs::create_directories(root_ / "health");
  for (const fs::path& p :
       {settings_file, history::day_path(root_ / "health", std::chrono::floor<std::chrono::days>(kWall0))}) {
    std::ofstream(p) << "";
    fs::resize_file(p, kHuge);
  }
  ControllerConfig cfg = config();
  cfg.settings = SettingsSource{SettingsSource::File{settings_file}};
  make(std::move(cfg));
  EXPECT_EQ(c().settings.stored, settings::Stored{});
  // The malformed file was dealt with at start, so the store has no re-read pending.
  EXPECT_FALSE(c().settings.unread);
  // The malformed file is renamed aside with a .bad suffix at its full size, and the settings path
  // gets a freshly encoded default record.
  EXPECT_EQ(fs::file_size(settings_file), settings::encode({}).size());
  EXPECT_EQ(fs::file_size(fs::path(settings_file) += ".bad"), kHuge);
  run_it();
  wait_idle();
  EXPECT_EQ(status().state, ipc::PhoneState{ipc::PhoneState::NoUsbService{}});
  EXPECT_FALSE(status().health.last_issue);
}

#ifndef _WIN32
// A FIFO at the settings file's name (a dev-build disk has them) holds neither the start, nor a command's
// read, nor the tick's re-read while a change waits: it is no file to read, and nothing is written over it.
TEST_F(Running, AFifoAtTheSettingsFileBlocksNothing) {
  const fs::path settings_file = root_ / "settings.json";
  fs::create_directories(root_);
  // mkfifo puts a named pipe at the settings file's path; 0600 gives only the owner read and
  // write.
  ASSERT_EQ(::mkfifo(settings_file.c_str(), 0600), 0);
  ControllerConfig cfg = config();
  cfg.settings = SettingsSource{SettingsSource::File{settings_file}};
  make(std::move(cfg));
  // The store starts marked unread, so the change below waits and the tick retries every
  // kSettingsReadEvery.
  EXPECT_TRUE(c().settings.unread);
  run_it();
  wait_idle();
  ASSERT_TRUE(request(Command::SetSettings{std::nullopt, false, std::nullopt}));
  for (int i = 0; i < 12; ++i) tick();  // 3 s of ticks: a re-read every 2 s
  // The change is in effect in the published settings even though it cannot be written.
  EXPECT_EQ(status().settings.auto_connect, false);
  // symlink_status does not follow links, so this checks that the path itself is still the FIFO.
  EXPECT_EQ(fs::symlink_status(settings_file).type(), fs::file_type::fifo);
}
#endif

TEST_F(Running, RequestsAfterTheEndGetShuttingDown) {
  make();
  run_it();
  wait_idle();
  block_on(shutdown(built_->handle.commands));
  // The task must have ended so that the request below finds the channel closed rather than
  // queued.
  ASSERT_TRUE(eventually([&] { return task_.is_finished(); }));
  const auto r = request(Command::Disconnect{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<CoreError::ShuttingDown>());
  EXPECT_EQ(r.error().text(), "service shutting down");
  // On the IPC side this error maps to the shutting_down reason code.
  EXPECT_EQ(ipc::code_name(error::to_reason(r.error()).code()), "shutting_down");
}

// A request task that ends (within the time limit of `eventually`) with ShuttingDown.
void expect_shutting_down(const async::JoinHandle<qv::expected<void, CoreError>>& request) {
  ASSERT_TRUE(eventually([&] { return request.is_finished(); }));
  async::Runtime rt({.workers = 1});
  // join gives the task's result r, and *r is the request's own result, which must be an error.
  const auto r = rt.block_on(request.join());
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().is<CoreError::ShuttingDown>());
}

TEST_F(ControllerTest, ARequestWhoseReplyIsDroppedGetsShuttingDown) {
  make();
  auto pending = async::spawn(runtime_.executor(), controller_request(built_->handle.commands, Command::Disconnect{}));
  // A size of 1 shows the request is queued before the test takes it.
  ASSERT_TRUE(eventually([&] { return built_->commands.size() == 1; }));
  built_->commands.try_recv();  // taken and dropped without an answer
  expect_shutting_down(pending);
}

TEST_F(Running, RequestsQueuedBehindTheShutdownGetShuttingDown) {
  make();
  // Queued before the task runs: the shutdown first, then a request that is never handled.
  auto stop = async::spawn(runtime_.executor(), shutdown(built_->handle.commands));
  ASSERT_TRUE(eventually([&] { return built_->commands.size() == 1; }));
  auto late = async::spawn(runtime_.executor(), controller_request(built_->handle.commands, Command::Disconnect{}));
  ASSERT_TRUE(eventually([&] { return built_->commands.size() == 2; }));
  // The task starts only now, meets the shutdown first and ends, so the request behind it is never
  // taken.
  run_it();
  ASSERT_TRUE(eventually([&] { return stop.is_finished(); }));
  expect_shutting_down(late);
}

TEST_F(ControllerTest, TheSeventeenthRequestWaitsForRoom) {
  make();
  std::vector<async::JoinHandle<qv::expected<void, CoreError>>> requests;
  // Seventeen senders against a capacity of 16; i % 2 == 0 alternates suspend (even i) and resume
  // (odd i).
  for (int i = 0; i < 17; ++i) {
    requests.push_back(
        async::spawn(runtime_.executor(), controller_request(built_->handle.commands, Command::Power{i % 2 == 0})));
  }
  ASSERT_TRUE(eventually([&] { return built_->commands.size() == kCommandCapacity; }));
  // The pause leaves time for a seventeenth send that did not wait to show up in the size.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(built_->commands.size(), kCommandCapacity);  // the seventeenth sender waits

  // Taking one makes room for it; answering every message completes every request.
  for (int answered = 0; answered < 17; ++answered) {
    std::optional<ControllerMessage> m;
    ASSERT_TRUE(eventually([&] { return (m = built_->commands.try_recv()).has_value(); }));
    // The test answers each message itself, as no controller task runs here; each one is a
    // Request.
    std::get<ControllerMessage::Request>(m->kind).reply.send(Ack{});
  }
  for (auto& r : requests) {
    const auto result = block_on(r.join());
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
  }
}

// ---- The tick ----

TEST(TickerTest, FirstTickAtOnceThenOnePerPeriodAndNoBurstAfterALateOne) {
  // With kTickPeriod at 250 ms, the deadlines step 0, 250, 500 ms.
  Ticker t(kMono0, kTickPeriod);
  EXPECT_TRUE(t.due(kMono0));
  t.fired(kMono0);
  EXPECT_EQ(t.deadline(), kMono0 + 250ms);
  EXPECT_FALSE(t.due(kMono0 + 249ms));
  t.fired(kMono0 + 251ms);  // a little late keeps the schedule
  EXPECT_EQ(t.deadline(), kMono0 + 500ms);

  // The loop was busy for 3 s: one tick at once, then the period counts from it.
  const MonoTime busy = kMono0 + 3500ms;
  EXPECT_TRUE(t.due(busy));
  // 3500 ms is far past the 500 ms deadline; one firing moves it to 3750 ms, not 750 ms, so no
  // catch-up ticks are due.
  t.fired(busy);
  EXPECT_EQ(t.deadline(), busy + 250ms);
  EXPECT_FALSE(t.due(busy));
}

TEST_F(ControllerTest, NextInputStartsAnywhereAndLosesNothing) {
  make();
  // A fixed seed makes the random start points the same on every run.
  std::minstd_rand random(7);
  auto [usb_tx, usb_rx] = async::channel<UsbmuxEvent>(mux::kEventCapacity);
  c().usbmux_events = std::move(usb_rx);
  auto [events_tx, events_rx] = async::channel<SessionEvent>(kSessionEventCapacity);
  // Counts which input each round's first selection took; the index follows the Input variant's
  // order Message, Usbmux, Session, Tick.
  std::array<int, 4> first{};
  for (int round = 0; round < 60; ++round) {
    // A fresh ticker at the current time makes the tick due at once, so each round offers all four
    // inputs.
    Ticker ticker(time_->now(), kTickPeriod);
    auto [reply, ignored] = async::oneshot<Ack>();
    ASSERT_EQ(built_->handle.commands.try_send(ControllerMessage::Shutdown{std::move(reply)}), async::SendStatus::Ok);
    ASSERT_EQ(usb_tx.try_send(UsbmuxEvent::Other{}), async::SendStatus::Ok);
    ASSERT_EQ(events_tx.try_send(SessionEvent::TaskEnded{1}), async::SendStatus::Ok);
    std::array<int, 4> seen{};
    for (int i = 0; i < 4; ++i) {
      const Input in = block_on(next_input(c(), built_->commands, events_rx, ticker, random));
      ++seen[in.kind.index()];
      if (i == 0) ++first[in.kind.index()];
    }
    EXPECT_EQ(seen, (std::array<int, 4>{1, 1, 1, 1}));
    // All three channels end empty: inputs not chosen kept their messages for the later calls.
    EXPECT_EQ(built_->commands.size() + c().usbmux_events->size() + events_rx.size(), 0u);
  }
  // Over 60 rounds each input must have come first at least once, which a fixed start order would
  // fail.
  for (int n : first) EXPECT_GT(n, 0);
}

TEST_F(Running, UsbmuxdIsRetriedEveryTwoSecondsWithNoConnect) {
  log::Capture capture(log::LevelFilter::Debug);
  Connects connects;
  make().connect_step = connects.step();
  run_it();
  wait_idle();
  const auto attempts = [&] {
    int n = 0;
    for (const auto& r : capture.records()) n += r.message.starts_with("usbmuxd not reachable: ");
    return n;
  };
  EXPECT_EQ(attempts(), 1);  // the first tick comes at once
  EXPECT_EQ(status().state, ipc::PhoneState(ipc::PhoneState::NoUsbService{}));
  // With a 2 s retry and 250 ms per tick, the second attempt needs 8 ticks after the first: 7
  // leave the count at 1, the 8th reaches 2 s.
  for (int i = 0; i < 7; ++i) tick();
  EXPECT_EQ(attempts(), 1);
  tick();
  EXPECT_EQ(attempts(), 2);
  for (int i = 0; i < 8; ++i) tick();
  EXPECT_EQ(attempts(), 3);
  EXPECT_TRUE(connects.at.empty());
  EXPECT_EQ(status().state, ipc::PhoneState(ipc::PhoneState::NoUsbService{}));
}

// A controller that listens to usbmuxd through a channel the test feeds.
class Listening : public Running {
 protected:
  // Installs a receiver the test feeds in place of a listener, marks it listening and seeds the
  // device list, so ticks can connect without usbmuxd.
  Controller& listening(std::vector<mux::UsbmuxDevice> devices) {
    Controller& ctl = make();
    auto [tx, rx] = async::channel<UsbmuxEvent>(mux::kEventCapacity);
    usb_ = std::move(tx);
    ctl.usbmux_events = std::move(rx);
    ctl.usbmux_listening = true;
    ctl.devices = std::move(devices);
    ctl.connect_step = connects_.step();
    return ctl;
  }
  async::Sender<UsbmuxEvent> usb_;
  Connects connects_;
};

TEST_F(Listening, AConnectArmedInsideATickStartsOnTheNextTick) {
  log::Capture capture(log::LevelFilter::Warn);
  auto script = std::make_shared<BackendScript>();
  // exited makes the fake backend report that its engine ended, which the controller logs and
  // answers by stopping the tunnel.
  script->exited = true;
  Controller& ctl = listening({phone("A", 1)});
  ctl.session = fake_session("A", 1, script);
  ctl.health.session_started("s", kWall0);
  run_it();
  wait_idle();
  EXPECT_TRUE(capture.contains(log::Level::Warn, "hev exited; tearing the tunnel down"));
  EXPECT_EQ(script->taken(), std::vector<std::string>{"stop"});
  // The rebuild is armed inside the tick that saw the exit, so no connect has started yet and the
  // state shows Retrying with ForwardingStopped.
  EXPECT_TRUE(connects_.at.empty());
  EXPECT_EQ(status().state,
            ipc::PhoneState(ipc::PhoneState::Retrying{ipc::ErrorReason(ipc::ErrorCode::ForwardingStopped)}));
  tick();
  EXPECT_EQ(connects_.at.size(), 1u);
  const auto events = recorded();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), event(ipc::EventKind::TunnelStopped));
}

TEST_F(Listening, NoConnectWhileTheUsbmuxdEventsAreAbsent) {
  Controller& ctl = listening({phone("A", 1)});
  ctl.usbmux_events.reset();  // the listener has closed; the next usbmuxd step is far off
  ctl.next_usbmuxd_attempt = time_->now() + 1h;
  ctl.next_connect_attempt = time_->now();
  run_it();
  wait_idle();
  // Eight ticks cover 2 s, and the due connect is still held back while no usbmuxd receiver
  // exists.
  for (int i = 0; i < 8; ++i) tick();
  EXPECT_TRUE(connects_.at.empty());
}

TEST_F(Listening, ALongConnectDelaysTheTickWithoutABurst) {
  Controller& ctl = listening({phone("A", 1)});
  ctl.next_connect_attempt = time_->now();
  const MonoTime t0 = time_->now();
  // The first connect advances the manual clock by 3 s; each connect re-arms an immediate retry,
  // so every tick has one to start.
  connects_.each = [&](Controller& c) {
    if (connects_.at.size() == 1) time_->advance(3s);  // the first connect takes 3 s
    c.next_connect_attempt = c.now();
  };
  run_it();
  wait_idle();
  // The first tick at once (with its 3 s connect), one immediate tick after it, then 250 ms spacing.
  EXPECT_EQ(connects_.at, (std::vector<MonoTime>{t0, t0 + 3s}));
  // The sleep ends one full period after the late tick: 3 s + 250 ms = 3250 ms.
  EXPECT_EQ(time_->asleep_until(), t0 + 3s + 250ms);
  tick();
  tick();
  EXPECT_EQ(connects_.at, (std::vector<MonoTime>{t0, t0 + 3s, t0 + 3250ms, t0 + 3500ms}));
}

TEST_F(Running, DroppingEverySenderTearsDownWithoutPublishing) {
  auto script = std::make_shared<BackendScript>();
  Controller& ctl = make();
  ctl.usbmux_listening = true;
  ctl.devices = {phone("A", 1)};
  ctl.session = fake_session("A", 1, script);
  ctl.health.session_started("s", kWall0);
  ctl.next_usbmuxd_attempt = time_->now() + 1h;
  run_it();
  wait_idle();
  StatusReceiver watcher = built_->handle.status;
  // borrow_and_update marks the last publication seen, so changed() below waits only for a newer
  // one.
  const ipc::StatusSnapshot last = watcher.borrow_and_update();
  EXPECT_TRUE(std::holds_alternative<ipc::PhoneState::Connected>(last.state.value));

  // Resetting the handle's sender closes the command side, and the task tears the session down and
  // ends.
  built_->handle.commands.reset();
  ASSERT_TRUE(eventually([&] { return task_.is_finished(); }));
  EXPECT_EQ(script->taken(), std::vector<std::string>{"stop"});
  EXPECT_EQ(recorded().back(), event(ipc::EventKind::TunnelStopped));
  // The status sender is gone without a further publication.
  EXPECT_FALSE(block_on(watcher.changed()));
  EXPECT_EQ(watcher.borrow(), last);
}

}  // namespace
}  // namespace qv::controller::testing
