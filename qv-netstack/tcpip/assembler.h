// Out-of-order bookkeeping of a receiving TCP: which sequence ranges past RCV.NXT have arrived (their
// bytes sit in the receive buffer's free space), for reassembly and for SACK blocks (RFC 2018).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "qv-netstack/tcpip/wire.h"

namespace qv::tcpip {

class Assembler {
 public:
  // Holes the receiver tracks at most; a segment that would need more is dropped and sent again later.
  static constexpr std::size_t kMaxRanges = 16;

  // Records [left, right), which lies wholly after next (RCV.NXT). False when it cannot be tracked.
  bool add(Seq next, Seq left, Seq right);
  // After RCV.NXT moved to next: removes every range that now touches it and returns the new RCV.NXT
  // (the end of the data that became contiguous).
  Seq advance(Seq next);
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  void clear() { count_ = 0; }
  // Drops every range that starts at or before next (data now covered by a cumulative ACK).
  void prune(Seq next) { (void)advance(next); }
  const SackBlock& at(std::size_t i) const { return ranges_[i]; }
  std::size_t bytes() const;
  // SACK blocks, the range holding the latest segment first (RFC 2018 section 4).
  std::size_t sack_blocks(std::span<SackBlock> out) const;

 private:
  std::array<SackBlock, kMaxRanges> ranges_{};  // sorted, disjoint, not adjacent
  std::size_t count_ = 0;
  Seq latest_;  // first byte of the latest segment added
};

}  // namespace qv::tcpip
