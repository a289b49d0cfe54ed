// The companion app's HTTP API on phone port 8088, as far as the hello needs it: a response-head reader
// that takes one byte per read (so the stream is left exactly after the head), the head parser, the
// hello exchange, and the checks that decide whether the app can carry the tunnel.
//
// No HTTP library is involved: the requests are fixed texts and the reading is done here.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qv-base/async.h"
#include "qv-base/expected.h"
#include "qv-link/error.h"
#include "qv-link/mux.h"
#include "qv-link/phone.h"
#include "qv-phone/phone_api.h"
#include "qv-link/protocol_error.h"

namespace qv::phone {

// The hello request, written whole before anything is read.
inline constexpr std::string_view kHelloRequest =
    "GET /tarnoplex/hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

// A response head may hold at most this many bytes, its blank line included.
inline constexpr std::size_t kMaxHeadBytes = 8192;
// A hello body must declare between 1 and this many bytes.
inline constexpr std::uint64_t kMaxHelloBody = 8192;
// The whole hello exchange, the connection included.
inline constexpr std::chrono::seconds kHelloTimeout{5};

// The app's name, and the capabilities this system looks for.
inline constexpr std::string_view kAppService = "Tarnoplex";
inline constexpr std::string_view kCapSocks5Tcp = "socks5-tcp";
inline constexpr std::string_view kCapUdpOverUsb = "udp-over-usb-v1";
inline constexpr std::string_view kCapSessionWatch = "session-watch-v1";
inline constexpr std::string_view kCapDnsForward = "dns-forward-v1";

struct ResponseHead {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> content_length;  // of the first Content-Length header, when a number
  friend bool operator==(const ResponseHead&, const ResponseHead&) = default;
};

struct HelloOptions {
  std::chrono::steady_clock::duration timeout = kHelloTimeout;
};

// Reads a response head one byte per read and gives its bytes, the final CR LF CR LF included; nothing
// behind the head is taken from the stream. The end of the stream before the blank line is Io (early
// eof); kMaxHeadBytes bytes without it is Protocol(TooLarge). No time limit of its own: the caller puts
// it under one and may abandon it.
template <class Stream>
async::awaitable<qv::expected<std::string, CoreError>> read_response_head(Stream& stream) {
  std::string head;
  char byte = 0;
  for (;;) {
    std::error_code ec;
    const std::size_t n =
        co_await stream.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof || (!ec && n == 0)) {
      co_return qv::unexpected(CoreError(make_error_code(mux::StreamError::EarlyEof)));
    }
    if (ec) co_return qv::unexpected(CoreError(ec));
    head.push_back(byte);
    if (head.ends_with("\r\n\r\n")) co_return head;
    if (head.size() >= kMaxHeadBytes) co_return qv::unexpected(CoreError(ProtocolError::too_large()));
  }
}

// The status code and content length of a head. Malformed "http head" when it is not UTF-8, "http
// status" when the status line is not "HTTP/1.1 " followed by a three-character number.
qv::expected<ResponseHead, ProtocolError> parse_http_response_head(std::string_view head);

// One hello exchange on a new connection to port 8088, closed when done. PhoneTooOld when the reply is
// not 200 with a Content-Length from 1 to kMaxHelloBody; no time limit of its own.
async::awaitable<qv::expected<phone_api::Hello, CoreError>> get_hello(PhoneTarget target);

// get_hello under one time limit that covers the connection too; Timeout when it runs out.
async::awaitable<qv::expected<phone_api::Hello, CoreError>> fetch_hello(PhoneTarget target, HelloOptions options = {});

// A UUID in one of its standard text forms: 32 hexadecimal digits; 8-4-4-4-12 digits with hyphens;
// that form in braces; or that form after "urn:uuid:" (the prefix in any case).
bool is_uuid(std::string_view text);

// Passes when the app is the one this system speaks to: its name, protocol version 1, a UUID session
// and the capability "socks5-tcp"; otherwise ProtocolError::Incompatible.
qv::expected<void, ProtocolError> check_phone_compatibility(const phone_api::Hello& hello);

// Whether `name` is one of the hello's capabilities, byte for byte.
bool has_capability(const phone_api::Hello& hello, std::string_view name);

}  // namespace qv::phone
