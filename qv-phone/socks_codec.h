// The SOCKS5 handshake as the local relay reads it (RFC 1928): the client's greeting and request, the
// address that follows ATYP, and the length-prefixed frames of the UDP extension. Generic over the
// stream types so that tests and fuzzers can drive them over memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/expected.h"
#include "qv-link/error.h"
#include "qv-link/mux.h"
#include "qv-link/protocol_error.h"

namespace qv::forwarder {

using async::awaitable;

inline constexpr std::uint8_t kSocksVersion = 5;
inline constexpr std::uint8_t kMethodNoAuth = 0;
inline constexpr std::uint8_t kCmdConnect = 1;
inline constexpr std::uint8_t kCmdUdpAssociate = 3;
// The companion app's extension: turns the connection into datagram frames.
inline constexpr std::uint8_t kCmdUdpOverUsb = 0xF0;
inline constexpr std::uint8_t kAtypIpv4 = 1;
inline constexpr std::uint8_t kAtypDomain = 3;
inline constexpr std::uint8_t kAtypIpv6 = 4;

// A completed handshake: the stream to the phone's SOCKS5 server past the method negotiation, the
// request's VER CMD RSV ATYP, and DST.ADDR with DST.PORT exactly as the client sent them.
template <class Phone>
struct BasicSocksRequest {
  Phone phone;
  std::array<std::uint8_t, 4> header{};
  std::vector<std::uint8_t> address;

