// The Modern Standby watch: a subscription to the Kernel-Power records 506 and 507 that posts each one
// into the power channel as StandbyEnter or StandbyExit, and subscribes again, after a growing delay, when
// subscribing fails or Windows reports the subscription broken.
//
// The subscription itself is the platform's (windows/standby.h binds the event log); this part holds what
// every binding shares: the context its callback posts through, and the watch loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/experimental/as_tuple.hpp>

#include "qv-base/async.h"
#include "qv-base/expected.h"
#include "qv-base/time.h"
#include "qv-service/power.h"

namespace qv::power {

inline constexpr std::string_view kStandbyTarget = "quorvanta_service::windows::power::standby";

// What a subscription's callback works with. It may be called on any thread, also while or after the
// watch closes the subscription: posting happens only under the lock and while a sender is present, and
// closing takes the sender out under the same lock, so nothing is posted once `close` has returned.
class StandbyContext {
 public:
  explicit StandbyContext(PowerSender sender) : sender_(std::move(sender)) {}

  // A rendered record (none when it could not be rendered): parsed and posted without waiting.
  void on_record(const std::optional<std::string>& xml);
  // Windows reports the subscription broken with `code`.
  void on_error(std::uint32_t code);

  // Takes the sender out; later records are dropped silently.
  void close();

  const async::Notify& wake() const { return wake_; }

 private:
  std::mutex mu_;
  std::optional<PowerSender> sender_;
  async::Notify wake_;
};

// One live subscription. Destroying it closes it.
class StandbySubscription {
 public:
  virtual ~StandbySubscription() = default;
  // Signalled when Windows reports the subscription broken.
  virtual const async::Notify& wake() const = 0;
};

// Makes a subscription whose records go to `sender`, or gives the error's text.
using StandbySubscribe =
    std::function<qv::expected<std::unique_ptr<StandbySubscription>, std::string>(PowerSender sender)>;

struct StandbyWatchConfig {
  // How the watch waits for a retry delay; a plain timer when empty.
  std::function<async::awaitable<void>(std::chrono::steady_clock::duration)> sleep;
  const time::Clock* clock = nullptr;  // the monotonic clock that times a subscription's life
};

// A subscription that lived at least this long before it failed resets the retry series.
inline constexpr std::chrono::seconds kLongLived{60};

// The watch: subscribe, wait for a failure or `stop`, and subscribe again after backoff::retry_delay.
async::awaitable<void> watch_modern_standby(PowerSender sender, async::CancellationToken stop,
                                            StandbySubscribe subscribe, StandbyWatchConfig config = {});

}  // namespace qv::power
