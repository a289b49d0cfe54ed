#include "qv-netstack/tcpip/assembler.h"

namespace qv::tcpip {

bool Assembler::add(Seq next, Seq left, Seq right) {
  if (!(left < right) || left < next) return false;
  // Ranges are kept in order of their distance from next, so comparisons never cross a wrap.
  auto off = [next](Seq s) { return static_cast<std::uint32_t>(s - next); };
  std::size_t i = 0;
  while (i < count_ && off(ranges_[i].right) < off(left)) ++i;
  // ranges_[i..j) overlap or touch [left, right)
  std::size_t j = i;
  while (j < count_ && off(ranges_[j].left) <= off(right)) ++j;
  if (i == j) {
    if (count_ == kMaxRanges) return false;
    for (std::size_t k = count_; k > i; --k) ranges_[k] = ranges_[k - 1];
    ranges_[i] = {left, right};
    ++count_;
  } else {
    SackBlock merged{off(ranges_[i].left) < off(left) ? ranges_[i].left : left,
                     off(ranges_[j - 1].right) > off(right) ? ranges_[j - 1].right : right};
    ranges_[i] = merged;
    std::size_t removed = j - i - 1;
    for (std::size_t k = i + 1; k + removed < count_; ++k) ranges_[k] = ranges_[k + removed];
    count_ -= removed;
  }
  latest_ = left;
  return true;
}

Seq Assembler::advance(Seq next) {
  std::size_t n = 0;
  while (n < count_ && ranges_[n].left <= next) {
    next = seq_max(next, ranges_[n].right);
    ++n;
  }
  for (std::size_t k = n; k < count_; ++k) ranges_[k - n] = ranges_[k];
  count_ -= n;
  return next;
}

std::size_t Assembler::bytes() const {
  std::size_t n = 0;
  for (std::size_t k = 0; k < count_; ++k) n += static_cast<std::size_t>(ranges_[k].right - ranges_[k].left);
  return n;
}

std::size_t Assembler::sack_blocks(std::span<SackBlock> out) const {
  std::size_t n = 0;
  std::size_t first = count_;
  for (std::size_t k = 0; k < count_; ++k) {
    if (ranges_[k].left <= latest_ && latest_ < ranges_[k].right) first = k;
  }
  if (first == count_) {
    // The latest segment's range has become contiguous and is gone: the others in order.
    for (; n < count_ && n < out.size(); ++n) out[n] = ranges_[n];
    return n;
  }
  if (n < out.size()) out[n++] = ranges_[first];
  // Then the others, nearest the latest first; each range once.
  for (std::size_t d = 1; d < count_ && n < out.size(); ++d) {
    if (first + d < count_) out[n++] = ranges_[first + d];
    if (n < out.size() && first >= d) out[n++] = ranges_[first - d];
  }
  return n;
}

}  // namespace qv::tcpip
