// qv-probe resolver: runs the local DNS resolver against a phone's companion app, by hand.
//
//   qv-probe resolver [--usbmuxd HOST:PORT] [--serial SERIAL] [--timeout SECONDS] LISTEN-ADDRESS:PORT
//
// Finds the phone through usbmuxd (127.0.0.1:27015 unless told; the only attached phone unless a serial is
// given), starts the resolver on the address with DNS over HTTPS to the phone's port 8088, prints
// "listening on ADDRESS:PORT" and serves until interrupted. Port 0 takes any free port. Try it with
// `dig @127.0.0.1 -p PORT name` (add +tcp for TCP).
#include <asio.hpp>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "qv-base/async.h"
#include "qv-link/mux.h"
#include "qv-phone/resolver.h"
#include "testing/qv-probe/commands.h"

namespace {

using qv::async::awaitable;

// Prints the usage line to standard error and returns 2, which every caller passes on as the exit
// status.
int dns_usage() {
  std::fputs(
      "usage: qv-probe resolver [--usbmuxd HOST:PORT] [--serial SERIAL] [--timeout SECONDS] "
      "LISTEN-ADDRESS:PORT\n",
      stderr);
  return 2;
}

// "127.0.0.1:53", "[::1]:53".
std::optional<asio::ip::tcp::endpoint> parse_listen_endpoint(std::string_view text) {
  // The last colon splits off the port, so "[::1]:53" gives host "[::1]" and port "53", while text
  // without any colon is refused.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  // The brackets around an IPv6 host are stripped before parsing, so "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole port text must be digits up to 65535: "53x" and an empty port are refused, while 0
  // passes and asks for any free port.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
  std::error_code bad;
  // Only a literal IPv4 or IPv6 address is accepted here; a host name fails and the endpoint is
  // refused.
  const auto address = asio::ip::make_address(std::string(host), bad);
  if (bad) return std::nullopt;
  return asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

struct Options {
  asio::ip::tcp::endpoint usbmuxd{asio::ip::address_v4::loopback(), 27015};
  std::optional<std::string> serial;
  std::chrono::milliseconds timeout{10000};
  asio::ip::tcp::endpoint listen;
};

awaitable<int> run(Options o) {
  auto devices = co_await qv::mux::list_devices(o.usbmuxd);
  if (!devices) {
    std::fprintf(stderr, "resolver: can't list phones: %s\n", devices.error().text().c_str());
    co_return 1;
  }
  std::optional<qv::mux::UsbmuxDevice> phone;
  for (const auto& d : *devices) {
    // With a serial, the device whose serial matches is chosen; without one, a device is chosen
    // only when the list holds exactly one.
    if (o.serial ? d.serial == *o.serial : devices->size() == 1) phone = d;
  }
  if (!phone) {
    std::fprintf(stderr, "resolver: %s\n",
                 o.serial ? ("no phone " + *o.serial).c_str()
                          : (devices->empty() ? "no phone attached" : "several phones attached; give --serial"));
    co_return 1;
  }
  const qv::phone::PhoneTarget target{phone->serial, phone->device_id, o.usbmuxd};
  auto handle = co_await qv::resolver::start(qv::resolver::phone_config(target, o.listen, o.timeout));
  if (!handle) {
    std::fprintf(stderr, "resolver: %s\n", handle.error().text().c_str());
    co_return 1;
  }
  // When port 0 was asked for, the port in local_addr is the one actually bound, so that is the
  // port printed.
  const auto& at = handle->local_addr;
  // An IPv6 address is printed in brackets, the same form parse_listen_endpoint reads back.
  const std::string address = at.address().is_v6() ? "[" + at.address().to_string() + "]" : at.address().to_string();
  std::printf("listening on %s:%u (phone %s)\n", address.c_str(), static_cast<unsigned>(at.port()),
              phone->serial.c_str());
  std::fflush(stdout);

  // Waits for SIGINT or SIGTERM while the resolver handle is still in scope, then ends with status
  // 0.
  asio::signal_set signals(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  co_await signals.async_wait(asio::use_awaitable);
  co_return 0;
}

}  // namespace

int qv::probe::resolver(int argc, char** argv) {
  Options o;
  std::optional<asio::ip::tcp::endpoint> listen;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--usbmuxd" && has_value) {
      // The usbmuxd endpoint uses the same parser as the listen address, so it too needs a numeric
      // address.
      const auto e = parse_listen_endpoint(argv[++i]);
      if (!e) return dns_usage();
      o.usbmuxd = *e;
    } else if (arg == "--serial" && has_value) {
      o.serial = argv[++i];
    } else if (arg == "--timeout" && has_value) {
      try {
        // Seconds may be fractional, so 0.5 gives 500 ms; the negated range test also refuses NaN,
        // and text stod cannot read throws and lands in the usage branch.
        const double seconds = std::stod(argv[++i]);
        if (!(seconds > 0 && seconds < 3600)) return dns_usage();
        o.timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
      } catch (const std::exception&) {
        return dns_usage();
      }
    } else if (!listen && !arg.starts_with("--")) {
      listen = parse_listen_endpoint(arg);
      if (!listen) return dns_usage();
    } else {
      return dns_usage();
    }
  }
  if (!listen) return dns_usage();
  o.listen = *listen;
  qv::async::Runtime rt;
  try {
    // Any exception escaping the run is reported on standard error as "resolver: ..." with status
    // 1.
    return rt.block_on(run(o));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "resolver: %s\n", e.what());
    return 1;
  }
}
