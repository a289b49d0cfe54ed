#include "qv-phone/forwarder.h"

#include <atomic>
#include <memory>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "qv-phone/udp_bridge.h"

namespace qv::forwarder {

namespace {

using asio::ip::tcp;
using async::kUse;

// The counting semaphore of client slots, taken without waiting.
class Slots : public std::enable_shared_from_this<Slots> {
 public:
  // Gives a slot back when destroyed.
  class Permit {
   public:
    explicit Permit(std::shared_ptr<Slots> s) : slots_(std::move(s)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) noexcept = default;
    ~Permit() {
      if (slots_) slots_->used_.fetch_sub(1, std::memory_order_acq_rel);
    }

   private:
    std::shared_ptr<Slots> slots_;
  };

  explicit Slots(std::size_t capacity) : capacity_(capacity) {}

  std::optional<Permit> try_acquire() {
    std::size_t used = used_.load(std::memory_order_acquire);
    while (used < capacity_) {
      if (used_.compare_exchange_weak(used, used + 1, std::memory_order_acq_rel)) return Permit(shared_from_this());
    }
    return std::nullopt;
  }

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> used_{0};
};

void shutdown_send(tcp::socket& s) {
  std::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
}
void shutdown_send(mux::PhoneStream& s) { (void)s.shutdown_send(); }

// Closes with RST rather than FIN, so the peer learns that the connection failed.
void reset(tcp::socket& s) {
  std::error_code ignored;
  if (!s.is_open()) return;
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}
void reset(mux::PhoneStream& s) { s.reset(); }

// What the relay has learnt of one side. A reset is reported to one call only (a read, a write into it,
// the watch's look, an end found to stand for it), so whichever saw it records it here for every call.
struct Side {
  std::error_code failed;  // the first failure seen on it

  void fail(std::error_code ec) {
    if (!failed) failed = ec;
  }
  // Whether an end read from it is its own: nothing failed there, or only after that end (Linux fails a
  // write as a broken pipe when the peer's reset followed its end).
  bool ended_in_order() const { return !failed || failed == asio::error::broken_pipe; }
};

// The first failure of either copy direction, and what each knows of the sides; both directions run on
// the relay's strand.
struct CopyState {
  std::error_code first;
  // One direction has passed on its end of stream: the other has nothing left to wait for.
  bool end_passed = false;
  Side client;
  Side phone;
};

// One direction: copies until the end of `from`, then shuts down the sending side of `to`. A failure
// is recorded and thrown, so that the `&&` join cancels the other direction at once, except the first
// failure when it is a failed write: `to` has failed, but what it sent before (a far end's last
// answer, its end) may still be passed the other way, which reads on until `to` has nothing more. That
// goes on for at most `pass_on`; then this direction throws and ends the relay, whatever the other
// one is waiting for (a client gone, a phone side that does not read). The buffer grows from `first`
// to `max` bytes once a read fills it: a bulk stream then moves more per system call. `stalls` marks each
// write, so that `from` is watched for a reset while one waits, and for good once its end has gone on;
// `back` marks the other direction's writes into `from`. An end read from `from` is passed on only as
// `from`'s own: when no call on `from` failed, also none that still waits for its result (waited for at
// most `end_wait`).
template <class From, class To>
awaitable<void> copy_one_way(From& from, Side& from_side, To& to, Side& to_side, std::size_t first, std::size_t max,
                             Duration pass_on, Duration end_wait, CopyState& state, async::StallWatch& stalls,
                             async::StallWatch& back) {
  std::vector<std::uint8_t> buffer(first);
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buffer), kUse);
    std::error_code ec = rec;
    if (ec == asio::error::eof) {
      if (co_await async::reset_behind_end(from.lowest_layer(), back, end_wait))
        from_side.fail(asio::error::connection_reset);
      if (from_side.ended_in_order()) {
        shutdown_send(to);
        // Passed on to the end after the other direction failed: nothing is left to wait for.
        if (state.first) throw asio::system_error(state.first);
        state.end_passed = true;
        // Nothing reads `from` any more, yet it may still fail (a client killed after its request,
        // keep-alive finding its system gone) while the other side stays silent: its watch keeps looking.
        stalls.ended();
        co_return;
      }
      ec = asio::error::connection_reset;
    }
    from_side.fail(ec);
    bool write_failed = false;
    if (!ec) {
      stalls.begin();
      auto [wec, written] = co_await async::write_whole(to, asio::buffer(buffer.data(), n));
      ec = wec;
      if (!ec && written != n) ec = mux::StreamError::WriteZero;
      to_side.fail(ec);  // before the write counts as done: a read waiting for its result looks at this
      stalls.end();
      write_failed = bool(ec);
    }
    if (ec) {
      if (write_failed && !state.first) {
        state.first = ec;
        if (!state.end_passed) co_await async::sleep(pass_on);
      }
      if (!state.first) state.first = ec;
      throw asio::system_error(ec);
    }
    if (n == buffer.size() && n < max) buffer = std::vector<std::uint8_t>(max);
  }
}

