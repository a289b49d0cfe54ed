/*
 * Sends DNS messages as HTTP/1.1 POST requests over phone streams and returns the body of each
 * answer. ResponseParser is a byte-fed state machine that reads the status line and headers, then
 * picks the body framing: Content-Length, chunked, or read until close, with the body capped at a
 * limit. Each connection runs as its own task, which takes one Exchange at a time from a channel,
 * writes the request, parses the response and replies through a oneshot. RequestSender queues
 * exchanges and stops that task when it goes away. DohUpstream keeps a few idle senders and tries
 * one before opening a new connection.
 */
#include "qv-phone/doh.h"

#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

#include "qv-base/text.h"

namespace qv::doh {

// ---------------------------------------------------------------------------------------------------------
// Response parser

namespace {

// Only spaces and tabs are trimmed, the optional whitespace around HTTP header values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token_char(char c) {
  // The cast avoids passing a negative char to isalnum.
  const auto u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Calls `f` with each comma-separated element of a header value, trimmed; empty elements are skipped.
template <class F>
void for_each_element(std::string_view value, F f) {
  // " 5 , ,5" calls f with "5" twice; the blank element between the commas is skipped.
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view element = trim(value.substr(0, comma));
    if (!element.empty()) f(element);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// A decimal Content-Length element; nothing when it is not all digits or absurdly large.
std::optional<std::uint64_t> parse_length(std::string_view s) {
  // Fifteen digits keep the value below 10^15, so the loop cannot overflow.
  if (s.empty() || s.size() > 15) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Once the result is Failed, feed's loop stops, and later calls to feed or finish return Failed
// with the first reason.
ResponseParser::Result ResponseParser::fail(std::string why) {
  result_ = Result::Failed;
  error_ = std::move(why);
  return result_;
}

bool ResponseParser::add_body(std::span<const std::uint8_t> data) {
  // Comparing against the room left, rather than summing, cannot overflow, and keeps body_.size()
  // at or below body_limit_. On failure nothing is appended.
  if (data.size() > body_limit_ - body_.size()) {
    fail("answer too large");
    return false;
  }
  body_.insert(body_.end(), data.begin(), data.end());
  return true;
}

// Runs once line_ holds a whole head ending in a blank line, and sets the stage and framing for
// the body.
ResponseParser::Result ResponseParser::parse_head() {
  std::string_view head(line_);
  // Splits at LF and drops one trailing CR, so both CRLF and bare LF lines are accepted.
  auto next_line = [&head]() {
    const std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };

  // Status line: HTTP/1.x SP 3DIGIT [SP reason]
  const std::string_view status_line = next_line();
  // Twelve characters is the shortest valid status line, such as "HTTP/1.1 200", and a reason
  // phrase is optional.
  if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." ||
      (status_line[7] != '0' && status_line[7] != '1') || status_line[8] != ' ') {
    return fail("malformed status line");
  }
  const bool http10 = status_line[7] == '0';
  int status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    const char c = status_line[i];
    if (c < '0' || c > '9') return fail("malformed status line");
    status = status * 10 + (c - '0');
  }
  if (status < 100 || (status_line.size() > 12 && status_line[12] != ' ')) return fail("malformed status line");

  std::optional<std::uint64_t> length;
  bool has_length = false, has_te = false, chunked = false, conn_close = false, conn_keep_alive = false;
  for (;;) {
    const std::string_view line = next_line();
    if (line.empty()) break;
    // A line starting with whitespace would continue the previous header (obsolete folding), which
    // is refused.
    if (line.front() == ' ' || line.front() == '\t') return fail("folded header line");
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("malformed header line");
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return fail("malformed header line");
    const std::string_view value = trim(line.substr(colon + 1));
    if (text::ascii_iequal(name, "content-length")) {
      bool bad = false;
      for_each_element(value, [&](std::string_view e) {
        const auto v = parse_length(e);
        // A list of lengths must agree: "5, 5" gives 5, while "5, 6" or "5, x" is refused.
        // Repeated header lines are checked the same way.
        if (!v || (length && *length != *v)) bad = true;
        if (v) length = v;
      });
      if (bad || !length) return fail("malformed content-length");
      has_length = true;
    } else if (text::ascii_iequal(name, "transfer-encoding")) {
      // Only the last coding decides the framing, also across several header lines.
      has_te = true;
      // "chunked, gzip" leaves chunked false, so the body is read until the connection closes.
      for_each_element(value, [&](std::string_view e) { chunked = text::ascii_iequal(e, "chunked"); });
    } else if (text::ascii_iequal(name, "connection")) {
      for_each_element(value, [&](std::string_view e) {
        if (text::ascii_iequal(e, "close")) conn_close = true;
        if (text::ascii_iequal(e, "keep-alive")) conn_keep_alive = true;
      });
    }
  }
  // Cleared so the chunk and trailer stages, or the head after an interim response, start with an
  // empty line buffer.
  line_.clear();

  if (status < 200) {
    // An interim response: the final one follows. A protocol switch is never asked for.
    if (status == 101) return fail("unexpected protocol switch");
    // The stage stays Head with the result NeedMore, so the bytes that follow are parsed as the
    // next head.
    return result_;
  }
  status_ = status;
  // HTTP/1.1 stays open unless the server sends "close"; HTTP/1.0 stays open only with an explicit
  // "keep-alive".
  keep_alive_ = !conn_close && (!http10 || conn_keep_alive);

  // These statuses never carry a body, whatever the headers say.
  if (status == 204 || status == 304) {
    stage_ = Stage::Done;
    return result_ = Result::Done;
  }
  if (has_te) {
    // With both headers the length is ignored, and the connection is not trusted with another request.
    if (has_length) keep_alive_ = false;
    if (chunked) {
      stage_ = Stage::ChunkSize;
    } else {
      stage_ = Stage::CloseDelimited;
      keep_alive_ = false;
    }
    return result_;
  }
  if (has_length) {
    // Checked before the cast, so the value fits in size_t and the whole body can be reserved at
    // once.
    if (*length > body_limit_) return fail("answer too large");
    remaining_ = static_cast<std::size_t>(*length);
    body_.reserve(remaining_);
    if (remaining_ == 0) {
      stage_ = Stage::Done;
      return result_ = Result::Done;
    }
    stage_ = Stage::Length;
    return result_;
  }
  // With no framing header, the body runs to the end of the connection, which then cannot be
  // reused.
  stage_ = Stage::CloseDelimited;
  keep_alive_ = false;
  return result_;
}

// Bytes past a finished response are left unconsumed and reported through `used`; read_response
// uses this to see extra data.
ResponseParser::Result ResponseParser::feed(std::span<const std::uint8_t> data, std::size_t& used) {
  used = 0;
  while (used < data.size() && result_ == Result::NeedMore) {
    const std::span<const std::uint8_t> rest = data.subspan(used);
    switch (stage_) {
      case Stage::Head: {
        const char c = static_cast<char>(rest[0]);
        ++used;
        line_.push_back(c);
        if (line_.size() > kMaxHeadSize) return fail("response head too large");
        // The head ends at an empty line, whether lines end in CRLF or bare LF.
        if (c == '\n' && (line_.ends_with("\n\n") || line_.ends_with("\n\r\n"))) parse_head();
        break;
      }
      case Stage::Length: {
        // Takes no more than the bytes still owed, so anything after the body is left unconsumed.
        const std::size_t n = std::min(remaining_, rest.size());
        if (!add_body(rest.first(n))) return result_;
        used += n;
        remaining_ -= n;
        if (remaining_ == 0) {
          stage_ = Stage::Done;
          result_ = Result::Done;
        }
        break;
      }
      // Takes everything; only finish() ends this stage.
      case Stage::CloseDelimited:
        if (!add_body(rest)) return result_;
        used += rest.size();
        break;
      case Stage::ChunkSize: {
        const char c = static_cast<char>(rest[0]);
        ++used;
        if (c != '\n') {
          line_.push_back(c);
          if (line_.size() > kMaxHeadSize) return fail("chunk size line too long");
          break;
        }
        std::string_view line(line_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t i = 0, size = 0;
        // Checking after each hex digit also stops size from overflowing before the chunk line
        // ends.
        for (; i < line.size() && hex_value(line[i]) >= 0; ++i) {
          size = size * 16 + static_cast<std::size_t>(hex_value(line[i]));
          if (size > body_limit_ - body_.size()) return fail("answer too large");
        }
        if (i == 0) return fail("malformed chunk size");
        const std::string_view ext = trim(line.substr(i));
        // After the digits, only a chunk extension beginning with ';' may follow, and it is
        // ignored.
        if (!ext.empty() && ext.front() != ';') return fail("malformed chunk size");
        line_.clear();
        // A zero-size chunk is the last one, and trailers follow it.
        if (size == 0) {
          stage_ = Stage::Trailers;
        } else {
          remaining_ = size;
          stage_ = Stage::ChunkData;
        }
        break;
      }
      case Stage::ChunkData: {
        const std::size_t n = std::min(remaining_, rest.size());
        if (!add_body(rest.first(n))) return result_;
        used += n;
        remaining_ -= n;
        if (remaining_ == 0) stage_ = Stage::ChunkDataEnd;
        break;
      }
      case Stage::ChunkDataEnd: {
        const char c = static_cast<char>(rest[0]);
        ++used;
        // Each chunk must end with CRLF or a bare LF; a second CR, or any other byte, fails.
        if (c == '\r' && line_.empty()) {
          line_.push_back(c);
        } else if (c == '\n') {
          line_.clear();
          stage_ = Stage::ChunkSize;
        } else {
          return fail("malformed chunk end");
        }
        break;
      }
      case Stage::Trailers: {
        const char c = static_cast<char>(rest[0]);
        ++used;
        line_.push_back(c);
        // trailer_bytes_ counts all trailer lines together, while line_ is reset after each one.
        if (++trailer_bytes_ > kMaxHeadSize) return fail("trailers too large");
        if (c != '\n') break;
        // Trailer fields are dropped, and an empty line ends the message.
        if (line_ == "\n" || line_ == "\r\n") {
          stage_ = Stage::Done;
          result_ = Result::Done;
        }
        line_.clear();
        break;
      }
      case Stage::Done:
        return result_;
    }
  }
  return result_;
}

// Called when the stream ends. Only a close-delimited body completes this way, and a connection
// that sent nothing gets its own error.
ResponseParser::Result ResponseParser::finish() {
  if (result_ != Result::NeedMore) return result_;
  if (stage_ == Stage::CloseDelimited) {
    stage_ = Stage::Done;
    return result_ = Result::Done;
  }
  if (stage_ == Stage::Head && line_.empty()) return fail("connection closed before the response");
  return fail("connection closed inside the response");
}

// ---------------------------------------------------------------------------------------------------------
// The HTTP/1.1 client connection

namespace {

using async::kUse;
constexpr std::size_t kReadBuffer = 16384;

// Reads one response into `parser`. False when the connection must end without an answer: a read
// error, or a final status outside 200-299, whose body is then left unread. `extra` tells whether bytes
// came after the response.
awaitable<bool> read_response(mux::PhoneStream& stream, Bytes& buffer, ResponseParser& parser, bool& extra) {
  // Reads until the parser finishes, the stream ends, or a read fails.
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kUse);
    if (ec == asio::error::eof) {
      co_return parser.finish() == ResponseParser::Result::Done;
    }
    if (ec) co_return false;
    std::size_t used = 0;
    const auto result = parser.feed(std::span<const std::uint8_t>(buffer.data(), n), used);
    // Checked after every read once the head is parsed. A non-2xx answer ends the connection
    // without reading its body.
    if (parser.has_head() && (parser.status() < 200 || parser.status() > 299)) co_return false;
    if (result == ResponseParser::Result::Failed) co_return false;
    if (result == ResponseParser::Result::Done) {
      // Bytes left over in this read mean the server sent more than one response, so the
      // connection is not reused.
      extra = used < n;
      co_return true;
    }
  }
}

awaitable<void> serve_connection(mux::PhoneStream& stream, async::Receiver<detail::Exchange>& exchanges) {
  Bytes buffer(kReadBuffer);
  for (;;) {
    // Idle: the next request, or the app closing the connection. Anything the app sends now is out of
    // turn, so any completed read ends the connection.
    auto next = co_await async::either(exchanges.recv(), stream.async_read_some(asio::buffer(buffer), kUse));
    // Index 1 means the read finished, with data, EOF or an error, and each of these ends the
    // connection.
    if (next.index() == 1) co_return;
    auto exchange = std::move(std::get<0>(next));
    if (!exchange) co_return;  // the sender is gone

    const std::string head = detail::request_head(exchange->message->size());
    // The head and the shared message go out in one gathered write, without being copied into a
    // single buffer.
    const std::array<asio::const_buffer, 2> request{asio::buffer(head), asio::buffer(*exchange->message)};
    auto [ec, n] = co_await asio::async_write(stream, request, kUse);
    if (ec) co_return;

    ResponseParser parser;
    bool extra = false;
    if (!co_await read_response(stream, buffer, parser, extra)) co_return;
    // A connection that will not carry another request is marked closed before the answer goes out, so
    // the answer's receiver never keeps it for reuse.
    const bool reusable = parser.keep_alive() && !extra;
    if (!reusable) exchanges.close();
    exchange->reply.send(parser.take_body());
    // A reusable connection goes back to waiting for the next exchange.
    if (!reusable) co_return;
  }
}

awaitable<void> connection_task(mux::PhoneStream stream, async::Receiver<detail::Exchange> exchanges,
                                std::shared_ptr<detail::ConnectionState> state) {
  // Cancelling stop, from the RequestSender, ends serve_connection wherever it is suspended.
  co_await async::race(state->stop.cancelled(), serve_connection(stream, exchanges));
  // Set before the channel closes, so is_closed reports it as soon as the task has ended.
  state->closed = true;
  exchanges.close();
  // A request queued just before the close gets no answer: dropping it tells its sender at once.
  while (exchanges.try_recv()) {
  }
  stream.close();
}

}  // namespace

namespace detail {

// A 33-byte message gives "Content-Length: 33"; the final empty line ends the head.
std::string request_head(std::size_t body_size) {
  return "POST /dns-query HTTP/1.1\r\n"
         "Host: localhost\r\n"
         "Content-Type: application/dns-message\r\n"
         "Accept: application/dns-message\r\n"
         "Content-Length: " +
         std::to_string(body_size) + "\r\n\r\n";
}

RequestSender::RequestSender(async::Sender<Exchange> exchanges, std::shared_ptr<ConnectionState> state)
    : exchanges_(std::move(exchanges)), state_(std::move(state)) {}

RequestSender& RequestSender::operator=(RequestSender&& o) noexcept {
  if (this != &o) {
    // The connection this sender held is stopped before it takes over the other's. The moved-from
    // sender is left with a null state, so its destructor cancels nothing.
    if (state_) state_->stop.cancel();
    exchanges_ = std::move(o.exchanges_);
    state_ = std::move(o.state_);
  }
  return *this;
}

RequestSender::~RequestSender() {
  // Dropping a sender stops its connection task.
  if (state_) state_->stop.cancel();
}

// True after a move, once the task has ended, or once the connection has closed the channel.
bool RequestSender::is_closed() const { return !state_ || state_->closed || exchanges_.is_closed(); }

awaitable<std::optional<Bytes>> RequestSender::send(std::shared_ptr<const Bytes> message) {
  if (is_closed()) co_return std::nullopt;
  auto [tx, rx] = async::oneshot<Bytes>();
  // try_send does not wait, so a full or closed channel gives no answer at once. If the reply side
  // is dropped unanswered, the receive gives nothing as well.
  if (exchanges_.try_send(Exchange{std::move(message), std::move(tx)}) != async::SendStatus::Ok) {
    co_return std::nullopt;
  }
  co_return co_await rx.recv();
}

RequestSender handshake(mux::PhoneStream stream) {
  // Only one exchange can wait in the channel at a time. No bytes are exchanged here; the first
  // write comes with the first request.
  auto [tx, rx] = async::channel<Exchange>(1);
  auto state = std::make_shared<ConnectionState>();
  const auto ex = async::io_executor(stream.get_executor());
  async::spawn(ex, connection_task(std::move(stream), std::move(rx), state));
  return RequestSender(std::move(tx), std::move(state));
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------------------
// DohUpstream

DohUpstream::DohUpstream(phone::PhoneTarget target, Connector connect)
    : target_(std::move(target)), connect_(std::move(connect)) {}

std::shared_ptr<DohUpstream> DohUpstream::create(phone::PhoneTarget target) {
  // Each call opens a new stream to the same target on kDohPort.
  auto connect = [target]() { return phone::connect(target, kDohPort); };
  return with_connector(std::move(target), std::move(connect));
}

std::shared_ptr<DohUpstream> DohUpstream::with_connector(phone::PhoneTarget target, Connector connect) {
  // A shared_ptr is needed because query calls shared_from_this.
  return std::shared_ptr<DohUpstream>(new DohUpstream(std::move(target), std::move(connect)));
}

std::size_t DohUpstream::idle_count() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

awaitable<std::optional<Bytes>> DohUpstream::send_query(detail::RequestSender sender,
                                                        std::shared_ptr<const Bytes> message) {
  auto answer = co_await sender.send(std::move(message));
  // A sender that gave an answer goes back to the pool while it holds fewer than kMaxIdle.
  // Otherwise it is dropped, which stops its connection.
  if (!answer) co_return std::nullopt;  // the sender goes, and its connection with it
  {
    std::lock_guard lk(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(sender));
  }
  co_return answer;
}

awaitable<std::optional<Bytes>> DohUpstream::query(Bytes message) {
  // Keeps the upstream alive across the suspensions below. The message is shared so that a retry
  // on a new connection can send it again.
  const auto self = shared_from_this();
  const auto shared_message = std::make_shared<const Bytes>(std::move(message));

  std::optional<detail::RequestSender> reused;
  {
    std::lock_guard lk(mu_);
    // Senders are taken from the back, the most recently returned first, and closed ones are
    // dropped on the way. The lock is released before any co_await.
    while (!idle_.empty() && !reused) {
      detail::RequestSender candidate = std::move(idle_.back());
      idle_.pop_back();
      if (!candidate.is_closed()) reused.emplace(std::move(candidate));
    }
  }
  if (reused) {
    // A pooled connection may have closed since it was stored, so a failure falls through to one
    // attempt on a fresh connection.
    if (auto answer = co_await send_query(std::move(*reused), shared_message)) co_return answer;
  }

  auto stream = co_await connect_();
  // No stream means no answer.
  if (!stream) co_return std::nullopt;
  co_return co_await send_query(detail::handshake(std::move(*stream)), shared_message);
}

}  // namespace qv::doh
