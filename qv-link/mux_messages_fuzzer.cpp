// usbmuxd messages as they arrive: a header and its payload. Checks the header rule, that readers of a
// decoded payload hold their promises, and that any accepted dictionary frames into a message that reads
// back as the same dictionary.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "qv-base/plist_fuzz.h"
#include "qv-link/mux_messages.h"

namespace {

using qv::plist::fuzz::broken;

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void check_readers(const qv::plist::Dictionary& dict) {
  if (auto devices = qv::mux::parse_device_list(dict)) {
    if (!std::is_sorted(devices->begin(), devices->end(),
                        [](const auto& a, const auto& b) { return a.serial < b.serial; }))
      broken("device list not sorted");
  } else if (dict.find("DeviceList") && dict.find("DeviceList")->as_array()) {
    broken("device list refused although DeviceList is an array");
  }
  const qv::mux::UsbmuxEvent event = qv::mux::parse_event(dict);
  if (const auto* attached = std::get_if<qv::mux::UsbmuxEvent::Attached>(&event.kind)) {
    if (qv::mux::parse_device(dict) != attached->device) broken("Attached event differs from its device");
  }
  if (auto n = qv::mux::reply_number(dict)) {
    if (!dict.find("Number")->as_integer() || dict.find("Number")->as_integer()->negative())
      broken("reply number from a non-number");
  }
  (void)qv::mux::pair_record_data(dict);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < qv::mux::kHeaderSize) return 0;
  const std::span<const std::uint8_t, qv::mux::kHeaderSize> header(data, qv::mux::kHeaderSize);
  const auto length = qv::mux::check_header(header);
  const std::uint32_t total = le32(data);
  const bool valid = total >= 16 && total <= qv::mux::kMaxMessageSize && le32(data + 4) == 1 && le32(data + 8) == 8;
  if (length.has_value() != valid || (length && *length != total - 16)) broken("header rule");

  // Decode what follows the header whether or not its length matches, as far as the data goes.
  const std::span<const std::uint8_t> rest(data + qv::mux::kHeaderSize, size - qv::mux::kHeaderSize);
  const auto payload = length ? rest.first(std::min<std::size_t>(*length, rest.size())) : rest;
  auto dict = qv::mux::decode_payload(payload);
  if (!dict) {
    if (dict.error().text().empty()) broken("error without a text");
    return 0;
  }
  check_readers(*dict);
  qv::plist::fuzz::check_round_trip(*dict);

  auto framed = qv::mux::frame_plist(*dict, le32(data + 12));
  if (!framed) return 0;  // too large, or a date the XML form cannot spell
  const auto back_length = qv::mux::check_header(std::span<const std::uint8_t, 16>(framed->data(), 16));
  if (!back_length || *back_length != framed->size() - 16) broken("framed header does not check");
  auto back = qv::mux::decode_payload(std::span(*framed).subspan(16));
  if (!back || !(qv::plist::Value(*back) == qv::plist::fuzz::whole_seconds(*dict))) broken("framed payload");
  return 0;
}
