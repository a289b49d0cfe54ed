#include <utility>
#include <vector>

#include "qv-base/log.h"
#include "qv-controller/controller_state.h"

namespace qv::controller {

namespace {

// Switching auto-connect off keeps a connection that exists or is being retried wanted (unless the user
// disconnected), so that it is restored after a loss.
void auto_connect_switched_off(Controller& c, bool user_disconnected) {
  c.connect_requested =
      !user_disconnected && (c.session.has_value() || c.next_connect_attempt.has_value() || c.last_error.has_value());
}

awaitable<void> connect_command(Controller& c, const Command::Connect& cmd) {
  const std::string* serial = cmd.choice.serial();
  if (serial && c.session && c.session->serial != *serial) co_await teardown(c, std::nullopt);
  settings::update(c.settings, settings::change::Connect{serial ? std::optional<std::string>(*serial) : std::nullopt});
  c.connect_requested = true;
  c.failures = 0;
  // Also those the session it keeps started with, which a quick end of that session would hand back.
  if (c.session) c.session->start.failures_before = 0;
  c.last_error.reset();
  c.next_connect_attempt = c.now();
}

awaitable<void> disconnect_command(Controller& c) {
  settings::update(c.settings, settings::change::Disconnect{});
  c.connect_requested = false;
  c.next_connect_attempt.reset();
  c.last_error.reset();
  co_await teardown(c, std::nullopt);
}

// `before` is the record as it stood before a settings file read with this command: the user's own
// change is judged against what the user saw.
awaitable<void> set_settings_command(Controller& c, const Command::SetSettings& cmd, const settings::Stored& before) {
  if (cmd.strict_dns && c.session && c.session->backend) co_await switch_strict_dns(c, *cmd.strict_dns);

  // Without a phone named the stored choice stays (the change itself says so, for a file read later).
  std::optional<std::string> chosen = c.settings.stored.chosen_serial;
  if (cmd.phone) {
    const std::string* serial = cmd.phone->serial();
    chosen = serial ? std::optional<std::string>(*serial) : std::nullopt;
  }
  if (chosen && c.session && c.session->serial != *chosen) co_await teardown(c, std::nullopt);

  // The command's changes reach the file in one write: a crash cannot leave half of it there.
  std::vector<settings::Change> changes;
  if (cmd.strict_dns) changes.emplace_back(settings::change::StrictDns{*cmd.strict_dns});
  changes.emplace_back(settings::change::SetSettings{cmd.auto_connect, cmd.phone});
  settings::update(c.settings, changes);
  if (before.auto_connect && cmd.auto_connect == false) auto_connect_switched_off(c, before.user_disconnected);
  c.last_error.reset();
  c.arm_connect();
}

void power_command(Controller& c, const Command::Power& cmd) {
  QV_INFO(kLogTarget, "health judge reset on {}", cmd.suspend ? "suspend" : "resume");
  c.health.apply_transitions(c.health.reset(c.wall_now()));
  if (cmd.suspend) return;
  c.next_usbmuxd_attempt = c.now();
  if (c.wants_connection() && !c.session) {
    c.failures = 0;
    c.next_connect_attempt = c.now();
  }
}

}  // namespace

namespace {

// After a settings file that could not be read has been read (with or without a command's change laid
// over it): acts on what differs from `before`, the record the controller ran on, as the command that
// makes the same change would, once. The strict-DNS rules switched (unless the command switched them
// itself); the session ended when it is no longer wanted or runs on another phone than the chosen one; a
// connect armed when one is newly wanted. Auto-connect switched off by the file alone keeps no connection
// wanted: only the user's own commands set that wish.
awaitable<void> act_on_settings(Controller& c, const settings::Stored& before, bool was_wanted, bool strict_switched) {
  const settings::Stored now = c.settings.stored;
  if (!strict_switched && now.strict_dns != before.strict_dns && c.session && c.session->backend) {
    co_await switch_strict_dns(c, now.strict_dns);
  }
  if (now.chosen_serial && c.session && c.session->serial != *now.chosen_serial) co_await teardown(c, std::nullopt);
  if (!c.wants_connection()) {
    c.next_connect_attempt.reset();
    co_await teardown(c, std::nullopt);
  } else if (!was_wanted || now.chosen_serial != before.chosen_serial) {
    c.arm_connect();
  }
}

}  // namespace

awaitable<void> read_settings_again(Controller& c) {
  if (!c.settings.unread) co_return;
  const settings::Stored before = c.settings.stored;
  const bool was_wanted = c.wants_connection();
  const bool changed = settings::read_again(c.settings);
  settings::write_waiting(c.settings);
  if (changed) co_await act_on_settings(c, before, was_wanted, false);
}

awaitable<void> handle_command(Controller& c, const Command& command) {
  // A file that could not be read may read now: what it holds and the command's change are laid together
  // first, and the controller acts once on the result (a connect to the running phone keeps the session
  // although the file named another).
  const settings::Stored before = c.settings.stored;
  const bool was_wanted = c.wants_connection();
  const bool was_unread = c.settings.unread;
  const bool reread = settings::read_again(c.settings);
  const bool read_now = was_unread && !c.settings.unread;
  const std::uint64_t writes_tried = c.settings.writes_tried;
  bool strict_switched = false;
  if (const auto* connect = std::get_if<Command::Connect>(&command.kind)) {
    co_await connect_command(c, *connect);
  } else if (std::holds_alternative<Command::Disconnect>(command.kind)) {
    co_await disconnect_command(c);
  } else if (const auto* set = std::get_if<Command::SetSettings>(&command.kind)) {
    strict_switched = set->strict_dns.has_value();
    co_await set_settings_command(c, *set, before);
  } else {
    power_command(c, std::get<Command::Power>(command.kind));
  }
  // One write per command: what the file read with the command holds went onto it with the command's own
  // change; when the command changed nothing, it is written here. A write that failed before is left to
  // the tick, which tries it at most every few seconds however many commands come.
  if (read_now && c.settings.writes_tried == writes_tried) settings::write_waiting(c.settings);
  if (reread) co_await act_on_settings(c, before, was_wanted, strict_switched);
}

awaitable<bool> handle_message(Controller& c, std::optional<ControllerMessage> message) {
  if (!message) {
    // Every sender is gone: nobody is left to tell.
    co_await teardown(c, std::nullopt);
    settings::read_at_exit(c.settings);
    co_return true;
  }
  if (auto* request = std::get_if<ControllerMessage::Request>(&message->kind)) {
    co_await handle_command(c, request->command);
    publish_status(c);
    request->reply.send(Ack{});  // a requester that gave up is not told
    co_return false;
  }
  auto& stop = std::get<ControllerMessage::Shutdown>(message->kind);
  co_await teardown(c, std::nullopt);
  // Changes still waiting for a file that could not be read get their last chance.
  settings::read_at_exit(c.settings);
  publish_status(c);
  stop.reply.send(Ack{});
  co_return true;
}

awaitable<void> switch_strict_dns(Controller& c, bool on) {
  std::unique_ptr<TunnelBackend> backend = std::move(c.session->backend);
  auto work = [backend = std::move(backend), on]() mutable {
    ipc::StrictDnsState state = backend->set_strict_dns(on);
    return std::make_pair(std::move(backend), std::move(state));
  };
  auto job = co_await async::spawn_blocking(std::move(work));
  if (!job) {
    QV_ERROR(kLogTarget, "switching strict DNS: {}; tearing the tunnel down", job.error().text());
    co_await lose_session(c, std::nullopt);
    c.arm_connect();
    co_return;
  }
  auto& [returned, state] = *job;
  if (!c.session) co_return;  // cannot happen: nothing else runs while the switch is awaited
  c.session->backend = std::move(returned);
  if (on && std::holds_alternative<ipc::StrictDnsState::Off>(state.value)) {
    ipc::HealthEvent e;
    e.t = c.wall_now();
    e.kind = ipc::EventKind::StrictDnsUnavailable;
    c.health.record(e);
  }
  c.session->strict_dns = std::move(state);
}

}  // namespace qv::controller
