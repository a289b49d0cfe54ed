/*
 * Unit tests for the TCP/IP wire layer. They cover sequence arithmetic across the 32-bit wrap and
 * the Internet checksum against a plain word-by-word reference. They also cover writing and
 * parsing IPv4 and IPv6 TCP packets with options, refusing malformed IP headers and TCP options,
 * and address parsing, printing and prefix matching. The rest test the out-of-order assembler and
 * its SACK blocks, the ring buffer's wrap and its writes beyond the queue, and page-backed socket
 * buffers. Several tests build packets with write_tcp_packet and read them back with parse_ip and
 * parse_tcp, so one test checks both directions.
 */
#include "qv-netstack/tcpip/wire.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <vector>

#include "qv-netstack/tcpip/assembler.h"
#include "qv-netstack/tcpip/buffer.h"
#include "qv-netstack/tcpip/seq.h"

namespace qv::tcpip {
namespace {

TEST(Seq, ComparesAcrossTheWrap) {
  // 0xfffffff0 + 0x20 wraps to 0x10 modulo 2^32, so a orders before b although it is numerically
  // larger.
  Seq a(0xfffffff0u), b(0x10u);
  EXPECT_LT(a, b);
  EXPECT_GT(b, a);
  EXPECT_EQ(b - a, 0x20);
  EXPECT_EQ((a + 0x20u), b);
  EXPECT_EQ(seq_dist(a, b), 0x20u);
  // When the second argument lies before the first, seq_dist gives 0 instead of a huge unsigned
  // difference.
  EXPECT_EQ(seq_dist(b, a), 0u);  // never underflows
  EXPECT_EQ(seq_max(a, b), b);
}

TEST(Checksum, KnownIpv4HeaderAndOddRuns) {
  std::vector<std::uint8_t> h = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                 0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  Checksum c;
  c.add(h);
  // The checksum field of this header is zero, so finish() yields the value the header should
  // carry.
  EXPECT_EQ(c.finish(), 0xb861);
  // The same bytes in runs of odd lengths give the same sum.
  Checksum d;
  // The runs of 3, 8 and 9 bytes cover all 20 bytes. The first two runs end mid-word, so a byte
  // left over from one add must pair with the first byte of the next.
  d.add({h.data(), 3});
  d.add({h.data() + 3, 8});
  d.add({h.data() + 11, 9});
  EXPECT_EQ(d.finish(), 0xb861);
}

// Against RFC 1071 word by word, over lengths and split points that end every inner loop of the fast
// sum at each possible remainder, with bytes that carry often.
TEST(Checksum, MatchesTheWordByWordSumAtEveryLength) {
  std::vector<std::uint8_t> data(1600);
  std::uint32_t x = 12345;
  for (auto& b : data) {
    x = x * 1103515245 + 12345;
    // Half the bytes (those where bit 16 of the state is set) become 0xff, which makes the 16-bit
    // sums overflow and fold often.
    b = (x >> 16) & 1 ? 0xff : static_cast<std::uint8_t>(x >> 24);
  }
  for (std::size_t len : {0, 1, 2, 3, 4, 5, 7, 15, 16, 17, 19, 31, 33, 63, 64, 65, 1459, 1460, 1500, 1600}) {
    std::uint32_t ref = 0;
    // The reference reads big-endian 16-bit words and pads an odd last byte with a zero low byte.
    // For example, len 3 sums data[0]<<8|data[1] and data[2]<<8.
    for (std::size_t i = 0; i < len; i += 2) ref += std::uint32_t{data[i]} << 8 | (i + 1 < len ? data[i + 1] : 0);
    while (ref >> 16) ref = (ref & 0xffff) + (ref >> 16);
    // Folding the carries and taking the one's complement gives the value finish() must return.
    auto want = static_cast<std::uint16_t>(~ref);
    Checksum whole;
    whole.add({data.data(), len});
    EXPECT_EQ(whole.finish(), want) << len;
    for (std::size_t cut : {std::size_t{1}, std::size_t{3}, len / 2}) {
      // Short lengths skip the cuts they cannot hold. For len 2, the cut at 3 is skipped while the
      // cuts at 1 and 1 run.
      if (cut > len) continue;
      Checksum split;
      split.add({data.data(), cut});
      split.add({data.data() + cut, len - cut});
      EXPECT_EQ(split.finish(), want) << len << " cut at " << cut;
    }
  }
}

TEST(Wire, TcpPacketRoundTripsWithOptions) {
  // The same checks run once with an IPv4 pair and once with an IPv6 pair.
  for (auto [src, dst] : {std::pair{IpAddress::v4(198, 18, 0, 1), IpAddress::v4(198, 19, 0, 1)},
                          std::pair{*IpAddress::parse("fd00::1"), *IpAddress::parse("2001:db8::7")}}) {
    TcpHeader h;
    // With seq 0xfffffffe, the five payload bytes carry the segment across the sequence wrap.
    h.src_port = 1234, h.dst_port = 80, h.seq = Seq(0xfffffffe), h.ack = Seq(7);
    h.flags = tcp_flags::kAck | tcp_flags::kPsh, h.window = 513;
    h.mss = 1460, h.window_scale = 7, h.sack_permitted = true;
    h.sack_count = 2, h.sack[0] = {Seq(10), Seq(20)}, h.sack[1] = {Seq(30), Seq(40)};
    // The payload is passed as two spans, and the parsed payload must be their concatenation.
    std::vector<std::uint8_t> a = {1, 2, 3}, b = {4, 5};
    std::vector<std::uint8_t> buf(200);
    // write_tcp_packet returns the bytes used, and only that prefix of buf is parsed.
    std::size_t n = write_tcp_packet(buf, src, dst, h, a, b, 64);
    auto ip = parse_ip({buf.data(), n});
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->src, src);
    EXPECT_EQ(ip->dst, dst);
    auto seg = parse_tcp(*ip);
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->header.seq, h.seq);
    EXPECT_EQ(seg->header.mss, 1460);
    EXPECT_EQ(seg->header.window_scale, 7);
    EXPECT_TRUE(seg->header.sack_permitted);
    ASSERT_EQ(seg->header.sack_count, 2);
    EXPECT_EQ(seg->header.sack[1], (SackBlock{Seq(30), Seq(40)}));
    EXPECT_EQ(std::vector<std::uint8_t>(seg->payload.begin(), seg->payload.end()),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
    // The last byte is the final payload byte, so only the TCP checksum can catch the change.
    buf[n - 1] ^= 1;  // a flipped payload bit fails the checksum
    EXPECT_FALSE(parse_tcp(*parse_ip({buf.data(), n})));
  }
}

TEST(Wire, RefusesMalformedAndFragmentedIpv4) {
  std::vector<std::uint8_t> buf(100);
  TcpHeader h;
  h.src_port = 1, h.dst_port = 2;
  // With no options and no payload this is a 40-byte packet: a 20-byte IPv4 header, then 20 bytes
  // of TCP.
  std::size_t n = write_tcp_packet(buf, IpAddress::v4(1, 2, 3, 4), IpAddress::v4(5, 6, 7, 8), h, {}, {}, 64);
  // Zeroing bytes 10 and 11 first matters, since the checksum is summed over the field it is
  // stored in.
  auto fix = [](std::vector<std::uint8_t> p) {  // recompute the header checksum after an edit
    p[10] = p[11] = 0;
    Checksum c;
    c.add({p.data(), 20});
    store16(&p[10], c.finish());
    return p;
  };
  std::vector<std::uint8_t> p(buf.begin(), buf.begin() + static_cast<long>(n));
  EXPECT_TRUE(parse_ip(p));
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t value;
    // With refix set, the header checksum is redone after the edit, so the refusal can only come
    // from the edited field. The checksum case leaves it stale on purpose.
    bool refix;
  } cases[] = {
      {"more fragments", 6, 0x60, true},      {"fragment offset", 7, 0x01, true},    {"header length 4", 0, 0x44, true},
      {"total beyond packet", 3, 0xff, true}, {"bad header checksum", 12, 9, false}, {"version 5", 0, 0x55, true},
  };
  for (const Case& c : cases) {
    auto q = p;
    q[c.at] = c.value;
    if (c.refix) q = fix(q);
    EXPECT_FALSE(parse_ip(q)) << c.name;
  }
  auto df_only = p;
  // Don't-fragment alone, with no more-fragments flag and no offset, is accepted.
  df_only[6] = 0x40;
  EXPECT_TRUE(parse_ip(fix(df_only)));
  // 19 bytes is one short of a minimal IPv4 header.
  EXPECT_FALSE(parse_ip(std::vector<std::uint8_t>(p.begin(), p.begin() + 19)));
}

