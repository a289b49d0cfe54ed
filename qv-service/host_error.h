// The service host's failures: a message and the chain of causes under it, reported as the process's
// result ("Error: …" and a "Caused by:" section) or in one log line with the causes joined by ": ".
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qv::host {

struct HostError {
  std::string message;
  std::vector<std::string> causes;  // outermost first

  // The message and every cause joined by ": ".
  std::string alternate() const;
};

// "Error: {message}\n" and, with causes, "\nCaused by:\n" and one "    {cause}\n" per cause.
std::string error_report(const HostError& error);

// "unknown argument {}; usage: quorvanta-service [--console]".
HostError usage_error(const std::string& argument);
// "{}; quorvanta-service runs as the Quorvanta service (or with --console)".
HostError dispatcher_error(const std::string& call_error);

// The text of a failed call in the messages about the Service Control Manager.
inline constexpr const char* kWinapiError = "IO error in winapi call";
inline constexpr const char* kConsoleSwitch = "--console";

// What the first argument asks for.
enum class Mode { Service, Console, Usage };
Mode mode_for(const std::vector<std::string>& args_after_program);

}  // namespace qv::host
