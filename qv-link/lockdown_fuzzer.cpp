// Lockdown frames as they arrive from the phone, one after another: the length rule, the body's property
// list, and every reader the device-facts session applies to a reply (error text, values, carrier
// bundles, the IORegistry reply with its battery registry, and the pairing record reader). Checks that the
// readers keep their promises and that an accepted dictionary frames into a message that reads back the
// same.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "qv-base/plist_fuzz.h"
#include "qv-link/battery_registry.h"
#include "qv-link/lockdown.h"

namespace {

using qv::plist::fuzz::broken;

void check_battery(const qv::plist::Dictionary& registry) {
  const auto info = qv::battery::parse_battery_registry(registry);
  if (!info) {
    if (registry.find("Voltage")) broken("no battery record although Voltage is present");
    return;
  }
  if (info->level && *info->level > 100) broken("level above 100");
  if (info->health && !(*info->health > 0.0 && *info->health <= 1.0)) broken("health outside 0..1");
  if (info->temperature && !(*info->temperature >= 1.0 && *info->temperature <= 80.0))
    broken("temperature outside 1..80");
  if (info->minutes_to_full && (*info->minutes_to_full == 0 || !info->watts)) broken("minutes to full");
  if (info->watts && !info->charging) broken("watts while not charging");
  if ((info->adapter_watts || info->input_watts) && !info->external_connected) broken("adapter while not connected");
  if (info->adapter_watts && *info->adapter_watts == 0) broken("adapter watts 0");
  if (info->input_watts && !(*info->input_watts > 0.0)) broken("input watts not positive");
  if (info->design_capacity && *info->design_capacity == 0) broken("design capacity 0");
  if (info->full_charge_capacity && *info->full_charge_capacity == 0) broken("full charge capacity 0");
}

void check_readers(const qv::plist::Dictionary& reply) {
  if (qv::lockdown::error_text(reply).empty()) broken("empty error text");
  if (const qv::plist::Value* bundles = reply.find("Value"); bundles && bundles->as_array()) {
    if (qv::lockdown::carrier_bundles(*bundles->as_array()).size() > bundles->as_array()->size())
      broken("more SIM entries than elements");
  }
  check_battery(reply);
  if (const qv::plist::Value* diagnostics = reply.find("Diagnostics"); diagnostics && diagnostics->as_dictionary()) {
    if (const qv::plist::Value* registry = diagnostics->as_dictionary()->find("IORegistry");
        registry && registry->as_dictionary())
      check_battery(*registry->as_dictionary());
  }
}

void check_pair_record(std::span<const std::uint8_t> body) {
  auto record = qv::lockdown::parse_pair_record(body);
  if (!record) {
    if (!record.error().is<qv::CoreError::Lockdown>()) broken("pairing record error of another kind");
    return;
  }
  if (record->host_certificate.empty() || record->host_private_key.empty()) broken("empty identity");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> rest(data, size);
  while (rest.size() >= 4) {
    const std::span<const std::uint8_t, 4> head(rest.data(), 4);
    const std::uint32_t announced = static_cast<std::uint32_t>(head[0]) << 24 |
                                    static_cast<std::uint32_t>(head[1]) << 16 |
                                    static_cast<std::uint32_t>(head[2]) << 8 | head[3];
    const auto length = qv::lockdown::check_length(head);
    if (length.has_value() != (announced >= 1 && announced <= qv::lockdown::kMaxBody)) broken("length rule");
    if (!length) return 0;  // the reader stops here: nothing after a bad length is read
    rest = rest.subspan(4);
    const auto body = rest.first(std::min<std::size_t>(*length, rest.size()));
    rest = rest.subspan(body.size());

    check_pair_record(body);
    auto dict = qv::lockdown::decode_message(body);
    if (!dict) {
      if (dict.error().text().empty()) broken("error without a text");
      continue;
    }
    check_readers(*dict);
    qv::plist::fuzz::check_round_trip(*dict);

    auto framed = qv::lockdown::encode_message(*dict);
    if (!framed) continue;  // a date the XML form cannot spell
    const auto back_length = qv::lockdown::check_length(std::span<const std::uint8_t, 4>(framed->data(), 4));
    if (!back_length || *back_length != framed->size() - 4) broken("framed length does not check");
    auto back = qv::lockdown::decode_message(std::span(*framed).subspan(4));
    if (!back || !(qv::plist::Value(*back) == qv::plist::fuzz::whole_seconds(*dict))) broken("framed body");
  }
  return 0;
}
