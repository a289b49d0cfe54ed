#include <utility>

#include "qv-base/log.h"
#include "qv-controller/controller_state.h"

namespace qv::controller {

namespace {

// Takes what `rx` holds without waiting: a value, the fact that every sender is gone, or nothing.
template <class T>
std::optional<std::optional<T>> poll(async::Receiver<T>& rx) {
  // Read before taking: once every sender is gone nothing new can be queued behind the take.
  const bool gone = rx.senders_gone();
  if (auto v = rx.try_recv()) return std::optional<T>(std::move(*v));
  if (gone) return std::optional<T>();
  return std::nullopt;
}

}  // namespace

awaitable<Input> next_input(Controller& c, CommandReceiver& commands, async::Receiver<SessionEvent>& events,
                            Ticker& ticker, std::minstd_rand& random) {
  const unsigned start = std::uniform_int_distribution<unsigned>(0, 3)(random);
  for (;;) {
    for (unsigned i = 0; i < 4; ++i) {
      switch ((start + i) % 4) {
        case 0:
          if (auto m = poll(commands)) co_return Input{Input::Message{std::move(*m)}};
          break;
        case 1:
          if (c.usbmux_events) {
            if (auto e = poll(*c.usbmux_events)) co_return Input{Input::Usbmux{std::move(*e)}};
          }
          break;
        case 2:
          if (auto e = events.try_recv()) co_return Input{Input::Session{std::move(*e)}};
          break;
        default: {
          const MonoTime now = c.now();
          if (ticker.due(now)) {
            ticker.fired(now);
            co_return Input{Input::Tick{now}};
          }
        }
      }
    }
    // Nothing is ready: wait until something may be. The waits take nothing, so the race among them
    // loses no message; the next round takes it.
    if (c.usbmux_events) {
      co_await async::either(commands.ready(), c.usbmux_events->ready(), events.ready(),
                             c.config.clock->sleep_until(ticker.deadline()));
    } else {
      co_await async::either(commands.ready(), events.ready(), c.config.clock->sleep_until(ticker.deadline()));
    }
  }
}

awaitable<void> on_tick(Controller& c, const SessionEventSender& events) {
  const MonoTime now = c.now();
  c.tick_now = now;

  if (!c.usbmux_events && now >= c.next_usbmuxd_attempt) co_await connect_usbmuxd(c, events);

  // Changes made while the settings file could not be read go onto it soon after it reads, and changes
  // whose write failed are written again. Every few seconds rather than every tick: a file that stays
  // unreadable costs one failed open each time, a malformed one that can't be moved aside one read and a
  // failed rename, a write that keeps failing a failed write, and none is told again above DEBUG.
  if (settings::changes_wait(c.settings) && now >= c.next_settings_read) {
    c.next_settings_read = now + kSettingsReadEvery;
    if (c.settings.unread) {
      co_await read_settings_again(c);
    } else {
      settings::write_waiting(c.settings);
    }
  }

  if (c.session && c.session->backend && c.session->backend->exited()) {
    QV_WARN(kLogTarget, "hev exited; tearing the tunnel down");
    const bool quick = co_await lose_session(c, std::nullopt);
    c.last_error = ipc::ErrorReason(ipc::ErrorCode::ForwardingStopped);
    arm_rebuild(c, quick, *c.last_error);
  }

  drain_backend_notices(c);
  schedule_probes(c, events);

  if (c.wants_connection() && !c.session && c.usbmux_events && c.next_connect_attempt &&
      now >= *c.next_connect_attempt) {
    co_await c.connect_step(c, events);
  }
  c.tick_now.reset();
}

awaitable<void> run(std::unique_ptr<Controller> controller, CommandReceiver commands) {
  Controller& c = *controller;
  const WallTime now = c.wall_now();
  if (const auto& store = c.health.history()) {
    history::prune(*store, now);
    c.health.set_last_issue(history::last_issue(*store, now));
  }
  ipc::HealthEvent started;
  started.t = now;
  started.kind = ipc::EventKind::ServiceStarted;
  c.health.record(started);

  auto [events_tx, events_rx] = async::channel<SessionEvent>(kSessionEventCapacity);
  Ticker ticker(c.now(), kTickPeriod);
  std::minstd_rand random(std::random_device{}());

  for (;;) {
    Input input = co_await next_input(c, commands, events_rx, ticker, random);
    if (auto* m = std::get_if<Input::Message>(&input.kind)) {
      if (co_await handle_message(c, std::move(m->message))) break;
    } else if (auto* u = std::get_if<Input::Usbmux>(&input.kind)) {
      co_await handle_usbmux_event(c, std::move(u->event), events_tx);
    } else if (auto* s = std::get_if<Input::Session>(&input.kind)) {
      co_await handle_session_event(c, std::move(s->event), events_tx);
    } else {
      co_await on_tick(c, events_tx);
    }
    publish_status(c);
  }

  // Messages still queued would keep their reply senders alive while any command sender exists; dropping
  // them now lets their senders learn that the controller is gone.
  commands.close();
  while (commands.try_recv()) {
  }
}

}  // namespace qv::controller
