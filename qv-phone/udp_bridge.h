// The UDP bridge: serves a SOCKS5 UDP ASSOCIATE that a local client made through the relay. The phone is
// reachable only through usbmuxd's TCP tunnels, so the phone stream is switched to datagram frames
// (command 0xF0 of the companion app) and the client gets a UDP socket on 127.0.0.1 in the manner of an
// RFC 1928 UDP relay. Every datagram crosses whole, as one frame; the bridge never looks inside.
#pragma once

#include <asio.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/expected.h"
#include "qv-link/error.h"
#include "qv-link/protocol_error.h"
#include "qv-phone/forwarder.h"

namespace qv::udp_bridge {

using async::awaitable;

// Towards the phone: VER 5, CMD 0xF0, RSV 0, ATYP 1, 0.0.0.0:0.
inline constexpr std::array<std::uint8_t, 10> kSwitchRequest{5, forwarder::kCmdUdpOverUsb, 0, 1, 0, 0, 0, 0, 0, 0};
// Towards the client when the phone refuses: REP 7 (command not supported), 0.0.0.0:0.
inline constexpr std::array<std::uint8_t, 10> kRefusedReply{5, 7, 0, 1, 0, 0, 0, 0, 0, 0};

// Runs the association of a completed handshake whose command is UDP ASSOCIATE until the client closes
// its connection, the phone stream ends or fails, or the UDP socket fails. Io/Protocol when a setup step
// fails (the client gets no reply then); success otherwise, also when the phone refused the switch (the
// client got 05 07 ... then). The setup (the switch and the replies) ends quietly, closing everything,
// once `setup_limit` has passed or as soon as the client closes its connection: a phone that never
// answers must not hold the relay's slot, a usbmuxd connection and a UDP socket.
awaitable<qv::expected<void, CoreError>> relay(asio::ip::tcp::socket client, forwarder::SocksRequest request,
                                               std::chrono::steady_clock::duration setup_limit);

// Reads the phone's answer to the switch request: VER REP RSV ATYP and the bound address, which is
// discarded. True when the phone accepted (05 00 00), false when it refused. Io on a read failure or an
// early end, Protocol (Malformed "socks address type") for an unknown ATYP.
template <class Stream>
awaitable<qv::expected<bool, CoreError>> read_switch_reply(Stream& phone) {
  std::array<std::uint8_t, 4> reply{};
  if (auto ec = co_await mux::read_exact(phone, asio::buffer(reply))) co_return qv::unexpected(CoreError(ec));
  auto bound = co_await forwarder::read_socks_address(phone, reply[3]);
  if (!bound) co_return qv::unexpected(std::move(bound.error()));
  co_return reply[0] == forwarder::kSocksVersion&& reply[1] == 0 && reply[2] == 0;
}

// The frame of one datagram: its length (2 bytes, big-endian), then the datagram. TooLarge above
// 65,535 bytes.
qv::expected<std::vector<std::uint8_t>, ProtocolError> frame_datagram(std::span<const std::uint8_t> datagram);

// Whether the uplink takes a datagram from `sender`: only from the loopback network, then only from
// `expected_port` (0: any) until the first accepted datagram pins the client's address, and from then on
// only from that address. Pins `client` on the first accepted datagram.
bool accept_sender(const asio::ip::udp::endpoint& sender, std::uint16_t expected_port,
                   std::optional<asio::ip::udp::endpoint>& client);

}  // namespace qv::udp_bridge
