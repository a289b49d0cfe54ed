// The local SOCKS relay: a listener on 127.0.0.1 whose clients are each relayed to the companion app's
// SOCKS5 server (phone port 9876) over a phone stream of their own. The relay reads the client's
// greeting and request itself, lets the phone answer the method negotiation, forwards a CONNECT (or any
// command but UDP ASSOCIATE) byte for byte and then copies both ways without looking; a UDP ASSOCIATE
// becomes a UDP bridge (udp_bridge.h). Nothing is logged; a failed client is simply closed.
#pragma once

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "qv-base/async.h"
#include "qv-base/expected.h"
#include "qv-base/stall_watch.h"
#include "qv-link/error.h"
#include "qv-link/mux.h"
#include "qv-link/phone.h"
#include "qv-phone/socks_codec.h"

namespace qv::forwarder {

using Duration = std::chrono::steady_clock::duration;

// The companion app's SOCKS5 server.
inline constexpr std::uint16_t kPhonePort = phone::kSocksPort;
// Limit on a client's whole handshake, counted from the start of its relay.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
// Clients relayed at the same time; one more is closed at once with nothing written.
inline constexpr std::size_t kClientSlots = 256;
// Wait after a failed accept.
inline constexpr std::chrono::milliseconds kAcceptPause{200};
// Copy buffer per direction of a relayed connection: 8 KiB to start with, grown to 64 KiB for a
// direction whose read fills it. Every read and write costs a system call, and with 8 KiB a bulk stream
// reaches a fifth of a plain loopback copy instead of about half (bench/relay); most connections carry
// little and keep the small buffer.
inline constexpr std::size_t kCopyBuffer = 8 * 1024;
inline constexpr std::size_t kCopyBufferMax = 64 * 1024;
// After a failed write, how long the other direction may still pass on what it has (a far end's last
// answer) before the relay ends whatever that direction is waiting for.
inline constexpr std::chrono::seconds kPassOnLimit{2};
// While a direction's write waits, nothing reads the side it copies from, so a reset there would go
// unseen: once the write has waited this long, that side is looked at for a reset, once per period. The
// same from the moment that side's end has been passed on: nothing reads it after that.
inline constexpr std::chrono::milliseconds kResetWatch{500};
// An end read from a side may stand for a reset that a write into that side has taken and not yet
// reported, so it waits for that write's result; but at most this long: a write into a peer that ended
// and reads nothing waits until that peer reads or leaves, and the end it sent must not wait with it.
inline constexpr std::chrono::seconds kEndWait{1};
// A client or phone side whose system drops the connection without a word (a program that ends with its
// upload held back by our shut window: its end waits behind that data, and its system later gives the
// connection up without a reset) would hold its slot for good; keep-alive draws the reset out within
// about a minute of that. A live peer's system answers the probes, so a relay whose upload waits stays.
inline constexpr async::KeepAlive kKeepAlive{};

struct Options {
  Duration handshake_timeout = kHandshakeTimeout;
  std::size_t client_slots = kClientSlots;
  Duration accept_pause = kAcceptPause;
  std::size_t copy_buffer = kCopyBuffer;
  std::size_t copy_buffer_max = kCopyBufferMax;
  Duration pass_on_limit = kPassOnLimit;
  Duration reset_watch = kResetWatch;
  Duration end_wait = kEndWait;
  async::KeepAlive keep_alive = kKeepAlive;  // on the client's connection and the phone stream
  mux::Options mux{};
};

using SocksRequest = BasicSocksRequest<mux::PhoneStream>;

// A running relay. Releasing it cancels the token: the listener closes and every relayed connection of
// this relay, byte stream or UDP bridge, is closed at once.
class ForwarderHandle {
 public:
  ForwarderHandle(std::uint16_t port, async::CancellationToken token) : port_(port), token_(std::move(token)) {}
  ForwarderHandle(ForwarderHandle&& o) noexcept : port_(o.port_), token_(std::move(o.token_)) { o.token_.reset(); }
  ForwarderHandle& operator=(ForwarderHandle&& o) noexcept {
    if (this != &o) {
      if (token_) token_->cancel();
      port_ = o.port_;
      token_ = std::move(o.token_);
      o.token_.reset();
    }
    return *this;
  }
  ForwarderHandle(const ForwarderHandle&) = delete;
  ForwarderHandle& operator=(const ForwarderHandle&) = delete;
  ~ForwarderHandle() {
    if (token_) token_->cancel();
  }

  // The listener's port on 127.0.0.1.
  std::uint16_t port() const { return port_; }
  const async::CancellationToken& token() const { return *token_; }

 private:
  std::uint16_t port_ = 0;
  std::optional<async::CancellationToken> token_;
};

// Binds 127.0.0.1:0 and starts the accept loop on the calling task's executor. Io when the listener
// cannot be bound or its port cannot be read; nothing is left running then.
awaitable<qv::expected<ForwarderHandle, CoreError>> start(phone::PhoneTarget target, Options options = {});

// The self-test: the time from its start until a local client that greeted the relay on `port` with
// 05 01 00 received 05 00, or none when that did not happen within `limit`.
awaitable<std::optional<Duration>> round_trip(std::uint16_t port, Duration limit);
// Whether round_trip gives a duration.
awaitable<bool> probe(std::uint16_t port, Duration limit);

// One client, from its handshake to its end (the relay's client task runs this under the token). The
// outcome is discarded by the relay; tests look at it.
awaitable<qv::expected<void, CoreError>> relay_client(asio::ip::tcp::socket client, phone::PhoneTarget target,
                                                      Options options);

// Copies both ways until both directions have ended: an end of stream on one side shuts down the
// sending direction of the other; an error in either direction ends both at once and resets both
// connections (a reset on one side reaches the other as a reset). A reset is reported to one call only:
// whichever call on a side saw it (a read, a write into it, the watch's look) records it for that side,
// an end read from a side that failed counts as its reset, and an end read while a write into that side
// may have taken a reset waits for that write's result, for at most `end_wait`. After a failed write,
// though, the other direction may first pass on what the failed side had sent (and its end, when that
// came first), for at most `pass_on_limit`: the relay then ends even when that direction is stuck. A
// reset of the side a direction copies from, while that direction's write has waited `reset_watch` or
// longer or once its end has been passed on (a half-closed side that then leaves), counts as that side's
// read error. Each direction's buffer starts at `buffer_size` bytes and grows to `max_size` once a read
// fills it.
awaitable<qv::expected<void, CoreError>> copy_both_ways(asio::ip::tcp::socket& client, mux::PhoneStream& phone,
                                                        std::size_t buffer_size, std::size_t max_size,
                                                        Duration pass_on_limit, Duration reset_watch = kResetWatch,
                                                        Duration end_wait = kEndWait);

}  // namespace qv::forwarder
