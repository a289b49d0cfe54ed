/*
 * Turns the property dictionary of the phone's battery registry entry into a BatteryInfo.
 * registry_integer and registry_flag coerce loosely typed values into numbers and flags. The local
 * helpers look keys up, fall back from one key to another and keep only positive 32-bit counts.
 * parse_battery_registry reads the flags first, then derives power while charging or externally
 * connected, then capacities and health, cycles and temperature, and finally an estimate of
 * minutes to full from the capacity deficit.
 */
#include "qv-link/battery_registry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv::battery {

namespace {

constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// A static empty dictionary, so nested can return a reference that outlives the call when the key
// is missing or not a dictionary.
const plist::Dictionary kEmpty;

// A nested dictionary; a missing key or another type counts as empty.
const plist::Dictionary& nested(const plist::Dictionary& top, std::string_view key) {
  const plist::Value* v = top.find(key);
  const plist::Dictionary* d = v ? v->as_dictionary() : nullptr;
  return d ? *d : kEmpty;
}

std::optional<std::int64_t> integer(const plist::Dictionary& dict, std::string_view key) {
  return registry_integer(dict.find(key));
}

bool flag(const plist::Dictionary& dict, std::string_view key) { return registry_flag(dict.find(key)); }

// `primary` when readable, else `fallback`.
std::optional<std::int64_t> either(std::optional<std::int64_t> primary, std::optional<std::int64_t> fallback) {
  return primary ? primary : fallback;
}

// A positive 32-bit count (capacities, adapter watts).
std::optional<std::uint32_t> positive_u32(std::optional<std::int64_t> v) {
  // Zero, negative values and anything above the 32-bit maximum read as absent.
  if (!v || *v < 1 || *v > kU32Max) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

}  // namespace

std::optional<std::int64_t> registry_integer(const plist::Value* value) {
  if (!value) return std::nullopt;
  if (const plist::Integer* i = value->as_integer()) {
    if (auto s = i->as_signed()) return *s;
    return std::numeric_limits<std::int64_t>::max();  // above the signed range
  }
  if (const plist::Real* r = value->as_real()) {
    const double d = r->value;
    if (std::isnan(d)) return 0;
    // 2^63 is exactly representable; everything at or above it saturates.
    if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    // -2^63 itself equals the minimum, so this branch returns the same value the cast would.
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);  // truncates toward zero
  }
  if (const bool* b = value->as_boolean()) return *b ? 1 : 0;
  return std::nullopt;
}

bool registry_flag(const plist::Value* value) {
  if (!value) return false;
  if (const bool* b = value->as_boolean()) return *b;
  // NaN compares unequal to 0.0, so it reads as true.
  if (const plist::Real* r = value->as_real()) return r->value != 0.0;
  // A negative integer is nonzero; otherwise any nonzero unsigned value counts as set.
  if (const plist::Integer* i = value->as_integer()) return i->negative() || i->as_unsigned().value_or(0) != 0;
  return false;
}

