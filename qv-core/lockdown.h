// The phone's lockdown service: every message either way is a property-list dictionary behind a 4-byte
// big-endian length. This module holds the framing, the request/reply exchange with its time limits, the
// requests the system sends, the readers of what the phone and usbmuxd give back (pairing record, error
// text, carrier bundles), the TLS switch of a lockdown connection, and the describe task that names a new
// phone.
//
// The pairing record holds the host's private key: nothing here logs it, prints it or puts any part of it
// into an error text.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/expected.h"
#include "qv-base/plist.h"
#include "qv-core/error.h"
#include "qv-core/protocol_error.h"

namespace qv::lockdown {

inline constexpr std::uint16_t kPort = 62078;
inline constexpr std::uint32_t kMaxBody = 4'000'000;
inline constexpr std::string_view kLabel = "Quorvanta";

// ---------------------------------------------------------------------------------------------------------
// Messages

// One frame: the 4-byte big-endian body length, then the dictionary as an XML property list. Plist when
// the writer fails, TooLarge when the body exceeds kMaxBody.
qv::expected<std::vector<std::uint8_t>, ProtocolError> encode_message(const plist::Dictionary& dict);

// The dictionary of a received body (XML, binary or plain-text property list).
qv::expected<plist::Dictionary, ProtocolError> decode_message(std::span<const std::uint8_t> body);

// The body length announced by a received frame head, or Malformed("lockdown frame length") when it is 0
// or above kMaxBody.
qv::expected<std::uint32_t, ProtocolError> check_length(std::span<const std::uint8_t, 4> head);

// The request dictionaries, keys in the order the phone is sent them.
plist::Dictionary get_value_request(std::string_view key);
plist::Dictionary start_session_request(std::string_view host_id, std::string_view system_buid);
plist::Dictionary start_service_request(std::string_view service);
plist::Dictionary stop_session_request(std::string_view session_id);
plist::Dictionary io_registry_request(std::string_view entry_name);

// A reply's "Error" when it is a string, else "unknown".
std::string error_text(const plist::Dictionary& reply);

// ---------------------------------------------------------------------------------------------------------
// Pairing record

// The host identity under which the computer is paired with a phone. Holds the private key: never log it.
struct PairRecord {
  std::string host_id;
  std::string system_buid;
  std::vector<std::uint8_t> host_certificate;  // DER
  std::vector<std::uint8_t> host_private_key;  // DER: PKCS#1 (RSA), PKCS#8 or SEC1 (EC)
};

// Reads a pairing record (an XML or binary property list) as usbmuxd hands it over. Failures are
// CoreError::Lockdown with "unreadable pairing record", "pairing record has no {key}", "unreadable host
// certificate" or "unreadable host key", checked in that order of keys.
qv::expected<PairRecord, CoreError> parse_pair_record(std::span<const std::uint8_t> bytes);

// SystemBUID when it is a string.
const std::string* pair_record_system_buid(const plist::Dictionary& record);
// The bytes of a data or string value under `key`.
std::optional<std::span<const std::uint8_t>> pair_record_bytes(const plist::Dictionary& record, std::string_view key);

}  // namespace qv::lockdown
