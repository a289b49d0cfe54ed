// The phone's lockdown service: every message either way is a property-list dictionary behind a 4-byte
// big-endian length. This module holds the framing, the request/reply exchange with its time limits, the
// requests the system sends, the readers of what the phone and usbmuxd give back (pairing record, error
// text, carrier bundles) and the TLS switch of a lockdown connection; and, in namespace battery, the
// device-facts query that runs a lockdown session and the diagnostics relay on top of them.
//
// The pairing record holds the host's private key: nothing here logs it, prints it or puts any part of it
// into an error text.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/expected.h"
#include "qv-base/plist.h"
#include "qv-link/error.h"
#include "qv-link/mux.h"
#include "qv-link/phone.h"
#include "qv-link/protocol_error.h"
#include "qv-ipc/status.h"

namespace qv::lockdown {

using async::awaitable;

inline constexpr std::uint16_t kPort = 62078;
inline constexpr std::uint32_t kMaxBody = 4'000'000;
inline constexpr std::string_view kLabel = "Quorvanta";
inline constexpr std::string_view kLogTarget = "qv_core::lockdown";

// The limit of every send, every reply read, every TLS handshake and of closing a connection.
inline constexpr std::chrono::seconds kTimeout{5};

struct Limits {
  std::chrono::steady_clock::duration io = kTimeout;
};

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

// One SimInfo per dictionary among the elements of a CarrierBundleInfoArray (other elements are skipped):
// CFBundleIdentifier, MCC and MNC, each kept only when it is a string.
std::vector<ipc::SimInfo> carrier_bundles(const plist::Array& elements);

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

// ---------------------------------------------------------------------------------------------------------
// Streams

// The stream of one lockdown exchange: a plain phone stream, or TLS over one (held on the heap). It
// models Asio's AsyncReadStream and AsyncWriteStream whichever form it has. Dropping it closes the
// connection.
class LockdownStream {
 public:
  using executor_type = mux::PhoneStream::executor_type;

  LockdownStream(mux::PhoneStream plain) : s_(std::move(plain)) {}
  LockdownStream(LockdownStream&&) noexcept = default;
  LockdownStream& operator=(LockdownStream&&) noexcept = default;

  bool is_tls() const { return std::holds_alternative<std::unique_ptr<Tls>>(s_); }
  executor_type get_executor() {
    return is_tls() ? std::get<1>(s_)->stream.get_executor() : std::get<0>(s_).get_executor();
  }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          if (is_tls())
            std::get<1>(s_)->stream.async_read_some(b, std::move(handler));
          else
            std::get<0>(s_).async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          if (is_tls())
            std::get<1>(s_)->stream.async_write_some(b, std::move(handler));
          else
            std::get<0>(s_).async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

 private:
  // The configuration lives as long as the connection that uses it.
  struct Tls {
    std::unique_ptr<asio::ssl::context> config;
    asio::ssl::stream<mux::PhoneStream> stream;
    Tls(std::unique_ptr<asio::ssl::context> c, mux::PhoneStream plain)
        : config(std::move(c)), stream(std::move(plain), *config) {}
  };
  explicit LockdownStream(std::unique_ptr<Tls> tls) : s_(std::move(tls)) {}

  friend awaitable<qv::expected<LockdownStream, CoreError>> start_tls(LockdownStream, const PairRecord&, Limits);
  friend awaitable<void> close(LockdownStream, Limits);

  std::variant<mux::PhoneStream, std::unique_ptr<Tls>> s_;
};

// Writes a whole frame. The stream's error, or a write that accepts no byte.
awaitable<std::error_code> write_frame(LockdownStream& stream, std::span<const std::uint8_t> frame);

// Reads one frame and decodes it: Io (also for a stream that ends inside the frame) or Protocol. A length
// of 0 or above kMaxBody fails before any body byte is read.
awaitable<qv::expected<plist::Dictionary, CoreError>> read_frame(LockdownStream& stream);

// Encodes and writes a request within limits.io; reads nothing. Protocol, Io or Timeout.
awaitable<qv::expected<void, CoreError>> send(LockdownStream& stream, const plist::Dictionary& request,
                                              Limits limits = {});

// send, then the reply read within a further limits.io. The reply is not judged: one carrying "Error" is
// still a reply. After a failure the stream is out of step; drop it.
awaitable<qv::expected<plist::Dictionary, CoreError>> request(LockdownStream& stream, const plist::Dictionary& request,
                                                              Limits limits = {});

// GetValue for `key`: a copy of the reply's "Value" of whatever type, or nothing when it has none (a
// refused key reads as an absent value).
awaitable<qv::expected<std::optional<plist::Value>, CoreError>> get_value(LockdownStream& stream, std::string_view key,
                                                                          Limits limits = {});

// Switches a plain stream to TLS with the pairing record's host identity (see tls.h); a stream already in
// TLS comes back at once. Lockdown("host identity: {}") when OpenSSL refuses the identity, before anything
// is sent; Timeout when the handshake takes longer than limits.io; Io with OpenSSL's error when it fails.
// On failure the stream is dropped.
awaitable<qv::expected<LockdownStream, CoreError>> start_tls(LockdownStream stream, const PairRecord& record,
                                                             Limits limits = {});

// An orderly close within limits.io (TLS close_notify, not waiting for the phone's, then the end of the
// sending direction, and what the phone still sends read and dropped until its own end); failures and
// the limit are ignored. The stream is dropped at the end.
awaitable<void> close(LockdownStream stream, Limits limits = {});

}  // namespace qv::lockdown

namespace qv::battery {

using async::awaitable;

// What the device-facts query keeps between runs: the diagnostics relay's connection and the device facts
// read in the lockdown session that started it (a UsbDetails without battery).
struct RelaySession {
  lockdown::LockdownStream relay;
  ipc::UsbDetails facts;
};

struct QueryOptions {
  lockdown::Limits lockdown;
  mux::Options mux;
};

// The phone's device facts and battery state. With a kept relay session in `slot`, one IORegistry
// request on it; otherwise the pairing record, a lockdown session (TLS when the phone asks), five
// GetValue requests, StartService for the diagnostics relay, StopSession, and the relay's connection
// (TLS when asked). The slot is emptied when the query begins and filled again only on success.
awaitable<qv::expected<ipc::UsbDetails, CoreError>> query_details(phone::PhoneTarget target,
                                                                  std::optional<RelaySession>& slot,
                                                                  QueryOptions options = {});

}  // namespace qv::battery
