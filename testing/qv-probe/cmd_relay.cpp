// qv-probe relay [--usbmuxd HOST:PORT] SERIAL: runs the local SOCKS relay for one phone, so that a person
// (or any SOCKS5 client) can use the phone's connection by hand. Prints {"port":N} once the relay
// listens on 127.0.0.1:N and serves until interrupted (Ctrl+C or SIGTERM); a failure is a line
// {"error":{"text":...}} and status 1. usbmuxd is 127.0.0.1:27015 unless given.
#include <asio.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "qv-base/async.h"
#include "qv-base/json.h"
#include "qv-link/mux.h"
#include "qv-link/phone.h"
#include "qv-phone/forwarder.h"
#include "testing/qv-probe/commands.h"

namespace qv::probe {

namespace {

using async::awaitable;

constexpr std::uint16_t kUsbmuxdPort = 27015;

int relay_usage() {
  std::fputs("usage: qv-probe relay [--usbmuxd HOST:PORT] SERIAL\n", stderr);
  return 2;
}

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string error_line(std::string_view text) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("error").begin_object().key("text").string(text).end_object().end_object();
  return out;
}

// HOST:PORT with an IPv4 host or a bracketed IPv6 host.
std::optional<mux::Endpoint> parse_relay_endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  char* end = nullptr;
  const std::string port_text(text.substr(colon + 1));
  const unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
  if (ec || port_text.empty() || *end != '\0' || port == 0 || port > 65535) return std::nullopt;
  return mux::Endpoint(address, static_cast<std::uint16_t>(port));
}

awaitable<int> run_relay(mux::Endpoint usbmuxd, std::string serial) {
  auto devices = co_await mux::list_devices(usbmuxd);
  if (!devices) {
    print_line(error_line(devices.error().text()));
    co_return 1;
  }
  std::optional<std::uint32_t> device_id;
  for (const auto& d : *devices)
    if (d.serial == serial) device_id = d.device_id;
  if (!device_id) {
    print_line(error_line("no phone with serial " + serial));
    co_return 1;
  }
  const phone::PhoneTarget target{serial, *device_id, usbmuxd};
  auto handle = co_await forwarder::start(target);
  if (!handle) {
    print_line(error_line(handle.error().text()));
    co_return 1;
  }
  std::string line;
  json::Writer w(line);
  w.begin_object().key("port").u64(handle->port()).end_object();
  print_line(line);

  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  std::error_code ec;
  co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return 0;  // releasing the handle closes the relay and every connection it carries
}

}  // namespace

int relay(int argc, char** argv) {
  mux::Endpoint usbmuxd(asio::ip::address_v4::loopback(), kUsbmuxdPort);
  int i = 0;
  if (argc >= 2 && std::string_view(argv[0]) == "--usbmuxd") {
    const auto parsed = parse_relay_endpoint(argv[1]);
    if (!parsed) return relay_usage();
    usbmuxd = *parsed;
    i = 2;
  }
  if (argc != i + 1) return relay_usage();
  async::Runtime rt;
  return rt.block_on(run_relay(usbmuxd, argv[i]));
}

}  // namespace qv::probe
