// The controller task's own state and the operations of its main loop. Only the controller task touches
// a Controller; everything else talks to it through the command channel, the usbmuxd event channel and
// the session-event channel, and sees it through the published status.
//
// The loop: wait for the next of four inputs (commands, usbmuxd events, session events, the 250 ms tick),
// handle it to completion, publish the status, wait again.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/time.h"
#include "qv-controller/controller.h"
#include "qv-controller/health_monitor.h"
#include "qv-controller/settings.h"
#include "qv-controller/tunnel_backend.h"
#include "qv-ipc/error_reason.h"
#include "qv-ipc/status.h"
#include "qv-link/mux_messages.h"
#include "qv-phone/battery.h"
#include "qv-phone/forwarder.h"
#include "qv-phone/phone_api.h"
#include "qv-phone/resolver.h"
#include "qv-phone/session_event.h"

namespace qv::controller {

using mux::UsbmuxDevice;
using mux::UsbmuxEvent;
using time::MonoTime;
using time::WallTime;

// The period of the controller's tick.
inline constexpr Duration kTickPeriod = std::chrono::milliseconds(250);
// A tick that fires this late or less keeps the fixed schedule; a later one counts as missed.
inline constexpr Duration kTickTolerance = std::chrono::milliseconds(5);
// While changes wait for a settings file that could not be read (or written), the tick tries again this often.
inline constexpr Duration kSettingsReadEvery = std::chrono::seconds(2);
// Fixed ages of the phone view: a frame this old is stale, one this old is no longer shown.
inline constexpr std::chrono::seconds kFrameStaleAge{3};
inline constexpr std::chrono::seconds kFrameGoneAge{6};
// The connections judge's fixed settings.
inline constexpr std::chrono::seconds kJudgeWindow{10};
inline constexpr std::int64_t kJudgeMinAttempts = 5;
inline constexpr double kJudgeMaxFailureRatio = 0.5;

// The tick's schedule: the first tick at once, then one per period; a tick that could not fire on time
// (the loop was busy) fires once as soon as it can, and the next one comes a full period after it, so
// missed ticks never fire in a burst.
class Ticker {
 public:
  Ticker(MonoTime start, Duration period) : deadline_(start), period_(period) {}
  MonoTime deadline() const { return deadline_; }
  bool due(MonoTime now) const { return now >= deadline_; }
  // The tick due at deadline() fired at `now`.
  void fired(MonoTime now);

 private:
  MonoTime deadline_;
  Duration period_;
};

// When a session was stored, the failure count that the successful connect reset, and whether the
// session is the rebuild that a switch of the phone's DNS setting asked for.
struct SessionStart {
  MonoTime at;
  std::uint32_t failures_before = 0;
  bool after_dns_switch = false;
};

// The current phone session and its tunnel. Built only by the connect sequence; members are declared in
// the reverse of the order in which dropping a session releases them: first the tasks are aborted, then
// the battery reporter goes, then the backend (when still held), then the tunnel relay, the probe relay
// and the resolver are cancelled.
struct Session {
  SessionStart start;
  std::string serial;
  std::uint32_t device_id = 0;
  phone_api::Hello hello;
  ipc::StrictDnsState strict_dns;
  ipc::DnsMode dns_mode = ipc::DnsMode::Public;
  MonoTime next_channel_probe;
  MonoTime next_recheck;
  MonoTime next_latency_probe;
  MonoTime next_captive_probe;
  std::optional<MonoTime> last_metrics_recheck;
  std::uint32_t channel_probe_failures = 0;
  bool channel_probe_in_flight = false;
  bool recheck_in_flight = false;
  bool latency_probe_in_flight = false;
  bool captive_probe_in_flight = false;
  bool exit_failed_once = false;
  std::optional<bool> phone_exit;

  std::optional<resolver::ResolverHandle> resolver;
  forwarder::ForwarderHandle probe_relay{0, async::CancellationToken()};
  forwarder::ForwarderHandle relay{0, async::CancellationToken()};  // its port is the tunnel's SOCKS port
  std::unique_ptr<TunnelBackend> backend;                           // taken out to stop it or to switch strict DNS
  std::optional<battery::BatteryReporter> battery;
  std::vector<async::AbortOnDrop<void>> tasks;  // every task of the session
};

struct Controller;

// The connect sequence as the tick calls it; the default is `connect`.
using ConnectStep = std::function<awaitable<void>(Controller&, const SessionEventSender&)>;

// A lockdown describe task in flight.
struct Describing {
  std::uint64_t token = 0;
  async::JoinHandle<void> task;
};

struct Controller {
  Controller(ControllerConfig config, settings::SettingsStore settings, monitor::HealthMonitor health,
             async::WatchSender<ipc::StatusSnapshot> status, async::Executor executor);

