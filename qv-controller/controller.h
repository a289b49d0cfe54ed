// The controller's front door: its fixed configuration, the start-up that spawns the controller task, the
// handle the service host keeps, and the command path into the running controller.
//
// The service host builds a ControllerConfig, overrides a few fields, calls `start`, and from then on
// talks to the controller only through the handle: commands (each answered with a bare acknowledgement
// once handled) through the command channel, the published status through the status watch, the
// connection history through the shared history store.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "qv-base/async.h"
#include "qv-base/expected.h"
#include "qv-base/time.h"
#include "qv-base/time_zone.h"
#include "qv-controller/health_config.h"
#include "qv-controller/history.h"
#include "qv-controller/settings.h"
#include "qv-controller/tunnel_backend.h"
#include "qv-ipc/request.h"
#include "qv-ipc/status.h"
#include "qv-link/error.h"
#include "qv-link/mux.h"
#include "qv-phone/exit_check.h"

namespace qv::controller {

using async::awaitable;
using Duration = std::chrono::nanoseconds;

inline constexpr std::string_view kLogTarget = "qv_core::controller";

// Messages the command channel holds before senders wait.
inline constexpr std::size_t kCommandCapacity = 16;
// The public endpoints of the two probes.
inline constexpr std::string_view kTraceHost = "www.cloudflare.com";
inline constexpr std::string_view kCaptiveHost = "captive.apple.com";
// This service's version, as the health monitor reports it.
inline constexpr std::string_view kComputerVersion = "1.0.0";

// The controller's time: the clocks it reads and the waits of its 250 ms tick. Tests drive a manual one.
class ControllerClock : public time::Clock {
 public:
  // Completes once now() has reached `deadline` (at once when it has already passed).
  virtual awaitable<void> sleep_until(time::MonoTime deadline) const = 0;
};

// steady_clock and system_clock, with Asio's steady timer for the waits.
std::shared_ptr<const ControllerClock> real_clock();

// Where the user's settings live.
struct SettingsSource {
  // Start from `stored`; nothing is ever written.
  struct InMemory {
    settings::Stored stored;
  };
  // Read from and written to this file.
  struct File {
    std::filesystem::path path;
  };
  std::variant<InMemory, File> value = InMemory{};
};

// The controller's fixed settings. Every duration is a whole number of seconds by default.
struct ControllerConfig {
  // The defaults, with usbmuxd at `usbmuxd` and tunnels made by `backend_factory`. Cannot fail.
  ControllerConfig(mux::Endpoint usbmuxd, std::shared_ptr<BackendFactory> backend_factory);

  std::optional<std::string> computer_name;             // sent in the session-watch request
  std::optional<std::filesystem::path> usb_sysfs_root;  // root of the USB link-speed lookup; none: unknown
  std::optional<std::filesystem::path> health_dir;      // the history's day files; none: no history
  SettingsSource settings;                              // in memory with the default record
  Duration dns_timeout = std::chrono::seconds(10);      // the local resolver's upstream queries
  Duration usbmuxd_retry = std::chrono::seconds(2);     // wait after a failed usbmuxd step or a closed listener
  Duration channel_probe_every = std::chrono::seconds(5);
  Duration channel_probe_timeout = std::chrono::seconds(2);
  Duration recheck_every = std::chrono::seconds(60);
  Duration recheck_after_exit_failure = std::chrono::seconds(5);
  Duration metrics_recheck_min_gap = std::chrono::seconds(30);
  monitor::HealthConfig health;
  mux::Endpoint usbmuxd;
  mux::Endpoint dns_listen{asio::ip::make_address_v4("127.0.0.1"), 1053};
  std::shared_ptr<BackendFactory> backend_factory;
  std::shared_ptr<const exit_check::ExitCheck> exit_check;
  std::shared_ptr<const exit_check::CaptiveProbe> captive_probe;
  time::TimeZone time_zone;  // the system's zone at construction; UTC when it cannot be found
  bool tunnel_flag = true;   // handed unchanged to the backend factory
  std::shared_ptr<const ControllerClock> clock = real_clock();
};

// A command to the controller.
struct Command {
  // Connect, to the named phone or automatically; the wish is recorded and the next tick connects.
  struct Connect {
    ipc::PhoneChoice choice;
  };
  struct Disconnect {};
  // Absent fields stay as they are.
  struct SetSettings {
    std::optional<ipc::PhoneChoice> phone;
    std::optional<bool> auto_connect;
    std::optional<bool> strict_dns;
  };
  // A power event: true for suspend, false for resume.
  struct Power {
    bool suspend = false;
  };
  using Kind = std::variant<Connect, Disconnect, SetSettings, Power>;
  Kind kind;

  template <class K>
  requires std::is_constructible_v<Kind, K&&> &&(!std::is_same_v<std::remove_cvref_t<K>, Command>)Command(K&& k)
      : kind(std::forward<K>(k)) {}
};

// The reply to a command or a shutdown: an acknowledgement with no value.
using Ack = std::monostate;
using ReplySender = async::OneshotSender<Ack>;

// The item of the command channel.
struct ControllerMessage {
  struct Request {
    Command command;
    ReplySender reply;
  };
  // The service host stops: the controller tears the session down, publishes, acknowledges and ends.
  struct Shutdown {
    ReplySender reply;
  };
  using Kind = std::variant<Request, Shutdown>;
  Kind kind;

  template <class K>
  requires std::is_constructible_v<Kind, K&&> &&
      (!std::is_same_v<std::remove_cvref_t<K>, ControllerMessage>)ControllerMessage(K&& k)
      : kind(std::forward<K>(k)) {}
};

using CommandSender = async::Sender<ControllerMessage>;
using CommandReceiver = async::Receiver<ControllerMessage>;
using StatusReceiver = async::WatchReceiver<ipc::StatusSnapshot>;

// What the service host keeps of a started controller.
struct ControllerHandle {
  CommandSender commands;                                // capacity kCommandCapacity; clone it for other senders
  StatusReceiver status;                                 // the latest published snapshot
  std::shared_ptr<const history::HistoryStore> history;  // present exactly when health_dir is set
  time::TimeZone time_zone;                              // the configuration's zone, for history reads
};

// The snapshot the status watch holds before the controller task's first publication: no usbmuxd, no
// phones, the default settings, no health data, strict DNS not applicable.
ipc::StatusSnapshot initial_snapshot();

// Builds the controller and spawns its task on `executor`. Cannot fail: settings-file problems only warn.
ControllerHandle start(ControllerConfig config, async::Executor executor);

// Sends one command and waits for its acknowledgement, waiting for room when kCommandCapacity messages
// are queued. ShuttingDown when the controller has ended, before or after taking the message.
awaitable<qv::expected<void, CoreError>> controller_request(CommandSender commands, Command command);

// Sends the shutdown message and waits until the controller has torn the session down and answered
// (or has ended anyway).
awaitable<void> shutdown(CommandSender commands);

// A copy of the current snapshot; never waits.
ipc::StatusSnapshot snapshot(const ControllerHandle& handle);

}  // namespace qv::controller
