/*
 * Table-driven tests of the battery registry reader. The first two tables feed single plist values
 * of each type to registry_integer and registry_flag, passing nullptr for a missing key. The parse
 * table builds registry dictionaries, often as charging_base with a few keys replaced through
 * with, and describes each expected record as edits to a default BatteryInfo. The check compares
 * the real-valued fields within a tolerance and all other fields exactly.
 */
#include "qv-link/battery_registry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using qv::ipc::BatteryInfo;
using qv::plist::Dictionary;
using qv::plist::Integer;
using qv::plist::Real;
using qv::plist::Value;

// Short constructors keep the case tables readable: an integer value, a real value and a
// dictionary built from key-value entries.
Value i(std::int64_t v) { return Integer::from_signed(v); }
Value r(double v) { return Real{v}; }
Dictionary d(std::vector<Dictionary::Entry> entries) { return Dictionary::from_entries(std::move(entries)); }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(BatteryRegistry, IntegerReading) {
  // The largest unsigned 64-bit integer, which has no signed reading and must saturate at kMax.
  const Value big = Integer::from_unsigned(std::numeric_limits<std::uint64_t>::max());
  struct Case {
    const char* what;
    std::optional<Value> value;
    std::optional<std::int64_t> expected;
  };
  // The cases cover each plist type. Only integers, reals and booleans have a reading; reals
  // truncate toward zero, NaN reads as 0 and huge reals saturate at both ends.
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"integer", i(-42), -42},
      {"unsigned above the signed range", big, kMax},
      {"real truncated toward zero", r(57.9), 57},
      {"negative real truncated toward zero", r(-2.7), -2},
      {"huge real", r(1e300), kMax},
      {"2^63", r(9223372036854775808.0), kMax},
      {"huge negative real", r(-1e300), kMin},
      {"NaN", r(kNaN), 0},
      {"true", Value(true), 1},
      {"false", Value(false), 0},
      {"string", Value("57"), std::nullopt},
      {"data", Value(qv::plist::Data{1}), std::nullopt},
      {"date", Value(qv::plist::Date{1}), std::nullopt},
      {"array", Value(qv::plist::Array{i(1)}), std::nullopt},
      {"dictionary", Value(d({})), std::nullopt},
      {"uid", Value(qv::plist::Uid{1}), std::nullopt},
  };
  // The optional lets the missing case pass nullptr, standing for a lookup of an absent key.
  for (const Case& c : cases)
    EXPECT_EQ(qv::battery::registry_integer(c.value ? &*c.value : nullptr), c.expected) << c.what;
}

TEST(BatteryRegistry, FlagReading) {
  struct Case {
    const char* what;
    std::optional<Value> value;
    bool expected;
  };
  // NaN and -1 count as set; a string and data never do.
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"true", Value(true), true},
      {"false", Value(false), false},
      {"integer 1", i(1), true},
      {"integer 0", i(0), false},
      {"integer -1", i(-1), true},
      {"real 0.0", r(0.0), false},
      {"real 0.1", r(0.1), true},
      {"NaN", r(kNaN), true},
      {"string", Value("1"), false},
      {"data", Value(qv::plist::Data{1}), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qv::battery::registry_flag(c.value ? &*c.value : nullptr), c.expected) << c.what;
}

// Charging at 12 W (battery power) with 4000 mV and a deficit of 1500 mAh: 30 minutes to full.
std::vector<Dictionary::Entry> charging_base() {
  // There is no CurrentCapacity, so the record exists only because Voltage is present, and cases
  // built on this base leave level absent.
  return {{"IsCharging", Value(true)},
          {"Voltage", i(4000)},
          {"PowerTelemetryData", Value(d({{"BatteryPower", i(12000)}}))},
          {"BatteryData", Value(d({{"FullChargeCapacity", i(3000)}, {"RemainingCapacity", i(1500)}}))}};
}

// Overlays changes on base through insert_or_assign, so a changed key replaces its entry and a new
// key is added; the entries come back in the dictionary's own order.
std::vector<Dictionary::Entry> with(std::vector<Dictionary::Entry> base, std::vector<Dictionary::Entry> changes) {
  Dictionary out = Dictionary::from_entries(std::move(base));
  for (auto& e : changes) out.insert_or_assign(e.key, e.value);
  return std::vector<Dictionary::Entry>(out.begin(), out.end());
}

