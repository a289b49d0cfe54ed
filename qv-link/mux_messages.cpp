/*
 * Builds and reads usbmuxd messages without touching any socket. encode_request fills in the keys
 * for one kind of request plus the common client keys, then passes the dictionary to frame_plist,
 * which writes the length, version, message type and tag ahead of the XML payload. On the
 * receiving side, check_header gives the payload length the caller must read next, and
 * decode_payload turns those bytes into a dictionary. The parse_ and reply_ helpers then pull
 * devices, events and numbers out of that dictionary, returning nothing instead of failing when an
 * entry has the wrong kind.
 */
#include "qv-link/mux_messages.h"

#include <algorithm>
#include <cstring>

namespace qv::mux {

namespace {

// Lets std::visit take one lambda per request alternative; the deduction guide below allows
// Overloaded{...} without naming the lambda types.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Writes v least significant byte first: 0x00000110 becomes the bytes 10 01 00 00. p needs room
// for four bytes.
void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Each byte is widened to uint32_t before shifting, so a byte of 0xFF shifted by 24 cannot
// overflow the int it would otherwise be promoted to.
std::uint32_t get_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A missing key and a non-integer value both give nothing; the tests show that a negative integer
// gives nothing as well.
std::optional<std::uint64_t> unsigned_entry(const plist::Dictionary& dict, std::string_view key) {
  const plist::Value* v = dict.find(key);
  if (!v) return std::nullopt;
  const plist::Integer* i = v->as_integer();
  if (!i) return std::nullopt;
  return i->as_unsigned();
}

// Ids above UINT32_MAX give nothing rather than being truncated, so 4294967296 does not wrap to 0.
std::optional<std::uint32_t> device_id_of(const plist::Dictionary& dict) {
  const auto id = reply_device_id(dict);
  if (!id || *id > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*id);
}

// Null when the key is missing or the value is not a string; the pointer refers into dict and is
// only valid while dict lives.
const std::string* string_entry(const plist::Dictionary& dict, std::string_view key) {
  const plist::Value* v = dict.find(key);
  return v ? v->as_string() : nullptr;
}

}  // namespace

qv::expected<std::vector<std::uint8_t>, ProtocolError> encode_request(const UsbmuxRequest& request, std::uint32_t tag) {
  plist::Dictionary dict;
  // Each alternative returns its MessageType. The Connect and ReadPairRecord lambdas capture dict
  // by reference because they add their own keys first.
  const std::string_view type =
      std::visit(Overloaded{
                     [](const UsbmuxRequest::ListDevices&) { return std::string_view("ListDevices"); },
                     [](const UsbmuxRequest::Listen&) { return std::string_view("Listen"); },
                     [&](const UsbmuxRequest::Connect& c) {
                       dict.insert_or_assign("DeviceID", plist::Integer::from_unsigned(c.device_id));
                       // usbmuxd takes the port in network byte order, read as a little-endian number.
                       const auto swapped = static_cast<std::uint16_t>((c.port >> 8) | (c.port << 8));
                       // Worked example: port 62078 is 0xF27E and goes out as 0x7EF2, which is
                       // 32498. The uint16_t cast drops the bits that c.port << 8 pushes above 16
                       // after promotion to int.
                       dict.insert_or_assign("PortNumber", plist::Integer::from_unsigned(swapped));
                       return std::string_view("Connect");
                     },
                     [&](const UsbmuxRequest::ReadPairRecord& r) {
                       dict.insert_or_assign("PairRecordID", r.udid);
                       return std::string_view("ReadPairRecord");
                     },
                 },
                 request.kind);
  dict.insert_or_assign("MessageType", type);
  dict.insert_or_assign("ClientVersionString", kClientVersionString);
  dict.insert_or_assign("ProgName", kProgName);
  dict.insert_or_assign("kLibUSBMuxVersion", plist::Integer::from_unsigned(kLibUsbMuxVersion));
  // The only ways this can fail are frame_plist's: a value the XML writer refuses, or a payload
  // larger than kMaxPayloadSize.
  return frame_plist(dict, tag);
}

qv::expected<std::vector<std::uint8_t>, ProtocolError> frame_plist(const plist::Dictionary& dict, std::uint32_t tag) {
  std::string payload;
  // The payload is built first because the header's length word depends on its size.
  if (auto w = plist::append_xml(payload, dict); !w) return qv::unexpected(ProtocolError::plist(w.error()));
  // Limiting the payload keeps the total within kMaxMessageSize, so the uint32_t cast below cannot
  // truncate. A payload of exactly kMaxPayloadSize still frames and passes check_header.
  if (payload.size() > kMaxPayloadSize) return qv::unexpected(ProtocolError::too_large());
  std::vector<std::uint8_t> out(kHeaderSize + payload.size());
  // The length counts the header too: a 100-byte payload gives 116.
  put_le32(out.data(), static_cast<std::uint32_t>(out.size()));
  put_le32(out.data() + 4, kVersion);
  put_le32(out.data() + 8, kMessagePlist);
  put_le32(out.data() + 12, tag);
  std::memcpy(out.data() + kHeaderSize, payload.data(), payload.size());
  return out;
}

qv::expected<std::uint32_t, ProtocolError> check_header(std::span<const std::uint8_t, kHeaderSize> header) {
  const std::uint32_t length = get_le32(header.data());
  const std::uint32_t version = get_le32(header.data() + 4);
  const std::uint32_t type = get_le32(header.data() + 8);
  // Lengths below kHeaderSize are refused so that the subtraction below cannot wrap. A length of
  // 16 means an empty payload. The tag is never checked.
  if (length < kHeaderSize || length > kMaxMessageSize || version != kVersion || type != kMessagePlist)
    return qv::unexpected(ProtocolError::malformed("usbmux header"));
  return length - static_cast<std::uint32_t>(kHeaderSize);
}

qv::expected<plist::Dictionary, ProtocolError> decode_payload(std::span<const std::uint8_t> payload) {
  // Accepts XML, binary and text property lists; only a dictionary at the top level is kept.
  auto value = plist::read(payload);
  if (!value) return qv::unexpected(ProtocolError::plist(std::move(value.error())));
  plist::Dictionary* dict = value->as_dictionary();
  if (!dict) return qv::unexpected(ProtocolError::malformed("usbmux plist is not a dictionary"));
  return std::move(*dict);
}

std::optional<std::uint64_t> reply_number(const plist::Dictionary& reply) { return unsigned_entry(reply, "Number"); }

std::optional<std::uint64_t> reply_device_id(const plist::Dictionary& dict) { return unsigned_entry(dict, "DeviceID"); }

std::optional<UsbmuxDevice> parse_device(const plist::Dictionary& entry) {
  const plist::Value* props_value = entry.find("Properties");
  // An entry counts as a device only if its Properties dictionary has ConnectionType "USB" and a
  // string SerialNumber. Network phones and entries with a missing or wrongly typed field give
  // nothing.
  const plist::Dictionary* props = props_value ? props_value->as_dictionary() : nullptr;
  if (!props) return std::nullopt;
  const std::string* connection = string_entry(*props, "ConnectionType");
  if (!connection || *connection != "USB") return std::nullopt;
  const std::string* serial = string_entry(*props, "SerialNumber");
  if (!serial) return std::nullopt;
  // DeviceID is read from the entry itself, not from its Properties.
  const auto id = device_id_of(entry);
  if (!id) return std::nullopt;
  return UsbmuxDevice{*serial, *id};
}

qv::expected<std::vector<UsbmuxDevice>, ProtocolError> parse_device_list(const plist::Dictionary& reply) {
  const plist::Value* list_value = reply.find("DeviceList");
  const plist::Array* list = list_value ? list_value->as_array() : nullptr;
  // Only a missing or non-array DeviceList fails; an empty array gives an empty list.
  if (!list) return qv::unexpected(ProtocolError::malformed("DeviceList missing"));
  std::vector<UsbmuxDevice> devices;
  for (const plist::Value& item : *list) {
    const plist::Dictionary* entry = item.as_dictionary();
    // Items that are not dictionaries, and entries parse_device refuses, are skipped rather than
    // failing the whole list.
    if (!entry) continue;
    if (auto device = parse_device(*entry)) devices.push_back(std::move(*device));
  }
  // The sort is stable, so devices with equal serials keep the reply's order. Serials compare as
  // bytes: an empty serial comes first and a multibyte UTF-8 serial comes after "z".
  std::stable_sort(devices.begin(), devices.end(),
                   [](const UsbmuxDevice& a, const UsbmuxDevice& b) { return a.serial < b.serial; });
  return devices;
}

UsbmuxEvent parse_event(const plist::Dictionary& message) {
  const std::string* type = string_entry(message, "MessageType");
  // A missing or non-string MessageType, an Attached message that is not a USB device, and a
  // Detached message without a usable DeviceID all fall through to Other. No input makes this
  // function fail.
  if (!type) return UsbmuxEvent::Other{};
  if (*type == "Attached") {
    if (auto device = parse_device(message)) return UsbmuxEvent::Attached{std::move(*device)};
  } else if (*type == "Detached") {
    if (auto id = device_id_of(message)) return UsbmuxEvent::Detached{*id};
  }
  return UsbmuxEvent::Other{};
}

// Only presence is checked; a string value counts the same as data.
bool pair_record_data(const plist::Dictionary& reply) { return reply.find("PairRecordData") != nullptr; }

}  // namespace qv::mux
