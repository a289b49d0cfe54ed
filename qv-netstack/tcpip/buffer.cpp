/*
 * Backs socket buffers with memory from the operating system when asked, and runs a byte ring over
 * them. head_ marks the oldest queued byte and len_ counts queued bytes; the free space follows
 * them, modulo the capacity. Out-of-order data goes into that free space through write_unallocated
 * at an offset and joins the queue only through commit or enqueue. Readers look through peek or
 * peek_contiguous and then consume, or do both at once with dequeue.
 */
#include "qv-netstack/tcpip/buffer.h"

#include <algorithm>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace qv::tcpip {

SocketBuffer SocketBuffer::zeroed_pages(std::size_t size) {
  // A zero size returns an empty buffer without asking the system for a mapping.
  if (size == 0) return SocketBuffer();
#if defined(_WIN32)
  void* p = ::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!p) return SocketBuffer(std::vector<std::uint8_t>(size));
#else
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return SocketBuffer(std::vector<std::uint8_t>(size));
#endif
  SocketBuffer b;
  // The deleter keeps the size because munmap needs the length of the mapping.
  b.pages_ = std::unique_ptr<std::uint8_t, PageRelease>(static_cast<std::uint8_t*>(p), PageRelease{size});
  b.view_ = std::span<std::uint8_t>(b.pages_.get(), size);
  return b;
}

void PageRelease::operator()(std::uint8_t* p) const {
#if defined(_WIN32)
  ::VirtualFree(p, 0, MEM_RELEASE);
#else
  ::munmap(p, size);
#endif
}

std::size_t RingBuffer::write_unallocated(std::size_t offset, std::span<const std::uint8_t> data) {
  std::size_t cap = capacity();
  // This check also covers a zero-capacity ring, where free() is 0, so the modulo below never
  // divides by zero.
  if (offset >= free()) return 0;
  std::size_t n = std::min(data.size(), free() - offset);
  if (n == 0) return 0;
  std::uint8_t* base = storage_.bytes().data();
  // Example: capacity 8, head 6, one queued byte, offset 0, three bytes to write: pos is 7, one
  // byte lands at the end and two wrap to the start.
  std::size_t pos = (head_ + len_ + offset) % cap;
  std::size_t first = std::min(n, cap - pos);
  std::memcpy(base + pos, data.data(), first);
  if (n > first) std::memcpy(base, data.data() + first, n - first);
  return n;
}

std::size_t RingBuffer::enqueue(std::span<const std::uint8_t> data) {
  std::size_t n = write_unallocated(0, data);
  len_ += n;
  return n;
}

std::span<const std::uint8_t> RingBuffer::peek_contiguous(std::size_t max) const {
  std::size_t n = std::min({max, len_, capacity() - head_});
  return {storage_.bytes().data() + head_, n};
}

void RingBuffer::consume(std::size_t n) {
  // With n at 0 this returns before the modulo, so an empty zero-capacity ring is left alone.
  n = std::min(n, len_);
  if (n == 0) return;
  head_ = (head_ + n) % capacity();
  len_ -= n;
}

std::size_t RingBuffer::dequeue(std::span<std::uint8_t> out) {
  auto [a, b] = peek(0, out.size());
  if (!a.empty()) std::memcpy(out.data(), a.data(), a.size());
  if (!b.empty()) std::memcpy(out.data() + a.size(), b.data(), b.size());
  consume(a.size() + b.size());
  return a.size() + b.size();
}

std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> RingBuffer::peek(std::size_t offset,
                                                                                         std::size_t len) const {
  if (offset >= len_) return {};
  len = std::min(len, len_ - offset);
  std::size_t cap = capacity();
  const std::uint8_t* base = storage_.bytes().data();
  std::size_t pos = (head_ + offset) % cap;
  std::size_t first = std::min(len, cap - pos);
  return {{base + pos, first}, {base, len - first}};
}

}  // namespace qv::tcpip
