#include "qv-link/mux.h"

#include <array>

namespace qv::mux {

namespace {

class StreamCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "qv.stream"; }
  std::string message(int value) const override {
    switch (static_cast<StreamError>(value)) {
      case StreamError::EarlyEof:
        return "early eof";
      case StreamError::WriteZero:
        return "write zero";
    }
    return "unknown stream error";
  }
};

bool is_unreachable(const std::error_code& ec) {
  return ec == asio::error::connection_refused || ec == std::errc::no_such_file_or_directory;
}

// Closes with a reset rather than an orderly end (no-op when closed).
void reset_socket(PhoneStream::lowest_layer_type& s) {
  if (!s.is_open()) return;
  std::error_code ignored;
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

// A usbmuxd connection given up before its caller has it (a failed step, a time-out, or a caller that
// stopped waiting) ends with a reset: usbmuxd learns at once that nobody waits for the answer, and this
// side keeps no TIME-WAIT for it (a caller that gives up on many, such as the relay whose clients leave,
// would pile them up). One that was handed on has been moved from, and is left alone.
struct ResetUnlessHandedOn {
  PhoneStream::lowest_layer_type& socket;
  ~ResetUnlessHandedOn() { reset_socket(socket); }
};

// Closes the stream once `limit` has passed. The exchange it races against ends with the socket closed.
awaitable<void> close_after(PhoneStream& stream, std::chrono::steady_clock::duration limit) {
  co_await async::sleep(limit);
  stream.reset();
}

}  // namespace

const std::error_category& stream_category() {
  static const StreamCategory category;
  return category;
}

std::error_code make_error_code(StreamError e) { return {static_cast<int>(e), stream_category()}; }

std::error_code PhoneStream::shutdown_send() {
  std::error_code ec;
  socket_.shutdown(Socket::shutdown_send, ec);
  return ec;
}

void PhoneStream::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

void PhoneStream::reset() { reset_socket(socket_); }

awaitable<qv::expected<PhoneStream, CoreError>> connect(Endpoint address) {
  PhoneStream::Socket socket(async::io_executor(co_await asio::this_coro::executor));
  ResetUnlessHandedOn abandoned{socket};
  std::error_code ec;
  co_await socket.async_connect(address, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (is_unreachable(ec)) co_return qv::unexpected(CoreError(CoreError::UsbmuxdUnreachable{}));
    co_return qv::unexpected(CoreError(ec));
  }
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return qv::unexpected(CoreError(ec));
  co_return PhoneStream(std::move(socket));
}

awaitable<qv::expected<plist::Dictionary, CoreError>> read_message(PhoneStream& stream) {
  std::array<std::uint8_t, kHeaderSize> header;
  if (auto ec = co_await read_exact(stream, asio::buffer(header))) co_return qv::unexpected(CoreError(ec));
  const auto length = check_header(header);
  if (!length) co_return qv::unexpected(CoreError(length.error()));
  std::vector<std::uint8_t> payload(*length);
  if (auto ec = co_await read_exact(stream, asio::buffer(payload))) co_return qv::unexpected(CoreError(ec));
  auto dict = decode_payload(payload);
  if (!dict) co_return qv::unexpected(CoreError(std::move(dict.error())));
  co_return std::move(*dict);
}

awaitable<qv::expected<plist::Dictionary, CoreError>> exchange(PhoneStream& stream,
                                                               std::span<const std::uint8_t> request) {
  if (auto ec = co_await write_all(stream, asio::buffer(request.data(), request.size())))
    co_return qv::unexpected(CoreError(ec));
  co_return co_await read_message(stream);
}

