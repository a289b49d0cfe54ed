// qv-probe controller: the whole controller on Linux, its tunnel made by the Linux test backend, driven
// through control-protocol lines on standard input and reporting every published status on standard
// output. Linux only (the backend needs a TUN device in a named network namespace: run it under
// `ip netns exec NAME`).
//
//   controller [--usbmuxd HOST:PORT] [--data DIR] [--exit-check HOST:PORT] [--captive HOST:PORT]
//              [--trust-root PEM] [--recheck-every SECONDS]
//
// Output: every status the controller publishes, as the control protocol's status line
// ({"type":"status",...}), and one reply line per request line read. Requests: connect, disconnect,
// set_settings and status as the control pipe takes them, and {"cmd":"shutdown"}, which shuts the
// controller down (the tunnel goes first), answers {"type":"ok"} and ends the program; so does the end
// of standard input. Any other line is answered with the error bad_request.
//
// --data DIR keeps settings.json and the health history there (default: settings in memory, no
// history). The remaining options are for tests, which cannot reach the public endpoints:
// --exit-check points the exit check at HOST (its TLS name and the name the relay is asked for) on
// PORT instead of the trace host on 443; --captive points the captive probe at HOST and PORT; with
// --trust-root the exit check also trusts the certificates of that PEM file, beside the built-in roots
// (the product never trusts anything else); --recheck-every shortens the re-check's period.
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "qv-base/async.h"
#include "qv-base/json.h"
#include "qv-controller/controller.h"
#include "qv-ipc/line.h"
#include "qv-ipc/request.h"
#include "qv-ipc/response.h"
#include "qv-link/error.h"
#include "qv-link/tls.h"
#include "qv-phone/exit_check.h"
#include "testing/linux-backend/linux_backend.h"
#include "testing/qv-probe/commands.h"
#include "testing/qv-probe/probe_common.h"

