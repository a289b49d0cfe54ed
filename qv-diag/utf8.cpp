/*
 * Validates and decodes UTF-8 through one routine, sequence_length, which valid, make_valid and
 * decode all share, so the three agree on where a sequence ends and how many bytes a bad one
 * spans. append encodes a character back to bytes. to_lower and is_white_space binary-search
 * sorted tables from the included table file. count and skip look only at lead bytes, so they
 * expect text that is already valid.
 */
#include "qv-diag/utf8.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace qv::utf8 {
namespace {

struct LowerPair {
  std::uint32_t from;
  std::uint32_t to;
};
struct CodeRange {
  std::uint32_t first;
  std::uint32_t last;
};

#include "qv-diag/unicode_tables.inc"

// Length of the well-formed sequence at `pos`, or 0 when the bytes there are ill-formed. On failure
// `bad` is the length of the maximal ill-formed subpart (at least 1).
std::size_t sequence_length(std::string_view text, std::size_t pos, std::size_t& bad) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t len;
  // lo and hi bound only the second byte. E0 needs A0 or more to avoid overlong forms, and ED at
  // most 9F to exclude surrogates. F0 needs at least 90 and F4 at most 8F, which keeps values
  // within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // 80..C1 and F5..FF never start a sequence; C0 and C1 could only begin overlong two-byte
    // forms.
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    // Running off the end gives 0, with bad covering the bytes accepted so far; for "a\xC3" the C3
    // gives one bad byte.
    if (pos + i >= text.size()) return 0;
    const unsigned char b = byte(pos + i);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // bad grows with each accepted continuation byte. For E2 82 followed by 'x' it reaches 2, and
    // make_valid replaces both bytes with a single U+FFFD.
    bad = i + 1;
  }
  return len;
}

}  // namespace

bool valid(std::string_view text) {
  std::size_t pos = 0, bad = 0;
  while (pos < text.size()) {
    const std::size_t len = sequence_length(text, pos, bad);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string make_valid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0, bad = 0;
  while (pos < text.size()) {
    const std::size_t len = sequence_length(text, pos, bad);
    if (len == 0) {
      append(out, kReplacement);
      // bad is at least 1, so the loop always advances. The next byte is retried as a possible
      // lead, so the surrogate ED A0 80 fails at each of its three bytes and gives three
      // replacements.
      pos += bad;
    } else {
      out.append(text.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

char32_t decode(std::string_view text, std::size_t& pos) {
  std::size_t bad = 0;
  const std::size_t len = sequence_length(text, pos, bad);
  const auto byte = [&](std::size_t i) -> char32_t { return static_cast<unsigned char>(text[pos + i]); };
  char32_t c;
  switch (len) {
    case 1:
      c = byte(0);
      break;
    case 2:
      // The masks drop the lead's length bits and each continuation's 10 prefix. For example, C3
      // A9 gives (0x03 << 6) | 0x29 = 0xE9.
      c = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
      break;
    case 3:
      c = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
      break;
    case 4:
      c = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
      break;
    default:
      // Same advance as make_valid, so decoding through a text yields one U+FFFD per maximal
      // ill-formed subpart.
      pos += bad;
      return kReplacement;
  }
  pos += len;
  return c;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t count(std::string_view text) {
  // Every character has exactly one byte that is not a continuation byte.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char b) { return (static_cast<unsigned char>(b) & 0xC0) != 0x80; }));
}

std::string_view skip(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  // Each outer step consumes one lead byte and then every continuation byte after it. The pos
  // bound stops early when n exceeds the character count.
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) {
    do {
      ++pos;
    } while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80);
  }
  return text.substr(pos);
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; });
}

char32_t to_lower(char32_t c) {
  // ASCII bypasses the table; adding 32 maps A..Z to a..z.
  if (c < 0x80) return c >= U'A' && c <= U'Z' ? c + 32 : c;
  // lower_bound needs kLowerPairs sorted by from. Only an exact match on from maps c; any other c
  // comes back unchanged.
  const auto it = std::lower_bound(std::begin(kLowerPairs), std::end(kLowerPairs), c,
                                   [](const LowerPair& p, char32_t v) { return p.from < v; });
  return it != std::end(kLowerPairs) && it->from == c ? static_cast<char32_t>(it->to) : c;
}

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) append(out, to_lower(decode(text, pos)));
  return out;
}

bool is_white_space(char32_t c) {
  // upper_bound finds the first range that starts after c, so only the range before it can hold c.
  // This relies on kWhiteSpace being sorted with no overlapping ranges.
  const auto it = std::upper_bound(std::begin(kWhiteSpace), std::end(kWhiteSpace), c,
                                   [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(kWhiteSpace) && c <= std::prev(it)->last;
}

}  // namespace qv::utf8