awaitable<void> serve_connection(tcp::socket client, Slots::Permit permit, phone::PhoneTarget target, Options options,
                                 async::CancellationToken token) {
  std::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);
  (void)async::keep_alive(client, options.keep_alive);
  // Cancellation drops the relay where it stands; its sockets close as it unwinds.
  co_await async::either(relay_client(std::move(client), std::move(target), options), token.cancelled());
  (void)permit;
}

awaitable<void> accept_loop(tcp::acceptor acceptor, phone::PhoneTarget target, Options options,
                            async::CancellationToken token, std::shared_ptr<Slots> slots) {
  const async::Executor ex = co_await asio::this_coro::executor;
  for (;;) {
    auto next = co_await async::either(token.cancelled(), acceptor.async_accept(kUse));
    if (next.index() == 0) co_return;  // cancelled: the listener closes with this frame
    auto [ec, client] = std::get<1>(std::move(next));
    if (ec) {
      co_await async::sleep(options.accept_pause);
      continue;
    }
    auto permit = slots->try_acquire();
    if (!permit) continue;  // every slot in use: the connection closes here, nothing written
    async::spawn(ex, serve_connection(std::move(client), std::move(*permit), target, options, token));
  }
}

awaitable<bool> greet_local(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto [cec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port}, kUse);
  if (cec) co_return false;
  static constexpr std::uint8_t kGreeting[] = {kSocksVersion, 1, kMethodNoAuth};
  if (co_await mux::write_all(s, asio::buffer(kGreeting))) co_return false;
  std::array<std::uint8_t, 2> answer{};
  if (co_await mux::read_exact(s, asio::buffer(answer))) co_return false;
  co_return answer[0] == kSocksVersion&& answer[1] == kMethodNoAuth;
}

}  // namespace

