#include "qv-phone/udp_bridge.h"

#include <optional>
#include <system_error>
#include <utility>

#include "qv-phone/socket_options.h"

namespace qv::udp_bridge {

namespace {

using asio::ip::tcp;
using asio::ip::udp;
using async::kUse;

// What the three loops share. They are branches of one wait on the client task's strand, so no two of
// them touch it at the same instant.
struct Bridge {
  tcp::socket& client;
  mux::PhoneStream& phone;
  udp::socket& socket;
  std::uint16_t expected_port;
  std::optional<udp::endpoint> client_addr;
  // The client's connection failed (its reset, not its end), or a write to it did.
  bool client_failed = false;
  // A read found the client's connection ended or failed. Once read, that is not reported again: a later
  // read waits for a readiness the socket no longer gives.
  bool client_gone = false;
};

// Reads the client connection only to notice its end.
awaitable<void> control_loop(Bridge& b) {
  std::array<std::uint8_t, 64> scratch{};
  for (;;) {
    auto [ec, n] = co_await b.client.async_read_some(asio::buffer(scratch), kUse);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      b.client_gone = true;
      b.client_failed = ec != asio::error::eof;
      co_return;
    }
  }
}

bool ignored_receive_error(const std::error_code& ec) {
  // An ICMP port unreachable, caused by an earlier send, may show up on the next receive; it says
  // nothing about this association.
  return ec == asio::error::connection_reset || ec == asio::error::connection_refused;
}

// Client datagrams to the phone, each as one frame. The datagram is received right behind room for its
// length prefix, so the frame goes out without a copy.
awaitable<void> uplink_loop(Bridge& b) {
  std::vector<std::uint8_t> frame(forwarder::kFrameHeaderSize + forwarder::kMaxDatagram);
  const auto datagram = asio::buffer(frame.data() + forwarder::kFrameHeaderSize, forwarder::kMaxDatagram);
  udp::endpoint sender;
  for (;;) {
    auto [ec, n] = co_await b.socket.async_receive_from(datagram, sender, kUse);
    if (ec) {
      if (ignored_receive_error(ec)) continue;
      co_return;
    }
    if (!accept_sender(sender, b.expected_port, b.client_addr)) continue;
    if (!forwarder::write_frame_header(std::span(frame).first<forwarder::kFrameHeaderSize>(), n)) co_return;
    if (co_await mux::write_all(b.phone, asio::buffer(frame.data(), forwarder::kFrameHeaderSize + n))) co_return;
  }
}

// The most an IPv4 UDP datagram carries: 65,535 less the IP and UDP headers.
constexpr std::size_t kMaxUdpPayload = 65535 - 20 - 8;

// The phone's frames to the client, as datagrams; dropped while the client's address is unknown. A frame
// longer than a UDP datagram can carry is dropped alone: it says nothing about the association. It is
// never offered to the socket: under Wine such a send took the whole program down.
awaitable<void> downlink_loop(Bridge& b) {
  std::vector<std::uint8_t> datagram;
  for (;;) {
    if (co_await forwarder::read_frame(b.phone, datagram)) co_return;
    if (!b.client_addr || datagram.size() > kMaxUdpPayload) continue;
    auto [ec, n] = co_await b.socket.async_send_to(asio::buffer(datagram), *b.client_addr, kUse);
    if (ec) co_return;
  }
}

// Asks the phone to switch to frames and answers the client: true when the bridge goes on, false when
// the phone refused (the client has its failure reply then).
awaitable<qv::expected<bool, CoreError>> set_up(Bridge& b, std::uint16_t port) {
  using Result = qv::expected<bool, CoreError>;
  tcp::socket& client = b.client;
  mux::PhoneStream& phone = b.phone;
  if (auto wec = co_await mux::write_all(phone, asio::buffer(kSwitchRequest)))
    co_return Result(qv::unexpected(CoreError(wec)));
  auto accepted = co_await read_switch_reply(phone);
  if (!accepted) co_return Result(qv::unexpected(std::move(accepted.error())));
  if (!*accepted) {
    if (auto wec = co_await mux::write_all(client, asio::buffer(kRefusedReply))) {
      b.client_failed = true;
      co_return Result(qv::unexpected(CoreError(wec)));
    }
    co_return false;
  }
  const std::array<std::uint8_t, 10> success{
      5, 0, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  if (auto wec = co_await mux::write_all(client, asio::buffer(success))) {
    b.client_failed = true;
    co_return Result(qv::unexpected(CoreError(wec)));
  }
  co_return true;
}

}  // namespace

bool accept_sender(const udp::endpoint& sender, std::uint16_t expected_port, std::optional<udp::endpoint>& client) {
  const auto& address = sender.address();
  if (!address.is_v4() || address.to_v4().to_bytes()[0] != 127) return false;
  if (client) return sender == *client;
  if (expected_port != 0 && sender.port() != expected_port) return false;
  client = sender;
  return true;
}

qv::expected<std::vector<std::uint8_t>, ProtocolError> frame_datagram(std::span<const std::uint8_t> datagram) {
  std::vector<std::uint8_t> frame(forwarder::kFrameHeaderSize + datagram.size());
  auto header = forwarder::write_frame_header(std::span(frame).first<forwarder::kFrameHeaderSize>(), datagram.size());
  if (!header) return qv::unexpected(header.error());
  std::copy(datagram.begin(), datagram.end(), frame.begin() + forwarder::kFrameHeaderSize);
  return frame;
}

awaitable<qv::expected<void, CoreError>> relay(tcp::socket client, forwarder::SocksRequest request,
                                               std::chrono::steady_clock::duration setup_limit) {
  using Result = qv::expected<void, CoreError>;
  const std::uint16_t expected_port = request.port();

  udp::socket socket(async::io_executor(co_await asio::this_coro::executor));
  std::error_code ec;
  const udp::endpoint local{asio::ip::address_v4::loopback(), 0};
  socket.open(local.protocol(), ec);
  if (!ec) socket.bind(local, ec);
  if (!ec) ec = socket_options::disable_udp_connreset(socket);
  udp::endpoint bound;
  if (!ec) bound = socket.local_endpoint(ec);
  if (ec) co_return Result(qv::unexpected(CoreError(ec)));

  mux::PhoneStream& phone = request.phone;
  Bridge bridge{client, phone, socket, expected_port, std::nullopt};
  // A client that failed (an engine that let its flow go resets its connection) has the phone stream
  // reset too, as a relayed stream's failure does: an orderly end would leave the PC a TIME-WAIT towards
  // usbmuxd for every such association.
  struct ResetPhoneIfClientFailed {
    Bridge& b;
    ~ResetPhoneIfClientFailed() {
      if (b.client_failed) b.phone.reset();
    }
  } reset_phone_if_client_failed{bridge};
  auto setup = co_await async::timeout(setup_limit, async::either(set_up(bridge, bound.port()), control_loop(bridge)));
  if (!setup || setup->index() == 1) co_return Result();  // too slow, or the client left: closed quietly
  auto& accepted = std::get<0>(*setup);
  if (!accepted) co_return Result(qv::unexpected(std::move(accepted.error())));
  if (!*accepted) {
    // Refused: the association is over before it began, and a phone that refuses UDP refuses every new
    // flow's. Ended in order, the stream would leave the PC a TIME-WAIT towards usbmuxd whenever the
    // relay closed it before the phone did.
    phone.reset();
    co_return Result();
  }
  // The client left as the phone answered: the setup's read saw its end but lost the race to the answer.
  if (bridge.client_gone) co_return Result();

  co_await async::race(control_loop(bridge), uplink_loop(bridge), downlink_loop(bridge));
  co_return Result();
}

}  // namespace qv::udp_bridge