std::optional<ipc::BatteryInfo> parse_battery_registry(const plist::Dictionary& top) {
  const auto capacity = integer(top, "CurrentCapacity");
  // A Voltage key of any type is enough to produce a record, even an otherwise empty one; without
  // it, CurrentCapacity must be readable.
  if (!capacity && !top.find("Voltage")) return std::nullopt;

  const plist::Dictionary& battery_data = nested(top, "BatteryData");
  const plist::Dictionary& adapter = nested(top, "AdapterDetails");
  const plist::Dictionary& telemetry = nested(top, "PowerTelemetryData");

  ipc::BatteryInfo info;
  // Clamped before narrowing: 150 reads as 100 and -5 as 0.
  if (capacity) info.level = static_cast<std::uint8_t>(std::clamp<std::int64_t>(*capacity, 0, 100));
  info.charging = flag(top, "IsCharging");
  info.external_connected = flag(top, "ExternalConnected");
  info.fully_charged = flag(top, "FullyCharged");
  info.wireless = flag(adapter, "IsWireless");
  if (info.external_connected) info.adapter_watts = positive_u32(integer(adapter, "Watts"));

  const auto voltage = integer(top, "Voltage");
  if (info.charging) {
    const auto battery_power = integer(telemetry, "BatteryPower");
    // either falls back to Amperage only when InstantAmperage is unreadable; a readable negative
    // InstantAmperage still wins and yields no watts.
    const auto amperage = either(integer(top, "InstantAmperage"), integer(top, "Amperage"));
    // A positive BatteryPower divided by 1000 takes precedence. Otherwise a positive amperage
    // times voltage over 1000000 is used: 1500 and 4000 give 6 W.
    if (battery_power && *battery_power > 0) {
      info.watts = static_cast<double>(*battery_power) / 1000.0;
    } else if (amperage && *amperage > 0 && voltage) {
      info.watts = static_cast<double>(*amperage) * static_cast<double>(*voltage) / 1'000'000.0;
    }
  }
  if (info.external_connected) {
    const auto power_in = integer(telemetry, "SystemPowerIn");
    if (power_in && *power_in > 0) info.input_watts = static_cast<double>(*power_in) / 1000.0;
  }

  // Capacities prefer the BatteryData dictionary and fall back to the top level, including when
  // BatteryData is not a dictionary.
  const auto design = either(integer(battery_data, "DesignCapacity"), integer(top, "DesignCapacity"));
  const auto nominal = either(integer(battery_data, "NominalChargeCapacity"), integer(top, "NominalChargeCapacity"));
  info.design_capacity = positive_u32(design);
  info.full_charge_capacity = positive_u32(nominal);
  // health is nominal over design, capped at 1: 2700 over 3000 gives 0.9, and 3300 over 3000 gives
  // 1.0.
  if (design && nominal && *design > 0 && *nominal > 0)
    info.health = std::min(static_cast<double>(*nominal) / static_cast<double>(*design), 1.0);

  if (const auto cycles = integer(top, "CycleCount"); cycles && *cycles >= 0 && *cycles <= kU32Max)
    info.cycles = static_cast<std::uint32_t>(*cycles);
  // Readings are in hundredths, accepted from 1.0 to 80.0 inclusive: 3150 gives 31.5, and anything
  // outside the range is dropped.
  if (const auto t = integer(top, "Temperature"); t && *t >= 100 && *t <= 8000)
    info.temperature = static_cast<double>(*t) / 100.0;

  // full falls back to the nominal capacity, which may itself come from the top level; remaining
  // is read only from BatteryData.
  const auto full = either(integer(battery_data, "FullChargeCapacity"), nominal);
  const auto remaining =
      either(integer(battery_data, "RemainingCapacity"), integer(battery_data, "TrueRemainingCapacity"));
  // Compared, not subtracted, so that extreme values cannot overflow.
  if (info.watts && full && remaining && voltage && *info.watts >= 0.5 && *full > *remaining) {
    const double deficit = static_cast<double>(*full) - static_cast<double>(*remaining);
    // Deficit times voltage over 1000000, divided by watts, gives hours. For example, a deficit of
    // 1500 at 4000 gives 6, which at 12 W is 0.5 hours, rounded to 30 minutes.
    const double minutes = std::round(deficit * static_cast<double>(*voltage) / 1'000'000.0 / *info.watts * 60.0);
    // Clamped as a double before the cast, so a huge deficit saturates at the 32-bit maximum and a
    // negative result, from a negative voltage, ends at 0.
    const double clamped = std::clamp(minutes, 0.0, static_cast<double>(kU32Max));
    // A positive deficit never reports 0 minutes: a deficit of 1 at 4000 and 20 W rounds to 0 and
    // is raised to 1.
    info.minutes_to_full = std::max<std::uint32_t>(static_cast<std::uint32_t>(clamped), 1);
  }
  return info;
}

}  // namespace qv::battery
