// Socket buffers: storage the caller gives (owned by the socket or only borrowed), used as a ring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace qv::tcpip {

// Returns pages of SocketBuffer::zeroed_pages to the operating system.
struct PageRelease {
  std::size_t size = 0;
  void operator()(std::uint8_t* p) const;
};

// Storage for one direction of a socket: either a vector handed over to the socket, or a span of memory
// the caller keeps alive for as long as the socket exists.
class SocketBuffer {
 public:
  SocketBuffer() = default;
  explicit SocketBuffer(std::vector<std::uint8_t> owned) : owned_(std::move(owned)), view_(owned_) {}
  explicit SocketBuffer(std::span<std::uint8_t> borrowed) : view_(borrowed) {}
  SocketBuffer(SocketBuffer&& o) noexcept
      : owned_(std::move(o.owned_)), pages_(std::move(o.pages_)), view_(std::exchange(o.view_, {})) {}
  SocketBuffer& operator=(SocketBuffer&& o) noexcept {
    owned_ = std::move(o.owned_);
    pages_ = std::move(o.pages_);
    view_ = std::exchange(o.view_, {});
    return *this;
  }
  // Zeroed memory straight from the operating system, which maps each page only when it is first
  // touched: an idle connection's buffers cost next to no resident memory. Falls back to a vector
  // when the system refuses.
  static SocketBuffer zeroed_pages(std::size_t size);
  std::span<std::uint8_t> bytes() const { return view_; }

 private:
  std::vector<std::uint8_t> owned_;
  std::unique_ptr<std::uint8_t, PageRelease> pages_;
  std::span<std::uint8_t> view_;  // into owned_ (a moved vector keeps its storage), pages_ or the caller's memory
};

// Byte ring over a SocketBuffer. "Allocated" bytes are the queued ones from the head; the free space
// after them can also be written at an offset (out-of-order data) and committed later.
class RingBuffer {
 public:
  RingBuffer() = default;
  explicit RingBuffer(SocketBuffer storage) : storage_(std::move(storage)) {}

  std::size_t capacity() const { return storage_.bytes().size(); }
  std::size_t len() const { return len_; }
  std::size_t free() const { return capacity() - len_; }
  bool empty() const { return len_ == 0; }
  void clear() { head_ = len_ = 0; }
  // Moves an empty ring back to its start, so an idle connection keeps touching the same few pages.
  // Only valid while nothing is stored past the queue (no out-of-order data).
  void rewind_if_empty() {
    if (len_ == 0) head_ = 0;
  }

  std::size_t enqueue(std::span<const std::uint8_t> data);
  std::size_t dequeue(std::span<std::uint8_t> out);
  // The queued bytes from the head that lie in one piece, at most max of them.
  std::span<const std::uint8_t> peek_contiguous(std::size_t max) const;
  void consume(std::size_t n);
  // Up to len queued bytes starting offset bytes after the head, as at most two runs.
  std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> peek(std::size_t offset,
                                                                               std::size_t len) const;
  // Writes into the free space starting offset bytes after the queued ones; returns how many fitted.
  std::size_t write_unallocated(std::size_t offset, std::span<const std::uint8_t> data);
  // Makes n bytes written by write_unallocated part of the queue.
  void commit(std::size_t n) { len_ += std::min(n, free()); }

 private:
  SocketBuffer storage_;
  std::size_t head_ = 0;
  std::size_t len_ = 0;
};

}  // namespace qv::tcpip