awaitable<qv::expected<ForwarderHandle, CoreError>> start(phone::PhoneTarget target, Options options) {
  const auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(async::io_executor(ex));
  std::error_code ec;
  const tcp::endpoint local{asio::ip::address_v4::loopback(), 0};
  acceptor.open(local.protocol(), ec);
  if (!ec) acceptor.bind(local, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = acceptor.local_endpoint(ec);
  if (ec) co_return qv::unexpected(CoreError(ec));

  async::CancellationToken token;
  auto slots = std::make_shared<Slots>(options.client_slots);
  async::spawn(ex, accept_loop(std::move(acceptor), std::move(target), options, token, std::move(slots)));
  co_return ForwarderHandle(bound.port(), std::move(token));
}

awaitable<qv::expected<void, CoreError>> relay_client(tcp::socket client, phone::PhoneTarget target, Options options) {
  const auto started = std::chrono::steady_clock::now();
  auto open_phone = [&]() -> awaitable<qv::expected<mux::PhoneStream, CoreError>> {
    auto stream = co_await phone::connect(target, kPhonePort, options.mux);
    if (stream) (void)async::keep_alive(stream->lowest_layer(), options.keep_alive);
    co_return stream;
  };
  // A client that goes while the phone is slow to answer (an engine that let its flow go) gives its slot
  // and the phone stream back at once, not when the phone answers or the time limit passes.
  auto client_left = [&]() { return async::until_left(client, options.reset_watch); };
  auto handshake = co_await async::timeout(options.handshake_timeout,
                                           socks_handshake<mux::PhoneStream>(client, open_phone, client_left));
  if (!handshake) co_return qv::expected<void, CoreError>{};  // the time limit passed: ends quietly
  if (!*handshake) co_return qv::unexpected(std::move(handshake->error()));
  if (!**handshake) co_return qv::expected<void, CoreError>{};  // the phone refused the methods
  SocksRequest request = std::move(***handshake);

  if (request.command() == kCmdUdpAssociate) {
    // The bridge's own setup is still part of the handshake, under the same limit.
    const auto left = started + options.handshake_timeout - std::chrono::steady_clock::now();
    co_return co_await udp_bridge::relay(std::move(client), std::move(request), left);
  }

  const std::array<asio::const_buffer, 2> forward{asio::buffer(request.header), asio::buffer(request.address)};
  auto [ec, n] = co_await asio::async_write(request.phone, forward, kUse);
  if (!ec && n != request.header.size() + request.address.size()) ec = mux::StreamError::WriteZero;
  if (ec) co_return qv::unexpected(CoreError(ec));
  co_return co_await copy_both_ways(client, request.phone, options.copy_buffer, options.copy_buffer_max,
                                    options.pass_on_limit, options.reset_watch, options.end_wait);
}

awaitable<qv::expected<void, CoreError>> copy_both_ways(tcp::socket& client, mux::PhoneStream& phone,
                                                        std::size_t buffer_size, std::size_t max_size,
                                                        Duration pass_on_limit, Duration reset_watch,
                                                        Duration end_wait) {
  CopyState state;
  async::StallWatch up, down;  // the client's writes to the phone, the phone's to the client
  std::exception_ptr other;
  auto copies = [&]() -> awaitable<void> {
    try {
      co_await async::both(copy_one_way(client, state.client, phone, state.phone, buffer_size, max_size, pass_on_limit,
                                        end_wait, state, up, down),
                           copy_one_way(phone, state.phone, client, state.client, buffer_size, max_size, pass_on_limit,
                                        end_wait, state, down, up));
    } catch (const std::exception&) {
      if (!state.first) other = std::current_exception();  // not a copy failure of ours
    }
  };
  auto resets = [&]() -> awaitable<void> {
    auto seen = co_await async::either(up.until_reset(client, reset_watch, &down),
                                       down.until_reset(phone.lowest_layer(), reset_watch, &up));
    (seen.index() == 0 ? state.client : state.phone).fail(asio::error::connection_reset);
    // After a failed write, what the failed side sent before its reset is still being passed on, and
    // the pass-on limit already bounds that (the copies end by then and this wait with them).
    if (state.first) co_await async::sleep(pass_on_limit);
    if (!state.first) state.first = asio::error::connection_reset;
  };
  co_await async::race(copies(), resets());
  if (other) std::rethrow_exception(other);
  if (!state.first) co_return qv::expected<void, CoreError>{};
  if (state.first != asio::error::operation_aborted) {
    reset(client);
    reset(phone);
  }
  co_return qv::unexpected(CoreError(state.first));
}

awaitable<std::optional<Duration>> round_trip(std::uint16_t port, Duration limit) {
  const auto started = std::chrono::steady_clock::now();
  auto passed = co_await async::timeout(limit, greet_local(port));
  if (!passed || !*passed) co_return std::nullopt;
  co_return std::chrono::steady_clock::now() - started;
}

awaitable<bool> probe(std::uint16_t port, Duration limit) { co_return (co_await round_trip(port, limit)).has_value(); }

}  // namespace qv::forwarder
