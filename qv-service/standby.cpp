/*
 * Turns Kernel-Power records from a platform subscription's callback into PowerEvents and posts
 * them into the power channel without waiting. It also runs the loop that keeps such a
 * subscription alive. StandbyContext shares its sender between callbacks and close under one
 * mutex. watch_modern_standby subscribes, waits for the subscription's wake signal or stop, closes
 * the subscription, then retries after backoff::retry_delay.
 */
#include "qv-service/standby.h"

#include <fmt/format.h>

#include "qv-base/log.h"
#include "qv-phone/backoff.h"
#include "qv-service/kernel_power.h"

namespace qv::power {

// A missing rendering and an unparsable record take the same debug-logged path; nothing is posted
// for either.
void StandbyContext::on_record(const std::optional<std::string>& xml) {
  std::optional<PowerEvent> event;
  if (xml) event = parse_kernel_power_record(*xml);
  if (!event) {
    QV_DEBUG(kStandbyTarget, "unreadable Kernel-Power record");
    return;
  }
  std::lock_guard lock(mu_);
  // After close the sender is empty, so late callbacks return without posting or logging.
  if (!sender_) return;
  // try_send never blocks the callback thread; a full channel drops this record with a warning.
  if (sender_->try_send(PowerEvent(*event)) != async::SendStatus::Ok) {
    QV_WARN(kStandbyTarget, "standby record dropped: {}", debug_text(*event));
  }
}

void StandbyContext::on_error(std::uint32_t code) {
  QV_WARN(kStandbyTarget, "Modern Standby subscription error {}", code);
  // Wakes the watch loop, which closes this subscription and subscribes again.
  wake_.notify_one();
}

void StandbyContext::close() {
  std::optional<PowerSender> taken;
  {
    std::lock_guard lock(mu_);
    // Moving from an optional leaves it engaged, so the reset is what makes later callbacks see no
    // sender.
    taken = std::move(sender_);
    sender_.reset();
  }
}

namespace {

std::string seconds_text(std::chrono::steady_clock::duration d) {
  return fmt::format("{:.1f}", std::chrono::duration<double>(d).count());
}

// Keeps attempt at UINT32_MAX instead of wrapping to 0.
std::uint32_t saturating_increment(std::uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

}  // namespace

async::awaitable<void> watch_modern_standby(PowerSender sender, async::CancellationToken stop,
                                            StandbySubscribe subscribe, StandbyWatchConfig config) {
  const time::Clock& clock = config.clock != nullptr ? *config.clock : time::real_clock();
  auto sleep = config.sleep ? config.sleep : [](std::chrono::steady_clock::duration d) { return async::sleep(d); };
  std::uint32_t attempt = 0;
  for (;;) {
    std::chrono::steady_clock::duration delay{};
    auto made = subscribe(sender);
    if (!made) {
      attempt = saturating_increment(attempt);
      delay = backoff::retry_delay(attempt);
      QV_WARN(kTarget, "not watching for Modern Standby: {}; trying again in {} s", made.error(), seconds_text(delay));
    } else {
      std::unique_ptr<StandbySubscription> subscription = std::move(*made);
      QV_INFO(kTarget, "watching for Modern Standby (Kernel-Power 506/507)");
      const time::MonoTime subscribed_at = clock.now();
      // Index 0 is the wake signal and index 1 is stop.
      auto woke = co_await async::either(subscription->wake().notified(), stop.cancelled());
      // Closed before the stop check, so both outcomes release the subscription.
      subscription.reset();  // closes it
      if (woke.index() == 1) co_return;
      const auto lived = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - subscribed_at);
      // A subscription that lived 60 s or more restarts the series at attempt 1; a shorter one
      // continues it.
      attempt = lived >= kLongLived ? 1 : saturating_increment(attempt);
      delay = backoff::retry_delay(attempt);
      QV_WARN(kTarget, "the Modern Standby subscription failed; subscribing again in {} s", seconds_text(delay));
    }
    // A stop during the retry delay ends the watch at once.
    auto waited = co_await async::either(sleep(delay), stop.cancelled());
    if (waited.index() == 1) co_return;
  }
}

}  // namespace qv::power