  monitor::HealthMonitor health;
  phone_api::MetricsSample metrics;
  std::optional<ipc::UsbDetails> battery_details;
  std::vector<UsbmuxDevice> devices;  // sorted by serial (stable), one entry per device id
  ControllerConfig config;
  settings::SettingsStore settings;
  std::optional<Session> session;
  MonoTime next_usbmuxd_attempt;
  MonoTime next_settings_read;                   // the tick's next try for changes that wait to be written
  std::optional<MonoTime> next_connect_attempt;  // none: no attempt scheduled
  std::optional<ipc::ErrorReason> last_error;
  async::WatchSender<ipc::StatusSnapshot> status;
  std::map<std::string, Describing> describing;
  std::optional<async::Receiver<UsbmuxEvent>> usbmux_events;  // while a usbmuxd listener runs
  std::uint64_t session_counter = 0;
  std::map<std::string, ipc::DeviceLabel> labels;
  std::uint64_t describe_counter = 0;
  std::uint32_t failures = 0;  // 0 to 5
  bool usbmux_listening = false;
  bool no_phone_logged = false;
  bool connect_requested = false;  // the user's wish while auto-connect is off
  bool connecting = false;
  // The next session stored is the rebuild that a switch of the phone's DNS setting armed, also after
  // failed attempts on the way.
  bool dns_switch_rebuild = false;

  async::Executor executor;  // where the controller's helper tasks run
  ConnectStep connect_step;
  // The tick's reading of the clock while a tick runs: connects armed inside a tick are stamped later.
  std::optional<MonoTime> tick_now;

  MonoTime now() const;
  WallTime wall_now() const;

