// Reading the phone's battery state from the properties of its "AppleSmartBattery" registry entry, as the
// diagnostics relay returns them. Pure: no input or output, no log, no error result; a key that is
// missing or of an unusable type leaves its field absent (or its flag false).
#pragma once

#include <cstdint>
#include <optional>

#include "qv-base/plist.h"
#include "qv-ipc/status.h"

namespace qv::battery {

// An integer reading of a registry value (nullptr for a missing key): integers saturate at the signed
// 64-bit maximum, reals are truncated toward zero and saturate (NaN reads as 0), booleans read as 1 or 0;
// every other type has no reading.
std::optional<std::int64_t> registry_integer(const plist::Value* value);

// A flag reading: a boolean as it is, an integer or real when not zero (NaN counts as true), anything
// else (and a missing key) false.
bool registry_flag(const plist::Value* value);

// The battery record, or nothing when the dictionary has neither a readable "CurrentCapacity" nor a
// "Voltage" key of any type.
std::optional<ipc::BatteryInfo> parse_battery_registry(const plist::Dictionary& registry);

}  // namespace qv::battery
