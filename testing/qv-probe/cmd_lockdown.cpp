// qv-probe facts [--usbmuxd HOST:PORT] SERIAL: what the phone link reads from a phone's lockdown
// service, as one JSON line on standard output (usbmuxd at 127.0.0.1:27015 unless given).
//
//   facts      the device-facts query's UsbDetails as the status snapshot writes it
//
// A failure is a line {"error":{"kind":...,"text":...}} and status 1. Log records go to standard error,
// filtered by QUORVANTA_LOG (QUORVANTA_LOG=qv_core::lockdown=debug shows whether the session ran TLS).
#include <cstdio>
#include <optional>
#include <string>

#include "qv-base/async.h"
#include "qv-base/json.h"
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

}  // namespace qv::probe
