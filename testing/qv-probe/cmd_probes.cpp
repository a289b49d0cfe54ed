// The phone services' probes by hand. Each result is one JSON line on standard output; a failure to run
// is a line {"error":{"kind":...,"text":...}} and status 1. Log records go to standard error, filtered by
// QUORVANTA_LOG.
//
//   battery-report [--usbmuxd HOST:PORT] SERIAL
//       one poll of the phone's device facts, then the battery report for them written to phone port
//       8091: {"details":{...}}, then {"sent":REPORT,"bytes":N} (or {"report":null} and status 1 when the
//       facts carry no battery part)
//   exit-check [--host HOST] (--socks PORT | [--usbmuxd HOST:PORT] SERIAL)
//       the exit check through a local SOCKS relay already running on PORT, or through a relay of ours
//       started for the phone: {"probe":"exit-check","ok":BOOL,"ms":N}; status 1 when not ok
//   captive [--host HOST] [--port N] [--path PATH] [--timeout-ms N]
//       the captive probe: {"probe":"captive","ok":BOOL,"ms":N}; status 1 when not ok
//
// usbmuxd is 127.0.0.1:27015 unless given.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "qv-base/async.h"
#include "qv-base/json.h"
#include "qv-ipc/status.h"
#include "qv-link/error.h"
#include "qv-link/phone.h"
#include "qv-phone/battery.h"
#include "qv-phone/exit_check.h"
#include "qv-phone/forwarder.h"
#include "testing/qv-probe/commands.h"
#include "testing/qv-probe/probe_common.h"

namespace qv::probe {

namespace {

using async::awaitable;
using Clock = std::chrono::steady_clock;

// Defaults for running the probes by hand against the real endpoints.
constexpr std::string_view kTraceHost = "www.cloudflare.com";
constexpr std::string_view kCaptiveHost = "captive.apple.com";

constexpr const char* kProbesUsage =
    "usage: qv-probe battery-report [--usbmuxd HOST:PORT] SERIAL\n"
    "       qv-probe exit-check [--host HOST] (--socks PORT | [--usbmuxd HOST:PORT] SERIAL)\n"
    "       qv-probe captive [--host HOST] [--port N] [--path PATH] [--timeout-ms N]\n";

int probes_usage() {
  std::fputs(kProbesUsage, stderr);
  return 2;
}

int put_verdict(std::string_view probe, bool ok, Clock::duration took) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("probe").string(probe).key("ok").boolean(ok);
  w.key("ms").i64(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()).end_object();
  put_line(out);
  return ok ? 0 : 1;
}

// ---- battery-report

awaitable<int> send_battery_report(PhoneArgs args) {
  auto facts = co_await read_phone_facts(std::move(args));
  if (!facts) co_return 1;
  std::string out;
  json::Writer w(out);
  w.begin_object().key("details");
  ipc::write_json(w, facts->details);
  w.end_object();
  put_line(out);

  auto report = battery::report_from_details(facts->details);
  if (!report) {
    put_line("{\"report\":null}");
    co_return 1;
  }
  auto line = battery::encode_report(*report);
  if (!line) {
    put_error(CoreError(line.error()));
    co_return 1;
  }
  auto stream = co_await battery::connect_report_port(facts->target);
  if (!stream) {
    put_error(stream.error());
    co_return 1;
  }
  auto written = co_await battery::write_report(*stream, *line);
  if (!written) {
    put_error(written.error());
    co_return 1;
  }
  out.clear();
  json::Writer sent(out);
  sent.begin_object().key("sent").raw(std::string_view(*line).substr(0, line->size() - 1));
  sent.key("bytes").u64(line->size()).end_object();
  put_line(out);
  co_return 0;
}

// ---- exit-check

struct ExitCheckArgs {
  std::string host{kTraceHost};
  std::optional<std::uint16_t> socks;
  PhoneArgs phone;
};

awaitable<int> run_exit_check(ExitCheckArgs args) {
  auto check = exit_check::make_exit_check(args.host);
  std::optional<forwarder::ForwarderHandle> relay;
  std::uint16_t port = 0;
  if (args.socks) {
    port = *args.socks;
  } else {
    auto target = co_await find_phone(args.phone);
    if (!target) co_return 1;
    auto started = co_await forwarder::start(*target);
    if (!started) {
      put_error(started.error());
      co_return 1;
    }
    relay.emplace(std::move(*started));
    port = relay->port();
  }
  const auto start = Clock::now();
  const bool ok = co_await check->start(port);
  co_return put_verdict("exit-check", ok, Clock::now() - start);
}

// ---- captive

awaitable<int> run_captive(exit_check::CaptiveConfig config) {
  exit_check::HttpCaptiveProbe probe(std::move(config));
  const auto start = Clock::now();
  const bool ok = co_await probe.start();
  co_return put_verdict("captive", ok, Clock::now() - start);
}

template <class Args>
int run(awaitable<int> (*command)(Args), Args args) {
  log_to_stderr();
  async::Runtime rt;
  return rt.block_on(command(std::move(args)));
}

}  // namespace

int battery_report(int argc, char** argv) {
  auto args = parse_phone(argc, argv, 0);
  if (!args) return probes_usage();
  return run(send_battery_report, std::move(*args));
}

int exit_check(int argc, char** argv) {
  ExitCheckArgs args;
  int i = 0;
  for (; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--host") {
      args.host = argv[i + 1];
    } else if (flag == "--socks") {
      const auto port = parse_number(argv[i + 1], 65535);
      if (!port || *port == 0) return probes_usage();
      args.socks = static_cast<std::uint16_t>(*port);
    } else {
      break;
    }
  }
  if (args.socks) {
    if (i != argc) return probes_usage();
  } else {
    auto phone = parse_phone(argc, argv, i);
    if (!phone) return probes_usage();
    args.phone = std::move(*phone);
  }
  return run(run_exit_check, std::move(args));
}

int captive(int argc, char** argv) {
  exit_check::CaptiveConfig config;
  config.host = std::string(kCaptiveHost);
  if (argc % 2 != 0) return probes_usage();
  for (int i = 0; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string_view value = argv[i + 1];
    if (flag == "--host") {
      config.host = std::string(value);
    } else if (flag == "--path") {
      config.path = std::string(value);
    } else if (flag == "--port") {
      const auto port = parse_number(value, 65535);
      if (!port || *port == 0) return probes_usage();
      config.port = static_cast<std::uint16_t>(*port);
    } else if (flag == "--timeout-ms") {
      const auto ms = parse_number(value, 600000);
      if (!ms) return probes_usage();
      config.timeout = std::chrono::milliseconds(*ms);
    } else {
      return probes_usage();
    }
  }
  return run(run_captive, std::move(config));
}

}  // namespace qv::probe
