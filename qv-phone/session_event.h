// SessionEvent: one message on the controller's session-event channel. Session tasks (the session
// watch, the status, metrics and battery relays, the health probes) and the lockdown describe tasks never
// touch controller state; they report through this channel only.
//
// Every kind but Described carries the number of the phone session it belongs to; the controller drops
// events of any other session. The channel is bounded: a sender waits for room, and a send fails once
// the controller has closed its end.
//
// Build an event with strings in a named variable before `co_await sender.send(std::move(event))`: g++ 12
// destroys an aggregate temporary built inside a co_await expression twice.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "qv-base/async.h"
#include "qv-ipc/error_reason.h"
#include "qv-ipc/status.h"
#include "qv-phone/phone_api.h"

namespace qv {

// The result of one re-check of the phone: the hello fetched again and compared, then the exit check.
struct RecheckOutcome {
  // The hello could not be fetched, or the app is no longer one this system speaks to.
  struct Failed {
    ipc::ErrorReason reason;
  };
  // The same session, and traffic leaves through the phone.
  struct Reachable {};
  // The app greets with another session id than at connect.
  struct SessionChanged {};
  // The same session, but the exit check found no way out.
  struct NoExit {};

  using Kind = std::variant<Failed, Reachable, SessionChanged, NoExit>;
  Kind kind;

  template <class K>
  requires std::is_constructible_v<Kind, K&&> &&
      (!std::is_same_v<std::remove_cvref_t<K>, RecheckOutcome>)RecheckOutcome(K&& k)
      : kind(std::forward<K>(k)) {}

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind);
  }
};

struct SessionEvent {
  // The session watch connection ended (the phone wrote to it, closed it, or the read failed).
  struct TaskEnded {
    std::uint64_t session = 0;
  };
  // A status line's DNS-forwarding switch differs from the one the session started with.
  struct PhoneDnsChanged {
    std::uint64_t session = 0;
  };
  // One accepted metrics line, whole and unchanged; kept on the heap so that channel slots stay small.
  struct Metrics {
    std::uint64_t session = 0;
    std::unique_ptr<phone_api::PhoneMetrics> metrics;
  };
  // A channel probe: whether the phone's SOCKS server answered the greeting through the probe relay in time.
  struct ChannelProbe {
    std::uint64_t session = 0;
    bool ok = false;
  };
  // A re-check's result.
  struct Recheck {
    RecheckOutcome outcome;
    std::uint64_t session = 0;
  };
  // One battery poll: the phone's USB facts, or none.
  struct Battery {
    std::uint64_t session = 0;
    std::optional<ipc::UsbDetails> details;
  };
  // A lockdown describe finished; bound to no session.
  struct Described {
    std::string serial;
    std::optional<std::string> name;
    std::optional<std::string> model;
    std::uint64_t token = 0;  // the describe number the task was started with
  };
  // A latency probe: the greeting's round trip through the probe relay, or none when it did not come back
  // in time.
  struct Latency {
    std::uint64_t session = 0;
    std::optional<std::chrono::nanoseconds> rtt;
  };
  // A captive-portal probe: whether the probe page came back as expected.
  struct Captive {
    std::uint64_t session = 0;
    bool ok = false;
  };

  using Kind =
      std::variant<TaskEnded, PhoneDnsChanged, Metrics, ChannelProbe, Recheck, Battery, Described, Latency, Captive>;
  Kind kind;

  template <class K>
  requires std::is_constructible_v<Kind, K&&> &&
      (!std::is_same_v<std::remove_cvref_t<K>, SessionEvent>)SessionEvent(K&& k)
      : kind(std::forward<K>(k)) {}

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind);
  }

  // The session number; none for Described.
  std::optional<std::uint64_t> session() const {
    return std::visit(
        [](const auto& k) -> std::optional<std::uint64_t> {
          if constexpr (std::is_same_v<std::decay_t<decltype(k)>, Described>) {
            return std::nullopt;
          } else {
            return k.session;
          }
        },
        kind);
  }
};

// The controller's session-event channel holds this many events.
inline constexpr std::size_t kSessionEventCapacity = 64;

using SessionEventSender = async::Sender<SessionEvent>;

}  // namespace qv
