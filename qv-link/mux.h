// The usbmuxd client: connections to usbmuxd, one request and its reply per connection under a time
// limit, the device list, the device watch, pairing records and connections to ports on a phone.
//
// Nothing is kept between calls: every operation opens a connection of its own to the address it is
// given, and a failed operation leaves no connection open and no task running. Replies are read with
// exact reads (the header, then the payload at the header's length), so whatever usbmuxd or the phone
// sends right behind a reply stays in the stream for its next reader.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/expected.h"
#include "qv-base/plist.h"
#include "qv-link/error.h"
#include "qv-link/mux_messages.h"

namespace qv::mux {

using async::awaitable;
using Endpoint = asio::ip::tcp::endpoint;

// How long usbmuxd may take to answer a request (writing it, reading and decoding the reply).
inline constexpr std::chrono::seconds kReplyTimeout{5};
// Events the device watch queues before it stops reading from usbmuxd.
inline constexpr std::size_t kEventCapacity = 32;

struct Options {
  std::chrono::steady_clock::duration reply_timeout = kReplyTimeout;
};

// Input/output failures of our own making (std::error_code values of stream_category()).
enum class StreamError {
  EarlyEof = 1,  // "early eof": the stream ended inside a message
  WriteZero,     // "write zero": a write accepted no byte
};
const std::error_category& stream_category();
std::error_code make_error_code(StreamError e);

}  // namespace qv::mux

template <>
struct std::is_error_code_enum<qv::mux::StreamError> : std::true_type {};

namespace qv::mux {

// The byte stream of one usbmuxd connection, and after a successful Connect the stream of a TCP
// connection to a port on the phone. Nagle's algorithm is off. Destroying or closing it closes the
// connection.
//
// It models Asio's AsyncReadStream and AsyncWriteStream (so asio::async_read/async_write and
// asio::ssl::stream work on it) and forwards straight to the socket: no buffering, no copies. A read
// that completes with asio::error::eof means the other side closed the connection.
//
// Threading: like the socket, a PhoneStream is not safe for concurrent use from several threads. Both
// directions may be driven at once only from one strand, for example by two coroutines joined with
// `&&` or `||` inside one task. It can be moved to another task between operations.
class PhoneStream {
 public:
  using Socket = asio::ip::tcp::socket;
  using executor_type = Socket::executor_type;
  using lowest_layer_type = Socket::lowest_layer_type;

  explicit PhoneStream(Socket socket) : socket_(std::move(socket)) {}
  PhoneStream(PhoneStream&&) noexcept = default;
  PhoneStream& operator=(PhoneStream&&) noexcept = default;
  PhoneStream(const PhoneStream&) = delete;
  PhoneStream& operator=(const PhoneStream&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return socket_.lowest_layer(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

  // Ends the sending direction; the other side reads the end of the stream, and reading goes on.
  std::error_code shutdown_send();
  // Closes the connection now; pending operations complete with asio::error::operation_aborted.
  void close();
  // Closes it with a reset rather than an orderly end: the other side learns that it failed, and this
  // side keeps no TIME-WAIT for it.
  void reset();
  bool is_open() const { return socket_.is_open(); }

 private:
  Socket socket_;
};

// Reads exactly `buffer.size()` bytes. An end of stream before that is StreamError::EarlyEof.
template <class Stream>
awaitable<std::error_code> read_exact(Stream& stream, asio::mutable_buffer buffer) {
  std::error_code ec;
  co_await asio::async_read(stream, buffer, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::eof) ec = StreamError::EarlyEof;
  co_return ec;
}

// Writes every byte of `buffer`.
template <class Stream>
awaitable<std::error_code> write_all(Stream& stream, asio::const_buffer buffer) {
  std::error_code ec;
  const std::size_t n = co_await asio::async_write(stream, buffer, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec && n != buffer.size()) ec = StreamError::WriteZero;
  co_return ec;
}

// Opens a TCP connection to usbmuxd with TCP_NODELAY on. A refused connection (or an address that is
// not found) is UsbmuxdUnreachable, any other failure Io. The system's connect time-out applies.
awaitable<qv::expected<PhoneStream, CoreError>> connect(Endpoint address);

// Reads one message (header, then payload) and decodes its dictionary. Io or Protocol on failure.
awaitable<qv::expected<plist::Dictionary, CoreError>> read_message(PhoneStream& stream);

// Writes one framed request and reads the next message as its reply (the tag is not compared). No time
// limit of its own. Io or Protocol on failure.
awaitable<qv::expected<plist::Dictionary, CoreError>> exchange(PhoneStream& stream,
                                                               std::span<const std::uint8_t> request);

// A reply and the connection it came on, positioned right after it.
struct Reply {
  PhoneStream stream;
  plist::Dictionary message;
};

// A fresh connection, the request sent with tag 1 and its reply read within options.reply_timeout
// (which covers the exchange, not the connect). "Number" is not looked at. On failure the connection is
// closed: UsbmuxdUnreachable, Io, Protocol or Timeout.
awaitable<qv::expected<Reply, CoreError>> request(Endpoint address, UsbmuxRequest req, Options options = {});

// The phones attached by USB, sorted by serial.
awaitable<qv::expected<std::vector<UsbmuxDevice>, CoreError>> list_devices(Endpoint address, Options options = {});

// Starts a device watch: the receiver of a channel of kEventCapacity events, fed by a new listen_task.
// A Listen reply whose "Number" is not 0 is Protocol("usbmuxd refused Listen") and starts no task.
awaitable<qv::expected<async::Receiver<UsbmuxEvent>, CoreError>> listen(Endpoint address, Options options = {});

// The device watch on an established Listen connection: turns each message into an event and sends it,
// reading nothing while the channel is full. Ends, closing the connection and dropping `events`, when
// the receiver is gone (also noticed while waiting for a message), the connection fails or ends, or a
// message is malformed. Nothing is reported.
awaitable<void> listen_task(PhoneStream stream, async::Sender<UsbmuxEvent> events);

// The phone's pairing record (a property list). A reply without "PairRecordData" as data is
// Lockdown("no pairing record for this phone").
awaitable<qv::expected<std::vector<std::uint8_t>, CoreError>> read_pair_record(Endpoint address, std::string serial,
                                                                               Options options = {});

// Whether usbmuxd holds a pairing record for the phone ("PairRecordData" of any kind in the reply).
awaitable<qv::expected<bool, CoreError>> has_pair_record(Endpoint address, std::string serial, Options options = {});

// A stream to `port` on the phone with usbmuxd's id `device_id`. A reply "Number" other than 0 (or none)
// is PhoneServiceNotReady. After success the stream carries the phone port's bytes and nothing of the
// usbmuxd exchange, and has no time limit.
awaitable<qv::expected<PhoneStream, CoreError>> connect_port(Endpoint address, std::uint32_t device_id,
                                                             std::uint16_t port, Options options = {});

}  // namespace qv::mux
