// The environment facts of a diagnostics bundle: short one-line texts about the service, the computer,
// the connection and the attached iPhone, built from a copy of the status snapshot and the doctor's
// checks.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv-diag/system_facts.h"
#include "qv-ipc/response.h"
#include "qv-ipc/status.h"

namespace qv::diagnostics {

// Key to one-line text, in the keys' byte order ("SIMs" before "Settings").
using EnvironmentMap = std::map<std::string, std::string>;

// The service version shown under "Quorvanta" and as the bundle's app.
inline constexpr std::string_view kServiceVersion = "1.0.0";

// Apple product types and their marketing names, searched in order.
extern const std::array<std::pair<std::string_view, std::string_view>, 30> kIphoneModelNames;

// The phone's SIM-tray states that have a text.
extern const std::array<std::pair<std::string_view, std::string_view>, 3> kSimTrayTexts;

// The facts of the table in the bundle's environment; "Log" is added by the diagnostics request.
EnvironmentMap build_environment(const ipc::StatusSnapshot& snapshot, std::span<const ipc::Check> checks,
                                 const system::Queries& queries);

// "usbmuxd ok", "phone fail", one per check.
std::vector<std::string> check_summaries(std::span<const ipc::Check> checks);

// The text of one SIM: "CarrierX 310-260" (bundle without "com.apple.", then mcc-mnc), or none.
std::optional<std::string> strip_apple_prefix(const ipc::SimInfo& sim);

// The marketing name of a product type, or the type itself.
std::string iphone_model_name(std::string_view product_type);

// The connection state as text: "connected (phone 2.1, dns public)", "retrying (internal: x)".
std::string state_text(const ipc::PhoneState& state);

}  // namespace qv::diagnostics
