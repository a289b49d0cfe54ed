/*
 * Parses and formats IP addresses, computes the Internet checksum, and reads and writes IPv4, IPv6
 * and TCP headers. On receive, parse_ip checks the IP header and yields a payload span, and
 * parse_tcp verifies the TCP checksum over the pseudo-header plus that span before decoding fields
 * and options. On send, write_tcp_packet calls write_ip_header, lays out the TCP header and
 * options in the same order options_len counts them, copies both payload runs, then checksums.
 * Checksum keeps a 64-bit running sum and a parity flag, so data may be added in runs split at any
 * byte. Parsed payload spans point into the caller's buffer and live only as long as it does.
 */
#include "qv-netstack/tcpip/wire.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

namespace qv::tcpip {

bool IpAddress::is_unspecified() const {
  auto o = octets();
  return std::all_of(o.begin(), o.end(), [](std::uint8_t b) { return b == 0; });
}

std::string IpAddress::to_string() const {
  char buf[64];
  if (is_v4()) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return buf;
  }
  // RFC 5952: lower case, longest run of two or more zero groups shortened to "::".
  std::uint16_t g[8];
  // Groups are read big-endian, so bytes 0x20 0x01 become group 0x2001.
  for (int i = 0; i < 8; ++i) g[i] = load16(&bytes[2 * i]);
  int best = -1, best_len = 0;
  // Finds the longest run of zero groups that is at least two long; the strict > keeps the first
  // of equal runs. For 1:0:0:2:0:0:0:3 the runs start at 1 (length 2) and 4 (length 3), so best is
  // 4 and the output is 1:0:0:2::3.
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    // Jumps past a zero run, or moves one group on when the group is nonzero.
    i = j == i ? i + 1 : j;
  }
  std::string s;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      s += "::";
      // Skips the rest of the run; the loop's ++i then steps past its last group.
      i += best_len - 1;
      continue;
    }
    // No separator is added after "::", because the string then already ends in ':'.
    if (!s.empty() && s.back() != ':') s += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    s += buf;
  }
  return s;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    unsigned v[4];
    char tail;
    std::string t(text);
    if (std::sscanf(t.c_str(), "%u.%u.%u.%u%c", &v[0], &v[1], &v[2], &v[3], &tail) != 4) return std::nullopt;
    if (std::any_of(v, v + 4, [](unsigned x) { return x > 255; })) return std::nullopt;
    return v4(static_cast<std::uint8_t>(v[0]), static_cast<std::uint8_t>(v[1]), static_cast<std::uint8_t>(v[2]),
              static_cast<std::uint8_t>(v[3]));
  }
  // IPv6: groups before and after an optional "::".
  std::vector<std::uint16_t> head, tail;
  bool gap = false;
  std::size_t i = 0;
  // A leading "::" starts the address with the gap already open, so every group after it goes to
  // tail.
  if (text.starts_with("::")) gap = true, i = 2;
  while (i < text.size()) {
    std::size_t j = i;
    std::uint32_t v = 0;
    // Reads at most four hex digits, so in "12345::" the fifth digit is then checked as a
    // separator and the text is refused.
    while (j < text.size() && std::isxdigit(static_cast<unsigned char>(text[j])) && j - i < 4) {
      char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[j])));
      v = v * 16 + static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      ++j;
    }
    // Refuses an empty group, such as a lone leading ':' or ":::".
    if (j == i) return std::nullopt;
    (gap ? tail : head).push_back(static_cast<std::uint16_t>(v));
    if (j == text.size()) break;
    if (text[j] != ':') return std::nullopt;
    // A second "::" is refused because the gap's length would be ambiguous.
    if (j + 1 < text.size() && text[j + 1] == ':') {
      if (gap) return std::nullopt;
      gap = true;
      i = j + 2;
    } else {
      i = j + 1;
      // A trailing single ':' is refused, while a trailing "::" ends the loop with the gap open.
      if (i == text.size()) return std::nullopt;
    }
  }
  std::size_t n = head.size() + tail.size();
  // A gap must stand for at least one zero group, so at most seven groups may be written out;
  // without a gap all eight are needed.
  if (gap ? n > 7 : n != 8) return std::nullopt;
  std::uint8_t b[16] = {};
  for (std::size_t k = 0; k < head.size(); ++k) store16(b + 2 * k, head[k]);
  // Tail groups are right-aligned, so "1::2" puts 1 in bytes 0–1 and 2 in bytes 14–15, leaving
  // zeros between.
  for (std::size_t k = 0; k < tail.size(); ++k) store16(b + 16 - 2 * (tail.size() - k), tail[k]);
  return v6(b);
}

