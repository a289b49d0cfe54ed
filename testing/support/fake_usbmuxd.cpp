/*
 * A fake usbmuxd that reads exactly one request per accepted connection: a fixed-size header, then
 * a payload of the length the header gives. It answers with a Result carrying the number held in
 * shared State, and only a Result of 0 hands the socket on to the handler. accept_loop runs until
 * the destructor cancels the token. State is held by shared_ptr, so connection coroutines still
 * running keep it alive after the FakeUsbmuxd is gone.
 */
#include "testing/support/fake_usbmuxd.h"

#include <asio/experimental/as_tuple.hpp>

#include <array>
#include <vector>

#include "qv-base/plist.h"
#include "qv-link/mux_messages.h"

namespace qv::testing {

namespace {

using asio::ip::tcp;
using async::kUse;

// A read error, a header that fails the check or a payload that does not decode closes the socket
// with no reply.
async::awaitable<void> serve_one(tcp::socket s, std::shared_ptr<FakeUsbmuxd::State> state) {
  std::array<std::uint8_t, mux::kHeaderSize> header{};
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(header), kUse); ec) co_return;
  auto length = mux::check_header(header);
  if (!length) co_return;
  std::vector<std::uint8_t> payload(*length);
  if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(payload), kUse); ec) co_return;
  auto request = mux::decode_payload(payload);
  if (!request) co_return;
  FakeUsbmuxd::Connect connect;
  if (auto id = mux::reply_device_id(*request)) connect.device_id = static_cast<std::uint32_t>(*id);
  if (const auto* p = request->find("PortNumber"); p && p->as_integer()) {
    const auto swapped = static_cast<std::uint16_t>(p->as_integer()->as_unsigned().value_or(0));
    // PortNumber arrives byte-swapped. For example, a received 0x9B1F gives 0x9B | 0x1F00 =
    // 0x1F9B, which is 8091 in host order.
    connect.port = static_cast<std::uint16_t>(swapped >> 8 | (swapped & 0xFF) << 8);
  }
  // The number is read once per request, so a set_result call takes effect from the next Connect.
  const std::uint32_t number = state->result;
  plist::Dictionary reply;
  reply.insert_or_assign("MessageType", "Result");
  reply.insert_or_assign("Number", plist::Integer::from_unsigned(number));
  auto framed = mux::frame_plist(reply, 1);
  if (!framed) co_return;
  if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(*framed), kUse); ec) co_return;
  // The count rises only after the reply is fully written, for non-zero Results as well as zero.
  ++state->connects;
  if (number != 0) co_return;
  std::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  co_await state->handler(std::move(s), connect);
}

async::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<FakeUsbmuxd::State> state,
                                   async::CancellationToken token, async::Executor ex) {
  for (;;) {
    // The accept races the cancellation. Index 0 means the token fired, and the loop ends.
    auto next = co_await async::either(token.cancelled(), acceptor.async_accept(kUse));
    if (next.index() == 0) co_return;
    auto [ec, s] = std::get<1>(std::move(next));
    if (ec) co_return;
    // Each connection runs in its own coroutine, so a handler that holds its stream does not delay
    // further accepts.
    async::spawn(ex, serve_one(std::move(s), state));
  }
}

}  // namespace

FakeUsbmuxd::FakeUsbmuxd(async::Executor ex, Handler handler) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  // Port 0 lets the system choose the port, and endpoint_ is read before the acceptor is moved
  // into the loop.
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  endpoint_ = acceptor.local_endpoint();
  async::spawn(ex, accept_loop(std::move(acceptor), state_, token_, ex));
}

// Cancelling stops accepting only; connections already passed to the handler keep running.
FakeUsbmuxd::~FakeUsbmuxd() { token_.cancel(); }

}  // namespace qv::testing