TEST(Wire, MalformedOptionsEndParsingWithoutRefusingTheSegment) {
  std::vector<std::uint8_t> buf(100);
  TcpHeader h;
  // Setting mss makes the writer emit an MSS option right after the 20-byte TCP header. Byte 41 of
  // the packet is that option's length.
  h.src_port = 1, h.dst_port = 2, h.mss = 1000;
  std::size_t n = write_tcp_packet(buf, IpAddress::v4(1, 2, 3, 4), IpAddress::v4(5, 6, 7, 8), h, {}, {}, 64);
  buf[20 + 20 + 1] = 0;  // option length 0 would loop forever if trusted
  // The TCP checksum sits at offset 16 of the TCP header. It is zeroed and then recomputed over
  // the pseudo header (protocol 6) and the segment, so the packet passes the checksum check.
  store16(&buf[20 + 16], 0);
  Checksum c;
  c.add_pseudo_header(IpAddress::v4(1, 2, 3, 4), IpAddress::v4(5, 6, 7, 8), 6, static_cast<std::uint32_t>(n - 20));
  c.add({buf.data() + 20, n - 20});
  store16(&buf[20 + 16], c.finish());
  auto seg = parse_tcp(*parse_ip({buf.data(), n}));
  ASSERT_TRUE(seg);
  // The bad option stops option parsing: the segment is still returned, but with no MSS.
  EXPECT_FALSE(seg->header.mss);
}

