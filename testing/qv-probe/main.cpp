// qv-probe: a developer's tool that runs one piece of the system by hand, e.g. to inspect a pairing
// record or a captured message.
#include <cstdio>
#include <string_view>

#include "testing/qv-probe/commands.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

// One row per subcommand. `name` is compared exactly with argv[1], so "--usbmuxd" is a command
// name in its own right. `run` receives only the arguments after the name, and `usage` is the line
// that usage() prints for it.
struct Command {
  std::string_view name;
  int (*run)(int argc, char** argv);
  std::string_view usage;
};

// The first entry whose name matches wins, and usage() lists the entries in this order. The
// controller row exists only when QV_PROBE_CONTROLLER is defined, so without it "controller" falls
// through to the usage text.
constexpr Command kCommands[] = {
    {"describe", qv::probe::describe,
     "describe [--usbmuxd HOST:PORT] SERIAL    the phone's name and model as the describe task reads them"},
    {"facts", qv::probe::facts,
     "facts [--usbmuxd HOST:PORT] SERIAL    the phone's device facts and battery, as a JSON line"},
    {"plist", qv::probe::plist, "plist FILE    print a property list (XML, binary or plain text) as XML"},
    {"redact", qv::probe::redact,
     "redact [--user NAME] [--cut] [COMPUTER-NAME...] < TEXT    redact a text as the bundle does"},
    {"--usbmuxd", qv::probe::usbmuxd,
     "--usbmuxd HOST:PORT list | watch | pair-record SERIAL | connect SERIAL PORT    usbmuxd operations, "
     "results as JSON lines"},
    {"relay", qv::probe::relay,
     "relay [--usbmuxd HOST:PORT] SERIAL    the local SOCKS relay for that phone; prints {\"port\":N}, serves "
     "until interrupted"},
    {"resolver", qv::probe::resolver,
     "resolver [--usbmuxd HOST:PORT] [--serial SERIAL] [--timeout SECONDS] ADDRESS:PORT    run the local DNS "
     "resolver against a phone"},
    {"hello", qv::probe::hello, "hello [--usbmuxd HOST:PORT] DEVICE-ID    the companion app's hello and its check"},
    {"watch-session", qv::probe::watch_session,
     "watch-session [--usbmuxd HOST:PORT] [--session ID] [--name COMPUTER] [--speed BPS] DEVICE-ID    hold the "
     "session watch until the app ends it"},
    {"status-stream", qv::probe::status_stream,
     "status-stream [--usbmuxd HOST:PORT] [--dns on|off] DEVICE-ID    follow the app's status stream"},
    {"metrics", qv::probe::metrics,
     "metrics [--usbmuxd HOST:PORT] [--count N] [--attempts N] DEVICE-ID    follow the app's metrics stream"},
    {"battery-report", qv::probe::battery_report,
     "battery-report [--usbmuxd HOST:PORT] SERIAL    one poll of the device facts, then their battery report "
     "written to phone port 8091"},
    {"exit-check", qv::probe::exit_check,
     "exit-check [--host HOST] (--socks PORT | [--usbmuxd HOST:PORT] SERIAL)    the HTTPS exit check through a "
     "local SOCKS relay"},
    {"captive", qv::probe::captive,
     "captive [--host HOST] [--port N] [--path PATH] [--timeout-ms N]    the captive-portal probe"},
#ifdef QV_PROBE_CONTROLLER
    {"controller", qv::probe::controller,
     "controller [--usbmuxd HOST:PORT] [--data DIR] [--exit-check HOST:PORT] [--captive HOST:PORT] "
     "[--trust-root PEM] [--recheck-every SECONDS]    the controller with the Linux test backend (in a named "
     "network namespace); status and reply lines out, request lines in (qv-probe controller --help)"},
#endif
};

// The usage strings are string_views and need not end in a null byte, so "%.*s" prints exactly
// their size. This returns 2, the wrong-usage status from commands.h.
int usage() {
  std::fputs("usage: qv-probe COMMAND [ARGS...]\n", stderr);
  for (const Command& c : kCommands) std::fprintf(stderr, "  %.*s\n", static_cast<int>(c.usage.size()), c.usage.data());
  return 2;
}

}  // namespace

// The command sees argc - 2 and argv + 2, with the program and command names dropped. For example,
// "qv-probe plist a.plist" calls plist with argc 1 and argv[0] "a.plist".
int main(int argc, char** argv) {
#ifdef _WIN32
  // Output is written byte for byte, without CR LF translation.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  // With fewer than two arguments there is no command name to look up.
  if (argc < 2) return usage();
  for (const Command& c : kCommands)
    if (c.name == argv[1]) return c.run(argc - 2, argv + 2);
  // An unknown command name prints the full list and exits with status 2.
  return usage();
}
