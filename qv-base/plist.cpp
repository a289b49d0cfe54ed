/*
 * Reads property lists in the binary, XML and plain-text forms into one Value tree and writes a
 * Value back as XML. read picks the reader by content: the bplist00 header means binary, an
 * XML-looking start means XML, anything else plain text. XmlReader and TextReader share
 * TextParser, which checks UTF-8, skips a byte-order mark and keeps only the first error with its
 * line; BinaryReader walks the trailer's offset table under a size budget with cycle marks. Every
 * reader builds dictionaries through from_entries and folds a one-key CF$UID dictionary into a
 * Uid, and the writer spells a Uid back that way.
 */
#include "qv-base/plist.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <optional>

#include "qv-base/text.h"

namespace qv::plist {

// ---------------------------------------------------------------------------------------------------------
// Value type

Dictionary::Dictionary() = default;
Dictionary::Dictionary(const Dictionary&) = default;
Dictionary::Dictionary(Dictionary&&) noexcept = default;
Dictionary& Dictionary::operator=(const Dictionary&) = default;
Dictionary& Dictionary::operator=(Dictionary&&) noexcept = default;
Dictionary::~Dictionary() = default;

// A repeated key keeps the position of its first occurrence and the value of its last: [a=1, b=2,
// a=3] becomes [a=3, b=2]. Other entries keep their order.
Dictionary Dictionary::from_entries(std::vector<Entry> entries) {
  Dictionary d;
  if (entries.size() > 1) {
    // Sorting positions by key finds repeats in n log n, so a large dictionary read from a peer costs
    // no quadratic time.
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Stable, so entries with equal keys stay in input order: order[i] is the first occurrence and
    // order[j - 1] the last.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return entries[a].key < entries[b].key; });
    std::vector<bool> dropped(entries.size(), false);
    for (std::size_t i = 0; i < order.size();) {
      std::size_t j = i + 1;
      while (j < order.size() && entries[order[j]].key == entries[order[i]].key) ++j;
      if (j - i > 1) {
        entries[order[i]].value = std::move(entries[order[j - 1]].value);
        // Later occurrences are only marked here, so the positions held in order stay valid until
        // the compaction below.
        for (std::size_t k = i + 1; k < j; ++k) dropped[order[k]] = true;
      }
      i = j;
    }
    // Moves kept entries down over dropped ones in one pass, preserving input order.
    std::size_t out = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (dropped[i]) continue;
      if (out != i) entries[out] = std::move(entries[i]);
      ++out;
    }
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(out), entries.end());
  }
  d.entries_ = std::move(entries);
  return d;
}

std::size_t Dictionary::size() const { return entries_.size(); }
bool Dictionary::empty() const { return entries_.empty(); }

// Linear search in stored order, returning the first entry with the key or null.
const Value* Dictionary::find(std::string_view key) const {
  for (const auto& e : entries_)
    if (e.key == key) return &e.value;
  return nullptr;
}

Value* Dictionary::find(std::string_view key) {
  for (auto& e : entries_)
    if (e.key == key) return &e.value;
  return nullptr;
}

// An existing key is overwritten where it stands; a new key goes at the end, so insertion order is
// kept.
void Dictionary::insert_or_assign(std::string key, Value value) {
  if (Value* v = find(key)) {
    *v = std::move(value);
    return;
  }
  entries_.push_back(Entry{std::move(key), std::move(value)});
}

std::vector<Dictionary::Entry>::const_iterator Dictionary::begin() const { return entries_.begin(); }
std::vector<Dictionary::Entry>::const_iterator Dictionary::end() const { return entries_.end(); }

// Compares entries in order, so two dictionaries with the same pairs in another order are not
// equal.
bool operator==(const Dictionary& a, const Dictionary& b) { return a.entries_ == b.entries_; }

// A negative value's stored bits are printed as a signed 64-bit number, anything else as stored,
// so values above the signed range still print positive.
std::string Integer::to_string() const {
  return negative_ ? std::to_string(static_cast<std::int64_t>(bits_)) : std::to_string(bits_);
}