TEST(IpAddress, ParsesAndPrints) {
  struct Case {
    const char* text;
    const char* printed;
  } cases[] = {{"198.19.0.1", "198.19.0.1"},
               {"::", "::"},
               {"::1", "::1"},
               {"2001:DB8::1", "2001:db8::1"},
               {"fd00:5157:1::", "fd00:5157:1::"},
               {"1:0:0:2:0:0:0:3", "1:0:0:2::3"}};
  for (const Case& c : cases) {
    auto a = IpAddress::parse(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->to_string(), c.printed);
  }
  for (const char* bad : {"1.2.3", "256.1.1.1", "1::2::3", "1:2:3:4:5:6:7:8:9", ":1", "1:"}) {
    EXPECT_FALSE(IpAddress::parse(bad)) << bad;
  }
  EXPECT_TRUE((Cidr{IpAddress::v4(198, 19, 0, 0), 16}.contains(IpAddress::v4(198, 19, 255, 1))));
  EXPECT_FALSE((Cidr{IpAddress::v4(198, 19, 0, 0), 16}.contains(IpAddress::v4(198, 20, 0, 1))));
  EXPECT_TRUE((Cidr{*IpAddress::parse("::"), 0}.contains(*IpAddress::parse("2001:db8::1"))));
  // A /0 IPv6 prefix matches every IPv6 address but no IPv4 address, so the two families never
  // mix.
  EXPECT_FALSE((Cidr{*IpAddress::parse("::"), 0}.contains(IpAddress::v4(1, 1, 1, 1))));
}

TEST(Assembler, MergesRangesAndAdvances) {
  Assembler a;
  Seq next(0xfffffff0u);  // across the wrap
  EXPECT_TRUE(a.add(next, next + 20, next + 30));
  EXPECT_TRUE(a.add(next, next + 40, next + 50));
  EXPECT_TRUE(a.add(next, next + 30, next + 40));  // touches both: one range
  EXPECT_EQ(a.size(), 1u);
  EXPECT_FALSE(a.add(next, next - 5, next + 1));  // before RCV.NXT
  // The merged range starts at next+20, so advancing to next+10 finds nothing touching and returns
  // the new point unchanged.
  EXPECT_EQ(a.advance(next + 10), next + 10);     // not touching yet
  // Advancing to next+20 reaches the stored range [next+20, next+50), which is consumed. The
  // result jumps to its end and leaves the assembler empty.
  EXPECT_EQ(a.advance(next + 20), next + 50);     // the hole is filled
  EXPECT_TRUE(a.empty());
  for (std::size_t k = 0; k < Assembler::kMaxRanges; ++k)
    EXPECT_TRUE(a.add(next, next + 10 * k + 5, next + 10 * k + 6));
  EXPECT_FALSE(a.add(next, next + 1000, next + 1001));  // too many holes
  // [next+6, next+15) joins the ranges at +5 and +15 into one range, so the count does not grow.
  EXPECT_TRUE(a.add(next, next + 6, next + 15));        // a merge still fits
}

