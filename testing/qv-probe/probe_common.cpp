/*
 * Shared helpers for the probe commands. The parsers turn "[--usbmuxd HOST:PORT] SERIAL" into
 * PhoneArgs. find_phone resolves the serial through usbmuxd's device list, and read_phone_facts
 * adds one device-facts query on top. Each failure is reported as one JSON error line on standard
 * output before nullopt is returned, so a caller only has to return status 1.
 */
#include "testing/qv-probe/probe_common.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <variant>
#include <vector>

#include "qv-base/json.h"
#include "qv-base/log.h"
#include "qv-link/lockdown.h"

namespace qv::probe {

// The limit of at most nine digits keeps any accepted value below 10^9, which fits a 32-bit
// unsigned long, so strtoul cannot overflow. Signs and spaces are refused. For example, "65536"
// with max 65535 gives nullopt. "0" is accepted, so callers that need a nonzero value check for
// zero themselves.
std::optional<unsigned long> parse_number(std::string_view text, unsigned long max) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const auto n = std::strtoul(std::string(text).c_str(), nullptr, 10);
  if (n > max) return std::nullopt;
  return n;
}

std::optional<mux::Endpoint> parse_endpoint(std::string_view text) {
  // Splitting at the last colon keeps an IPv6 host whole. In "[::1]:27015" the host is "[::1]",
  // which becomes "::1" once the brackets are stripped.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::error_code ec;
  // make_address takes only IP literals, so a host name makes `ec` set and the endpoint is
  // refused.
  const auto address = asio::ip::make_address(std::string(host), ec);
  const auto port = parse_number(text.substr(colon + 1), 65535);
  if (ec || !port || *port == 0) return std::nullopt;
  return mux::Endpoint(address, static_cast<std::uint16_t>(*port));
}

std::optional<PhoneArgs> parse_phone(int argc, char** argv, int i) {
  PhoneArgs args;
  // "--usbmuxd" is taken only when exactly three arguments remain from i. Otherwise exactly one
  // must remain, and it becomes the serial as it stands.
  if (argc - i == 3 && std::string_view(argv[i]) == "--usbmuxd") {
    auto endpoint = parse_endpoint(argv[i + 1]);
    if (!endpoint) return std::nullopt;
    args.usbmuxd = *endpoint;
    i += 2;
  }
  if (argc - i != 1) return std::nullopt;
  args.serial = argv[i];
  return args;
}

// Flushing after every line lets a process reading the pipe see each result as soon as it is
// written.
void put_line(const std::string& json) {
  std::fputs(json.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string error_json(std::string_view kind, std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("error").begin_object().key("kind").string(kind).key("text").string(text).end_object();
  w.end_object();
  return out;
}

// kKinds is indexed by the alternative index of e.kind(), so its order must follow
// CoreError::Kind's alternatives. The static_assert checks only that the counts match.
std::string error_json(const CoreError& e) {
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
  return error_json(kKinds[e.kind().index()], e.text());
}

void put_error(std::string_view kind, std::string_view text) { put_line(error_json(kind, text)); }

void put_error(const CoreError& e) { put_line(error_json(e)); }

// Records are filtered by the filter read from the environment and go to one console sink on
// standard error, keeping standard output for the JSON lines. The result of install is discarded.
void log_to_stderr() {
  auto pipeline = std::make_shared<log::Pipeline>(
      log::filter_from_env(log::read_env(log::kFilterVariable)),
      std::vector<std::shared_ptr<log::Sink>>{std::make_shared<log::ConsoleSink>(log::standard_error(), false)});
  (void)log::install(std::move(pipeline));
}

async::awaitable<std::optional<phone::PhoneTarget>> find_phone(PhoneArgs args) {
  auto devices = co_await mux::list_devices(args.usbmuxd);
  if (!devices) {
    put_error(devices.error());
    co_return std::nullopt;
  }
  // The first listed device with an equal serial gives the device id.
  for (const auto& d : *devices)
    if (d.serial == args.serial) co_return phone::PhoneTarget(args.serial, d.device_id, args.usbmuxd);
  // "not_found" is a kind of its own, outside CoreError's kinds.
  put_error("not_found", "no phone with serial " + args.serial);
  co_return std::nullopt;
}

}  // namespace qv::probe

namespace qv::probe {

async::awaitable<std::optional<PhoneFacts>> read_phone_facts(PhoneArgs args) {
  auto target = co_await find_phone(std::move(args));
  if (!target) co_return std::nullopt;
  // The slot starts empty and belongs to this coroutine, so whatever query_details leaves in it is
  // dropped when the coroutine returns.
  std::optional<battery::RelaySession> slot;
  auto details = co_await battery::query_details(*target, slot);
  if (!details) {
    put_error(details.error());
    co_return std::nullopt;
  }
  std::optional<PhoneFacts> facts(std::in_place, std::move(*target), std::move(*details));
  co_return facts;
}

}  // namespace qv::probe
