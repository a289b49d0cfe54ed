#include "qv-netstack/udp.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <cstring>
#include <random>

#include "qv-base/log.h"
#include "qv-netstack/socks.h"
#include "qv-netstack/tcpip/wire.h"

#if defined(_WIN32)
#include <mswsock.h>
#include <winsock2.h>
#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif
#endif

namespace qv::udp {

using async::awaitable;
using namespace async;  // awaitable operators

namespace {

using async::kUse;

constexpr std::string_view kTarget = "qv_netstack::udp";

void write_udp(std::uint8_t* u, const SocketAddr& remote, const SocketAddr& client,
               std::span<const std::uint8_t> payload) {
  auto len = static_cast<std::uint16_t>(payload.size() + 8);
  tcpip::store16(u, remote.port());
  tcpip::store16(u + 2, client.port());
  tcpip::store16(u + 4, len);
  tcpip::store16(u + 6, 0);
  tcpip::Checksum c;
  c.add_pseudo_header(netstack::to_ip(remote.address()), netstack::to_ip(client.address()), tcpip::ip_proto::kUdp, len);
  c.add({u, 8});
  c.add(payload);
  std::uint16_t sum = c.finish();
  tcpip::store16(u + 6, sum == 0 ? 0xffff : sum);  // 0 would mean "no checksum"
}

// Windows reports an ICMP port-unreachable on a UDP socket as a reset of later receives; switch that off.
std::error_code ignore_connection_resets(asio::ip::udp::socket& s) {
#if defined(_WIN32)
  BOOL off = FALSE;
  DWORD returned = 0;
  if (::WSAIoctl(s.native_handle(), SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr) ==
      SOCKET_ERROR) {
    return {::WSAGetLastError(), asio::system_category()};
  }
#else
  (void)s;
#endif
  return {};
}

bool is_loopback(const asio::ip::address& a) {
  return a.is_v4() ? a.to_v4().to_bytes()[0] == 127 : a.to_v6() == asio::ip::address_v6::loopback();
}

}  // namespace

void write_reply_v4(std::uint8_t* udp, const SocketAddr& remote, const SocketAddr& client,
                    std::span<const std::uint8_t> payload) {
  write_udp(udp, remote, client, payload);
}

void write_reply_v6(std::uint8_t* udp, const SocketAddr& remote, const SocketAddr& client,
                    std::span<const std::uint8_t> payload) {
  write_udp(udp, remote, client, payload);
}

std::optional<Packet> build_reply(const SocketAddr& remote, const SocketAddr& client,
                                  std::span<const std::uint8_t> payload, std::uint16_t mtu) {
  bool v4 = remote.address().is_v4();
  if (v4 != client.address().is_v4()) return std::nullopt;
  std::size_t header = v4 ? tcpip::kIpv4HeaderLen : tcpip::kIpv6HeaderLen;
  std::size_t total = header + 8 + payload.size();
  if (total > mtu) {
    QV_DEBUG(kTarget, "udp reply larger than the mtu, dropped").field("len", total);
    return std::nullopt;
  }
  Packet p(total);
  tcpip::write_ip_header(p.data(), netstack::to_ip(remote.address()), netstack::to_ip(client.address()),
                         tcpip::ip_proto::kUdp, 8 + payload.size(), kHopLimit);
  if (v4) {
    write_reply_v4(p.data() + header, remote, client, payload);
  } else {
    write_reply_v6(p.data() + header, remote, client, payload);
  }
  if (!payload.empty()) std::memcpy(p.data() + header + 8, payload.data(), payload.size());
  return p;
}

awaitable<void> session(SessionArgs a) {
  // Declared first, so it is given back last: after the streams below are closed, however the task ends.
  async::Semaphore::Permit permit;
  if (a.permits) {
    auto got = co_await async::either(a.engine_token.cancelled(), a.permits->acquire());
    if (got.index() == 0) co_return;  // let go while waiting
    permit = std::move(std::get<1>(got));
    if (a.engine_token.is_cancelled()) co_return;  // let go as the permit came
  }
  // Only a few flows ask at once (each costs the relay a phone connection); the rest wait their turn, and
  // one let go meanwhile has cost nothing. Asking, the flow is the last the stack lets go.
  async::Semaphore::Permit asking;
  if (a.setups) {
    auto got = co_await async::either(a.engine_token.cancelled(), a.setups->acquire());
    if (got.index() == 0) co_return;
    asking = std::move(std::get<1>(got));
    if (a.engine_token.is_cancelled()) co_return;
  }
  if (a.state) a.state->set_asking(true);
  // Still unanswered when its turn is over (a phone side that stopped answering leaves every ask to the
  // time limit), the flow lets the next ask beside it: once the phone answers again, new flows are served
  // then, not when the asks made into the silence time out. It goes on asking, still the last let go.
  auto turn = [&]() -> awaitable<void> {
    co_await async::sleep(a.setup_turn);
    asking.release();
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
  };
  auto asked = co_await async::either(socks::udp_associate(a.proxy, a.engine_token, a.handshake_timeout), turn());
  auto associated = std::get<0>(std::move(asked));
  if (a.state) a.state->set_asking(false);
  asking.release();
  if (auto* e = std::get_if<IoError>(&associated)) {
    if (a.state) a.state->set_association(FlowState::Association::kFailed);
    QV_DEBUG(kTarget, "udp associate failed")
        .field("client", netstack::to_string(a.client))
        .field("target", netstack::to_string(a.target))
        .field("error", e->text());
    co_return;
  }
  auto* assoc = std::get_if<socks::Association>(&associated);
  if (!assoc) co_return;  // cancelled (udp_associate has reset the stream)
  if (a.state) a.state->set_association(FlowState::Association::kMade);
  // A flow let go (or an engine stopping) ends its association with a reset, as an abandoned handshake
  // does: the relay learns at once that nobody uses it, and our side keeps no TIME-WAIT for it.
  struct ResetWhenLetGo {
    socks::Stream& control;
    const async::CancellationToken& token;
    ~ResetWhenLetGo() {
      if (token.is_cancelled() && control.is_open()) socks::reset(control);
    }
  } reset_when_let_go{assoc->control, a.engine_token};

  // The relay socket: on the proxy's own loopback address when the relay is of the same family.
  auto ex = co_await asio::this_coro::executor;
  asio::ip::udp::endpoint relay = netstack::to_udp(assoc->relay);
  asio::ip::udp::endpoint local(relay.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                        : asio::ip::address(asio::ip::address_v6::any()),
                                0);
  if (is_loopback(a.proxy.address()) && a.proxy.address().is_v4() == relay.address().is_v4()) {
    local = asio::ip::udp::endpoint(a.proxy.address(), 0);
  }
  asio::ip::udp::socket sock(ex);
  std::error_code ec;
  sock.open(local.protocol(), ec);
  if (!ec) sock.bind(local, ec);
  if (!ec) ec = ignore_connection_resets(sock);
  if (!ec) sock.connect(relay, ec);
  if (!ec) sock.non_blocking(true, ec);
  if (!ec) assoc->control.non_blocking(true, ec);
  if (ec) {
    QV_DEBUG(kTarget, "udp relay socket").field("error", IoError::from_error_code(ec).text());
    co_return;
  }

  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline = Clock::now() + a.idle_limit;
  asio::steady_timer timer(ex);
  auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(65535);
  std::uint8_t scratch[64];
  std::minstd_rand rng(static_cast<std::uint32_t>(netstack::hash_value(a.client)));

  enum class Step { kNone, kNext, kEnd };
  // Each event handled if it is ready now; kNone when it is not.
  auto guest = [&]() -> awaitable<Step> {
    auto m = a.datagrams.try_recv();
    if (!m && a.datagrams.senders_gone()) m = a.datagrams.try_recv();
    if (!m) co_return a.datagrams.senders_gone() ? Step::kEnd : Step::kNone;
    auto d = socks::udp_header(a.target, *m);
    co_await sock.async_send(asio::buffer(d), kUse);  // a failed send loses it
    deadline = Clock::now() + a.idle_limit;
    co_return Step::kNext;
  };
  auto from_relay = [&]() -> awaitable<Step> {
    std::error_code rec;
    std::size_t n = sock.receive(asio::buffer(buf.get(), 65535), 0, rec);
    if (rec == asio::error::would_block || rec == asio::error::try_again) co_return Step::kNone;
    // A refused datagram (ICMP) is reported as a reset on Windows and as refused elsewhere; neither ends it.
    if (rec == asio::error::connection_reset || rec == asio::error::connection_refused) co_return Step::kNext;
    if (rec) co_return Step::kEnd;
    deadline = Clock::now() + a.idle_limit;
    if (a.state) a.state->touch();
    auto d = socks::parse_udp_header({buf.get(), n});
    if (!d) co_return Step::kNext;
    auto packet = build_reply(d->source, a.client, d->payload, a.mtu);
    if (!packet) co_return Step::kNext;
    switch (a.packets_out.try_send(std::move(*packet))) {
      case async::SendStatus::Ok:
        co_return Step::kNext;
      case async::SendStatus::Closed:
        co_return Step::kEnd;
      case async::SendStatus::Full:
        break;
    }
    // Waiting for room, the flow may be let go: its permit is wanted back now, not when room comes.
    auto sent = co_await async::either(a.engine_token.cancelled(), a.packets_out.send(std::move(*packet)));
    if (sent.index() == 0 || !std::get<1>(sent)) co_return Step::kEnd;
    co_return Step::kNext;
  };
  auto control = [&]() -> Step {
    std::error_code cec;
    std::size_t n = assoc->control.read_some(asio::buffer(scratch), cec);
    if (cec == asio::error::would_block || cec == asio::error::try_again) return Step::kNone;
    if (cec || n == 0) return Step::kEnd;
    return Step::kNext;  // discarded
  };

  for (;;) {
    // Take whatever is ready, starting at a random event so that none is preferred.
    Step step = Step::kNone;
    int start = static_cast<int>(rng() % 5);
    for (int k = 0; k < 5 && step == Step::kNone; ++k) {
      switch ((start + k) % 5) {
        case 0:
          if (a.engine_token.is_cancelled()) step = Step::kEnd;
          break;
        case 1:
          if (Clock::now() >= deadline) {
            QV_DEBUG(kTarget, "udp session idle")
                .field("client", netstack::to_string(a.client))
                .field("target", netstack::to_string(a.target));
            step = Step::kEnd;
          }
          break;
        case 2:
          step = co_await guest();
          break;
        case 3:
          step = co_await from_relay();
          break;
        case 4:
          step = control();
          break;
      }
    }
    if (step == Step::kEnd) co_return;
    if (step == Step::kNext) continue;
    timer.expires_at(deadline);
    co_await async::either(a.engine_token.cancelled(), timer.async_wait(kUse), a.datagrams.ready(),
                           sock.async_wait(asio::socket_base::wait_read, kUse),
                           assoc->control.async_wait(asio::socket_base::wait_read, kUse));
  }
}

}  // namespace qv::udp
