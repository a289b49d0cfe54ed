#include "qv-phone/resolver.h"

#include <array>
#include <atomic>
#include <exception>
#include <utility>

#include <asio/experimental/as_tuple.hpp>

#include "qv-phone/socket_options.h"

namespace qv::resolver {

namespace {

using Duration = std::chrono::steady_clock::duration;
using asio::ip::tcp;
using asio::ip::udp;

using async::kUse;

// A counter of TCP connection permits, taken without waiting and given back by the holder's end.
class Permit {
 public:
  static std::optional<Permit> try_take(const std::shared_ptr<std::atomic<std::size_t>>& free) {
    std::size_t n = free->load();
    while (n > 0) {
      if (free->compare_exchange_weak(n, n - 1)) return Permit(free);
    }
    return std::nullopt;
  }
  Permit(Permit&& o) noexcept : free_(std::move(o.free_)) {}
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() {
    if (free_) free_->fetch_add(1);
  }

 private:
  explicit Permit(std::shared_ptr<std::atomic<std::size_t>> free) : free_(std::move(free)) {}
  std::shared_ptr<std::atomic<std::size_t>> free_;
};

// Waits for `d` unless the token is cancelled first.
awaitable<void> pause(const async::CancellationToken& token, Duration d) {
  co_await async::race(token.cancelled(), async::sleep(d));
}

// One upstream exchange for a key: asks the upstream within the time-out, removes the key and hands
// every waiter its copy of the result.
awaitable<void> forward_upstream(std::shared_ptr<detail::Shared> shared, Bytes message, Bytes key) {
  std::optional<Bytes> result;
  try {
    if (shared->upstream) {
      auto answer = co_await async::timeout(shared->timeout, shared->upstream->query(std::move(message)));
      if (answer) result = std::move(*answer);
    }
  } catch (const std::exception&) {
    // An upstream that throws counts as no answer; the key must still go.
    result.reset();
  }
  std::vector<detail::Shared::Waiter> waiters;
  {
    std::lock_guard lk(shared->mu);
    auto node = shared->pending.extract(key);
    if (!node.empty()) waiters = std::move(node.mapped());
  }
  for (auto& waiter : waiters) waiter.send(result);  // a waiter that has gone away is skipped
}

// Reads exactly `buffer.size()` bytes within `limit`; false on a time-out, end of stream or error.
awaitable<bool> read_exact_within(tcp::socket& socket, asio::mutable_buffer buffer, Duration limit) {
  auto read = [](tcp::socket& s, asio::mutable_buffer b) -> awaitable<std::error_code> {
    auto [ec, n] = co_await asio::async_read(s, b, kUse);
    co_return ec;
  };
  const auto ec = co_await async::timeout(limit, read(socket, buffer));
  co_return ec && !*ec;
}

awaitable<void> answer_datagram(std::shared_ptr<udp::socket> socket, std::shared_ptr<detail::Shared> shared,
                                async::CancellationToken token, asio::any_io_executor ex, Bytes message,
                                udp::endpoint from) {
  auto outcome = co_await async::either(token.cancelled(), detail::resolve(ex, shared, std::move(message)));
  if (outcome.index() == 0) co_return;
  const auto& reply = std::get<1>(outcome);
  if (!reply) co_return;
  co_await socket->async_send_to(asio::buffer(*reply), from, kUse);  // a send error is ignored
}

// The datagram tasks run on this loop's strand, so that every operation on the shared socket is started
// from one strand.
awaitable<void> serve_udp(std::shared_ptr<udp::socket> socket, std::shared_ptr<detail::Shared> shared,
                          async::CancellationToken token, Duration error_pause) {
  const auto strand = co_await asio::this_coro::executor;
  const auto ex = async::io_executor(strand);
  Bytes buffer(kUdpBufferSize);
  udp::endpoint from;
  for (;;) {
    auto outcome =
        co_await async::either(token.cancelled(), socket->async_receive_from(asio::buffer(buffer), from, kUse));
    if (outcome.index() == 0) co_return;
    const auto [ec, n] = std::get<1>(outcome);
    if (ec == asio::error::connection_reset) continue;
    if (ec) {
      co_await pause(token, error_pause);
      continue;
    }
    if (n < kMinQuery) continue;
    asio::co_spawn(strand, answer_datagram(socket, shared, token, ex, Bytes(buffer.begin(), buffer.begin() + n), from),
                   asio::detached);
  }
}

awaitable<void> serve_tcp_connection(tcp::socket& socket, asio::any_io_executor ex,
                                     std::shared_ptr<detail::Shared> shared, Duration read_timeout) {
  for (;;) {
    std::array<std::uint8_t, 2> prefix{};
    if (!co_await read_exact_within(socket, asio::buffer(prefix), read_timeout)) co_return;
    const std::size_t length = static_cast<std::size_t>(prefix[0] << 8 | prefix[1]);
    if (length < kMinQuery) co_return;
    Bytes message(length);
    if (!co_await read_exact_within(socket, asio::buffer(message), read_timeout)) co_return;
    const auto reply = co_await detail::resolve(ex, shared, std::move(message));
    if (!reply || reply->size() > kMaxTcpReply) co_return;
    prefix = {static_cast<std::uint8_t>(reply->size() >> 8), static_cast<std::uint8_t>(reply->size() & 0xFF)};
    const std::array<asio::const_buffer, 2> out{asio::buffer(prefix), asio::buffer(*reply)};
    auto [ec, n] = co_await asio::async_write(socket, out, kUse);
    if (ec) co_return;
  }
}

awaitable<void> tcp_connection_task(tcp::socket socket, Permit permit, std::shared_ptr<detail::Shared> shared,
                                    async::CancellationToken token, Duration read_timeout) {
  const auto ex = async::io_executor(co_await asio::this_coro::executor);
  co_await async::race(token.cancelled(), serve_tcp_connection(socket, ex, shared, read_timeout));
  std::error_code ignored;
  socket.close(ignored);
  (void)permit;  // given back as the task ends
}

awaitable<void> serve_tcp(tcp::acceptor listener, std::shared_ptr<detail::Shared> shared,
                          async::CancellationToken token, Duration read_timeout, Duration error_pause) {
  const auto ex = async::io_executor(co_await asio::this_coro::executor);
  auto permits = std::make_shared<std::atomic<std::size_t>>(kTcpConnections);
  for (;;) {
    auto outcome = co_await async::either(token.cancelled(), listener.async_accept(kUse));
    if (outcome.index() == 0) co_return;
    auto [ec, socket] = std::move(std::get<1>(outcome));
    if (ec) {
      co_await pause(token, error_pause);
      continue;
    }
    auto permit = Permit::try_take(permits);
    if (!permit) {
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }
    async::spawn(ex, tcp_connection_task(std::move(socket), std::move(*permit), shared, token, read_timeout));
  }
}

}  // namespace

std::optional<Bytes> servfail(std::span<const std::uint8_t> q) {
  const std::size_t n = q.size();
  if (n < kMinQuery || (q[2] & 0x80) != 0) return std::nullopt;
  std::size_t copy = kMinQuery;
  std::uint8_t questions = 0;
  if (q[4] == 0 && q[5] == 1) {
    std::size_t pos = kMinQuery;
    while (pos < n) {
      const std::uint8_t len = q[pos];
      if (len == 0 || len >= 64) break;
      pos += static_cast<std::size_t>(len) + 1;
    }
    // The final zero (or whatever stopped the walk), QTYPE and QCLASS.
    const std::size_t end = pos + 5;
    if (end <= n) {
      copy = end;
      questions = 1;
    }
  }
  Bytes reply(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(copy));
  reply[2] = static_cast<std::uint8_t>((q[2] & 0x79) | 0x80);
  reply[3] = 0x82;
  reply[4] = 0;
  reply[5] = questions;
  std::fill(reply.begin() + 6, reply.begin() + 12, 0);
  return reply;
}

namespace detail {

awaitable<std::optional<Bytes>> resolve(asio::any_io_executor ex, std::shared_ptr<Shared> shared, Bytes message) {
  Bytes key = message;
  key[0] = 0;
  key[1] = 0;
  auto [tx, rx] = async::oneshot<std::optional<Bytes>>();
  bool joined = false, full = false;
  {
    std::lock_guard lk(shared->mu);
    if (auto it = shared->pending.find(key); it != shared->pending.end()) {
      it->second.push_back(std::move(tx));
      joined = true;
    } else if (shared->pending.size() >= kMaxKeysInFlight) {
      full = true;
    } else {
      std::vector<Shared::Waiter> waiters;
      waiters.push_back(std::move(tx));
      shared->pending.emplace(key, std::move(waiters));
    }
  }
  if (full) co_return servfail(message);
  if (!joined) async::spawn(ex, forward_upstream(shared, message, std::move(key)));

  auto value = co_await rx.recv();
  if (!value || !*value || (*value)->size() < kMinQuery) co_return servfail(message);
  Bytes answer = std::move(**value);
  answer[0] = message[0];
  answer[1] = message[1];
  co_return answer;
}

}  // namespace detail

ResolverConfig phone_config(const phone::PhoneTarget& target, Endpoint listen,
                            std::chrono::steady_clock::duration timeout) {
  ResolverConfig config;
  config.timeout = timeout;
  config.listen = listen;
  config.upstream = doh::DohUpstream::create(target);
  return config;
}

awaitable<qv::expected<ResolverHandle, CoreError>> start(ResolverConfig config) {
  const auto ex = async::io_executor(co_await asio::this_coro::executor);
  const std::uint16_t port = config.listen.port();
  const int attempts = port == 0 ? 8 : 1;
  CoreError failure = CoreError::ResolverPortBusy{port};
  const udp::endpoint wanted(config.listen.address(), port);

  for (int attempt = 0; attempt < attempts; ++attempt) {
    auto socket = std::make_shared<udp::socket>(ex);
    std::error_code ec;
    socket->open(wanted.protocol(), ec);
    if (!ec) socket->bind(wanted, ec);
    if (ec) {
      if (socket_options::is_address_in_use(ec)) co_return qv::unexpected(CoreError(CoreError::ResolverPortBusy{port}));
      co_return qv::unexpected(CoreError(ec));
    }
    if (const auto e = socket_options::disable_udp_connreset(*socket)) co_return qv::unexpected(CoreError(e));
    const udp::endpoint bound = socket->local_endpoint(ec);
    if (ec) co_return qv::unexpected(CoreError(ec));

    // TCP on exactly the UDP socket's address, so port 0 gives both the same port.
    tcp::acceptor listener(ex);
    const tcp::endpoint tcp_address(bound.address(), bound.port());
    listener.open(tcp_address.protocol(), ec);
    if (!ec) listener.bind(tcp_address, ec);
    if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      if (!socket_options::is_address_in_use(ec)) co_return qv::unexpected(CoreError(ec));
      failure = CoreError::ResolverPortBusy{bound.port()};
      continue;  // the UDP socket closes with this attempt
    }

    const udp::endpoint local = socket->local_endpoint(ec);
    if (ec) co_return qv::unexpected(CoreError(ec));

    async::CancellationToken token;
    auto shared = std::make_shared<detail::Shared>(config.timeout, std::move(config.upstream));
    async::spawn(ex, serve_udp(std::move(socket), shared, token, config.error_pause));
    async::spawn(ex, serve_tcp(std::move(listener), shared, token, config.tcp_read_timeout, config.error_pause));
    co_return ResolverHandle(Endpoint(local.address(), local.port()), token);
  }
  co_return qv::unexpected(std::move(failure));
}

}  // namespace qv::resolver
