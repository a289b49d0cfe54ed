/*
 * Decodes, checks and rewrites UTF-8, with next_scalar as the single decoder: validation, lossy
 * decoding, counting, cutting, lowercasing and trimming all step through a text by calling it and
 * advancing a shared byte position. Character properties come from tables in the included file,
 * found by binary search: in_ranges serves the White_Space and non-printing ranges, and to_lower
 * searches the case pairs. Ill-formed input never stops a walk, because next_scalar always moves
 * the position forward by at least one byte.
 */
#include "qv-base/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace qv::text {
namespace {

// One simple lowercase mapping; the table of these must be sorted by from, ascending, for
// to_lower's binary search.
struct LowerPair {
  std::uint32_t from;
  std::uint32_t to;
};
// An inclusive range of code points; a table of these must be sorted by first and must not
// overlap, or in_ranges can miss a value.
struct CodeRange {
  std::uint32_t first;
  std::uint32_t last;
};

#include "qv-base/unicode_tables.inc"

}  // namespace

// Requires pos < s.size(). Example: "\xE2\x80x" asks for 2 continuation bytes, accepts 0x80, then
// stops at 'x' with pos 2, so one U+FFFD covers both bytes and 'x' is decoded next.
std::optional<char32_t> next_scalar(std::string_view s, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t need;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // Lead bytes 0x80–0xC1 and 0xF5–0xFF start no sequence, and only that one byte is consumed.
    ++pos;
    return std::nullopt;
  }
  std::size_t i = pos + 1;
  for (std::size_t k = 0; k < need; ++k, ++i) {
    if (i >= s.size()) {
      pos = i;
      return std::nullopt;
    }
    const unsigned char b = byte(i);
    // Only the first continuation byte has the narrowed range. Example: "\xF4\x90\x80\x80" fails
    // at 0x90 > 0x8F after one byte, and each following continuation byte then fails alone, giving
    // four replacements in all.
    const unsigned char min = k == 0 ? lo : 0x80, max = k == 0 ? hi : 0xBF;
    if (b < min || b > max) {
      pos = i;  // the maximal subpart ends before the offending byte
      return std::nullopt;
    }
    c = (c << 6) | (b & 0x3F);
  }
  pos = i;
  return c;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // ASCII bytes are skipped here without calling the decoder.
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!next_scalar(s, pos)) return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  // Example: U+00E9 takes the two-byte branch, giving 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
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

std::string decode_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    if (next_scalar(s, pos)) {
      // Well-formed sequences are copied byte for byte rather than re-encoded.
      out.append(s.substr(start, pos - start));
    } else {
      append_utf8(out, kReplacement);
    }
  }
  return out;
}

std::size_t count_scalars(std::string_view s) {
  std::size_t n = 0, pos = 0;
  while (pos < s.size()) {
    // The result is ignored: each ill-formed maximal subpart counts as one scalar, like a valid
    // one.
    next_scalar(s, pos);
    ++n;
  }
  return n;
}

std::string_view cut_scalars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n && pos < s.size(); ++k) next_scalar(s, pos);
  return s.substr(0, pos);
}

namespace {

template <std::size_t N>
bool in_ranges(const CodeRange (&ranges)[N], char32_t c) {
  // upper_bound finds the first range that starts above c, so only the range before it can hold c.
  // Example: with ranges {9,13} and {32,32}, c 10 lands before {32,32} and {9,13} holds it, while
  // c 20 fails 20 <= 13.
  const auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                   [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(ranges) && c <= std::prev(it)->last;
}

}  // namespace

bool is_white_space(char32_t c) { return in_ranges(kWhiteSpace, c); }

// Values above U+10FFFF are never printable, whatever the table holds.
bool is_printable(char32_t c) { return c <= 0x10FFFF && !in_ranges(kNotPrinting, c); }

char32_t decode(std::string_view s, std::size_t& pos) { return next_scalar(s, pos).value_or(kReplacement); }

std::string_view skip_scalars(std::string_view s, std::size_t n) { return s.substr(cut_scalars(s, n).size()); }

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; });
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

char32_t to_lower(char32_t c) {
  if (c < 0x80) return c >= U'A' && c <= U'Z' ? c + 32 : c;
  // Binary search by from; a code point absent from the table maps to itself.
  const auto it = std::lower_bound(std::begin(kLowerPairs), std::end(kLowerPairs), c,
                                   [](const LowerPair& p, char32_t v) { return p.from < v; });
  return it != std::end(kLowerPairs) && it->from == c ? static_cast<char32_t>(it->to) : c;
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) append_utf8(out, to_lower(decode(s, pos)));
  return out;
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t next = pos;
    const auto c = next_scalar(s, next);
    // Stops at an ill-formed sequence as well as at a non-white character, so bad bytes are never
    // trimmed away.
    if (!c || !is_white_space(*c)) break;
    pos = next;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  // Walk forward, remembering where the last non-white-space scalar ended.
  std::size_t pos = 0, keep = 0;
  while (pos < s.size()) {
    const auto c = next_scalar(s, pos);
    // keep marks where the last scalar or ill-formed subpart that is not white space ended; a text
    // of only white space leaves keep at 0 and gives an empty result.
    if (!c || !is_white_space(*c)) keep = pos;
  }
  return s.substr(0, keep);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

}  // namespace qv::text
