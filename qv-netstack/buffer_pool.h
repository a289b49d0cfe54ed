// A free list of byte buffers shared by the threads that hand packets and chunks to each other: a buffer
// that has done its job goes back here instead of to the allocator, and the next one is taken from here.
// This keeps the allocator (and, with glibc, its heap trimming, which returns pages to the system and
// flushes every CPU's TLB) off the path of every packet and chunk. At most `keep` buffers wait, so an
// idle engine holds little.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace qv::netstack {

class BufferPool {
 public:
  using Buffer = std::vector<std::uint8_t>;

  // Buffers are made with at least `reserve` bytes of capacity; at most `keep` wait for reuse.
  BufferPool(std::size_t reserve, std::size_t keep) : reserve_(reserve), keep_(keep) { free_.reserve(keep); }

  // An empty buffer with room for at least `reserve` bytes.
  Buffer take() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        Buffer b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    Buffer b;
    b.reserve(reserve_);
    return b;
  }
  // A buffer holding a copy of `data`.
  Buffer copy_of(std::span<const std::uint8_t> data) {
    Buffer b = take();
    b.assign(data.begin(), data.end());
    return b;
  }
  // Takes `b` back for reuse (or frees it when enough wait already, or it is too small to be useful).
  void give(Buffer&& b) {
    if (b.capacity() < reserve_) return;
    b.clear();
    std::lock_guard lk(mu_);
    if (free_.size() < keep_) free_.push_back(std::move(b));
  }
  std::size_t waiting() const {
    std::lock_guard lk(mu_);
    return free_.size();
  }

 private:
  const std::size_t reserve_;
  const std::size_t keep_;
  mutable std::mutex mu_;
  std::vector<Buffer> free_;
};

using BufferPoolRef = std::shared_ptr<BufferPool>;

}  // namespace qv::netstack