namespace {

// The key that marks a Uid when a Uid is spelled as a dictionary.
constexpr std::string_view kUidKey = "CF$UID";

// A dictionary whose only key is "CF$UID" with an unsigned integer is how the XML form spells a Uid;
// every reader folds it so that all three forms give the same value.
Value fold_uid(Dictionary d) {
  // Only a dictionary with the single key CF$UID whose integer fits as unsigned becomes a Uid; a
  // negative integer or any extra key leaves the dictionary as it is.
  if (d.size() == 1) {
    const auto& e = *d.begin();
    if (e.key == kUidKey)
      if (const Integer* i = e.value.as_integer())
        if (auto u = i->as_unsigned()) return Uid{*u};
  }
  return d;
}

// Days between 1970-01-01 and the given civil date (proleptic Gregorian calendar).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March so the leap day falls last; an era is 400 years or 146,097 days, and
  // 719,468 is the day count from 0000-03-01 to 1970-01-01. Tracing 1970-01-01: y = 1969, era 4,
  // yoe 369, doy 306, doe 135,080, and 4 * 146,097 + 135,080 - 719,468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

constexpr Civil civil_from_days(std::int64_t z) {
  // The inverse of days_from_civil: shifts the count to start at 0000-03-01, splits it into eras
  // and days of era, and maps back to a January-based month, adding one year for January and
  // February.
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// 11,323 days, 31 years of 365 days plus 8 leap days: dates are kept as seconds from
// 2001-01-01T00:00:00Z, so every conversion subtracts or adds this.
constexpr std::int64_t kEpochDays = days_from_civil(2001, 1, 1);
constexpr std::int64_t kSecondsPerDay = 86400;
// The XML form has four-digit years: 0001-01-01T00:00:00Z .. 9999-12-31T23:59:59Z.
constexpr std::int64_t kFirstDateSecond = (days_from_civil(1, 1, 1) - kEpochDays) * kSecondsPerDay;
// An exclusive end: the first second of year 10000, whose year no longer fits four digits.
constexpr std::int64_t kEndDateSecond = (days_from_civil(10000, 1, 1) - kEpochDays) * kSecondsPerDay;

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12; parse_date checks the month earlier in the same || chain, which is evaluated
// left to right.
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Only the four characters XML counts as white space; other control characters are not trimmed.
bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_xml_space(std::string_view s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

// -1 for anything that is not a hex digit; callers compare the result against their base, so
// decimal parsing still refuses a to f.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view skip_bom(std::string_view s) {
  // Drops a UTF-8 byte-order mark once if present.
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  return s;
}

std::string line_prefix(std::string_view s, std::size_t pos) {
  const auto line = 1 + std::count(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(std::min(pos, s.size())), '\n');
  return "line " + std::to_string(line) + ": ";
}

// ---------------------------------------------------------------------------------------------------------
// Scalar texts of the XML form

std::optional<Integer> parse_integer(std::string_view s) {
  // Accepts white space around, one sign, and a 0x or 0X prefix only when something follows it;
  // "0x" alone stays decimal and fails on the x.
  s = trim_xml_space(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : s) {
    const int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) return std::nullopt;
    // Refuses before multiplying when the result would pass UINT64_MAX, so the magnitude never
    // wraps.
    if (magnitude > (UINT64_MAX - static_cast<unsigned>(d)) / base) return std::nullopt;
    magnitude = magnitude * base + static_cast<unsigned>(d);
  }
  // "-0" is plain unsigned zero. A negative magnitude may reach 2^63, so "-9223372036854775808"
  // gives INT64_MIN; the unsigned negation yields the two's-complement bits.
  if (!negative || magnitude == 0) return Integer::from_unsigned(magnitude);
  if (magnitude > (std::uint64_t{1} << 63)) return std::nullopt;
  return Integer::from_signed(static_cast<std::int64_t>(0 - magnitude));
}

// lower must already be lower case; only ASCII letters in s are folded.
bool equals_lower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::optional<double> parse_real(std::string_view s) {
  s = trim_xml_space(s);
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // nan ignores its sign; inf and infinity keep it, in any letter case.
  if (equals_lower(body, "nan")) return std::nan("");
  if (equals_lower(body, "inf") || equals_lower(body, "infinity")) return negative ? -HUGE_VAL : HUGE_VAL;
  // Refuses a second sign, which from_chars would otherwise take as the number's own minus.
  if (body.empty() || body.front() == '-' || body.front() == '+') return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // The whole body must be the number, so "1.5x" is refused.
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return negative ? -v : v;
}

std::optional<Date> parse_date(std::string_view s) {
  s = trim_xml_space(s);
  // YYYY-MM-DDTHH:MM:SSZ
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z')
    return std::nullopt;
  // Reads n decimal digits at an offset, refusing any other character.
  const auto num = [&](std::size_t at, std::size_t n) -> std::optional<unsigned> {
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return v;
  };
  const auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  // Each field is range-checked, including the leap day: 2024-02-29 passes, 2023-02-29 fails. No
  // fractional seconds and no zone but Z are accepted.
  if (*y < 1 || *mo < 1 || *mo > 12 || *d < 1 || *d > days_in_month(*y, *mo) || *h > 23 || *mi > 59 || *se > 59)
    return std::nullopt;
  const std::int64_t days = days_from_civil(*y, *mo, *d) - kEpochDays;
  // Seconds since 2001-01-01, so 2000-12-31T23:59:59Z gives -1.
  return Date{static_cast<double>(days * kSecondsPerDay + *h * 3600 + *mi * 60 + *se)};
}

// Base64 with whitespace anywhere and optional padding; anything else is refused.
std::optional<Data> decode_base64(std::string_view s) {
  Data out;
  // An upper bound: four characters make at most three bytes, plus room for a partial group.
  out.reserve(s.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  unsigned n = 0;
  bool padding = false;
  for (char c : s) {
    if (is_xml_space(c)) continue;
    if (c == '=') {
      // Once '=' has appeared, any later alphabet character is refused, so padding can only end
      // the text; the number of '=' signs is not checked.
      padding = true;
      continue;
    }
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      return std::nullopt;
    if (padding) return std::nullopt;
    // Six bits per character; four characters fill 24 bits and give three bytes.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (++n == 4) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
      n = 0;
    }
  }
  // One leftover character holds only 6 bits, not a byte. Two hold 12 bits: the top 8 are the byte
  // and the shift drops the 4 below. Three hold 18 bits, giving two bytes.
  if (n == 1) return std::nullopt;
  if (n == 2) out.push_back(static_cast<std::uint8_t>(acc >> 4));
  if (n == 3) {
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// What the XML and plain-text readers share: the input as UTF-8, the position and the first error.

class TextParser {
 protected:
  // form names the reader, "xml" or "text", and prefixes every error.
  TextParser(std::string_view s, std::string_view form) : s_(s), form_(form) {}

  template <class Document>
  qv::expected<Value, Error> parse(Document document) {
    // The whole input is checked once, so the readers can copy byte runs without checking them
    // again.
    if (!text::is_valid_utf8(s_)) return qv::unexpected(Error(std::string(form_) + ": not UTF-8"));
    // Parsing starts after a byte-order mark if there is one, while error lines still count from
    // the true start.
    pos_ = s_.size() - skip_bom(s_).size();
    auto v = document();
    // A document that returns nothing has set err_ through fail or refuse; every failing path has
    // to go through them.
    if (!v) return qv::unexpected(std::move(*err_));
    return std::move(*v);
  }

  std::nullopt_t fail(std::string_view what) {
    // Only the first error is kept, so the innermost, most precise message survives the failures
    // callers report on the way out. Returns nullopt so optional-returning functions can write
    // return fail(...).
    if (!err_) err_ = Error(std::string(form_) + ": " + line_prefix(s_, pos_) + std::string(what));
    return std::nullopt;
  }
  // The bool form, for helpers that report success rather than a value.
  bool refuse(std::string_view what) {
    fail(what);
    return false;
  }

  // Tests for p at the current position without moving.
  bool at(std::string_view p) const { return s_.substr(pos_).starts_with(p); }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::optional<Error> err_;

 private:
  std::string_view form_;
};

// ---------------------------------------------------------------------------------------------------------
// XML reader

class XmlReader : TextParser {
 public:
  explicit XmlReader(std::string_view s) : TextParser(s, "xml") {}

  qv::expected<Value, Error> run() {
    return parse([this] { return document(); });
  }

 private:
  std::optional<Value> document() {
    // The prolog may hold the XML declaration, a doctype, comments and processing instructions.
    if (!misc(true)) return std::nullopt;
    std::string_view name;
    bool empty = false;
    if (!start_tag(name, empty)) return std::nullopt;
    std::optional<Value> v;
    // A plist element must wrap exactly one value; a bare value element is also taken as the whole
    // document.
    if (name == "plist") {
      // Both <plist/> and <plist></plist> are refused.
      if (empty) return fail("empty <plist>");
      if (!misc(false)) return std::nullopt;
      if (at("</")) return fail("empty <plist>");
      if (!start_tag(name, empty)) return std::nullopt;
      v = element(name, empty, 0);
      if (!v || !misc(false) || !end_tag("plist")) return std::nullopt;
    } else {
      v = element(name, empty, 0);
      if (!v) return std::nullopt;
    }
    if (!misc(false)) return std::nullopt;
    // After the root only white space, comments and processing instructions may follow.
    if (pos_ != s_.size()) return fail("junk after the property list");
    return v;
  }

  // Only the four XML white-space characters.
  void skip_space() {
    while (pos_ < s_.size() && is_xml_space(s_[pos_])) ++pos_;
  }

  // Moves past the next occurrence of end; what names the construct in the error.
  bool skip_past(std::string_view end, std::string_view what) {
    const auto e = s_.find(end, pos_);
    if (e == std::string_view::npos) return refuse("unterminated " + std::string(what));
    pos_ = e + end.size();
    return true;
  }

  // A document type declaration, with an internal subset in brackets if any.
  bool skip_doctype() {
    // Quoted literals and a bracketed internal subset can contain '>', so only a '>' outside
    // quotes with no bracket open ends the declaration.
    int brackets = 0;
    char quote = 0;
    for (; pos_ < s_.size(); ++pos_) {
      const char c = s_[pos_];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        --brackets;
      } else if (c == '>' && brackets <= 0) {
        ++pos_;
        return true;
      }
    }
    return refuse("unterminated document type");
  }

  // Whitespace, comments and processing instructions; in the prolog also the declaration and doctype.
  bool misc(bool prolog) {
    // Loops until none of these starts at the position; prolog allows a doctype, which after the
    // root is left for the caller to refuse.
    for (;;) {
      skip_space();
      if (at("<!--")) {
        if (!skip_past("-->", "comment")) return false;
      } else if (at("<?")) {
        if (!skip_past("?>", "processing instruction")) return false;
      } else if (prolog && at("<!DOCTYPE")) {
        if (!skip_doctype()) return false;
      } else {
        return true;
      }
    }
  }

  // ASCII only; a tag starting with any other byte reads as an empty name and is refused.
  static bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }
  static bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

  // Returns an empty view, without moving, when no name starts here.
  std::string_view name() {
    const std::size_t start = pos_;
    if (pos_ < s_.size() && name_start(s_[pos_]))
      while (pos_ < s_.size() && name_char(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  // '<' name attributes ('>' | '/>'); attribute values are not used.
  bool start_tag(std::string_view& tag, bool& empty) {
    if (pos_ >= s_.size()) return refuse("unexpected end of data");
    if (s_[pos_] != '<') return refuse("expected an element");
    ++pos_;
    tag = name();
    if (tag.empty()) return refuse("malformed tag");
    for (;;) {
      const std::size_t before = pos_;
      skip_space();
      if (pos_ >= s_.size()) return refuse("unterminated tag <" + std::string(tag) + ">");
      if (s_[pos_] == '>') {
        ++pos_;
        empty = false;
        return true;
      }
      if (at("/>")) {
        pos_ += 2;
        empty = true;
        return true;
      }
      // If no white space was skipped and no end follows, a name ran straight into something else:
      // <a b="1"c="2"> is refused.
      if (before == pos_) return refuse("malformed tag <" + std::string(tag) + ">");
      if (name().empty()) return refuse("malformed attribute");
      skip_space();
      if (pos_ >= s_.size() || s_[pos_] != '=') return refuse("malformed attribute");
      ++pos_;
      skip_space();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return refuse("malformed attribute");
      // An attribute value runs to the same quote character; its contents are neither checked nor
      // decoded.
      const auto close = s_.find(s_[pos_], pos_ + 1);
      if (close == std::string_view::npos) return refuse("malformed attribute");
      pos_ = close + 1;
    }
  }

  // White space is allowed before '>' but not between "</" and the name, and the name must equal
  // tag exactly.
  bool end_tag(std::string_view tag) {
    if (!at("</")) return refuse("expected </" + std::string(tag) + ">");
    pos_ += 2;
    if (name() != tag) return refuse("expected </" + std::string(tag) + ">");
    skip_space();
    if (pos_ >= s_.size() || s_[pos_] != '>') return refuse("expected </" + std::string(tag) + ">");
    ++pos_;
    return true;
  }

  bool reference(std::string& out) {
    // Looked for nearby only, so that many stray '&' cost no quadratic time.
    const auto semi = s_.substr(pos_, 12).find(';');
    if (semi == std::string_view::npos) return refuse("malformed reference");
    const std::string_view ref = s_.substr(pos_ + 1, semi - 1);
    pos_ += semi + 1;
    if (ref == "lt")
      out += '<';
    else if (ref == "gt")
      out += '>';
    else if (ref == "amp")
      out += '&';
    else if (ref == "quot")
      out += '"';
    else if (ref == "apos")
      out += '\'';
    else if (ref.size() > 1 && ref[0] == '#') {
      std::string_view digits = ref.substr(1);
      unsigned base = 10;
      // Only a lower-case x marks a hexadecimal reference.
      if (digits[0] == 'x') {
        base = 16;
        digits.remove_prefix(1);
      }
      if (digits.empty()) return refuse("malformed character reference");
      std::uint32_t c = 0;
      for (char ch : digits) {
        const int d = hex_value(ch);
        if (d < 0 || static_cast<unsigned>(d) >= base) return refuse("malformed character reference");
        c = c * base + static_cast<unsigned>(d);
        // Checked after each digit, so the accumulator stays small and cannot overflow.
        if (c > 0x10FFFF) return refuse("character reference out of range");
      }
      // Surrogate code points are not characters and cannot be written as UTF-8.
      if (c >= 0xD800 && c <= 0xDFFF) return refuse("character reference out of range");
      text::append_utf8(out, c);
    } else {
      return refuse("unknown entity &" + std::string(ref) + ";");
    }
    return true;
  }

  // Character data up to </tag>: references decoded, CDATA taken as is, comments dropped, line ends
  // normalised to "\n" as XML does.
  bool text_content(std::string_view tag, std::string& out) {
    // Runs until "</", which must then close this tag; any other element inside is refused.
    for (;;) {
      if (pos_ >= s_.size()) return refuse("unterminated <" + std::string(tag) + ">");
      const char c = s_[pos_];
      if (c == '<') {
        if (at("</")) return end_tag(tag);
        if (at("<![CDATA[")) {
          pos_ += 9;
          const auto e = s_.find("]]>", pos_);
          if (e == std::string_view::npos) return refuse("unterminated CDATA section");
          // CDATA goes through characters too, so its line ends are normalised and control
          // characters refused as in plain text.
          if (!characters(s_.substr(pos_, e - pos_), out)) return false;
          pos_ = e + 3;
        } else if (at("<!--")) {
          if (!skip_past("-->", "comment")) return false;
        } else if (at("<?")) {
          if (!skip_past("?>", "processing instruction")) return false;
        } else {
          return refuse("unexpected element inside <" + std::string(tag) + ">");
        }
      } else if (c == '&') {
        if (!reference(out)) return false;
      } else {
        // A plain run up to the next markup or reference.
        std::size_t e = pos_;
        while (e < s_.size() && s_[e] != '<' && s_[e] != '&') ++e;
        if (!characters(s_.substr(pos_, e - pos_), out)) return false;
        pos_ = e;
      }
    }
  }

  bool characters(std::string_view run, std::string& out) {
    for (std::size_t i = 0; i < run.size(); ++i) {
      const char c = run[i];
      // CR and CRLF both become one LF: "a\r\nb\rc" gives "a\nb\nc".
      if (c == '\r') {
        out += '\n';
        if (i + 1 < run.size() && run[i + 1] == '\n') ++i;
      } else if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
        return refuse("control character in text");
      } else {
        out += c;
      }
    }
    return true;
  }

  std::optional<std::string> text_of(std::string_view tag, bool empty) {
    std::string out;
    // A self-closing element has empty text.
    if (!empty && !text_content(tag, out)) return std::nullopt;
    return out;
  }

  std::optional<Value> element(std::string_view tag, bool empty, std::size_t depth) {
    // depth is the element's own; containers check it, scalars ignore it.
    if (tag == "dict") return dict(empty, depth);
    if (tag == "array") return array(empty, depth);
    if (tag == "string") {
      auto t = text_of(tag, empty);
      if (!t) return std::nullopt;
      return Value(std::move(*t));
    }
    if (tag == "true" || tag == "false") {
      auto t = text_of(tag, empty);
      if (!t) return std::nullopt;
      // White space inside <true> or <false> is allowed, anything else refused.
      if (!trim_xml_space(*t).empty()) return fail("text inside <" + std::string(tag) + ">");
      return Value(tag == "true");
    }
    // Each scalar is parsed after references and CDATA are decoded, so &#48; counts as the digit
    // 0.
    if (tag == "data" || tag == "date" || tag == "integer" || tag == "real") {
      const std::size_t start = pos_;
      auto t = text_of(tag, empty);
      if (!t) return std::nullopt;
      std::optional<Value> v;
      if (tag == "data") {
        if (auto d = decode_base64(*t)) v = Value(std::move(*d));
      } else if (tag == "date") {
        if (auto d = parse_date(*t)) v = Value(*d);
      } else if (tag == "integer") {
        if (auto i = parse_integer(*t)) v = Value(*i);
      } else if (auto r = parse_real(*t)) {
        v = Value(Real{*r});
      }
      if (!v) {
        // Moves back to where the content started, so the error gives the content's line rather
        // than the closing tag's.
        pos_ = start;  // the error points at the content
        return fail("malformed <" + std::string(tag) + ">");
      }
      return v;
    }
    if (tag == "key") return fail("<key> outside a dictionary");
    // Unknown tags are refused rather than skipped.
    return fail("unknown element <" + std::string(tag) + ">");
  }

  std::optional<Value> dict(bool empty, std::size_t depth) {
    // One level more is allowed for the dictionary that spells a Uid, which is no container.
    if (depth > kMaxDepth) return fail("nested too deeply");
    std::vector<Dictionary::Entry> entries;
    if (!empty) {
      for (;;) {
        if (!misc(false)) return std::nullopt;
        if (at("</")) {
          if (!end_tag("dict")) return std::nullopt;
          break;
        }
        std::string_view tag;
        bool key_empty = false;
        if (!start_tag(tag, key_empty)) return std::nullopt;
        // Each entry starts with <key>; comments and white space between key and value are skipped
        // by misc.
        if (tag != "key") return fail("expected <key> in <dict>");
        auto key = text_of(tag, key_empty);
        if (!key) return std::nullopt;
        if (!misc(false)) return std::nullopt;
        // A closing tag right after a key means the value is missing.
        if (at("</")) return fail("<key> without a value");
        bool value_empty = false;
        if (!start_tag(tag, value_empty)) return std::nullopt;
        auto v = element(tag, value_empty, depth + 1);
        if (!v) return std::nullopt;
        entries.push_back({std::move(*key), std::move(*v)});
      }
    }
    // Repeated keys keep their last value through from_entries.
    Value v = fold_uid(Dictionary::from_entries(std::move(entries)));
    // A dictionary read at depth kMaxDepth is kept only when it folded into a Uid; any other
    // container there is refused, as arrays are by their >= check.
    if (depth >= kMaxDepth && !v.as_uid()) return fail("nested too deeply");
    return v;
  }

  std::optional<Value> array(bool empty, std::size_t depth) {
    // depth counts containers from the root at 0.
    if (depth >= kMaxDepth) return fail("nested too deeply");
    Array items;
    if (!empty) {
      for (;;) {
        if (!misc(false)) return std::nullopt;
        if (at("</")) {
          if (!end_tag("array")) return std::nullopt;
          break;
        }
        std::string_view tag;
        bool value_empty = false;
        if (!start_tag(tag, value_empty)) return std::nullopt;
        auto v = element(tag, value_empty, depth + 1);
        if (!v) return std::nullopt;
        items.push_back(std::move(*v));
      }
    }
    return Value(std::move(items));
  }
};

// Decides from the start alone: after a byte-order mark and white space, "<?" or "<!" means XML,
// as does '<' followed by a plist tag name and a delimiter; a text-form data object such as
// "<0fa3>" matches no tag and goes to the text reader.
bool looks_like_xml(std::string_view s) {
  s = skip_bom(s);
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  if (s.starts_with("<?") || s.starts_with("<!")) return true;
  if (!s.starts_with('<')) return false;
  s.remove_prefix(1);
  static constexpr std::string_view kTags[] = {"plist", "dict",    "array", "key",  "string", "data",
                                               "date",  "integer", "real",  "true", "false"};
  for (auto tag : kTags) {
    if (s.starts_with(tag)) {
      const std::string_view rest = s.substr(tag.size());
      // The delimiter check keeps a longer name such as "<datafoo" from counting as <data>.
      if (rest.empty() || rest.front() == '>' || rest.front() == '/' || is_xml_space(rest.front())) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------------------
// Plain-text (OpenStep) reader, accepting what Apple's reader accepts: quoted and unquoted strings,
// <hex> data, ( arrays ) and { key = value; } dictionaries, // and /* */ comments, and a top-level
// "key = value;" list without braces (a strings file). Scalars other than strings and data do not exist
// in this form.

// NeXTSTEP encoding, bytes 0x80..0xFF, for octal escapes.
constexpr std::array<char16_t, 128> kNextStep = {
    0x00A0, 0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC,
    0x00CD, 0x00CE, 0x00CF, 0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D9, 0x00DA, 0x00DB,
    0x00DC, 0x00DD, 0x00DE, 0x00B5, 0x00D7, 0x00F7, 0x00A9, 0x00A1, 0x00A2, 0x00A3, 0x2044, 0x00A5, 0x0192,
    0x00A7, 0x00A4, 0x2019, 0x201C, 0x00AB, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x00AE, 0x2013, 0x2020, 0x2021,
    0x00B7, 0x00A6, 0x00B6, 0x2022, 0x201A, 0x201E, 0x201D, 0x00BB, 0x2026, 0x2030, 0x00AC, 0x00BF, 0x00B9,
    0x02CB, 0x00B4, 0x02C6, 0x02DC, 0x00AF, 0x02D8, 0x02D9, 0x00A8, 0x00B2, 0x02DA, 0x00B8, 0x00B3, 0x02DD,
    0x02DB, 0x02C7, 0x2014, 0x00B1, 0x00BC, 0x00BD, 0x00BE, 0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5,
    0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00C6, 0x00ED, 0x00AA, 0x00EE, 0x00EF, 0x00F0, 0x00F1,
    0x0141, 0x00D8, 0x0152, 0x00BA, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00E6, 0x00F9, 0x00FA, 0x00FB,
    0x0131, 0x00FC, 0x00FD, 0x0142, 0x00F8, 0x0153, 0x00DF, 0x00FE, 0x00FF, 0xFFFD, 0xFFFD,
};

class TextReader : TextParser {
 public:
  explicit TextReader(std::string_view s) : TextParser(s, "text") {}

  qv::expected<Value, Error> run() {
    return parse([this] { return document(); });
  }

 private:
  std::optional<Value> document() {
    // The start is kept so a strings file can be read again from the beginning.
    const std::size_t start = pos_;
    // Empty input, or only white space and comments, holds no property list.
    if (!skip_space()) return fail("no property list");
    auto v = object(0, true);
    if (!v) return std::nullopt;
    if (!skip_space()) return v;
    // A top-level object other than a string must stand alone.
    if (!v->as_string()) return fail("junk after the property list");
    // A string followed by more is the start of a strings file.
    pos_ = start;
    std::vector<Dictionary::Entry> entries;
    // At depth 1, as if inside braces: `a = b; c = (d);` becomes a dictionary of two entries.
    if (!dict_content(1, entries)) return std::nullopt;
    if (skip_space()) return fail("junk after the property list");
    return Value(Dictionary::from_entries(std::move(entries)));
  }

  // U+2028 and U+2029, which Apple's reader counts as white space.
  bool at_unicode_separator() const {
    return s_.substr(pos_).starts_with("\xE2\x80\xA8") || s_.substr(pos_).starts_with("\xE2\x80\xA9");
  }

  // Skips white space and comments; true when something else follows.
  bool skip_space() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      // Tab, LF, vertical tab, form feed, CR and space.
      if ((c >= 9 && c <= 13) || c == ' ') {
        ++pos_;
      } else if (at_unicode_separator()) {
        pos_ += 3;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r' && !at_unicode_separator()) ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        // An unterminated block comment runs to the end of the input without an error.
        const auto e = s_.find("*/", pos_ + 2);
        pos_ = e == std::string_view::npos ? s_.size() : e + 2;
      } else {
        return true;
      }
    }
    // false: only white space and comments remained.
    return false;
  }

  // The characters an unquoted string may contain; a run of them is a whole string, so 1.5 reads
  // as the string "1.5".
  static bool unquoted_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '/' || c == ':' || c == '.' || c == '-';
  }

  // An object at the current position, or nothing without an error when `required` is false and no
  // object starts here.
  std::optional<Value> object(std::size_t depth, bool required) {
    // required false is how array finds its end: an empty array or a trailing comma gives no
    // object and no error.
    if (!skip_space()) return required ? fail("unexpected end of data") : std::nullopt;
    const char c = s_[pos_];
    if (c == '{') {
      // The dictionary's entries are one level deeper.
      if (depth >= kMaxDepth) return fail("nested too deeply");
      ++pos_;
      std::vector<Dictionary::Entry> entries;
      if (!dict_content(depth + 1, entries)) return std::nullopt;
      // dict_content stops at anything that cannot start a key; here that must be the closing
      // brace.
      if (!skip_space() || s_[pos_] != '}') return fail("expected '}'");
      ++pos_;
      return Value(Dictionary::from_entries(std::move(entries)));
    }
    if (c == '(') return array(depth);
    if (c == '<') return data();
    if (c == '"' || c == '\'' || unquoted_char(c)) {
      auto s = string();
      if (!s) return std::nullopt;
      return Value(std::move(*s));
    }
    // Nothing starts here; the caller decides whether that is an error.
    if (!required) return std::nullopt;
    return fail("unexpected character '" + std::string(1, c) + "'");
  }

  std::optional<Value> array(std::size_t depth) {
    if (depth >= kMaxDepth) return fail("nested too deeply");
    ++pos_;
    Array items;
    auto v = object(depth + 1, false);
    while (v) {
      items.push_back(std::move(*v));
      if (!skip_space()) return fail("missing ',' in array");
      // Without a comma the array must end at ')'.
      if (s_[pos_] != ',') break;
      ++pos_;
      v = object(depth + 1, false);
    }
    // err_ tells an object that failed from a position where none starts, since both give nullopt.
    if (err_) return std::nullopt;
    if (!skip_space() || s_[pos_] != ')') return fail("expected ')'");
    ++pos_;
    return Value(std::move(items));
  }

  // key = value; pairs until something that cannot start a key. "key;" alone means key = key.
  bool dict_content(std::size_t depth, std::vector<Dictionary::Entry>& entries) {
    // Succeeds at end of input or at a character that cannot start a key, leaving the closing
    // brace or the end to the caller: `{ a; b = (1); }` gives a = "a" and b = ("1").
    for (;;) {
      if (!skip_space()) return true;
      const char c = s_[pos_];
      if (c != '"' && c != '\'' && !unquoted_char(c)) return true;
      auto key = string();
      if (!key) return false;
      if (!skip_space()) return refuse("missing ';'");
      std::optional<Value> value;
      if (s_[pos_] == ';') {
        value = Value(*key);
      } else if (s_[pos_] == '=') {
        ++pos_;
        // A nested container in a value counts one level below these entries.
        value = object(depth, true);
        if (!value) return false;
      } else {
        return refuse("unexpected character after key");
      }
      if (!skip_space() || s_[pos_] != ';') return refuse("missing ';'");
      ++pos_;
      entries.push_back({std::move(*key), std::move(*value)});
    }
  }

  std::optional<Value> data() {
    // Skips the '<'; pairs of hex digits follow, with white space allowed between pairs but not
    // inside one, so "<abc>" fails at the lone c.
    ++pos_;
    Data out;
    for (;;) {
      if (pos_ >= s_.size()) return fail("unterminated data");
      const char c = s_[pos_];
      if (c == '>') {
        ++pos_;
        return Value(std::move(out));
      }
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (at_unicode_separator()) {
        pos_ += 3;
      } else {
        const int hi = hex_value(c);
        const int lo = pos_ + 1 < s_.size() ? hex_value(s_[pos_ + 1]) : -1;
        if (hi < 0 || lo < 0) return fail("malformed data");
        // High digit first: "a5" gives 0xA5.
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
        pos_ += 2;
      }
    }
  }

  std::optional<std::string> string() {
    // The caller has checked that a quote or an unquoted character stands here, so an unquoted run
    // is never empty.
    const char quote = s_[pos_];
    if (quote != '"' && quote != '\'') {
      const std::size_t start = pos_;
      while (pos_ < s_.size() && unquoted_char(s_[pos_])) ++pos_;
      return std::string(s_.substr(start, pos_ - start));
    }
    ++pos_;
    std::string out;
    for (;;) {
      if (pos_ >= s_.size()) return fail("unterminated string");
      const char c = s_[pos_++];
      // Only the opening quote ends the string; the other quote is ordinary text.
      if (c == quote) return out;
      if (c != '\\') {
        // Raw bytes pass through unchanged; the input was checked as UTF-8 before parsing.
        out += c;
        continue;
      }
      std::optional<char32_t> unit = escape();
      // A backslash at the very end leaves the string unterminated.
      if (!unit) return fail("unterminated string");
      char32_t scalar = *unit;
      if (scalar >= 0xD800 && scalar <= 0xDBFF) {
        // A \U escape of a high surrogate pairs with a following \U escape of a low one.
        std::optional<char32_t> low;
        if (s_.substr(pos_).starts_with("\\U")) {
          // Skips the backslash; escape then reads the U and its digits.
          ++pos_;
          low = escape();
        }
        if (!low || *low < 0xDC00 || *low > 0xDFFF) return fail("unpaired surrogate");
        // \UD83D\UDE00, for example, combines into 0x1F600.
        scalar = 0x10000 + ((scalar - 0xD800) << 10) + (*low - 0xDC00);
      } else if (scalar >= 0xDC00 && scalar <= 0xDFFF) {
        // A low surrogate with no high one before it.
        return fail("unpaired surrogate");
      }
      text::append_utf8(out, scalar);
    }
  }

  // The character after a backslash (at pos_); advances past the escape.
  std::optional<char32_t> escape() {
    if (pos_ >= s_.size()) return std::nullopt;
    const char c = s_[pos_++];
    if (c >= '0' && c <= '7') {
      // Up to three octal digits; the value wraps at 256 as in Apple's reader.
      unsigned v = static_cast<unsigned>(c - '0');
      // Up to two more digits, so \101 gives 65.
      for (int i = 0; i < 2 && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++i)
        v = (v << 3) + static_cast<unsigned>(s_[pos_++] - '0');
      // Masks to eight bits: \777 is 511 and becomes 0xFF.
      v &= 0xFF;
      // Values from 0x80 index kNextStep at v - 0x80; below that the value is the character
      // itself.
      return v < 0x80 ? v : kNextStep[v - 0x80];
    }
    if (c == 'U') {
      char32_t v = 0;
      // Up to four hex digits; \U with none gives 0.
      for (int i = 0; i < 4 && pos_ < s_.size() && hex_value(s_[pos_]) >= 0; ++i)
        v = (v << 4) + static_cast<char32_t>(hex_value(s_[pos_++]));
      return v;
    }
    switch (c) {
      case 'a':
        return U'\a';
      case 'b':
        return U'\b';
      case 'f':
        return U'\f';
      case 'n':
        return U'\n';
      case 'r':
        return U'\r';
      case 't':
        return U'\t';
      case 'v':
        return U'\v';
      default:
        break;
    }
    // Any other ASCII character, such as a quote or a backslash, stands for itself.
    if (static_cast<unsigned char>(c) < 0x80) return static_cast<char32_t>(c);
    // Any other character stands for itself: take the whole UTF-8 sequence.
    std::size_t p = pos_ - 1;
    // Starts one byte back because pos_ is already past the first byte of the sequence.
    const auto scalar = text::next_scalar(s_, p);
    pos_ = p;
    return scalar;
  }
};

// ---------------------------------------------------------------------------------------------------------
// Binary reader

class BinaryReader {
 public:
  explicit BinaryReader(std::span<const std::uint8_t> b) : b_(b) {}

  qv::expected<Value, Error> run() {
    // trailer must succeed first; it sets the sizes and bounds every later read relies on.
    if (!trailer()) return qv::unexpected(std::move(*err_));
    auto v = object(top_, 0);
    if (!v) return qv::unexpected(std::move(*err_));
    return std::move(*v);
  }

 private:
  static constexpr std::size_t kTrailerSize = 32;
  static constexpr std::size_t kHeaderSize = 8;

  std::nullopt_t fail(std::string what) {
    if (!err_) err_ = Error("binary: " + std::move(what));
    return std::nullopt;
  }
  bool refuse(std::string what) {
    fail(std::move(what));
    return false;
  }

  // Big-endian value of n bytes at pos; callers check pos and n against the bounds first.
  std::uint64_t be(std::size_t pos, std::size_t n) const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | b_[pos + i];
    return v;
  }

  bool trailer() {
    // The smallest input accepted is the 8-byte header, one object byte and the 32-byte trailer,
    // 41 bytes.
    if (b_.size() < kHeaderSize + 1 + kTrailerSize) return refuse("too short");
    if (std::memcmp(b_.data(), "bplist00", kHeaderSize) != 0) return refuse("no bplist00 header");
    const std::size_t t = b_.size() - kTrailerSize;
    // From the trailer's start, bytes 6 and 7 give the widths of offsets and object references,
    // then three 8-byte big-endian fields follow: object count, top object and where the offset
    // table starts.
    offset_size_ = b_[t + 6];
    ref_size_ = b_[t + 7];
    num_objects_ = be(t + 8, 8);
    top_ = be(t + 16, 8);
    table_offset_ = be(t + 24, 8);
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) return refuse("bad trailer");
    if (num_objects_ < 1 || top_ >= num_objects_) return refuse("bad trailer");
    // The offset table lies after at least one object byte and ends no later than the trailer.
    if (table_offset_ < kHeaderSize + 1 || table_offset_ > t) return refuse("offset table out of range");
    // Divides instead of multiplying so a huge count cannot overflow: the table needs num_objects
    // * offset_size bytes.
    if (num_objects_ > (t - table_offset_) / offset_size_) return refuse("offset table out of range");
    // One mark per object, set while that container is being read.
    active_.assign(static_cast<std::size_t>(num_objects_), false);
    // Shared references let a small list describe a huge tree; what it may expand to is bounded by its
    // size (with room for the sharing that Apple's writer does for repeated keys and values).
    budget_ = 64 * static_cast<std::uint64_t>(b_.size()) + (std::uint64_t{4} << 20);
    return true;
  }

  // Every object costs sizeof(Value), data and strings their byte length, UTF-16 three bytes per
  // unit and containers one Value per reference; a 1,000-byte file gets 64,000 bytes plus 4 MiB.
  bool charge(std::uint64_t cost) {
    if (cost > budget_) return refuse("expands beyond its size");
    budget_ -= cost;
    return true;
  }

  // Room for n bytes at pos within the object area.
  bool room(std::size_t pos, std::uint64_t n) const { return n <= table_offset_ - pos; }

  // The element count of data, strings, arrays and dictionaries: the marker's low nibble, or a following
  // integer object when that is 0xF.
  bool count(std::size_t& pos, std::uint8_t marker, std::uint64_t& n) {
    // A low nibble below 0xF is the count itself.
    n = marker & 0x0F;
    if (n != 0x0F) return true;
    if (!room(pos, 1)) return refuse("truncated object");
    const std::uint8_t m = b_[pos++];
    // The following object must be an integer marker 0x10 to 0x13, of 1, 2, 4 or 8 bytes: 0x5F
    // then 0x10 0x20 is an ASCII string of 32 characters.
    if ((m & 0xF0) != 0x10 || (m & 0x0F) > 3) return refuse("bad count");
    const std::size_t size = std::size_t{1} << (m & 0x0F);
    if (!room(pos, size)) return refuse("truncated object");
    n = be(pos, size);
    pos += size;
    // An 8-byte count with the top bit set would be a negative integer and is refused.
    if (size == 8 && (n >> 63)) return refuse("bad count");
    return true;
  }

  std::optional<Value> object(std::uint64_t ref, std::size_t depth) {
    if (ref >= num_objects_) return fail("object reference out of range");
    // The table holds num_objects_ entries of offset_size_ bytes, checked in trailer, so a ref
    // below num_objects_ keeps this read inside it.
    const std::uint64_t off = be(static_cast<std::size_t>(table_offset_ + ref * offset_size_), offset_size_);
    // Objects must start in the object area, after the header and before the table.
    if (off < kHeaderSize || off >= table_offset_) return fail("object offset out of range");
    if (!charge(sizeof(Value))) return std::nullopt;
    auto pos = static_cast<std::size_t>(off);
    const std::uint8_t marker = b_[pos++];
    const unsigned low = marker & 0x0F;
    switch (marker >> 4) {
      case 0x0:
        // Only false and true are accepted in this group; any other marker falls through to
        // unsupported.
        if (marker == 0x08) return Value(false);
        if (marker == 0x09) return Value(true);
        break;
      case 0x1: {
        if (low > 4) break;
        const std::size_t size = std::size_t{1} << low;
        if (!room(pos, size)) return fail("truncated integer");
        // One, two and four byte integers are unsigned, so 0xFFFFFFFF stays 4294967295; eight
        // bytes are signed.
        if (size <= 4) return Value(Integer::from_unsigned(be(pos, size)));
        if (size == 8) return Value(Integer::from_signed(static_cast<std::int64_t>(be(pos, 8))));
        // 128-bit: representable when the high half only extends the low half's sign or is zero.
        const std::uint64_t high = be(pos, 8), lowpart = be(pos + 8, 8);
        if (high == 0) return Value(Integer::from_unsigned(lowpart));
        // A high half of all ones with the low half's top bit set is a plain negative 64-bit
        // value; anything else needs more than 64 bits.
        if (high == UINT64_MAX && (lowpart >> 63))
          return Value(Integer::from_signed(static_cast<std::int64_t>(lowpart)));
        return fail("integer out of range");
      }
      case 0x2:
        // Low nibble 2 is a four-byte float, widened to double; 3 an eight-byte double.
        if (low == 2 && room(pos, 4)) return Value(Real{std::bit_cast<float>(static_cast<std::uint32_t>(be(pos, 4)))});
        if (low == 3 && room(pos, 8)) return Value(Real{std::bit_cast<double>(be(pos, 8))});
        if (low == 2 || low == 3) return fail("truncated real");
        break;
      case 0x3:
        if (marker != 0x33) break;
        if (!room(pos, 8)) return fail("truncated date");
        // An eight-byte double of seconds from 2001-01-01.
        return Value(Date{std::bit_cast<double>(be(pos, 8))});
      case 0x4: {
        std::uint64_t n = 0;
        if (!count(pos, marker, n)) return std::nullopt;
        if (!room(pos, n)) return fail("truncated data");
        if (!charge(n)) return std::nullopt;
        return Value(
            Data(b_.begin() + static_cast<std::ptrdiff_t>(pos), b_.begin() + static_cast<std::ptrdiff_t>(pos + n)));
      }
      case 0x5: {
        std::uint64_t n = 0;
        if (!count(pos, marker, n)) return std::nullopt;
        if (!room(pos, n)) return fail("truncated string");
        if (!charge(n)) return std::nullopt;
        // Copied, then checked: any byte 0x80 or above refuses the object.
        std::string s(reinterpret_cast<const char*>(b_.data() + pos), static_cast<std::size_t>(n));
        for (char c : s)
          if (static_cast<unsigned char>(c) >= 0x80) return fail("non-ASCII byte in ASCII string");
        return Value(std::move(s));
      }
      case 0x6: {
        std::uint64_t n = 0;
        if (!count(pos, marker, n)) return std::nullopt;
        // n counts 16-bit units of two bytes each, so the room is halved rather than n doubled.
        if (n > (table_offset_ - pos) / 2) return fail("truncated string");
        // Each unit becomes at most three UTF-8 bytes.
        if (!charge(3 * n)) return std::nullopt;
        return utf16(pos, static_cast<std::size_t>(n));
      }
      case 0x8: {
        // The low nibble plus one gives 1 to 16 bytes.
        const std::size_t size = low + 1;
        if (!room(pos, size)) return fail("truncated uid");
        // Bytes before the last eight must be zero, so the value fits 64 bits.
        for (std::size_t i = 0; i + 8 < size; ++i)
          if (b_[pos + i] != 0) return fail("uid out of range");
        const std::size_t skip = size > 8 ? size - 8 : 0;
        return Value(Uid{be(pos + skip, size - skip)});
      }
      case 0xA:
        return array(ref, pos, marker, depth);
      case 0xD:
        return dict(ref, pos, marker, depth);
      default:
        break;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", marker);
    return fail(std::string("unsupported object type ") + hex);
  }

  std::optional<Value> utf16(std::size_t pos, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      // Big-endian units; a high surrogate followed by a low one combines into one scalar.
      char32_t c = static_cast<char32_t>(be(pos + 2 * i, 2));
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n) {
        const auto lo = static_cast<char32_t>(be(pos + 2 * (i + 1), 2));
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
          ++i;
        }
      }
      // A surrogate left over after pairing is refused.
      if (c >= 0xD800 && c <= 0xDFFF) return fail("unpaired surrogate in string");
      text::append_utf8(out, c);
    }
    return Value(std::move(out));
  }

  // Enters a container: refuses cycles and excess depth, and makes room for its element references.
  bool enter(std::uint64_t ref, std::size_t pos, std::uint64_t refs, std::size_t depth) {
    // depth counts containers from the top object at 0.
    if (depth >= kMaxDepth) return refuse("nested too deeply");
    // A container reached again while still on the current path is a cycle; objects shared
    // elsewhere in the tree are accepted because marks are cleared on the way out.
    if (active_[static_cast<std::size_t>(ref)]) return refuse("object reference cycle");
    // The element references must fit before the offset table.
    if (refs > (table_offset_ - pos) / ref_size_) return refuse("truncated container");
    if (!charge(refs * sizeof(Value))) return false;
    active_[static_cast<std::size_t>(ref)] = true;
    return true;
  }

  std::optional<Value> array(std::uint64_t ref, std::size_t pos, std::uint8_t marker, std::size_t depth) {
    std::uint64_t n = 0;
    if (!count(pos, marker, n) || !enter(ref, pos, n, depth)) return std::nullopt;
    Array items;
    items.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
      // Each reference is ref_size_ bytes, read in order after the count.
      auto v = object(be(pos + static_cast<std::size_t>(i) * ref_size_, ref_size_), depth + 1);
      if (!v) return std::nullopt;
      items.push_back(std::move(*v));
    }
    // Unmarked once its children are read, so the same array may appear under other parents.
    active_[static_cast<std::size_t>(ref)] = false;
    return Value(std::move(items));
  }

  std::optional<Value> dict(std::uint64_t ref, std::size_t pos, std::uint8_t marker, std::size_t depth) {
    std::uint64_t n = 0;
    if (!count(pos, marker, n)) return std::nullopt;
    // 2 * n references, n keys then n values; the guard keeps the doubling from wrapping.
    if (n > UINT64_MAX / 2 || !enter(ref, pos, 2 * n, depth)) return std::nullopt;
    std::vector<Dictionary::Entry> entries;
    entries.reserve(static_cast<std::size_t>(n));
    // Value references start right after the n key references.
    const std::size_t values = pos + static_cast<std::size_t>(n) * ref_size_;
    for (std::uint64_t i = 0; i < n; ++i) {
      auto key = object(be(pos + static_cast<std::size_t>(i) * ref_size_, ref_size_), depth + 1);
      if (!key) return std::nullopt;
      // Keys may be ASCII or UTF-16 strings; any other kind refuses the dictionary.
      if (!key->as_string()) return fail("dictionary key is not a string");
      auto v = object(be(values + static_cast<std::size_t>(i) * ref_size_, ref_size_), depth + 1);
      if (!v) return std::nullopt;
      entries.push_back({*key->as_string(), std::move(*v)});
    }
    active_[static_cast<std::size_t>(ref)] = false;
    // Repeated keys keep their last value, and a lone CF$UID entry becomes a Uid as in XML.
    return fold_uid(Dictionary::from_entries(std::move(entries)));
  }

  std::span<const std::uint8_t> b_;
  std::size_t offset_size_ = 0, ref_size_ = 0;
  std::uint64_t num_objects_ = 0, top_ = 0, table_offset_ = 0;
  std::vector<bool> active_;
  std::uint64_t budget_ = 0;
  std::optional<Error> err_;
};