// Brackets keep the address's colons apart from the port separator.
std::string Endpoint::to_string() const {
  return addr.is_v4() ? addr.to_string() + ":" + std::to_string(port)
                      : "[" + addr.to_string() + "]:" + std::to_string(port);
}

bool Cidr::contains(const IpAddress& a) const {
  if (a.version != addr.version) return false;
  // Compares whole bytes first, then masks the partial byte. With a prefix of 20, two bytes are
  // compared and the mask is 0xff00 >> 4 cast to 0xf0.
  std::size_t bits = std::min<std::size_t>(prefix_len, a.size() * 8);
  std::size_t full = bits / 8;
  if (std::memcmp(a.bytes.data(), addr.bytes.data(), full) != 0) return false;
  if (bits % 8 == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff00 >> (bits % 8));
  return (a.bytes[full] & mask) == (addr.bytes[full] & mask);
}

// Sums the data as little-endian 32-bit words in 64-bit accumulators, which cannot overflow for any
// packet, so there is no carry to chain from one word to the next and the four sums run side by
// side; byte order is fixed up in finish(). Ones' complement sums of any word width agree once folded.
static std::uint64_t sum_words(const std::uint8_t* p, std::size_t n) {
  std::uint64_t a = 0, b = 0, c = 0, d = 0;
  while (n >= 16) {
    std::uint32_t w[4];
    std::memcpy(w, p, 16);
    a += w[0], b += w[1], c += w[2], d += w[3];
    p += 16, n -= 16;
  }
  while (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    a += w;
    p += 4, n -= 4;
  }
  // One to three leftover bytes fill the low end of a zeroed word, so an odd last byte is paired
  // with a zero as the checksum requires.
  if (n) {
    std::uint32_t w = 0;
    std::memcpy(&w, p, n);
    b += w;
  }
  return a + b + c + d;  // far below 2^64 for any run shorter than 2^32 bytes
}

// Each fold adds the high part back into the low part as an end-around carry. Repeating it covers
// a fold that itself carries, so the result fits in 16 bits, still in little-endian byte pairing.
static std::uint16_t fold64(std::uint64_t s) {
  s = (s & 0xffffffff) + (s >> 32);
  s = (s & 0xffffffff) + (s >> 32);
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint16_t>(s);
}

void Checksum::add(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  std::uint64_t s = fold64(sum_words(data.data(), data.size()));
  // A run starting at an odd offset pairs its bytes the other way round.
  if (odd_) s = ((s & 0xff) << 8) | (s >> 8);
  sum_ += s;
  // Only an odd-length run changes parity.
  if (data.size() % 2) odd_ = !odd_;
}

void Checksum::add_pseudo_header(const IpAddress& src, const IpAddress& dst, std::uint8_t protocol,
                                 std::uint32_t length) {
  // Room for the IPv6 case: 16 + 16 + 4 + 4 bytes. The IPv4 case uses 12.
  std::uint8_t b[40];
  std::size_t n = 0;
  std::memcpy(b, src.bytes.data(), src.size()), n += src.size();
  std::memcpy(b + n, dst.bytes.data(), dst.size()), n += dst.size();
  // The version is taken from src alone.
  if (src.is_v4()) {
    b[n++] = 0, b[n++] = protocol;
    store16(b + n, static_cast<std::uint16_t>(length)), n += 2;
  } else {
    store32(b + n, length), n += 4;
    b[n++] = 0, b[n++] = 0, b[n++] = 0, b[n++] = protocol;
  }
  // The pseudo-header is summed as aligned words whatever came before, and the caller's parity is
  // put back afterwards.
  bool odd = odd_;
  odd_ = false;
  add({b, n});
  odd_ = odd;
}

std::uint16_t Checksum::fold() const {
  // The sum was built from little-endian words, so swapping its bytes gives the network-order
  // value.
  std::uint16_t le = fold64(sum_);
  return static_cast<std::uint16_t>((le >> 8) | (le << 8));
}

std::uint16_t Checksum::finish() const { return static_cast<std::uint16_t>(~fold()); }

