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
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qv-base/async.h"
#include "qv-base/json.h"
#include "qv-base/log.h"
#include "qv-core/error.h"
#include "qv-core/lockdown.h"
#include "qv-core/lockdown_describe.h"
#include "qv-core/mux.h"
#include "qv-core/phone.h"
#include "testing/qv-probe/commands.h"

namespace qv::probe {

namespace {

using async::awaitable;

struct Target {
  std::string serial;
  mux::Endpoint usbmuxd{asio::ip::address_v4::loopback(), 27015};
};

std::optional<mux::Endpoint> parse_endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  const unsigned long port = std::strtoul(std::string(text.substr(colon + 1)).c_str(), nullptr, 10);
  if (ec || port == 0 || port > 65535) return std::nullopt;
  return mux::Endpoint(address, static_cast<std::uint16_t>(port));
}

std::optional<Target> parse_args(int argc, char** argv) {
  Target t;
  int i = 0;
  if (argc == 3 && std::string_view(argv[0]) == "--usbmuxd") {
    auto endpoint = parse_endpoint(argv[1]);
    if (!endpoint) return std::nullopt;
    t.usbmuxd = *endpoint;
    i = 2;
  } else if (argc != 1) {
    return std::nullopt;
  }
  t.serial = argv[i];
  return t;
}

void put_line(const std::string& json) {
  std::fputs(json.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void put_error(std::string_view kind, std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("error").begin_object().key("kind").string(kind).key("text").string(text).end_object();
  w.end_object();
  put_line(out);
}

void put_error(const CoreError& e) {
  static constexpr std::string_view kKinds[] = {"io",
                                                "protocol",
                                                "timeout",
                                                "usbmuxd_unreachable",
                                                "phone_service_not_ready",
                                                "phone_too_old",
                                                "session_changed",
                                                "no_exit",
                                                "phone_gone",
                                                "resolver_port_busy",
                                                "tunnel",
                                                "shutting_down",
                                                "lockdown"};
  static_assert(std::size(kKinds) == std::variant_size_v<CoreError::Kind>);
  put_error(kKinds[e.kind().index()], e.text());
}

// Log records to standard error, as QUORVANTA_LOG asks.
void log_to_stderr() {
  auto pipeline = std::make_shared<log::Pipeline>(
      log::filter_from_env(log::read_env(log::kFilterVariable)),
      std::vector<std::shared_ptr<log::Sink>>{std::make_shared<log::ConsoleSink>(log::standard_error(), false)});
  (void)log::install(std::move(pipeline));
}

// The phone's usbmuxd device id, looked up by serial.
awaitable<std::optional<phone::PhoneTarget>> find_phone(const Target& t) {
  auto devices = co_await mux::list_devices(t.usbmuxd);
  if (!devices) {
    put_error(devices.error());
    co_return std::nullopt;
  }
  for (const auto& d : *devices)
    if (d.serial == t.serial) co_return phone::PhoneTarget{t.serial, d.device_id, t.usbmuxd};
  put_error("not_found", "no phone with serial " + t.serial);
  co_return std::nullopt;
}

awaitable<int> read_facts(Target t) {
  auto target = co_await find_phone(t);
  if (!target) co_return 1;
  std::optional<battery::RelaySession> slot;
  auto details = co_await battery::query_details(*target, slot);
  if (!details) {
    put_error(details.error());
    co_return 1;
  }
  std::string out;
  json::Writer w(out);
  ipc::write_json(w, *details);
  put_line(out);
  co_return 0;
}

awaitable<int> lockdown_describe(Target t) {
  auto target = co_await find_phone(t);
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
  auto target = parse_args(argc, argv);
  if (!target) {
    std::fprintf(stderr, "usage: qv-probe %s [--usbmuxd HOST:PORT] SERIAL\n", name);
    return 2;
  }
  log_to_stderr();
  async::Runtime rt;
  return rt.block_on(command(std::move(*target)));
}

}  // namespace

int facts(int argc, char** argv) { return run("facts", argc, argv, read_facts); }
int describe(int argc, char** argv) { return run("describe", argc, argv, lockdown_describe); }

}  // namespace qv::probe