// ---------------------------------------------------------------------------------------------------------
// XML writer

constexpr std::string_view kXmlHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
constexpr std::string_view kXmlTail = "</plist>\n";
// Base64 lines fill 76 columns with tabs counted as 8, at least 16 characters, as Apple's writers do.
std::size_t base64_line(std::size_t depth) {
  // Depth 0 gives 76 characters a line, depth 3 gives 52; from depth 8 on 76 - 64 would fall under
  // 16, so 16 is used.
  const std::size_t width = 8 * depth + 16 <= 76 ? 76 - 8 * depth : 16;
  return width / 4 * 4;
}

class XmlWriter {
 public:
  explicit XmlWriter(std::string& out) : out_(out) {}

  // Writes head, value and tail even after an error and returns the first error; append_xml then
  // discards the partial text.
  std::optional<Error> write(const Value& v) {
    out_ += kXmlHead;
    value(v, 0);
    out_ += kXmlTail;
    return std::move(err_);
  }

 private:
  void fail(std::string_view what) {
    if (!err_) err_ = Error(std::string(what));
  }

  void indent(std::size_t depth) { out_.append(depth, '\t'); }

  void escaped(std::string_view s) {
    // A string that is not UTF-8 is refused and nothing of it is written.
    if (!text::is_valid_utf8(s)) return fail("string is not UTF-8");
    for (char c : s) {
      switch (c) {
        case '&':
          out_ += "&amp;";
          break;
        case '<':
          out_ += "&lt;";
          break;
        case '>':
          out_ += "&gt;";
          break;
        default:
          // Such characters go out as decimal references, so CR becomes &#13;.
          if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
            // Not allowed raw in XML (and a raw CR would come back as LF).
            out_ += "&#" + std::to_string(static_cast<unsigned>(c)) + ";";
          } else {
            out_ += c;
          }
      }
    }
  }

  // A one-line element; content is passed in already safe for XML.
  void simple(std::size_t depth, std::string_view tag, std::string_view content) {
    indent(depth);
    out_ += '<';
    out_ += tag;
    out_ += '>';
    out_ += content;
    out_ += "</";
    out_ += tag;
    out_ += ">\n";
  }

  void value(const Value& v, std::size_t depth) {
    // After the first error nothing more is written.
    if (err_) return;
    switch (v.kind()) {
      case Value::Kind::Dictionary: {
        const Dictionary& d = *v.as_dictionary();
        // The same limit the readers keep, so whatever is written can be read back.
        if (depth >= kMaxDepth) return fail("nested too deeply");
        indent(depth);
        if (d.empty()) {
          out_ += "<dict/>\n";
          return;
        }
        out_ += "<dict>\n";
        for (const auto& e : d) {
          indent(depth + 1);
          out_ += "<key>";
          escaped(e.key);
          out_ += "</key>\n";
          // Keys are escaped like strings; the value goes one tab deeper than the dict.
          value(e.value, depth + 1);
        }
        indent(depth);
        out_ += "</dict>\n";
        return;
      }
      case Value::Kind::Array: {
        const Array& a = *v.as_array();
        if (depth >= kMaxDepth) return fail("nested too deeply");
        indent(depth);
        if (a.empty()) {
          out_ += "<array/>\n";
          return;
        }
        out_ += "<array>\n";
        for (const auto& item : a) value(item, depth + 1);
        indent(depth);
        out_ += "</array>\n";
        return;
      }
      case Value::Kind::String:
        indent(depth);
        out_ += "<string>";
        escaped(*v.as_string());
        out_ += "</string>\n";
        return;
      case Value::Kind::Data:
        return data(*v.as_data(), depth);
      case Value::Kind::Date:
        return date(*v.as_date(), depth);
      case Value::Kind::Integer:
        return simple(depth, "integer", v.as_integer()->to_string());
      case Value::Kind::Real:
        return simple(depth, "real", real(v.as_real()->value));
      case Value::Kind::Boolean:
        indent(depth);
        out_ += *v.as_boolean() ? "<true/>\n" : "<false/>\n";
        return;
      case Value::Kind::Uid:
        indent(depth);
        out_ += "<dict>\n";
        // A Uid is spelled as a one-key dictionary, which fold_uid turns back into a Uid on
        // reading.
        simple(depth + 1, "key", kUidKey);
        simple(depth + 1, "integer", std::to_string(v.as_uid()->value));
        indent(depth);
        out_ += "</dict>\n";
        return;
    }
  }

  // nan, +infinity and -infinity are words parse_real accepts; std::to_chars without a precision
  // gives the shortest text that reads back to the same double.
  static std::string real(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "+infinity" : "-infinity";
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
  }

  void date(Date d, std::size_t depth) {
    // Written with ! so a NaN also fails the range check.
    if (!(d.seconds >= static_cast<double>(kFirstDateSecond) && d.seconds < static_cast<double>(kEndDateSecond)))
      return fail(kDateOutOfRange);
    // Fractions of a second are dropped; floor rounds toward minus infinity, so -0.5 becomes -1.
    const auto s = static_cast<std::int64_t>(std::floor(d.seconds));
    std::int64_t days = s / kSecondsPerDay, rem = s % kSecondsPerDay;
    // Division truncates toward zero, so a negative remainder is moved into the previous day: -1
    // second gives days -1 and rem 86,399, i.e. 2000-12-31T23:59:59Z.
    if (rem < 0) {
      rem += kSecondsPerDay;
      --days;
    }
    const Civil c = civil_from_days(days + kEpochDays);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(c.year), c.month, c.day,
                  static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
    simple(depth, "date", buf);
  }

  void data(const Data& d, std::size_t depth) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    indent(depth);
    out_ += "<data>\n";
    const std::size_t width = base64_line(depth);
    std::string line;
    const auto flush = [&] {
      indent(depth);
      out_ += line;
      out_ += '\n';
      line.clear();
    };
    // Each three bytes make four characters; a last group of two bytes gives three characters and
    // one '=', a last single byte two characters and "==".
    for (std::size_t i = 0; i < d.size(); i += 3) {
      const std::size_t n = d.size() - i;
      std::uint32_t v = static_cast<std::uint32_t>(d[i]) << 16;
      if (n > 1) v |= static_cast<std::uint32_t>(d[i + 1]) << 8;
      if (n > 2) v |= d[i + 2];
      line += kAlphabet[v >> 18 & 63];
      line += kAlphabet[v >> 12 & 63];
      line += n > 1 ? kAlphabet[v >> 6 & 63] : '=';
      line += n > 2 ? kAlphabet[v & 63] : '=';
      // A line is flushed once it reaches the width, a multiple of four, so lines end on whole
      // groups.
      if (line.size() >= width) flush();
    }
    // The last partial line; empty data writes no line between the tags.
    if (!line.empty()) flush();
    indent(depth);
    out_ += "</data>\n";
  }

  std::string& out_;
  std::optional<Error> err_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Entry points

