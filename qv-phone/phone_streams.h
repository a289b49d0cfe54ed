// The companion app's long-lived links for one phone session: the session watch (an HTTP request on
// port 8088 that the app answers and then holds open while its session lasts), the status stream (JSON
// lines on port 8089) and the metrics stream (JSON lines on port 8090).
//
// The status and metrics tasks report to the controller only through its session-event channel; their
// own failures are dropped without a trace, as the controller notices a broken link by what stops
// arriving.
#pragma once

#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/expected.h"
#include "qv-link/error.h"
#include "qv-link/mux.h"
#include "qv-link/phone.h"
#include "qv-link/protocol_error.h"
#include "qv-phone/phone_api.h"
#include "qv-phone/session_event.h"

namespace qv::phone {

// ---- Session watch ----

// What a watch reply must begin with.
inline constexpr std::string_view kWatchAccepted = "HTTP/1.1 200 OK\r\n";
// The computer name sent in the watch request is cut to this many characters.
inline constexpr std::size_t kMaxComputerName = 64;

struct WatchOptions {
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(5);
};

// The session-watch request: the session id as received, the computer name (when given and not empty;
// its first 64 characters, ASCII letters and digits kept, every other byte as %XX) and the USB link
// speed in bits per second (when known).
std::string build_watch_request(std::string_view session_id, std::optional<std::string_view> computer_name,
                                std::optional<std::uint64_t> link_speed);

// Sets up the session watch: opens port 8088, writes the request, reads the head within the time limit
// and keeps the connection when the head begins with kWatchAccepted. The connection's error, Io for the
// write, Timeout, the head reader's error, or SessionChanged for any other reply (the connection is then
// closed).
async::awaitable<qv::expected<mux::PhoneStream, CoreError>> open_session_watch(PhoneTarget target,
                                                                               std::string session_id,
                                                                               std::optional<std::string> computer_name,
                                                                               std::optional<std::uint64_t> link_speed,
                                                                               WatchOptions options = {});

// Waits on the held watch: completes when one read of one byte finishes in any way (a byte, the end of
// the stream, an error), then closes the stream. An abort of the waiting task ends it without completing.
async::awaitable<void> wait_closed(mux::PhoneStream stream);

// ---- JSON lines ----

// The read buffer in front of a stream's lines, and the line length limit: a line may hold at most
// kLineLimit - 1 bytes before its line feed.
inline constexpr std::size_t kReadBufferBytes = 8192;
inline constexpr std::size_t kLineLimit = 4096;

// A read buffer in front of a stream.
template <class Stream>
class BufferedReader {
 public:
  explicit BufferedReader(Stream& stream, std::size_t capacity = kReadBufferBytes)
      : stream_(stream), buffer_(capacity) {}

  // The buffered bytes not yet taken, refilled by one read when empty. The end of the stream is Io (early
  // eof).
  async::awaitable<qv::expected<std::string_view, CoreError>> fill() {
    if (pos_ == end_) {
      std::error_code ec;
      const std::size_t n =
          co_await stream_.async_read_some(asio::buffer(buffer_), asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::eof || (!ec && n == 0)) {
        co_return qv::unexpected(CoreError(make_error_code(mux::StreamError::EarlyEof)));
      }
      if (ec) co_return qv::unexpected(CoreError(ec));
      pos_ = 0;
      end_ = n;
    }
    co_return std::string_view(buffer_.data() + pos_, end_ - pos_);
  }
  void consume(std::size_t n) { pos_ += n; }

 private:
  Stream& stream_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// The next line, without its line feed (a carriage return before it stays). The end of the stream is Io
// (early eof) even inside a line; a line that reaches `limit` bytes without a line feed is
// Protocol(TooLarge).
template <class Stream>
async::awaitable<qv::expected<std::string, CoreError>> read_line(BufferedReader<Stream>& reader,
                                                                 std::size_t limit = kLineLimit) {
  std::string line;
  for (;;) {
    auto data = co_await reader.fill();
    if (!data) co_return qv::unexpected(std::move(data).error());
    const std::size_t lf = data->find('\n');
    const std::size_t take = std::min(lf == std::string_view::npos ? data->size() : lf, limit - line.size());
    line.append(data->substr(0, take));
    if (line.size() >= limit) {
      reader.consume(take);
      co_return qv::unexpected(CoreError(ProtocolError::too_large()));
    }
    if (take == lf) {
      reader.consume(take + 1);
      co_return line;
    }
    reader.consume(take);
  }
}

// ---- Status stream ----

inline constexpr std::string_view kStatusService = "Quorvanta-status";
inline constexpr std::size_t kStatusChannelCapacity = 4;

// The accepted publisher of one status connection and its last revision; empty at first.
struct StatusSequence {
  std::optional<std::string> instance;
  std::uint64_t revision = 0;
};

// Accepts a status record from the one publisher with a growing revision and updates the state; anything
// else is Malformed "status sequence" and leaves the state as it was.
qv::expected<void, ProtocolError> check_status_sequence(StatusSequence& state, const phone_api::SharingStatus& status);

// The status reader: opens port 8089 and sends every accepted record into `out` (waiting for room),
// without a time limit. Ends with the first error (connection, read, end of stream, long line, bad JSON,
// rejected sequence), or quietly when the receiver is gone.
async::awaitable<qv::expected<void, CoreError>> stream_sharing_status(PhoneTarget target,
                                                                      async::Sender<phone_api::SharingStatus> out);

// The status task of one phone session: the reader and a relay side by side; the first record whose
// `dnsEnabled` differs from `expected_dns` makes it send one PhoneDnsChanged with `session`. It ends then,
// or when the reader ends; it is never restarted.
async::awaitable<void> relay_sharing_status(PhoneTarget target, SessionEventSender events, std::uint64_t session,
                                            bool expected_dns);

// ---- Metrics stream ----

inline constexpr std::string_view kMetricsService = "Quorvanta-metrics";
inline constexpr std::size_t kMetricsChannelCapacity = 4;

struct MetricsOptions {
  std::chrono::steady_clock::duration line_timeout = std::chrono::seconds(5);  // each line, from its read's start
  std::chrono::steady_clock::duration retry_pause = std::chrono::seconds(2);   // after every attempt's end
};

// The metrics reader of one attempt: opens port 8090 and sends every line that decodes with the service
// "Quorvanta-metrics" and version 1 into `out`. Ends with Timeout when a line takes longer than the
// limit, Protocol(Json) or Malformed "metrics frame" for a rejected line, the connection's or reader's
// error otherwise, or quietly when the receiver is gone.
async::awaitable<qv::expected<void, CoreError>> stream_metrics(PhoneTarget target,
                                                               async::Sender<phone_api::PhoneMetrics> out,
                                                               MetricsOptions options = {});

// The metrics task of one phone session: attempt after attempt (reader and relay side by side, one
// Metrics event with `session` per accepted line), each outcome dropped, retry_pause between them. It
// never ends by itself; the controller aborts it.
async::awaitable<void> relay_metrics(PhoneTarget target, SessionEventSender events, std::uint64_t session,
                                     MetricsOptions options = {});

}  // namespace qv::phone
