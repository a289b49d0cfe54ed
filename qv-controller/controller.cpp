/*
 * Builds and runs the controller. `build` creates the command channel, the status watch seeded
 * with a default snapshot, optional history stores, the settings and a health monitor with its
 * connections judge, then packs them into a Controller record. `start` spawns `run` on the
 * executor with that record and the command receiver, and hands back only the handle. Requests and
 * shutdown travel as messages carrying a oneshot reply, and a closed channel or dropped reply
 * means the controller is gone. Connect scheduling lives in `arm_connect` and `count_failure`, and
 * `Ticker` keeps periodic deadlines.
 */
#include "qv-controller/controller.h"

#include <algorithm>
#include <utility>

#include "qv-controller/connections_judge.h"
#include "qv-controller/controller_state.h"
#include "qv-phone/backoff.h"

namespace qv::controller {

namespace {

// Production clock: steady time for scheduling, system time for wall stamps.
class SystemClock final : public ControllerClock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  // Suspends on a steady_timer bound to the calling coroutine's own executor.
  awaitable<void> sleep_until(MonoTime deadline) const override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

// Function-local static, so every caller shares one instance created on first use.
std::shared_ptr<const ControllerClock> real_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

ControllerConfig::ControllerConfig(mux::Endpoint usbmuxd_address, std::shared_ptr<BackendFactory> factory)
    : usbmuxd(std::move(usbmuxd_address)),
      backend_factory(std::move(factory)),
      exit_check(exit_check::make_exit_check(kTraceHost)),
      captive_probe(exit_check::make_captive_probe(kCaptiveHost)),
      time_zone(time::TimeZone::system()) {}

// Published before the first tick: no USB service yet, with settings taken from the defaults of
// settings::Stored.
ipc::StatusSnapshot initial_snapshot() {
  const settings::Stored defaults;
  ipc::StatusSnapshot s;
  s.state = ipc::PhoneState::NoUsbService{};
  s.settings = ipc::SettingsView{defaults.auto_connect, defaults.chosen_serial, defaults.strict_dns};
  s.strict_dns = ipc::StrictDnsState::NotApplicable{};
  return s;
}

// ---- Controller record ----

Controller::Controller(ControllerConfig cfg, settings::SettingsStore store, monitor::HealthMonitor monitor,
                       async::WatchSender<ipc::StatusSnapshot> status_sender, async::Executor ex)
    : health(std::move(monitor)),
      config(std::move(cfg)),
      settings(std::move(store)),
      next_usbmuxd_attempt(config.clock->now()),
      next_settings_read(config.clock->now()),
      status(std::move(status_sender)),
      executor(std::move(ex)),
      connect_step([](Controller& c, const SessionEventSender& events) { return connect(c, events); }) {}

MonoTime Controller::now() const { return config.clock->now(); }
WallTime Controller::wall_now() const { return config.clock->wall_now(); }

// With auto_connect the connection is wanted unless the user disconnected; without it, only after
// an explicit request.
bool Controller::wants_connection() const {
  const settings::Stored& s = settings.stored;
  return s.auto_connect ? !s.user_disconnected : connect_requested;
}

// Returns without touching next_connect_attempt when no connection is wanted or a session already
// exists.
void Controller::arm_connect() {
  if (!wants_connection() || session) return;
  MonoTime at = now();
  // Inside a tick the stamp must lie after the tick's own reading, so that the connect waits for the
  // next tick even when the clock has not moved (a coarse or a manual clock).
  if (tick_now && at <= *tick_now) at = *tick_now + MonoTime::duration(1);
  next_connect_attempt = at;
}

// The count is capped at 5, so the argument to retry_delay stays between 1 and 5. The delay counts
// from now, not from the old deadline.
void Controller::count_failure() {
  failures = std::min<std::uint32_t>(failures + 1, 5);
  next_connect_attempt = now() + backoff::retry_delay(failures);
}

// When a tick arrives later than kTickTolerance past its deadline, the next one is set a period
// from now, so missed periods are not replayed in a burst. Otherwise the deadline advances by
// exactly one period and keeps its cadence. With period 1 s and deadline 10 s, a late firing at 15
// s sets 16 s, while an on-time one sets 11 s.
void Ticker::fired(MonoTime now) {
  if (now > deadline_ + kTickTolerance) {
    deadline_ = now + period_;
  } else {
    deadline_ += period_;
  }
}

// ---- Start ----

Built build(ControllerConfig config, async::Executor executor) {
  auto [command_tx, command_rx] = async::channel<ControllerMessage>(kCommandCapacity);
  auto [status_tx, status_rx] = async::watch<ipc::StatusSnapshot>(initial_snapshot());

  // Two stores on the same directory: a shared read-only one for the handle and one owned by the
  // monitor.
  std::shared_ptr<const history::HistoryStore> shared_history;
  std::optional<history::HistoryStore> monitor_history;
  if (config.health_dir) {
    shared_history =
        std::make_shared<const history::HistoryStore>(history::HistoryStore{*config.health_dir, config.time_zone});
    monitor_history = history::HistoryStore{*config.health_dir, config.time_zone};
  }

  settings::SettingsStore store;
  // Moves the source out and leaves a default in config, which is moved whole into the Controller
  // below.
  SettingsSource source = std::exchange(config.settings, SettingsSource{});
  if (const auto* file = std::get_if<SettingsSource::File>(&source.value)) {
    store = settings::load(file->path);
  } else {
    store.stored = std::get<SettingsSource::InMemory>(source.value).stored;
  }

  monitor::ConnectionsJudge::Options judge;
  judge.window = kJudgeWindow;
  judge.min_attempts = kJudgeMinAttempts;
  judge.max_failure_ratio = kJudgeMaxFailureRatio;
  monitor::HealthMonitor monitor(config.health, std::move(monitor_history), judge);

  // Reads config.time_zone here, before the next statement moves config away.
  ControllerHandle handle{std::move(command_tx), std::move(status_rx), std::move(shared_history), config.time_zone};
  auto controller = std::make_unique<Controller>(std::move(config), std::move(store), std::move(monitor),
                                                 std::move(status_tx), executor);
  return Built{std::move(controller), std::move(command_rx), std::move(handle)};
}

ControllerHandle start(ControllerConfig config, async::Executor executor) {
  Built built = build(std::move(config), executor);
  async::spawn(executor, run(std::move(built.controller), std::move(built.commands)));
  return std::move(built.handle);
}

// ---- Requests ----

awaitable<qv::expected<void, CoreError>> controller_request(CommandSender commands, Command command) {
  // One oneshot per request, so each reply reaches only its own caller.
  auto [reply_tx, reply_rx] = async::oneshot<Ack>();
  ControllerMessage message = ControllerMessage::Request{std::move(command), std::move(reply_tx)};
  // A failed send means the command receiver is closed. An empty recv means the reply sender was
  // dropped unanswered. Both report ShuttingDown.
  if (!co_await commands.send(std::move(message))) co_return qv::unexpected(CoreError(CoreError::ShuttingDown{}));
  if (!co_await reply_rx.recv()) co_return qv::unexpected(CoreError(CoreError::ShuttingDown{}));
  co_return qv::expected<void, CoreError>{};
}

awaitable<void> shutdown(CommandSender commands) {
  auto [reply_tx, reply_rx] = async::oneshot<Ack>();
  ControllerMessage message = ControllerMessage::Shutdown{std::move(reply_tx)};
  // Returns quietly when the controller has already gone. Otherwise it waits for the
  // acknowledgement, or for the reply to be dropped.
  if (!co_await commands.send(std::move(message))) co_return;
  co_await reply_rx.recv();
}

// Returns a copy of the watch's current value, not a live view.
ipc::StatusSnapshot snapshot(const ControllerHandle& handle) { return handle.status.borrow(); }

}  // namespace qv::controller