  // With auto-connect on: unless the user disconnected; with it off: as the user asked.
  bool wants_connection() const;
  // When a connection is wanted and none exists, the next tick connects.
  void arm_connect();
  // Counts a failed attempt on top of `failures` (at most 5) and schedules the next one after the
  // back-off.
  void count_failure();
};

// The controller record and the channel ends that `start` builds, before anything is spawned.
struct Built {
  std::unique_ptr<Controller> controller;
  CommandReceiver commands;
  ControllerHandle handle;
};
// `start` without the spawn: channels, settings store, monitor and record.
Built build(ControllerConfig config, async::Executor executor);

// ---- Main loop ----

// What `next_input` delivered.
struct Input {
  struct Message {
    std::optional<ControllerMessage> message;  // none: every command sender is gone
  };
  struct Usbmux {
    std::optional<UsbmuxEvent> event;  // none: the listener has ended
  };
  struct Session {
    SessionEvent event;
  };
  struct Tick {
    MonoTime at;
  };
  std::variant<Message, Usbmux, Session, Tick> kind;
};

// The task body: runs until a shutdown message arrives or every command sender is gone.
awaitable<void> run(std::unique_ptr<Controller> controller, CommandReceiver commands);

// One selection over the four inputs, tried in circular order from a random start; an input that is not
// taken keeps its message. The usbmuxd input takes part only while a listener runs.
awaitable<Input> next_input(Controller& c, CommandReceiver& commands, async::Receiver<SessionEvent>& events,
                            Ticker& ticker, std::minstd_rand& random);

awaitable<void> on_tick(Controller& c, const SessionEventSender& events);

// ---- Device watch ----

awaitable<void> connect_usbmuxd(Controller& c, const SessionEventSender& events);
awaitable<void> handle_usbmux_event(Controller& c, std::optional<UsbmuxEvent> event, const SessionEventSender& events);
void handle_described(Controller& c, SessionEvent::Described described);

// ---- Status ----

enum class Selection { Found, Missing, Ambiguous };
struct PhoneSelection {
  Selection kind = Selection::Missing;
  const UsbmuxDevice* device = nullptr;  // for Found
};
PhoneSelection select_phone(std::span<const UsbmuxDevice> devices, const std::optional<std::string>& chosen);

// The phone view: the metrics frame while younger than 6 s (stale from 3 s, ages in whole seconds), else
// only the USB facts, else nothing.
std::optional<ipc::PhoneView> build_phone_view(const phone_api::MetricsSample& sample, MonoTime now,
                                               const std::optional<ipc::UsbDetails>& usb);

ipc::StatusSnapshot build_status(const Controller& c);
// Publishes the status when it differs from the published one.
void publish_status(Controller& c);

void describe_new_phones(Controller& c, const SessionEventSender& events);
void forget_phone(Controller& c, const std::string& serial);
// Serials of `labels` (ascending), then of `describing`, that the new list does not hold.
std::vector<std::string> stale_phones(const Controller& c, std::span<const UsbmuxDevice> devices);

// ---- Commands ----

// Handles what the command channel delivered; true when the controller task ends.
awaitable<bool> handle_message(Controller& c, std::optional<ControllerMessage> message);
awaitable<void> handle_command(Controller& c, const Command& command);
awaitable<void> switch_strict_dns(Controller& c, bool on);
// Reads a settings file that could not be read again (nothing happens otherwise). When what it holds
// changes strict DNS, auto-connect, the user's disconnect or the chosen phone, acts as the command that
// makes the same change would: the strict-DNS rules switched, the session ended when it is no longer
// wanted or runs on another phone than the chosen one, a connect armed when one is newly wanted. The
// file switching auto-connect off leaves the user's own wish to connect as the user's commands set it.
// Commands read the file themselves, together with their own change (`handle_command`).
awaitable<void> read_settings_again(Controller& c);

// ---- Session (the connect sequence, session tasks and their events plug in here) ----

awaitable<void> handle_session_event(Controller& c, SessionEvent event, const SessionEventSender& events);
// Ends the session, if any: backend notices first, then the monitor's session end with `reason` as the
// tunnelStopped detail, the backend stopped on the blocking pool, the session dropped, the phone's metrics
// and USB facts forgotten.
awaitable<void> teardown(Controller& c, std::optional<std::string> reason);
awaitable<void> stop_tunnel(std::unique_ptr<TunnelBackend> backend);
void drain_backend_notices(Controller& c);
// Each reason's camelCase name, indexed by its code; the detail of a release's tunnelStopped record.
extern const std::array<std::string_view, ipc::kErrorCodeCount> ERROR_REASON_CAMEL_NAMES;
// How soon after its start a session that ends has to count as a failed attempt: the longest it can take
// the session's checks to reach their first verdict under `config`, so that a session released by that
// verdict counts. Two failed channel probes call for the re-check (the first probe one interval after the
// start, the second one interval later, each allowed its time-out), unless the periodic re-check comes
// first; the re-check's hello is bounded by its own limit; each step waits for a tick.
Duration short_session(const ControllerConfig& config);
// Ends the session, if any, for what happened on the phone's side, in usbmuxd or in the tunnel rather than
// at a user's command: `teardown` with `reason` as the detail, and a session that lived shorter than
// `short_session` hands back the failures it started with (its connect had reset them), so that whatever
// comes next counts on from them, whichever way it ended. True when it ended that soon.
awaitable<bool> lose_session(Controller& c, std::optional<std::string> reason);
// Schedules the connect that rebuilds a session the phone's side ended or that lost its engine, after
// `lose_session`: at once, or, when the session ended `quick`ly, as after one more failed attempt, with its
// back-off and `reason` as the last error meanwhile.
void arm_rebuild(Controller& c, bool quick, ipc::ErrorReason reason);
// Ends the session after a failed health check (`lose_session` with "released <reason>" as the detail),
// then the bookkeeping of a failed connect (failure count, last error, retry after the back-off).
awaitable<void> release(Controller& c, ipc::ErrorReason reason);
awaitable<void> connect(Controller& c, const SessionEventSender& events);
// What a successful connect does with its session: the monitor's and the settings' bookkeeping, the
// session kept with the failures it started after, and the failure count, last error and retry time cleared.
void keep_session(Controller& c, Session session);
// The steps of one connect for the chosen phone: the session, or the error after everything the attempt
// had started has been undone. Uses up a session number once the app has proven usable.
awaitable<qv::expected<Session, CoreError>> attempt(Controller& c, phone::PhoneTarget target,
                                                    const SessionEventSender& events);
// The public DNS servers of a tunnel whose phone does not forward DNS: two IPv6, then two IPv4.
std::vector<asio::ip::address> fallback_dns_servers();

// ---- Session tasks ----

using SessionTasks = std::vector<async::AbortOnDrop<void>>;
// Releases the handles of finished tasks, then spawns `task` on `executor` and appends its handle.
void spawn_session_task(SessionTasks& tasks, const async::Executor& executor, awaitable<void> task);
// Awaits the held session watch, then reports SessionEvent::TaskEnded (dropped when nobody listens).
awaitable<void> report_when_done(awaitable<void> watch, SessionEventSender events, std::uint64_t session);
// Hands every battery poll to the controller as SessionEvent::Battery until either channel closes.
awaitable<void> relay_battery(async::Receiver<battery::DetailsMessage> details, SessionEventSender events,
                              std::uint64_t session);
// Starts the session's probes that are due (one reading of the clock for every decision); see probes.h.
void schedule_probes(Controller& c, const SessionEventSender& events);

}  // namespace qv::controller