std::optional<IpPacket> parse_ip(std::span<const std::uint8_t> p) {
  if (p.empty()) return std::nullopt;
  IpPacket r;
  // The version is the high nibble of the first byte.
  switch (p[0] >> 4) {
    case 4: {
      if (p.size() < kIpv4HeaderLen) return std::nullopt;
      // IHL counts 32-bit words, so 0x45 gives 20.
      std::size_t ihl = (p[0] & 0x0f) * 4u;
      std::size_t total = load16(&p[2]);
      if (ihl < kIpv4HeaderLen || ihl > p.size() || total < ihl || total > p.size()) return std::nullopt;
      Checksum c;
      // Summing a header that includes a correct checksum field folds to 0xffff.
      c.add(p.first(ihl));
      if (!c.verifies()) return std::nullopt;
      std::uint16_t frag = load16(&p[6]);
      if ((frag & 0x2000) || (frag & 0x1fff)) return std::nullopt;  // more fragments, or an offset
      r.src = IpAddress::v4(&p[12]);
      r.dst = IpAddress::v4(&p[16]);
      r.protocol = p[9];
      // The payload ends at the total length, so bytes beyond it in the buffer are left out.
      r.payload = p.subspan(ihl, total - ihl);
      return r;
    }
    case 6: {
      if (p.size() < kIpv6HeaderLen) return std::nullopt;
      std::size_t len = load16(&p[4]);
      // Bytes past the payload length are ignored, as for IPv4.
      if (p.size() < kIpv6HeaderLen + len) return std::nullopt;
      r.src = IpAddress::v6(&p[8]);
      r.dst = IpAddress::v6(&p[24]);
      r.protocol = p[6];
      r.payload = p.subspan(kIpv6HeaderLen, len);
      return r;
    }
    default:
      return std::nullopt;
  }
}

std::size_t write_ip_header(std::uint8_t* out, const IpAddress& src, const IpAddress& dst, std::uint8_t protocol,
                            std::size_t payload_len, std::uint8_t hop_limit) {
  if (src.is_v4()) {
    // 0x45 is version 4 with a five-word header, so no options.
    out[0] = 0x45, out[1] = 0;
    store16(out + 2, static_cast<std::uint16_t>(kIpv4HeaderLen + payload_len));
    store16(out + 4, 0);       // identification: unused with don't-fragment set (RFC 6864)
    store16(out + 6, 0x4000);  // don't fragment
    out[8] = hop_limit, out[9] = protocol;
    // The checksum field must be zero while the header is summed; the result is stored afterwards.
    store16(out + 10, 0);
    std::memcpy(out + 12, src.bytes.data(), 4);
    std::memcpy(out + 16, dst.bytes.data(), 4);
    Checksum c;
    c.add({out, kIpv4HeaderLen});
    store16(out + 10, c.finish());
    return kIpv4HeaderLen;
  }
  // Version 6, with traffic class and flow label zero.
  store32(out, 0x60000000);
  store16(out + 4, static_cast<std::uint16_t>(payload_len));
  out[6] = protocol, out[7] = hop_limit;
  std::memcpy(out + 8, src.bytes.data(), 16);
  std::memcpy(out + 24, dst.bytes.data(), 16);
  return kIpv6HeaderLen;
}

namespace {
enum : std::uint8_t { kOptEnd = 0, kOptNop = 1, kOptMss = 2, kOptWs = 3, kOptSackPerm = 4, kOptSack = 5 };
}

std::size_t TcpHeader::options_len() const {
  std::size_t n = 0;
  // Kind, length and a two-byte value.
  if (mss) n += 4;
  if (window_scale) n += 4;                  // NOP + 3
  if (sack_permitted) n += 4;                // NOP NOP + 2
  // For example, three blocks take 4 + 24 = 28 bytes.
  if (sack_count) n += 4 + 8u * sack_count;  // NOP NOP + 2 + blocks
  return n;
}

