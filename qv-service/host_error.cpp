/*
 * Builds the host's error texts in two forms: a multi-line report and a one-line chain. It also
 * supplies the usage and dispatcher messages and decides the run mode from the arguments after the
 * program name.
 */
#include "qv-service/host_error.h"

#include <fmt/format.h>

namespace qv::host {

// With message "a" and causes {"b", "c"} this gives "a: b: c"; with no causes it is just the
// message.
std::string HostError::alternate() const {
  std::string out = message;
  for (const auto& c : causes) {
    out += ": ";
    out += c;
  }
  return out;
}

std::string error_report(const HostError& error) {
  std::string out = "Error: " + error.message + "\n";
  if (!error.causes.empty()) {
    out += "\nCaused by:\n";
    // One indented line per cause, kept in stored order, so the outermost cause comes first.
    for (const auto& c : error.causes) out += "    " + c + "\n";
  }
  return out;
}

HostError usage_error(const std::string& argument) {
  return {fmt::format("unknown argument {}; usage: quorvanta-service [--console]", argument), {}};
}

HostError dispatcher_error(const std::string& call_error) {
  return {fmt::format("{}; quorvanta-service runs as the {} service (or with --console)", call_error, "Quorvanta"), {}};
}

Mode mode_for(const std::vector<std::string>& args) {
  // No arguments at all means the process was started as a service.
  if (args.empty()) return Mode::Service;
  // Only the first argument is compared, and exactly, so anything after it is ignored.
  return args.front() == kConsoleSwitch ? Mode::Console : Mode::Usage;
}

}  // namespace qv::host
