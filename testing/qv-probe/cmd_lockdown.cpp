// qv-probe facts|describe [--usbmuxd HOST:PORT] SERIAL: what the phone link reads from a phone's
// lockdown service, as one JSON line on standard output (usbmuxd at 127.0.0.1:27015 unless given).
//
//   facts      the device-facts query's UsbDetails as the status snapshot writes it
//   describe   the describe task's event: {"serial":...,"name":...,"model":...} (null when absent); a
//              failure shows only as absent values, and with QUORVANTA_LOG=qv_core::lockdown=debug
//
// A failure is a line {"error":{"kind":...,"text":...}} and status 1. Log records go to standard error,
// filtered by QUORVANTA_LOG (QUORVANTA_LOG=qv_core::lockdown=debug shows whether the session ran TLS).
#include <cstdio>
#include <optional>
#include <string>

#include "qv-base/async.h"
#include "qv-base/json.h"
#include "qv-link/lockdown.h"
#include "qv-phone/lockdown_describe.h"
#include "qv-link/phone.h"
#include "testing/qv-probe/commands.h"
#include "testing/qv-probe/probe_common.h"

namespace qv::probe {

namespace {

using async::awaitable;

awaitable<int> read_facts(PhoneArgs args) {
  auto facts = co_await read_phone_facts(std::move(args));
  if (!facts) co_return 1;
  std::string out;
  json::Writer w(out);
  ipc::write_json(w, facts->details);
  put_line(out);
  co_return 0;
}

awaitable<int> lockdown_describe(PhoneArgs args) {
  auto target = co_await find_phone(std::move(args));
  if (!target) co_return 1;
  auto [tx, rx] = async::channel<SessionEvent>(1);
  std::string serial = target->serial;
  auto task = lockdown::describe_task(*target, serial, std::move(tx), 1);
  co_await std::move(task);
  auto event = rx.try_recv();
  if (!event || !event->is<SessionEvent::Described>()) co_return 1;
  const auto& d = std::get<SessionEvent::Described>(event->kind);
  auto optional = [](json::Writer& w, const std::optional<std::string>& s) {
    if (s)
      w.string(*s);
    else
      w.null();
  };
  std::string out;
  json::Writer w(out);
  w.begin_object().key("serial").string(d.serial).key("name");
  optional(w, d.name);
  w.key("model");
  optional(w, d.model);
  w.end_object();
  put_line(out);
  co_return 0;
}

template <class F>
int run(const char* name, int argc, char** argv, F command) {
  auto args = parse_phone(argc, argv);
  if (!args) {
    std::fprintf(stderr, "usage: qv-probe %s [--usbmuxd HOST:PORT] SERIAL\n", name);
    return 2;
  }
  log_to_stderr();
  async::Runtime rt;
  return rt.block_on(command(std::move(*args)));
}

}  // namespace

int facts(int argc, char** argv) { return run("facts", argc, argv, read_facts); }
int describe(int argc, char** argv) { return run("describe", argc, argv, lockdown_describe); }

}  // namespace qv::probe