std::optional<TcpSegment> parse_tcp(const IpPacket& ip) {
  auto p = ip.payload;
  if (p.size() < kTcpHeaderLen) return std::nullopt;
  // The data offset counts 32-bit words, so 0x50 gives 20 bytes.
  std::size_t off = (p[12] >> 4) * 4u;
  if (off < kTcpHeaderLen || off > p.size()) return std::nullopt;
  Checksum c;
  // The length is the whole TCP segment, header plus data.
  c.add_pseudo_header(ip.src, ip.dst, ip_proto::kTcp, static_cast<std::uint32_t>(p.size()));
  c.add(p);
  if (!c.verifies()) return std::nullopt;
  TcpSegment s;
  TcpHeader& h = s.header;
  h.src_port = load16(&p[0]);
  h.dst_port = load16(&p[2]);
  h.seq = Seq(load32(&p[4]));
  h.ack = Seq(load32(&p[8]));
  // Only the low six flag bits are kept.
  h.flags = p[13] & 0x3f;
  h.window = load16(&p[14]);
  for (std::size_t i = kTcpHeaderLen; i < off;) {
    std::uint8_t kind = p[i];
    if (kind == kOptEnd) break;
    if (kind == kOptNop) {
      ++i;
      continue;
    }
    // An option other than End or NOP needs a length byte inside the header.
    if (i + 1 >= off) break;
    std::size_t len = p[i + 1];
    // A length below 2 would never move i forward, and one running past the data offset would read
    // payload bytes.
    if (len < 2 || i + len > off) break;
    const std::uint8_t* v = p.data() + i + 2;  // may be one past the end when the option has no value
    if (kind == kOptMss && len == 4) {
      h.mss = load16(v);
    } else if (kind == kOptWs && len == 3) {
      h.window_scale = v[0];
    } else if (kind == kOptSackPerm && len == 2) {
      h.sack_permitted = true;
    } else if (kind == kOptSack && (len - 2) % 8 == 0) {
      // Blocks beyond kMaxSackBlocks are dropped, and a later SACK option replaces an earlier one.
      std::size_t n = std::min((len - 2) / 8, kMaxSackBlocks);
      for (std::size_t k = 0; k < n; ++k) h.sack[k] = {Seq(load32(v + 8 * k)), Seq(load32(v + 8 * k + 4))};
      h.sack_count = static_cast<std::uint8_t>(n);
    }
    i += len;
  }
  s.payload = p.subspan(off);
  return s;
}

std::size_t write_tcp_packet(std::span<std::uint8_t> out, const IpAddress& src, const IpAddress& dst,
                             const TcpHeader& h, std::span<const std::uint8_t> payload1,
                             std::span<const std::uint8_t> payload2, std::uint8_t hop_limit) {
  std::size_t hl = h.header_len();
  std::size_t tcp_len = hl + payload1.size() + payload2.size();
  std::uint8_t* ip = out.data();
  std::size_t iphl = write_ip_header(ip, src, dst, ip_proto::kTcp, tcp_len, hop_limit);
  std::uint8_t* t = ip + iphl;
  store16(t, h.src_port);
  store16(t + 2, h.dst_port);
  store32(t + 4, h.seq.value());
  store32(t + 8, h.ack.value());
  // The data offset in words goes into the high nibble, so 40 bytes give 10 << 4 = 0xa0.
  t[12] = static_cast<std::uint8_t>((hl / 4) << 4);
  t[13] = h.flags;
  store16(t + 14, h.window);
  // Checksum zeroed for summing; the urgent pointer below is always zero.
  store16(t + 16, 0);
  store16(t + 18, 0);
  std::uint8_t* o = t + kTcpHeaderLen;
  // Options are written in the same order and sizes that options_len counts, so they fill exactly
  // hl - 20 bytes.
  if (h.mss) o[0] = kOptMss, o[1] = 4, store16(o + 2, *h.mss), o += 4;
  if (h.window_scale) o[0] = kOptNop, o[1] = kOptWs, o[2] = 3, o[3] = *h.window_scale, o += 4;
  if (h.sack_permitted) o[0] = kOptNop, o[1] = kOptNop, o[2] = kOptSackPerm, o[3] = 2, o += 4;
  if (h.sack_count) {
    o[0] = kOptNop, o[1] = kOptNop, o[2] = kOptSack, o[3] = static_cast<std::uint8_t>(2 + 8 * h.sack_count);
    o += 4;
    for (std::size_t k = 0; k < h.sack_count; ++k, o += 8) {
      store32(o, h.sack[k].left.value());
      store32(o + 4, h.sack[k].right.value());
    }
  }
  std::uint8_t* data = t + hl;
  // memcpy is skipped for empty runs, whose data pointer may be null.
  if (!payload1.empty()) std::memcpy(data, payload1.data(), payload1.size());
  if (!payload2.empty()) std::memcpy(data + payload1.size(), payload2.data(), payload2.size());
  Checksum c;
  // Covers the pseudo-header and the whole segment while its checksum field is still zero.
  c.add_pseudo_header(src, dst, ip_proto::kTcp, static_cast<std::uint32_t>(tcp_len));
  c.add({t, tcp_len});
  store16(t + 16, c.finish());
  return iphl + tcp_len;
}

}  // namespace qv::tcpip
