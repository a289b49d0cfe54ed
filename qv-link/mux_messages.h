// The message layer of the usbmuxd protocol: a 16-byte little-endian header (length including the
// header, version 1, message type 8 for property lists, tag) followed by a property-list payload. Pure
// functions; the client that moves the bytes lives elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "qv-base/expected.h"
#include "qv-base/plist.h"
#include "qv-link/protocol_error.h"

namespace qv::mux {

inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::uint32_t kMaxMessageSize = 1'048'576;
inline constexpr std::size_t kMaxPayloadSize = kMaxMessageSize - kHeaderSize;
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::uint32_t kMessagePlist = 8;

inline constexpr std::string_view kClientVersionString = "Quorvanta-Desktop-1";
inline constexpr std::string_view kProgName = "QuorvantaDesktop";
inline constexpr std::uint64_t kLibUsbMuxVersion = 3;

// An iPhone attached by USB, as usbmuxd lists it.
struct UsbmuxDevice {
  std::string serial;
  std::uint32_t device_id = 0;
  friend bool operator==(const UsbmuxDevice&, const UsbmuxDevice&) = default;
};

// One request to usbmuxd.
struct UsbmuxRequest {
  struct ListDevices {};
  struct Listen {};
  struct Connect {
    std::uint32_t device_id = 0;
    std::uint16_t port = 0;  // the TCP port on the phone, in host order
  };
  struct ReadPairRecord {
    std::string udid;  // the phone's serial number
  };
  using Kind = std::variant<ListDevices, Listen, Connect, ReadPairRecord>;

  template <class K>
  requires std::is_constructible_v<Kind, K&&> UsbmuxRequest(K&& kind) : kind(std::forward<K>(kind)) {}

  Kind kind;
};

// One message that usbmuxd sends on a Listen connection.
struct UsbmuxEvent {
  struct Attached {
    UsbmuxDevice device;
    friend bool operator==(const Attached&, const Attached&) = default;
  };
  struct Detached {
    std::uint32_t device_id = 0;
    friend bool operator==(const Detached&, const Detached&) = default;
  };
  // Any other message.
  struct Other {
    friend bool operator==(const Other&, const Other&) = default;
  };
  using Kind = std::variant<Attached, Detached, Other>;

  template <class K>
  requires std::is_constructible_v<Kind, K&&> UsbmuxEvent(K&& kind) : kind(std::forward<K>(kind)) {}

  Kind kind;
  friend bool operator==(const UsbmuxEvent&, const UsbmuxEvent&) = default;
};

// One complete message (header and XML payload) for a request.
qv::expected<std::vector<std::uint8_t>, ProtocolError> encode_request(const UsbmuxRequest& request, std::uint32_t tag);

// One complete message for any dictionary: TooLarge when the payload exceeds kMaxPayloadSize.
qv::expected<std::vector<std::uint8_t>, ProtocolError> frame_plist(const plist::Dictionary& dict, std::uint32_t tag);

// The payload length of a received header, or Malformed("usbmux header"). The tag is not looked at.
qv::expected<std::uint32_t, ProtocolError> check_header(std::span<const std::uint8_t, kHeaderSize> header);

// The top-level dictionary of a received payload (XML, binary or plain-text property list).
qv::expected<plist::Dictionary, ProtocolError> decode_payload(std::span<const std::uint8_t> payload);

// "Number" of a reply as an unsigned number; nothing when missing, not an integer or negative.
std::optional<std::uint64_t> reply_number(const plist::Dictionary& reply);
// "DeviceID" in the same way.
std::optional<std::uint64_t> reply_device_id(const plist::Dictionary& dict);

// A device-list entry or an Attached message as a USB device, or nothing.
std::optional<UsbmuxDevice> parse_device(const plist::Dictionary& entry);

// The USB devices of a ListDevices reply, sorted stably by serial (byte order).
qv::expected<std::vector<UsbmuxDevice>, ProtocolError> parse_device_list(const plist::Dictionary& reply);

// A message read on a Listen connection; never an error.
UsbmuxEvent parse_event(const plist::Dictionary& message);

// True when a ReadPairRecord reply has a "PairRecordData" entry of any kind.
bool pair_record_data(const plist::Dictionary& reply);

}  // namespace qv::mux
