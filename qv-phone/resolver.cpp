#include "qv-phone/resolver.h"

#include <array>
#include <atomic>
#include <exception>
#include <utility>

#include <asio/experimental/as_tuple.hpp>

#include "qv-phone/socket_options.h"

namespace qv::resolver {

namespace detail {

struct UdpReplies {
  std::shared_ptr<asio::ip::udp::socket> socket;
  asio::any_io_executor strand;  // the UDP loop's: every operation on the socket starts from it
  async::CancellationToken token;
};

}  // namespace detail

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

// How a query joined the table.
enum class Joined { Waiting, Started, Refused };

// Puts a waiter in with `add`: with its key when the key is in flight (`add` may refuse it), else with a
// new key while fewer than 128 are in flight (Started: the caller starts the exchange).
template <class Add>
Joined join(detail::Shared& shared, const Bytes& key, Add add) {
  std::lock_guard lk(shared.mu);
  if (auto it = shared.pending.find(key); it != shared.pending.end()) {
    return add(it->second) ? Joined::Waiting : Joined::Refused;
  }
  if (shared.pending.size() >= kMaxKeysInFlight) return Joined::Refused;
  add(shared.pending[key]);
  return Joined::Started;
}

// What the datagrams waiting on a key are sent, bar their IDs: the answer, or SERVFAIL when there is
// none, when it is too short to be a DNS message or too long for one datagram. The key stands for the
// query: its SERVFAIL differs from each copy's only in the ID.
std::optional<Bytes> datagram_reply(const Bytes& key, std::optional<Bytes> result) {
  if (result && result->size() >= kMinQuery && result->size() <= kMaxUdpReply) return std::move(*result);
  return servfail(key);
}

// Sends `reply` to each waiting datagram with its own ID, one after the other, on the UDP loop's strand.
awaitable<void> send_replies(std::shared_ptr<detail::UdpReplies> udp, Bytes reply,
                             std::vector<detail::Shared::Datagram> to) {
  for (const auto& d : to) {
    if (udp->token.is_cancelled()) co_return;  // a stopped resolver answers nothing more
    reply[0] = d.id[0];
    reply[1] = d.id[1];
    co_await udp->socket->async_send_to(asio::buffer(reply), d.from, kUse);  // a send error is ignored
  }
}

// One upstream exchange for a key: asks the upstream within the time-out, removes the key and hands
// everything that waits its copy of the result.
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
  detail::Shared::Waiting waiting;
  std::shared_ptr<detail::UdpReplies> udp;
  {
    std::lock_guard lk(shared->mu);
    auto node = shared->pending.extract(key);
    if (!node.empty()) waiting = std::move(node.mapped());
    if (!waiting.datagrams.empty()) udp = shared->udp.lock();  // none once the UDP loop has ended
  }
  for (auto& task : waiting.tasks) task.send(result);  // a task that has gone away is skipped
  if (!udp) co_return;
  if (auto reply = datagram_reply(key, std::move(result))) {
    const auto strand = udp->strand;
    asio::co_spawn(strand, send_replies(std::move(udp), std::move(*reply), std::move(waiting.datagrams)),
                   asio::detached);
  }
}

// Puts a datagram's query in the table, where it waits as its address and ID; or, when there is no room
// for it, the reply to send at once.
std::optional<Bytes> admit_datagram(const asio::any_io_executor& ex, const std::shared_ptr<detail::Shared>& shared,
                                    std::span<const std::uint8_t> message, const udp::endpoint& from) {
  Bytes key(message.begin(), message.end());
  key[0] = 0;
  key[1] = 0;
  const Joined joined = join(*shared, key, [&](detail::Shared::Waiting& w) {
    if (w.datagrams.size() >= shared->max_waiting_datagrams) return false;
    w.datagrams.push_back({from, {message[0], message[1]}});
    return true;
  });
  if (joined == Joined::Refused) return servfail(message);
  if (joined == Joined::Started) {
    async::spawn(ex, forward_upstream(shared, Bytes(message.begin(), message.end()), std::move(key)));
  }
  return std::nullopt;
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

// Writes all of `buffers` within `limit`; false on a time-out or error.
awaitable<bool> write_all_within(tcp::socket& socket, std::array<asio::const_buffer, 2> buffers, Duration limit) {
  auto write = [](tcp::socket& s, std::array<asio::const_buffer, 2> b) -> awaitable<std::error_code> {
    auto [ec, n] = co_await asio::async_write(s, b, kUse);
    co_return ec;
  };
  const auto ec = co_await async::timeout(limit, write(socket, buffers));
  co_return ec && !*ec;
}

// The datagrams' replies are sent from this loop's strand, so that every operation on the shared socket
// is started from one strand.
awaitable<void> serve_udp(std::shared_ptr<udp::socket> socket, std::shared_ptr<detail::Shared> shared,
                          async::CancellationToken token, Duration error_pause) {
  const auto strand = co_await asio::this_coro::executor;
  const auto ex = async::io_executor(strand);
  const auto replies = std::make_shared<detail::UdpReplies>(detail::UdpReplies{socket, strand, token});
  {
    std::lock_guard lk(shared->mu);
    shared->udp = replies;
  }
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
    const auto now = admit_datagram(ex, shared, std::span<const std::uint8_t>(buffer.data(), n), from);
    if (now) co_await socket->async_send_to(asio::buffer(*now), from, kUse);  // a send error is ignored
  }
}

awaitable<void> serve_tcp_connection(tcp::socket& socket, asio::any_io_executor ex,
                                     std::shared_ptr<detail::Shared> shared, Duration read_timeout,
                                     Duration write_timeout) {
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
    if (!co_await write_all_within(socket, {asio::buffer(prefix), asio::buffer(*reply)}, write_timeout)) co_return;
  }
}

awaitable<void> tcp_connection_task(tcp::socket socket, Permit permit, std::shared_ptr<detail::Shared> shared,
                                    async::CancellationToken token, Duration read_timeout, Duration write_timeout) {
  const auto ex = async::io_executor(co_await asio::this_coro::executor);
  co_await async::race(token.cancelled(), serve_tcp_connection(socket, ex, shared, read_timeout, write_timeout));
  std::error_code ignored;
  socket.close(ignored);
  (void)permit;  // given back as the task ends
}

awaitable<void> serve_tcp(tcp::acceptor listener, std::shared_ptr<detail::Shared> shared,
                          async::CancellationToken token, Duration read_timeout, Duration write_timeout,
                          Duration error_pause) {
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
    async::spawn(
        ex, tcp_connection_task(std::move(socket), std::move(*permit), shared, token, read_timeout, write_timeout));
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
  auto channel = async::oneshot<std::optional<Bytes>>();
  auto& rx = channel.second;
  const Joined joined = join(*shared, key, [&](Shared::Waiting& w) {
    w.tasks.push_back(std::move(channel.first));
    return true;
  });
  if (joined == Joined::Refused) co_return servfail(message);
  if (joined == Joined::Started) async::spawn(ex, forward_upstream(shared, message, std::move(key)));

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
    auto shared =
        std::make_shared<detail::Shared>(config.timeout, std::move(config.upstream), config.max_waiting_datagrams);
    async::spawn(ex, serve_udp(std::move(socket), shared, token, config.error_pause));
    async::spawn(ex, serve_tcp(std::move(listener), shared, token, config.tcp_read_timeout, config.tcp_write_timeout,
                               config.error_pause));
    co_return ResolverHandle(Endpoint(local.address(), local.port()), token);
  }
  co_return qv::unexpected(std::move(failure));
}

}  // namespace qv::resolver
