// A byte stream over memory for tests and fuzzers of stream readers: reads come from a fixed input
// (at most `chunk` bytes each, or sizes that cycle through a list; then the end of stream), writes are
// collected. Models Asio's AsyncReadStream and AsyncWriteStream; every operation completes through the
// executor.
#pragma once

#include <asio.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

namespace qv::testing {

class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;

  MemoryStream(executor_type ex, std::span<const std::uint8_t> input,
               std::size_t chunk = std::numeric_limits<std::size_t>::max())
      : ex_(std::move(ex)), input_(input.begin(), input.end()), chunk_(chunk == 0 ? 1 : chunk) {}

  executor_type get_executor() noexcept { return ex_; }

  // Reads of at most 1 + steps[0], 1 + steps[1], ... bytes, over and over; none: `chunk` each.
  void cycle_read_sizes(std::span<const std::uint8_t> steps) { steps_.assign(steps.begin(), steps.end()); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          std::error_code ec;
          std::size_t n = 0;
          if (asio::buffer_size(b) > 0) {
            const std::size_t most = steps_.empty() ? chunk_ : 1 + std::size_t{steps_[next_step_++ % steps_.size()]};
            const std::size_t left = std::min(most, input_.size() - pos_);
            n = asio::buffer_copy(b, asio::buffer(input_.data() + pos_, left));
            pos_ += n;
            if (n == 0) ec = asio::error::eof;
          }
          complete(std::move(handler), ec, n);
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          std::error_code ec;
          std::size_t n = 0;
          if (write_error_) {
            ec = write_error_;
          } else {
            n = asio::buffer_size(b);
            const std::size_t at = written_.size();
            written_.resize(at + n);
            asio::buffer_copy(asio::buffer(written_.data() + at, n), b);
          }
          complete(std::move(handler), ec, n);
        },
        token, buffers);
  }

  const std::vector<std::uint8_t>& written() const { return written_; }
  std::size_t consumed() const { return pos_; }
  // Later writes fail with `ec`.
  void fail_writes(std::error_code ec) { write_error_ = ec; }

 private:
  template <class Handler>
  void complete(Handler handler, std::error_code ec, std::size_t n) {
    auto ex = asio::get_associated_executor(handler, ex_);
    asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

  executor_type ex_;
  std::vector<std::uint8_t> input_;
  std::size_t chunk_;
  std::vector<std::uint8_t> steps_;
  std::size_t next_step_ = 0;
  std::size_t pos_ = 0;
  std::vector<std::uint8_t> written_;
  std::error_code write_error_;
};

// Runs `task` on an io_context of its own until everything it started has ended; rethrows what it threw.
template <class Task>
void run_to_end(Task task) {
  asio::io_context io;
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

}  // namespace qv::testing