namespace qv::probe {

namespace {

using async::awaitable;

constexpr const char* kControllerUsage =
    "usage: qv-probe controller [--usbmuxd HOST:PORT] [--data DIR] [--exit-check HOST:PORT] [--captive HOST:PORT]\n"
    "                           [--trust-root PEM] [--recheck-every SECONDS]\n"
    "  runs the controller with the Linux test backend (inside `ip netns exec NAME`); prints every status and\n"
    "  one reply per request line read on standard input (connect, disconnect, set_settings, status,\n"
    "  {\"cmd\":\"shutdown\"})\n"
    "  --data DIR               settings.json and the health history there (default: in memory, none)\n"
    "  for tests only:\n"
    "  --exit-check HOST:PORT   the exit check asks the relay for HOST (also its TLS name) on PORT\n"
    "  --captive HOST:PORT      the captive probe fetches from HOST on PORT\n"
    "  --trust-root PEM         the exit check also trusts these certificates (a PEM file) beside the\n"
    "                           built-in roots; only this tool's exit check, never the product's\n"
    "  --recheck-every SECONDS  the re-check's period (default 60)\n";

int controller_usage() {
  std::fputs(kControllerUsage, stderr);
  return 2;
}

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// NAME:PORT (a host name or an IPv4 address; the last colon separates the port).
std::optional<HostPort> parse_host_port(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto port = parse_number(text.substr(colon + 1), 65535);
  if (!port || *port == 0) return std::nullopt;
  return HostPort{std::string(text.substr(0, colon)), static_cast<std::uint16_t>(*port)};
}

struct ControllerArgs {
  mux::Endpoint usbmuxd{asio::ip::address_v4::loopback(), 27015};
  std::optional<std::string> data;
  std::optional<HostPort> exit_check;
  std::optional<HostPort> captive;
  std::optional<std::string> trust_root_pem;
  std::optional<unsigned long> recheck_every;
};

controller::ControllerConfig make_config(const ControllerArgs& args) {
  controller::ControllerConfig config(args.usbmuxd, std::make_shared<linux_backend::LinuxBackendFactory>());
  // As the service host sets them: the resolver on the adapter's address, DNS queries bounded by 2.8 s.
  config.dns_listen = mux::Endpoint(asio::ip::make_address_v4(linux_backend::kIpv4Address), 53);
  config.dns_timeout = std::chrono::milliseconds(2800);
  config.tunnel_flag = false;
  if (args.data) {
    const std::filesystem::path dir(*args.data);
    config.settings = controller::SettingsSource{controller::SettingsSource::File{dir / "settings.json"}};
    config.health_dir = dir / "health";
  }
  if (args.exit_check || args.trust_root_pem) {
    const std::string host = args.exit_check ? args.exit_check->host : std::string(controller::kTraceHost);
    exit_check::ExitCheckOptions options;
    if (args.exit_check) options.port = args.exit_check->port;
    auto target = args.trust_root_pem
                      ? tls::testing::exit_check_target_with_roots(host, exit_check::kTracePath, *args.trust_root_pem)
                      : tls::exit_check_target(host, exit_check::kTracePath);
    config.exit_check = std::make_shared<exit_check::HttpsExitCheck>(std::move(target), options);
  }
  if (args.captive) {
    exit_check::CaptiveConfig captive;
    captive.host = args.captive->host;
    captive.port = args.captive->port;
    config.captive_probe = std::make_shared<exit_check::HttpCaptiveProbe>(std::move(captive));
  }
  if (args.recheck_every) config.recheck_every = std::chrono::seconds(*args.recheck_every);
  return config;
}

void put_response(const ipc::Response& response) {
  const std::string line = ipc::encode_line(response);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

ipc::Response error_response(ipc::ErrorReason reason) { return ipc::Response(ipc::Response::Error{std::move(reason)}); }

// Every published status, until the controller's status channel closes.
awaitable<void> print_statuses(controller::StatusReceiver status) {
  for (;;) {
    const ipc::Response current(ipc::Response::Status{status.borrow_and_update()});
    put_response(current);
    if (!co_await status.changed()) co_return;
  }
}

awaitable<ipc::Response> command(const controller::ControllerHandle& handle, controller::Command cmd) {
  auto done = co_await controller::controller_request(handle.commands, std::move(cmd));
  if (!done) co_return error_response(error::to_reason(done.error()));
  co_return ipc::Response(ipc::Response::Ok{});
}

// One request line: its reply, or none for the shutdown line.
awaitable<std::optional<ipc::Response>> answer(const controller::ControllerHandle& handle, std::string_view line) {
  using R = ipc::Request;
  auto request = ipc::decode_request(line);
  if (!request) {
    // The one request of this tool's own.
    auto value = json::parse(line);
    const json::Value* cmd = value && value->is_object() ? value->find("cmd") : nullptr;
    if (cmd && cmd->as_string() && *cmd->as_string() == "shutdown" && value->as_object()->size() == 1)
      co_return std::nullopt;
    co_return error_response(ipc::ErrorCode::BadRequest);
  }
  // Commands are built as named values before the co_await (g++ 12 destroys an aggregate temporary made
  // inside a co_await expression twice).
  if (const auto* c = std::get_if<R::Connect>(&request->value)) {
    controller::Command connect(controller::Command::Connect{c->choice()});
    co_return co_await command(handle, std::move(connect));
  }
  if (std::holds_alternative<R::Disconnect>(request->value)) {
    controller::Command disconnect(controller::Command::Disconnect{});
    co_return co_await command(handle, std::move(disconnect));
  }
  if (const auto* s = std::get_if<R::SetSettings>(&request->value)) {
    controller::Command set(controller::Command::SetSettings{s->phone, s->auto_connect, s->strict_dns});
    co_return co_await command(handle, std::move(set));
  }
  if (std::holds_alternative<R::Status>(request->value)) {
    co_return ipc::Response(ipc::Response::Status{controller::snapshot(handle)});
  }
  co_return error_response(ipc::ErrorCode::BadRequest);
}

awaitable<int> run_controller(ControllerArgs args) {
  const auto ex = async::io_executor(co_await asio::this_coro::executor);
  controller::ControllerHandle handle = controller::start(make_config(args), ex);
  auto printer = async::spawn(ex, print_statuses(handle.status));

  asio::posix::stream_descriptor in(ex, ::dup(STDIN_FILENO));
  std::string buffer;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(in, asio::dynamic_buffer(buffer), '\n',
                                                   asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) break;  // end of input: shut down as for the shutdown line
    std::string line = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    auto reply = co_await answer(handle, line);
    if (!reply) break;
    put_response(*reply);
  }
  co_await controller::shutdown(handle.commands);
  put_response(ipc::Response(ipc::Response::Ok{}));
  co_await printer.join();
  co_return 0;
}

}  // namespace

int controller(int argc, char** argv) {
  ControllerArgs args;
  if (argc % 2 != 0) return controller_usage();
  for (int i = 0; i < argc; i += 2) {
    const std::string_view flag = argv[i];
    const std::string_view value = argv[i + 1];
    if (flag == "--usbmuxd") {
      auto ep = parse_endpoint(value);
      if (!ep) return controller_usage();
      args.usbmuxd = *ep;
    } else if (flag == "--data") {
      args.data = std::string(value);
    } else if (flag == "--exit-check") {
      args.exit_check = parse_host_port(value);
      if (!args.exit_check) return controller_usage();
    } else if (flag == "--captive") {
      args.captive = parse_host_port(value);
      if (!args.captive) return controller_usage();
    } else if (flag == "--trust-root") {
      std::ifstream in{std::string(value)};
      if (!in) {
        std::fprintf(stderr, "controller: can't read %.*s\n", static_cast<int>(value.size()), value.data());
        return 2;
      }
      std::ostringstream pem;
      pem << in.rdbuf();
      args.trust_root_pem = pem.str();
    } else if (flag == "--recheck-every") {
      args.recheck_every = parse_number(value, 86400);
      if (!args.recheck_every || *args.recheck_every == 0) return controller_usage();
    } else {
      return controller_usage();
    }
  }
  log_to_stderr();
  async::Runtime rt;
  return rt.block_on(run_controller(std::move(args)));
}

}  // namespace qv::probe