awaitable<qv::expected<Reply, CoreError>> request(Endpoint address, UsbmuxRequest req, Options options) {
  auto stream = co_await connect(address);
  if (!stream) co_return qv::unexpected(stream.error());
  ResetUnlessHandedOn abandoned{stream->lowest_layer()};
  const auto bytes = encode_request(req, 1);
  if (!bytes) co_return qv::unexpected(CoreError(bytes.error()));
  auto outcome = co_await async::either(mux::exchange(*stream, *bytes), close_after(*stream, options.reply_timeout));
  if (outcome.index() == 1) co_return qv::unexpected(CoreError(CoreError::Timeout{}));
  auto& reply = std::get<0>(outcome);
  if (!reply) co_return qv::unexpected(std::move(reply.error()));
  co_return Reply{std::move(*stream), std::move(*reply)};
}

awaitable<qv::expected<std::vector<UsbmuxDevice>, CoreError>> list_devices(Endpoint address, Options options) {
  auto reply = co_await request(address, UsbmuxRequest::ListDevices{}, options);
  if (!reply) co_return qv::unexpected(std::move(reply.error()));
  reply->stream.close();
  auto devices = parse_device_list(reply->message);
  if (!devices) co_return qv::unexpected(CoreError(std::move(devices.error())));
  co_return std::move(*devices);
}

awaitable<qv::expected<async::Receiver<UsbmuxEvent>, CoreError>> listen(Endpoint address, Options options) {
  auto reply = co_await request(address, UsbmuxRequest::Listen{}, options);
  if (!reply) co_return qv::unexpected(std::move(reply.error()));
  if (reply_number(reply->message) != 0u)
    co_return qv::unexpected(CoreError(ProtocolError::malformed("usbmuxd refused Listen")));
  auto [tx, rx] = async::channel<UsbmuxEvent>(kEventCapacity);
  const auto ex = async::io_executor(reply->stream.get_executor());
  async::spawn(ex, listen_task(std::move(reply->stream), std::move(tx)));
  co_return std::move(rx);
}

awaitable<void> listen_task(PhoneStream stream, async::Sender<UsbmuxEvent> events) {
  for (;;) {
    auto next = co_await async::either(read_message(stream), events.closed());
    if (next.index() == 1) co_return;  // the receiver is gone
    const auto& message = std::get<0>(next);
    if (!message) co_return;
    // Waits while the channel is full, reading nothing meanwhile: usbmuxd is held back by flow control.
    if (!co_await events.send(parse_event(*message))) co_return;
  }
}

awaitable<qv::expected<std::vector<std::uint8_t>, CoreError>> read_pair_record(Endpoint address, std::string serial,
                                                                               Options options) {
  // Built apart from the co_await: g++ 12 destroys an aggregate temporary twice when it is made in a
  // full-expression that holds a co_await (a double free of the serial).
  UsbmuxRequest req = UsbmuxRequest::ReadPairRecord{std::move(serial)};
  auto reply = co_await request(address, std::move(req), options);
  if (!reply) co_return qv::unexpected(std::move(reply.error()));
  reply->stream.close();
  const plist::Value* record = reply->message.find("PairRecordData");
  const plist::Data* data = record ? record->as_data() : nullptr;
  if (!data) co_return qv::unexpected(CoreError(CoreError::Lockdown{"no pairing record for this phone"}));
  co_return *data;
}

awaitable<qv::expected<bool, CoreError>> has_pair_record(Endpoint address, std::string serial, Options options) {
  UsbmuxRequest req = UsbmuxRequest::ReadPairRecord{std::move(serial)};  // apart, as above
  auto reply = co_await request(address, std::move(req), options);
  if (!reply) co_return qv::unexpected(std::move(reply.error()));
  reply->stream.close();
  co_return pair_record_data(reply->message);
}

awaitable<qv::expected<PhoneStream, CoreError>> connect_port(Endpoint address, std::uint32_t device_id,
                                                             std::uint16_t port, Options options) {
  auto reply = co_await request(address, UsbmuxRequest::Connect{device_id, port}, options);
  if (!reply) co_return qv::unexpected(std::move(reply.error()));
  if (reply_number(reply->message) != 0u) {
    reply->stream.close();
    co_return qv::unexpected(CoreError(CoreError::PhoneServiceNotReady{}));
  }
  co_return std::move(reply->stream);
}

}  // namespace qv::mux
