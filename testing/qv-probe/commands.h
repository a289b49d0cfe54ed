// The commands of qv-probe. Each takes the arguments after its name and returns the exit status:
// 0 done, 1 failed, 2 wrong usage.
#pragma once

namespace qv::probe {

// cmd_lockdown.cpp
int facts(int argc, char** argv);
int describe(int argc, char** argv);

// cmd_plist.cpp
int plist(int argc, char** argv);

// cmd_redact.cpp
int redact(int argc, char** argv);

// cmd_mux.cpp: --usbmuxd HOST:PORT list | watch | pair-record SERIAL | connect SERIAL PORT
int usbmuxd(int argc, char** argv);

// cmd_dns.cpp
int resolver(int argc, char** argv);

// cmd_relay.cpp: relay [--usbmuxd HOST:PORT] SERIAL
int relay(int argc, char** argv);

// cmd_app.cpp
int hello(int argc, char** argv);
int watch_session(int argc, char** argv);
int status_stream(int argc, char** argv);
int metrics(int argc, char** argv);

#ifndef _WIN32
// cmd_controller.cpp: the controller with the Linux test backend (Linux only)
int controller(int argc, char** argv);
#endif

// cmd_probes.cpp
int battery_report(int argc, char** argv);
int exit_check(int argc, char** argv);
int captive(int argc, char** argv);

}  // namespace qv::probe