  std::uint8_t command() const { return header[1]; }
  // DST.PORT, big-endian in the last two address bytes.
  std::uint16_t port() const {
    const std::size_t n = address.size();
    return static_cast<std::uint16_t>(address[n - 2] << 8 | address[n - 1]);
  }
};

// Total length of an address part (length byte or first address byte included, port included) given
// ATYP and its first byte; none for an unknown ATYP.
constexpr std::optional<std::size_t> socks_address_length(std::uint8_t atyp, std::uint8_t first) {
  switch (atyp) {
    case kAtypIpv4:
      return 6;
    case kAtypIpv6:
      return 18;
    case kAtypDomain:
      return std::size_t{first} + 3;
    default:
      return std::nullopt;
  }
}

// Reads the address part that follows ATYP: 6 bytes for IPv4, 18 for IPv6, 1 + n + 2 for a domain name
// of n bytes, as they came. The first byte is consumed before ATYP is judged. Io on a read failure or
// an early end of stream, Protocol (Malformed "socks address type") for an unknown ATYP.
template <class Stream>
awaitable<qv::expected<std::vector<std::uint8_t>, CoreError>> read_socks_address(Stream& stream, std::uint8_t atyp) {
  std::uint8_t first = 0;
  if (auto ec = co_await mux::read_exact(stream, asio::buffer(&first, 1))) co_return qv::unexpected(CoreError(ec));
  const auto length = socks_address_length(atyp, first);
  if (!length) co_return qv::unexpected(CoreError(ProtocolError::malformed("socks address type")));
  std::vector<std::uint8_t> address(*length);
  address[0] = first;
  if (auto ec = co_await mux::read_exact(stream, asio::buffer(address.data() + 1, address.size() - 1)))
    co_return qv::unexpected(CoreError(ec));
  co_return address;
}

// Malformed `what`, built out of line: inlined into the handshake's frame, g++ 12 takes a part of the
// error for uninitialised.
[[gnu::noinline]] inline CoreError socks_malformed(const char* what) {
  return CoreError(ProtocolError::malformed(what));
}

// No watch on the client while the phone is asked (see socks_handshake).
struct NoClientWatch {};

// The client's side of the handshake, with the method negotiation passed to the phone:
//   greeting VER NMETHODS METHODS from the client (VER 5, NMETHODS > 0, else Malformed "socks greeting";
//   the phone is not contacted then); `open_phone()` opens the phone stream (its error is the result);
//   the greeting goes to the phone byte for byte and the phone's 2-byte answer back to the client;
//   an answer other than 05 00 ends the handshake as refused (no value, no error); then the request
//   VER CMD RSV ATYP (VER 5 and RSV 0, else Malformed "socks request") and its address.
// `open_phone` is a callable returning awaitable<qv::expected<Phone, CoreError>>. While the phone is opened
// and answers, nothing reads the client; `client_left`, a callable returning awaitable<std::error_code> that
// completes once the client has gone, ends the handshake then and there with that error (Io), the phone
// stream closed with it. A handshake that fails (or is given up) once the phone stream is open resets it,
// when the Phone type can (a `reset()` member): the phone learns that it failed, and the PC keeps no
// TIME-WAIT for the stream of every client that left.
template <class Phone, class Client, class OpenPhone, class ClientWatch = NoClientWatch>
awaitable<qv::expected<std::optional<BasicSocksRequest<Phone>>, CoreError>> socks_handshake(
    Client& client, OpenPhone open_phone, ClientWatch client_left = {}) {
  using Result = qv::expected<std::optional<BasicSocksRequest<Phone>>, CoreError>;
  std::array<std::uint8_t, 2 + 255> greeting{};
  if (auto ec = co_await mux::read_exact(client, asio::buffer(greeting.data(), 2)))
    co_return Result(qv::unexpected(CoreError(ec)));
  if (greeting[0] != kSocksVersion || greeting[1] == 0)
    co_return Result(qv::unexpected(socks_malformed("socks greeting")));
  const std::size_t greeting_size = 2 + std::size_t{greeting[1]};
  if (auto ec = co_await mux::read_exact(client, asio::buffer(greeting.data() + 2, greeting_size - 2)))
    co_return Result(qv::unexpected(CoreError(ec)));

  std::optional<Phone> phone;
  struct ResetOnFailure {
    std::optional<Phone>& phone;
    ~ResetOnFailure() {
      if constexpr (requires(Phone & p) { p.reset(); }) {
        if (phone) phone->reset();
      }
    }
  } reset_on_failure{phone};
  std::array<std::uint8_t, 2> answer{};
  // The phone's part: none when it answered, else why not.
  auto ask_phone = [&]() -> awaitable<std::optional<CoreError>> {
    auto opened = co_await open_phone();
    if (!opened) co_return std::move(opened.error());
    phone.emplace(std::move(*opened));
    if (auto ec = co_await mux::write_all(*phone, asio::buffer(greeting.data(), greeting_size))) co_return ec;
    if (auto ec = co_await mux::read_exact(*phone, asio::buffer(answer))) co_return ec;
    co_return std::nullopt;
  };
  std::optional<CoreError> failed;
  if constexpr (std::is_same_v<ClientWatch, NoClientWatch>) {
    failed = co_await ask_phone();
  } else {
    auto first = co_await async::either(ask_phone(), client_left());
    if (first.index() == 1) {
      std::error_code left = std::get<1>(first);
      if (left == asio::error::eof) left = mux::StreamError::EarlyEof;
      failed = CoreError(left);
    } else {
      failed = std::move(std::get<0>(first));
    }
  }
  if (failed) co_return Result(qv::unexpected(std::move(*failed)));

  if (auto ec = co_await mux::write_all(client, asio::buffer(answer))) co_return Result(qv::unexpected(CoreError(ec)));
  if (answer[0] != kSocksVersion || answer[1] != kMethodNoAuth) {
    phone = std::nullopt;  // refused by the phone: an orderly end
    co_return Result(std::nullopt);
  }

  std::array<std::uint8_t, 4> header{};
  if (auto ec = co_await mux::read_exact(client, asio::buffer(header))) co_return Result(qv::unexpected(CoreError(ec)));
  if (header[0] != kSocksVersion || header[2] != 0) co_return Result(qv::unexpected(socks_malformed("socks request")));
  auto address = co_await read_socks_address(client, header[3]);
  if (!address) co_return Result(qv::unexpected(std::move(address.error())));
  BasicSocksRequest<Phone> request{std::move(*phone), header, std::move(*address)};
  phone = std::nullopt;
  co_return Result(std::optional<BasicSocksRequest<Phone>>(std::move(request)));
}

// ---------------------------------------------------------------------------------------------------------
// Datagram frames of the UDP extension: a 2-byte big-endian length, then one SOCKS5 UDP datagram.

inline constexpr std::size_t kFrameHeaderSize = 2;
inline constexpr std::size_t kMaxDatagram = 65535;

// Writes the length prefix of a datagram of `size` bytes; TooLarge above 65,535 bytes.
inline qv::expected<void, ProtocolError> write_frame_header(std::span<std::uint8_t, kFrameHeaderSize> out,
                                                            std::size_t size) {
  if (size > kMaxDatagram) return qv::unexpected(ProtocolError::too_large());
  out[0] = static_cast<std::uint8_t>(size >> 8);
  out[1] = static_cast<std::uint8_t>(size);
  return {};
}

// Reads one frame into `datagram` (resized to the frame's length, so its storage is reused from frame to
// frame). An end of stream before the length is asio::error::eof; inside the frame, an early end.
template <class Stream>
awaitable<std::error_code> read_frame(Stream& stream, std::vector<std::uint8_t>& datagram) {
  std::array<std::uint8_t, kFrameHeaderSize> length{};
  std::error_code ec;
  co_await asio::async_read(stream, asio::buffer(length), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  datagram.resize(std::size_t{length[0]} << 8 | length[1]);
  co_return co_await mux::read_exact(stream, asio::buffer(datagram));
}

}  // namespace qv::forwarder
