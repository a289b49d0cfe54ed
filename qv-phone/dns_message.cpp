/*
 * Reads the fixed 12-byte DNS header into a Header and writes a one-question query in wire form,
 * both in network byte order through the two local helpers. build_query writes the header, then
 * the name as length-prefixed labels, then type and class. It checks each label and the running
 * name length as it goes, so a bad name yields nothing rather than a partial message.
 */
#include "qv-phone/dns_message.h"

namespace qv::dns {

namespace {

std::uint16_t be16(std::span<const std::uint8_t> m, std::size_t at) {
  return static_cast<std::uint16_t>((m[at] << 8) | m[at + 1]);
}

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

}  // namespace

std::optional<Header> parse_header(std::span<const std::uint8_t> m) {
  if (m.size() < kHeaderSize) return std::nullopt;
  Header h;
  h.id = be16(m, 0);
  h.qr = (m[2] & 0x80) != 0;
  // The opcode sits in bits 3 to 6 of the third byte, under QR and above AA, TC and RD.
  h.opcode = static_cast<std::uint8_t>((m[2] >> 3) & 0x0F);
  h.aa = (m[2] & 0x04) != 0;
  h.tc = (m[2] & 0x02) != 0;
  h.rd = (m[2] & 0x01) != 0;
  h.ra = (m[3] & 0x80) != 0;
  h.z = static_cast<std::uint8_t>((m[3] >> 4) & 0x07);
  h.rcode = static_cast<std::uint8_t>(m[3] & 0x0F);
  h.qdcount = be16(m, 4);
  h.ancount = be16(m, 6);
  h.nscount = be16(m, 8);
  h.arcount = be16(m, 10);
  return h;
}

std::optional<Bytes> build_query(std::uint16_t id, std::string_view name, std::uint16_t qtype, bool rd) {
  Bytes out;
  put16(out, id);
  // Only the low bit (RD) can be set here, so QR, AA and TC stay clear and the opcode is 0.
  out.push_back(rd ? 0x01 : 0x00);
  out.push_back(0x00);
  put16(out, 1);  // QDCOUNT
  // ANCOUNT, NSCOUNT and ARCOUNT are all zero.
  out.insert(out.end(), 6, 0);
  // Only one final dot is removed, so "." becomes empty and encodes just the root's zero byte.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::size_t wire = 1;  // the final zero
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) return std::nullopt;
    wire += label.size() + 1;
    if (wire > 255) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
    // After "a.." loses its final dot, "a." remains, and nothing follows the dot once "a" is read.
    if (name.empty()) return std::nullopt;  // "a..": an empty label
  }
  out.push_back(0);
  put16(out, qtype);
  put16(out, 1);  // class IN
  return out;
}

}  // namespace qv::dns
