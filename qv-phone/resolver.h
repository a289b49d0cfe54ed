// The local DNS resolver: a small forwarding DNS server for one phone session. It listens with UDP and
// TCP (RFC 1035 framing) on one address and port, merges queries that differ only in their ID while one
// of them is being resolved, hands each distinct query to an Upstream and gives every client the answer
// with its own ID. When the upstream fails or is too slow the answer is SERVFAIL. Nothing is cached.
//
// The resolver writes no log records: clients see SERVFAIL, silence or a closed connection, and the
// controller sees only the result of `start`.
#pragma once

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/expected.h"
#include "qv-link/error.h"
#include "qv-phone/doh.h"

namespace qv::resolver {

using async::awaitable;
using Bytes = std::vector<std::uint8_t>;
// One address and port, used for both the UDP socket and the TCP listener.
using Endpoint = asio::ip::tcp::endpoint;

// The smallest query handled: the DNS header.
inline constexpr std::size_t kMinQuery = 12;
inline constexpr std::size_t kUdpBufferSize = 65535;
inline constexpr std::size_t kMaxKeysInFlight = 128;
inline constexpr std::size_t kTcpConnections = 16;
// Copies of one query in flight (differing only in their ID) that may wait for its answer over UDP; a
// further copy is answered SERVFAIL at once, as a new query is when the table is full. With the limit
// on keys this bounds the datagrams waiting in all.
inline constexpr std::size_t kMaxWaitingDatagrams = 256;
inline constexpr std::size_t kMaxTcpReply = 65535;
// The most one datagram carries over IPv4 (65,535 less the IP and UDP headers); a longer answer cannot be
// sent over UDP, so the client is told SERVFAIL instead.
inline constexpr std::size_t kMaxUdpReply = 65507;
inline constexpr std::chrono::seconds kTcpReadTimeout{10};
inline constexpr std::chrono::seconds kTcpWriteTimeout{10};
inline constexpr std::chrono::milliseconds kErrorPause{100};
inline constexpr std::chrono::seconds kDefaultTimeout{10};

struct ResolverConfig {
  // The longest one upstream exchange may take (2.8 s in the service).
  std::chrono::steady_clock::duration timeout = kDefaultTimeout;
  // Where to listen; port 0 takes any free port (the same one for UDP and TCP).
  Endpoint listen{asio::ip::address_v4::loopback(), 1053};
  std::shared_ptr<doh::Upstream> upstream;
  // Time to read a TCP length prefix, and then the message, each.
  std::chrono::steady_clock::duration tcp_read_timeout = kTcpReadTimeout;
  // Time to write one reply over TCP: a client that does not read loses its connection, and its slot.
  std::chrono::steady_clock::duration tcp_write_timeout = kTcpWriteTimeout;
  // Copies of one query in flight that may wait over UDP.
  std::size_t max_waiting_datagrams = kMaxWaitingDatagrams;
  // Pause after a UDP receive error (other than a connection reset) or an accept error.
  std::chrono::steady_clock::duration error_pause = kErrorPause;
};

// A running resolver. Releasing the handle stops it, as does cancelling its token.
class ResolverHandle {
 public:
  ResolverHandle(Endpoint local_addr, async::CancellationToken token)
      : local_addr(local_addr), token(std::move(token)) {}
  ResolverHandle(ResolverHandle&& o) noexcept : local_addr(o.local_addr), token(o.token), armed_(o.armed_) {
    o.armed_ = false;
  }
  ResolverHandle& operator=(ResolverHandle&& o) noexcept {
    if (this != &o) {
      if (armed_) token.cancel();
      local_addr = o.local_addr;
      token = o.token;
      armed_ = o.armed_;
      o.armed_ = false;
    }
    return *this;
  }
  ResolverHandle(const ResolverHandle&) = delete;
  ResolverHandle& operator=(const ResolverHandle&) = delete;
  ~ResolverHandle() {
    if (armed_) token.cancel();
  }

  // The UDP socket's address; the TCP listener has the same one.
  Endpoint local_addr;
  async::CancellationToken token;

 private:
  bool armed_ = true;
};

// Binds the UDP socket and the TCP listener and starts both loops. Fails with ResolverPortBusy (the
// port) when an address is already in use, or Io with the system's error for any other failure.
awaitable<qv::expected<ResolverHandle, CoreError>> start(ResolverConfig config);

// The configuration for a phone session whose DNS goes to the companion app: a new DohUpstream for
// `target`, `listen` and `timeout` per exchange. This is what the controller knows as
// `DohUpstream::new(target, listen, timeout)`.
ResolverConfig phone_config(const phone::PhoneTarget& target, Endpoint listen,
                            std::chrono::steady_clock::duration timeout);

// SERVFAIL for a query: its header (and its one question, when it has exactly one that fits) with QR
// and RA set, AA and TC cleared, RCODE 2 and no other records. Nothing when the query is shorter than
// 12 bytes or is itself a response (QR set).
std::optional<Bytes> servfail(std::span<const std::uint8_t> query);

namespace detail {

// Where the replies to waiting datagrams go while the UDP loop runs (defined with the loop).
struct UdpReplies;

// What every task of one resolver shares. Exposed for the tests and the fuzzer.
struct Shared {
  // A query that waits in a task of its own (a TCP connection's): it is handed the result.
  using Waiter = async::OneshotSender<std::optional<Bytes>>;
  // A query that came as a datagram waits as no more than where its reply goes and its ID, so that a
  // flood of copies costs a few dozen bytes each and no task.
  struct Datagram {
    asio::ip::udp::endpoint from;
    std::uint8_t id[2];
  };
  struct Waiting {
    std::vector<Waiter> tasks;        // in the order they joined
    std::vector<Datagram> datagrams;  // likewise
  };
  struct KeyHash {
    std::size_t operator()(const Bytes& b) const noexcept {
      return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
  };

  Shared(std::chrono::steady_clock::duration timeout, std::shared_ptr<doh::Upstream> upstream,
         std::size_t max_waiting_datagrams = kMaxWaitingDatagrams)
      : timeout(timeout),
        upstream(std::move(upstream)),
        max_waiting_datagrams(std::max<std::size_t>(1, max_waiting_datagrams)) {}

  const std::chrono::steady_clock::duration timeout;
  const std::shared_ptr<doh::Upstream> upstream;
  const std::size_t max_waiting_datagrams;
  // Queries in flight: key (the query with its ID zeroed) to what waits for its answer.
  std::mutex mu;
  std::unordered_map<Bytes, Waiting, KeyHash> pending;
  std::weak_ptr<UdpReplies> udp;  // under `mu`; gone once the UDP loop has ended

  std::size_t in_flight() {
    std::lock_guard lk(mu);
    return pending.size();
  }
};

// The reply for one query of at least 12 bytes: the upstream's answer with this query's ID, or
// SERVFAIL, or nothing. Forwarding tasks are spawned on `ex`.
awaitable<std::optional<Bytes>> resolve(asio::any_io_executor ex, std::shared_ptr<Shared> shared, Bytes message);

}  // namespace detail

}  // namespace qv::resolver