qv::expected<Value, Error> read_binary(std::span<const std::uint8_t> bytes) { return BinaryReader(bytes).run(); }

qv::expected<Value, Error> read_xml(std::string_view text) { return XmlReader(text).run(); }

qv::expected<Value, Error> read_text(std::string_view text) { return TextReader(text).run(); }

// Binary only with the exact header at byte 0, so a byte-order mark before it sends the input
// elsewhere; XML when looks_like_xml says so; plain text otherwise.
qv::expected<Value, Error> read(std::string_view bytes) {
  if (bytes.starts_with("bplist00"))
    return read_binary(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (looks_like_xml(bytes)) return read_xml(bytes);
  return read_text(bytes);
}

qv::expected<Value, Error> read(std::span<const std::uint8_t> bytes) {
  // Views the same bytes as characters; nothing is copied.
  return read(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

qv::expected<void, Error> append_xml(std::string& out, const Value& value) {
  // The size before writing, so a failed write can cut out exactly what it added and leave earlier
  // content of out untouched.
  const std::size_t size = out.size();
  if (auto err = XmlWriter(out).write(value)) {
    out.resize(size);
    return qv::unexpected(std::move(*err));
  }
  return {};
}

qv::expected<std::string, Error> write_xml(const Value& value) {
  std::string out;
  // A fresh string, returned only when the whole value was written.
  if (auto r = append_xml(out, value); !r) return qv::unexpected(std::move(r.error()));
  return out;
}

}  // namespace qv::plist
