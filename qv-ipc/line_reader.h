// Reading the control pipe's lines: a buffered reader over an Asio stream, and the line reader with its
// hard limit per line (see qv-ipc/line.h).
#pragma once

#include <asio.hpp>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "qv-base/expected.h"
#include "qv-ipc/line.h"

namespace qv::ipc {

// A read buffer over any Asio AsyncReadStream (a TCP socket, a Windows pipe handle). The stream is not
// owned; the caller may write to it meanwhile.
template <class Stream>
class BufferedReader {
 public:
  explicit BufferedReader(Stream& stream, std::size_t capacity = kReadBufferSize)
      : stream_(&stream), buf_(capacity == 0 ? 1 : capacity) {}

  Stream& stream() noexcept { return *stream_; }

  // Bytes taken from the stream and not consumed yet.
  std::string_view buffered() const noexcept { return std::string_view(buf_.data() + pos_, end_ - pos_); }
  void consume(std::size_t n) noexcept { pos_ += std::min(n, end_ - pos_); }

  // When nothing is buffered, reads once from the stream. Empty on success, asio::error::eof at the end
  // of the stream, or the stream's own error.
  asio::awaitable<std::error_code> fill() {
    if (pos_ < end_) co_return std::error_code();
    // The end is final; asking the stream again could wait for an event that never comes.
    if (at_end_) co_return asio::error::eof;
    pos_ = end_ = 0;
    std::error_code ec;
    const std::size_t n =
        co_await stream_->async_read_some(asio::buffer(buf_), asio::redirect_error(asio::use_awaitable, ec));
    end_ = n;
    if (n > 0) co_return std::error_code();
    // A Windows pipe reports its client's close as a broken pipe.
    if (!ec || ec == asio::error::broken_pipe) ec = asio::error::eof;
    at_end_ = ec == asio::error::eof;
    co_return ec;
  }

  // Reads once behind what is buffered, into the room after it (what is buffered moves to the front
  // first), so that the end of the stream is seen while earlier lines still wait. Empty on data,
  // asio::error::eof at the end of the stream, the stream's error, or asio::error::no_buffer_space when
  // the buffer is full. Bytes read stay for the lines that follow, also when the read is cancelled.
  asio::awaitable<std::error_code> read_ahead() {
    if (at_end_) co_return asio::error::eof;
    if (pos_ > 0) {
      std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.begin() + static_cast<std::ptrdiff_t>(end_),
                buf_.begin());
      end_ -= pos_;
      pos_ = 0;
    }
    if (end_ == buf_.size()) co_return asio::error::no_buffer_space;
    std::error_code ec;
    const std::size_t n = co_await stream_->async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_),
                                                            asio::redirect_error(asio::use_awaitable, ec));
    end_ += n;
    if (n > 0) co_return std::error_code();
    if (!ec || ec == asio::error::broken_pipe) ec = asio::error::eof;
    at_end_ = ec == asio::error::eof;
    co_return ec;
  }

 private:
  Stream* stream_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool at_end_ = false;
};

// A line's content without its line feed (a "\r" before it stays), or nothing at the end of the stream.
using LineResult = qv::expected<std::optional<std::string>, std::error_code>;

// Reads one line, consuming at most `limit` + 1 bytes for it. End of stream before any byte is nothing;
// no line feed within the limit, or end of stream inside a line, is LineError::TooLongOrTruncated (the
// bytes after the limit stay unread); read errors are passed on. `reader` is a BufferedReader, or
// anything with its buffered(), consume() and fill().
template <class Reader>
asio::awaitable<LineResult> read_line(Reader& reader, std::size_t limit = kMaxLineLength) {
  std::string line;
  std::size_t budget = limit < static_cast<std::size_t>(-1) ? limit + 1 : limit;
  bool read_any = false;
  while (budget > 0) {
    const std::error_code ec = co_await reader.fill();
    if (ec == asio::error::eof) break;
    if (ec) co_return qv::unexpected(ec);
    const std::string_view available = reader.buffered().substr(0, budget);
    read_any = true;
    if (const std::size_t lf = available.find('\n'); lf != std::string_view::npos) {
      line.append(available.substr(0, lf));
      reader.consume(lf + 1);
      co_return std::optional<std::string>(std::move(line));
    }
    line.append(available);
    reader.consume(available.size());
    budget -= available.size();
  }
  if (!read_any) co_return std::optional<std::string>();
  co_return qv::unexpected(make_error_code(LineError::TooLongOrTruncated));
}

}  // namespace qv::ipc