TEST(Assembler, SackBlocksStartWithTheLatestSegment) {
  Assembler a;
  Seq n(100);
  a.add(n, n + 10, n + 20);
  a.add(n, n + 30, n + 40);
  a.add(n, n + 50, n + 60);
  SackBlock b[4];
  ASSERT_EQ(a.sack_blocks(b), 3u);
  EXPECT_EQ(b[0], (SackBlock{n + 50, n + 60}));
  a.add(n, n + 12, n + 14);
  ASSERT_EQ(a.sack_blocks(b), 3u);
  // The new bytes fall inside [n+10, n+20), so that enclosing range moves to the front.
  EXPECT_EQ(b[0], (SackBlock{n + 10, n + 20}));
}

TEST(RingBuffer, WrapsAndWritesPastTheQueue) {
  std::vector<std::uint8_t> mem(8);
  RingBuffer r{SocketBuffer(std::span<std::uint8_t>(mem))};
  std::uint8_t six[6] = {1, 2, 3, 4, 5, 6}, out[8];
  EXPECT_EQ(r.enqueue(six), 6u);
  EXPECT_EQ(r.dequeue({out, 4}), 4u);
  // The queue holds the old 5,6 at slots 4 and 5; the new bytes fill slots 6, 7 and then 0 to 3.
  EXPECT_EQ(r.enqueue(six), 6u);  // wraps
  EXPECT_EQ(r.enqueue(six), 0u);  // full
  // peek(1, 6) starts one byte into the queue and returns two spans, because the bytes cross the
  // end of storage.
  auto [a, b] = r.peek(1, 6);
  EXPECT_EQ(a.size() + b.size(), 6u);
  // The queue head is at slot 4, so only slots 4 to 7 are contiguous.
  EXPECT_EQ(r.peek_contiguous(100).size(), 4u);  // up to the end of storage
  EXPECT_EQ(r.dequeue(out), 8u);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 8), (std::vector<std::uint8_t>{5, 6, 1, 2, 3, 4, 5, 6}));
  // Out-of-order bytes go into the free space and join the queue on commit.
  std::uint8_t x[2] = {9, 9};
  // write_unallocated writes at an offset past the end of the queue without enqueuing. commit then
  // adds that many bytes to the queue.
  EXPECT_EQ(r.write_unallocated(2, x), 2u);
  EXPECT_EQ(r.write_unallocated(0, {six, 2}), 2u);
  r.commit(4);
  EXPECT_EQ(r.dequeue(out), 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + 4), (std::vector<std::uint8_t>{1, 2, 9, 9}));
  // Offset 8 equals the capacity, so nothing fits.
  EXPECT_EQ(r.write_unallocated(8, x), 0u);  // beyond capacity
}

TEST(SocketBuffer, ZeroedPagesAreZeroWritableAndMovable) {
  auto a = SocketBuffer::zeroed_pages(256 * 1024);
  ASSERT_EQ(a.bytes().size(), 256u * 1024);
  EXPECT_TRUE(std::all_of(a.bytes().begin(), a.bytes().end(), [](std::uint8_t b) { return b == 0; }));
  a.bytes()[1000] = 7;
  SocketBuffer b = std::move(a);
  // A moved-from SocketBuffer is left with an empty byte view.
  EXPECT_TRUE(a.bytes().empty());
  EXPECT_EQ(b.bytes()[1000], 7);
  b = SocketBuffer::zeroed_pages(4096);  // the first mapping is released
  EXPECT_EQ(b.bytes().size(), 4096u);
  // A request for zero bytes yields an empty buffer.
  EXPECT_TRUE(SocketBuffer::zeroed_pages(0).bytes().empty());
}

}  // namespace
}  // namespace qv::tcpip