TEST(BatteryRegistry, Parse) {
  using Expect = std::function<void(BatteryInfo&)>;
  struct Case {
    const char* what;
    std::vector<Dictionary::Entry> registry;
    std::optional<Expect> expected;  // changes to a default record; nothing when no record is expected
  };
  // The expected result for charging_base: BatteryPower 12000 gives 12 W, and the deficit gives
  // the 30 minutes worked out above.
  auto charging = [](BatteryInfo& b) {
    b.charging = true;
    b.watts = 12.0;
    b.minutes_to_full = 30;
  };
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"only a string Voltage", {{"Voltage", Value("4000")}}, Expect([](BatteryInfo&) {})},
      {"only flags", {{"IsCharging", Value(true)}}, std::nullopt},
      {"level above 100", {{"CurrentCapacity", i(150)}}, Expect([](BatteryInfo& b) { b.level = 100; })},
      {"level below 0", {{"CurrentCapacity", i(-5)}}, Expect([](BatteryInfo& b) { b.level = 0; })},
      {"level as a real", {{"CurrentCapacity", r(57.9)}}, Expect([](BatteryInfo& b) { b.level = 57; })},
      {"level as true", {{"CurrentCapacity", Value(true)}}, Expect([](BatteryInfo& b) { b.level = 1; })},
      {"level as a string", {{"CurrentCapacity", Value("57")}}, std::nullopt},
      {"level as a string with a Voltage",
       {{"CurrentCapacity", Value("57")}, {"Voltage", i(4000)}},
       Expect([](BatteryInfo&) {})},
      {"flags from integers and reals",
       {{"CurrentCapacity", i(50)},
        {"IsCharging", i(1)},
        {"ExternalConnected", r(0.0)},
        {"FullyCharged", r(kNaN)},
        {"AdapterDetails", Value(d({{"IsWireless", Value(true)}}))}},
       Expect([](BatteryInfo& b) {
         // IsCharging 1 sets charging and NaN sets fully_charged, while ExternalConnected 0.0
         // stays false. There are no watts, since neither battery power nor amperage is present.
         b.level = 50;
         b.charging = true;
         b.fully_charged = true;
         b.wireless = true;
       })},
      {"charging with battery power", charging_base(), Expect(charging)},
      {"battery power wins over amperage", with(charging_base(), {{"InstantAmperage", i(3000)}}), Expect(charging)},
      {"battery power 0: instant amperage",
       with(charging_base(),
            {{"PowerTelemetryData", Value(d({{"BatteryPower", i(0)}}))}, {"InstantAmperage", i(1500)}}),
       Expect([](BatteryInfo& b) {
         // InstantAmperage 1500 times Voltage 4000 over 1000000 gives 6 W. The 1500 deficit at
         // 4000 is 6, which takes one hour at 6 W.
         b.charging = true;
         b.watts = 6.0;
         b.minutes_to_full = 60;
       })},
      {"amperage when instant amperage is unreadable",
       with(charging_base(),
            {{"PowerTelemetryData", Value(d({}))}, {"InstantAmperage", Value("x")}, {"Amperage", i(1000)}}),
       Expect([](BatteryInfo& b) {
         // Amperage 1000 gives 4 W because the string InstantAmperage is unreadable; 6 over 4 is
         // 1.5 hours, or 90 minutes.
         b.charging = true;
         b.watts = 4.0;
         b.minutes_to_full = 90;
       })},
      {"negative instant amperage: no watts although amperage is positive",
       with(charging_base(),
            {{"PowerTelemetryData", Value(d({}))}, {"InstantAmperage", i(-800)}, {"Amperage", i(1000)}}),
       Expect([](BatteryInfo& b) { b.charging = true; })},
      {"not charging: no watts, no minutes",
       with(charging_base(), {{"IsCharging", Value(false)}, {"InstantAmperage", i(1500)}}),
       Expect([](BatteryInfo&) {})},
      {"adapter watts only while externally connected",
       {{"Voltage", i(4000)},
        {"AdapterDetails", Value(d({{"Watts", i(20)}}))},
        {"PowerTelemetryData", Value(d({{"SystemPowerIn", i(9000)}}))}},
       Expect([](BatteryInfo&) {})},
      {"adapter watts and input power",
       {{"Voltage", i(4000)},
        {"ExternalConnected", Value(true)},
        {"AdapterDetails", Value(d({{"Watts", i(20)}}))},
        {"PowerTelemetryData", Value(d({{"SystemPowerIn", i(9000)}}))}},
       Expect([](BatteryInfo& b) {
         // ExternalConnected enables both readings: adapter Watts 20 taken as is, and
         // SystemPowerIn 9000 divided by 1000.
         b.external_connected = true;
         b.adapter_watts = 20;
         b.input_watts = 9.0;
       })},
      {"adapter watts 0 and no input power",
       {{"Voltage", i(4000)},
        {"ExternalConnected", Value(true)},
        {"AdapterDetails", Value(d({{"Watts", i(0)}}))},
        {"PowerTelemetryData", Value(d({{"SystemPowerIn", i(0)}}))}},
       Expect([](BatteryInfo& b) { b.external_connected = true; })},
      {"health capped at 1",
       {{"Voltage", i(4000)},
        {"BatteryData", Value(d({{"DesignCapacity", i(3000)}, {"NominalChargeCapacity", i(3300)}}))}},
       Expect([](BatteryInfo& b) {
         // Nominal 3300 above design 3000 still reports both capacities, but health stops at 1.
         b.design_capacity = 3000;
         b.full_charge_capacity = 3300;
         b.health = 1.0;
       })},
      {"health as a fraction",
       {{"Voltage", i(4000)},
        {"BatteryData", Value(d({{"DesignCapacity", i(3000)}, {"NominalChargeCapacity", i(2700)}}))}},
       Expect([](BatteryInfo& b) {
         b.design_capacity = 3000;
         b.full_charge_capacity = 2700;
         b.health = 0.9;
       })},
      {"BatteryData an array: capacities from the top level",
       {{"Voltage", i(4000)},
        {"BatteryData", Value(qv::plist::Array{})},
        {"DesignCapacity", i(3000)},
        {"NominalChargeCapacity", i(2700)}},
       Expect([](BatteryInfo& b) {
         // A BatteryData that is an array reads as empty, so the top-level keys are used.
         b.design_capacity = 3000;
         b.full_charge_capacity = 2700;
         b.health = 0.9;
       })},
      {"capacities out of range",
       {{"Voltage", i(4000)},
        {"BatteryData", Value(d({{"DesignCapacity", i(0)}, {"NominalChargeCapacity", i(std::int64_t{1} << 32)}}))}},
       Expect([](BatteryInfo&) {})},
      {"temperature 99", {{"Voltage", i(1)}, {"Temperature", i(99)}}, Expect([](BatteryInfo&) {})},
      {"temperature 100", {{"Voltage", i(1)}, {"Temperature", i(100)}}, Expect([](BatteryInfo& b) {
         // 100 is the lowest accepted temperature; Voltage 1 is there only to produce a record.
         b.temperature = 1.0;
       })},
      {"temperature 8000", {{"Voltage", i(1)}, {"Temperature", i(8000)}}, Expect([](BatteryInfo& b) {
         // 8000 is the highest accepted temperature; the neighbouring cases 99 and 8001 leave the
         // field absent.
         b.temperature = 80.0;
       })},
      {"temperature 8001", {{"Voltage", i(1)}, {"Temperature", i(8001)}}, Expect([](BatteryInfo&) {})},
      {"cycles -1", {{"Voltage", i(1)}, {"CycleCount", i(-1)}}, Expect([](BatteryInfo&) {})},
      {"cycles 0", {{"Voltage", i(1)}, {"CycleCount", i(0)}}, Expect([](BatteryInfo& b) { b.cycles = 0; })},
      {"cycles above 32 bits", {{"Voltage", i(1)}, {"CycleCount", i(std::int64_t{1} << 32)}}, Expect([](BatteryInfo&) {
       })},
      {"full and remaining equal",
       with(charging_base(),
            {{"BatteryData", Value(d({{"FullChargeCapacity", i(3000)}, {"RemainingCapacity", i(3000)}}))}}),
       Expect([](BatteryInfo& b) {
         // Full equals remaining, so there are no minutes even though watts are known.
         b.charging = true;
         b.watts = 12.0;
       })},
      {"watts below 0.5", with(charging_base(), {{"PowerTelemetryData", Value(d({{"BatteryPower", i(400)}}))}}),
       Expect([](BatteryInfo& b) {
         // 0.4 W is below the 0.5 W that an estimate needs.
         b.charging = true;
         b.watts = 0.4;
       })},
      {"a deficit of 1 mAh gives 1 minute, not 0",
       with(charging_base(),
            {{"PowerTelemetryData", Value(d({{"BatteryPower", i(20000)}}))},
             {"BatteryData", Value(d({{"FullChargeCapacity", i(3000)}, {"RemainingCapacity", i(2999)}}))}}),
       Expect([](BatteryInfo& b) {
         // A deficit of 1 at 4000 is 0.004, which at 20 W is 0.012 minutes. That rounds to 0 and
         // is raised to 1.
         b.charging = true;
         b.watts = 20.0;
         b.minutes_to_full = 1;
       })},
      {"full from the nominal capacity, remaining from the true remaining capacity",
       with(charging_base(),
            {{"BatteryData", Value(d({{"NominalChargeCapacity", i(2700)}, {"TrueRemainingCapacity", i(1200)}}))},
             {"FullChargeCapacity", i(9999)},
             {"RemainingCapacity", i(0)}}),
       Expect([](BatteryInfo& b) {
         // BatteryData has no FullChargeCapacity, so full falls back to the nominal 2700 and
         // remaining to TrueRemainingCapacity 1200. The deficit is again 1500, or 30 minutes, and
         // the top-level FullChargeCapacity and RemainingCapacity are not read.
         b.charging = true;
         b.watts = 12.0;
         b.full_charge_capacity = 2700;
         b.minutes_to_full = 30;
       })},
      {"extreme capacities neither overflow nor wrap",
       with(charging_base(),
            {{"BatteryData", Value(d({{"FullChargeCapacity", i(kMax)}, {"RemainingCapacity", i(kMin)}}))}}),
       Expect([](BatteryInfo& b) {
         // The deficit from kMin to kMax, computed in doubles, gives far more minutes than fit, so
         // the estimate saturates at the 32-bit maximum.
         b.charging = true;
         b.watts = 12.0;
         b.minutes_to_full = std::numeric_limits<std::uint32_t>::max();
       })},
  };
  for (const Case& c : cases) {
    const auto got = qv::battery::parse_battery_registry(d(c.registry));
    // A case with no expected edits requires the parser to produce no record at all.
    if (!c.expected) {
      EXPECT_FALSE(got) << c.what;
      continue;
    }
    BatteryInfo want;
    (*c.expected)(want);
    ASSERT_TRUE(got) << c.what;
    // Reals are compared after rounding to what the JSON line shows.
    auto near = [](std::optional<double> a, std::optional<double> b) {
      // Two absent values match, an absent value never matches a present one, and present values
      // match within 1e-9.
      return a.has_value() == b.has_value() && (!a || std::abs(*a - *b) < 1e-9);
    };
    EXPECT_TRUE(near(got->watts, want.watts)) << c.what;
    EXPECT_TRUE(near(got->health, want.health)) << c.what;
    EXPECT_TRUE(near(got->input_watts, want.input_watts)) << c.what;
    EXPECT_TRUE(near(got->temperature, want.temperature)) << c.what;
    // The reals are copied from want once they have been checked, so the exact comparison below
    // covers only the other fields.
    BatteryInfo g = *got;
    g.watts = want.watts;
    g.health = want.health;
    g.input_watts = want.input_watts;
    g.temperature = want.temperature;
    EXPECT_EQ(g, want) << c.what;
  }
}

}  // namespace
