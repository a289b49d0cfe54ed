/*
 * Reads JSON text into Value trees and writes Values, or streamed calls, back as JSON. parse feeds
 * the text to nlohmann's SAX parser through TrackingIterator, which stores each new read position
 * in a mark pointer that parse owns. Builder receives the events and places each value in the
 * innermost open container, tracked on its own pointer stack; it reads the mark only when it
 * reports a depth fault itself. Writer appends to a caller's string, and a stack of Frames (object
 * or array, empty or not) plus an after_key_ flag decide where commas, colons and indentation go.
 * Inside an object, each value must follow a key call.
 */
#include "qv-base/json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <iterator>
#include <new>
#include <system_error>

#include "qv-base/text.h"

namespace qv::json {

// ---- Value ----

void Value::set_unsigned(std::uint64_t n) noexcept {
  // Values up to INT64_MAX are stored as int64_t, so Value(5u) and Value(5) hold the same
  // alternative and compare equal; only 2^63 and above take the uint64_t alternative.
  if (n <= static_cast<std::uint64_t>(INT64_MAX)) {
    v_ = static_cast<std::int64_t>(n);
  } else {
    v_ = n;
  }
}

std::optional<bool> Value::as_bool() const noexcept {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const noexcept {
  // UInt is always above INT64_MAX.
  if (const std::int64_t* n = std::get_if<std::int64_t>(&v_)) return *n;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const noexcept {
  // A negative Int has no unsigned form, so -1 yields nullopt; a non-negative Int converts
  // exactly.
  if (const std::int64_t* n = std::get_if<std::int64_t>(&v_)) {
    if (*n >= 0) return static_cast<std::uint64_t>(*n);
    return std::nullopt;
  }
  if (const std::uint64_t* n = std::get_if<std::uint64_t>(&v_)) return *n;
  return std::nullopt;
}

std::optional<double> Value::as_double() const noexcept {
  // Dispatches on the variant index; null, bool, string and container kinds all reach the default
  // branch and yield nullopt.
  switch (type()) {
    case Type::Int:
      return static_cast<double>(std::get<std::int64_t>(v_));
    case Type::UInt:
      return static_cast<double>(std::get<std::uint64_t>(v_));
    case Type::Double:
      return std::get<double>(v_);
    default:
      return std::nullopt;
  }
}

// Scans members linearly in stored order and stops at the first match, so the cost grows with the
// object's size.
const Value* Value::find(std::string_view key) const noexcept {
  const Object* object = as_object();
  if (object == nullptr) return nullptr;
  for (const Member& m : *object) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Differing alternatives are unequal at once, so Int 1 never equals Double 1.0. Doubles compare
// through their bit patterns, because the variant's own == would make NaN unequal to itself and
// -0.0 equal to 0.0. Every other alternative, containers included, uses the variant's ==, which
// recurses through Member's defaulted ==.
bool operator==(const Value& a, const Value& b) noexcept {
  if (a.v_.index() != b.v_.index()) return false;
  if (const double* x = std::get_if<double>(&a.v_)) {
    return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(std::get<double>(b.v_));
  }
  return a.v_ == b.v_;
}

// ---- Reading ----

namespace {

using nlohmann_json = nlohmann::json;

// A byte iterator that records how far the lexer has read, so that faults found by our own handler
// (nesting depth) get a position too; nlohmann's SAX callbacks carry none.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  // mark points to a pointer owned by parse; copies of the iterator share it, so the begin and end
  // iterators both write to the same place.
  TrackingIterator(const char* p, const char** mark) : p_(p), mark_(mark) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    *mark_ = ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  // Equality looks only at positions, not at the shared mark.
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.p_ == b.p_; }

 private:
  const char* p_ = nullptr;
  const char** mark_ = nullptr;
};

// nlohmann's own messages, without the prefix and the "last read" excerpt (which quotes raw input,
// possibly not UTF-8).
std::string syntax_detail(std::string_view what) {
  // Drops everything up to and including the " - " that follows the "syntax error while parsing "
  // prefix.
  if (std::size_t p = what.find("syntax error while parsing "); p != std::string_view::npos) {
    if (std::size_t d = what.find(" - ", p); d != std::string_view::npos) what.remove_prefix(d + 3);
  }
  // With a last-read excerpt present, only the text before it is kept, plus any "; expected ..."
  // tail that follows it. For example, "[1,]" ends up as "unexpected ']'; expected '[', '{', or a
  // literal".
  const std::size_t last_read = what.find("; last read: '");
  if (last_read == std::string_view::npos) return std::string(what);
  std::string out(what.substr(0, last_read));
  // Only a marker at or after the excerpt's start counts; exp + 1 skips the closing quote so the
  // appended tail begins with "; expected".
  if (std::size_t exp = what.rfind("'; expected "); exp != std::string_view::npos && exp >= last_read) {
    out += what.substr(exp + 1);
  }
  return out;
}

// Builds a Value from nlohmann's SAX events with an explicit stack, so deep input costs no recursion.
class Builder {
 public:
  // text is the whole input, used to turn the pointer behind mark into a byte offset; max_depth
  // bounds the size of the open_ stack.
  Builder(std::string_view text, const char* const* mark, std::size_t max_depth)
      : text_(text), mark_(mark), max_depth_(max_depth) {}

  // Each callback returns true to go on; a false return makes sax_parse stop and return false, and
  // parse then reports the error recorded here.
  bool null() { return add(Value()); }
  bool boolean(bool b) { return add(Value(b)); }
  bool number_integer(std::int64_t n) { return add(Value(n)); }
  bool number_unsigned(std::uint64_t n) { return add(Value(n)); }
  bool number_float(double d, const std::string&) { return add(Value(d)); }
  bool string(std::string& s) { return add(Value(std::move(s))); }
  bool binary(nlohmann_json::binary_t&) { return false; }  // only produced by binary formats
  bool start_object(std::size_t) { return open(Value(Object{})); }
  // The key arrives as its own event before the member's value, so it is held until place consumes
  // it.
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value(Array{})); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann_json::exception& e) {
    // `position` counts the bytes read, plus one when the lexer ran into the end of the input.
    const std::size_t offset = position == 0 ? 0 : position - 1;
    // The checks run in this order. Once a complete value has been read, any fault is trailing
    // text: "{}x" gives position 3 and offset 2. A position past the end means the input ran out,
    // so the cut character in "\"a\xC3" is EndOfInput at 3 rather than InvalidUtf8. The min calls
    // keep the offsets within the input.
    if (done_) {
      fail(ParseErrorKind::TrailingCharacters, std::min(offset, text_.size()), "trailing characters");
    } else if (e.id == 406) {
      fail(ParseErrorKind::NumberOutOfRange, std::min(offset, text_.size()), "number out of range");
    } else if (position > text_.size()) {
      fail(ParseErrorKind::EndOfInput, text_.size(), "unexpected end of input");
    } else if (std::string_view(e.what()).find("ill-formed UTF-8") != std::string_view::npos) {
      fail(ParseErrorKind::InvalidUtf8, offset, "invalid UTF-8 in string");
    } else {
      // Any other fault keeps nlohmann's message, stripped of its prefix and of the excerpt of raw
      // input.
      fail(ParseErrorKind::Syntax, offset, syntax_detail(e.what()));
    }
    // error_ now holds the reason that parse reports once sax_parse returns false.
    return false;
  }

  Value& root() { return root_; }
  std::optional<ParseError>& error() { return error_; }

 private:
  void fail(ParseErrorKind kind, std::size_t offset, std::string message) {
    error_ = ParseError{kind, offset, std::move(message)};
  }

  // Puts v at the root when nothing is open, otherwise appends it to the innermost open container.
  // It returns the value's new address so that open can push it.
  Value* place(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    // Pointers on the stack stay valid: only the innermost open container grows.
    Value& parent = *open_.back();
    if (Array* array = parent.as_array()) {
      array->push_back(std::move(v));
      return &array->back();
    }
    // Anything open that is not an array is an object, because open only pushes values built as
    // Array or Object.
    Object& object = *parent.as_object();
    // key_ is moved from, so each member uses up the key set by the key event just before its
    // value.
    object.push_back(Member{std::move(key_), std::move(v)});
    return &object.back().value;
  }

  // done_ turns true here only when nothing is open, that is when the whole input is a single
  // scalar; inside a container it stays false.
  bool add(Value v) {
    place(std::move(v));
    done_ = open_.empty();
    return true;
  }

  // Depth is checked before placing. With max_depth 127, the 128th opening bracket fails; with
  // max_depth 0, every container fails while a scalar such as "7" still parses.
  bool open(Value container) {
    if (open_.size() >= max_depth_) {
      // The lexer has just read the opening bracket.
      const std::size_t offset = static_cast<std::size_t>(*mark_ - text_.data()) - 1;
      // For 128 '[' the mark sits after the 128th bracket, 128 bytes in, so the offset is 127, the
      // index of that bracket.
      fail(ParseErrorKind::TooDeep, offset, "nesting deeper than " + std::to_string(max_depth_) + " levels");
      return false;
    }
    // place returns the container's address inside its parent (or the root), and later values are
    // added there.
    open_.push_back(place(std::move(container)));
    return true;
  }

  // done_ turns true when the outermost container closes, so any later fault counts as trailing
  // characters.
  bool close() {
    open_.pop_back();
    done_ = open_.empty();
    return true;
  }

  std::string_view text_;
  const char* const* mark_;
  std::size_t max_depth_;
  // The result: the first value placed, scalar or container, becomes it.
  Value root_;
  // Containers still open, innermost last; each points into root_ or into its parent's vector.
  std::vector<Value*> open_;
  std::string key_;
  bool done_ = false;  // the whole value has been read; a fault now lies after it
  std::optional<ParseError> error_;
};

// Checked by parse before nlohmann sees the input.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::string ParseError::to_string() const { return message + " at byte " + std::to_string(offset); }

qv::expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options) {
  // nlohmann skips a leading byte order mark; JSON text has none.
  if (text.starts_with(kByteOrderMark)) {
    return qv::unexpected(ParseError{ParseErrorKind::Syntax, 0, "byte order mark"});
  }
  try {
    // Both iterators advance this pointer through their shared mark, and builder reads it when it
    // reports TooDeep offsets.
    const char* mark = text.data();
    Builder builder(text, &mark, options.max_depth);
    // The last argument tells nlohmann to require the end of input after the value unless trailing
    // text is allowed; with allow_trailing, reading stops after the first value.
    const bool ok = nlohmann_json::sax_parse(TrackingIterator(text.data(), &mark),
                                             TrackingIterator(text.data() + text.size(), &mark), &builder,
                                             nlohmann_json::input_format_t::json, !options.allow_trailing);
    if (ok && !options.allow_trailing) {
      // nlohmann's lexer takes a NUL byte for the end of the input (as in a C string), so it never looks
      // at what follows one. No NUL can stand inside a value that read well, so one lies after it.
      if (std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        // For "{}\0x", "{}" reads well and the NUL at index 2 is reported as trailing characters.
        return qv::unexpected(ParseError{ParseErrorKind::TrailingCharacters, nul, "trailing characters"});
      }
    }
    // The root is moved out only on success; builder ends with the try block.
    if (ok) return std::move(builder.root());
    if (builder.error()) return qv::unexpected(std::move(*builder.error()));
    // Reached when sax_parse returns false without any callback recording an error.
    return qv::unexpected(ParseError{ParseErrorKind::Internal, 0, "the reader stopped without a reason"});
  } catch (const std::bad_alloc&) {
    return qv::unexpected(ParseError{ParseErrorKind::Internal, 0, "out of memory"});
  } catch (const std::exception& e) {
    return qv::unexpected(ParseError{ParseErrorKind::Internal, 0, e.what()});
  }
}

// ---- Writing ----

namespace {

// Writes s as a quoted JSON string, copying each run of bytes that needs no change with one
// append. plain marks where the current run starts, and every byte that must change first flushes
// the run before it.
void append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run of bytes written as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // When text::next_scalar succeeds, i is set so that ++i lands on next and the bytes stay in
    // the plain run. When it fails, the run is flushed, U+FFFD is written and the bytes up to next
    // are dropped; the loop moves on only if next lies past i.
    if (c >= 0x80) {
      // Every line we write must be UTF-8, whatever a caller passed in (an OS text in the ANSI code page,
      // for one): an ill-formed sequence becomes U+FFFD.
      std::size_t next = i;
      if (text::next_scalar(s, next)) {
        i = next - 1;
        continue;
      }
      out.append(s.substr(plain, i - plain));
      out += "\xEF\xBF\xBD";
      plain = next;
      i = next - 1;
      continue;
    }
    // Printable ASCII other than quote and backslash, 0x7F included, stays in the plain run.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(plain, i - plain));
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, sizeof esc);
      }
    }
  }
  // Flushes the run left after the last byte that needed handling.
  out.append(s.substr(plain));
  out += '"';
}

template <class T>
void append_integer(std::string& out, T n) {
  // 24 bytes hold the longest 64-bit integer, since INT64_MIN and UINT64_MAX each take 20
  // characters.
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, result.ptr);
}

// Shortest round-trip digits, laid out as common strict JSON writers do: plain decimal with ".0" for
// whole numbers below 1e16, plain decimal down to 1e-5, exponent form beyond.
void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  // The sign is written separately, so -0.0 becomes "-0.0" and the layout below deals only with
  // non-negative values.
  if (std::signbit(d)) {
    out += '-';
    d = -d;
  }
  // Shortest scientific form: "D[.DDD]e(+|-)XX".
  char sci[32];
  // Without a precision, to_chars in scientific format gives the shortest digits that read back to
  // the same double.
  const auto result = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  // A shortest round-trip double has at most 17 significant digits, so 20 leaves room.
  char digits[20];
  int n = 0;
  const char* p = sci;
  // Collects the significand digits without the point; p stops on the 'e'.
  for (; p != result.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exponent = 0;
  // Skips the 'e' and any '+', since from_chars for int rejects a leading '+'; a '-' is parsed as
  // part of the number.
  std::from_chars(p + 1 + (p[1] == '+'), result.ptr, exponent);
  // For 123.456 the scientific form is 1.23456e+02: digits 123456, n = 6, exponent 2, kk = 3. For
  // 0.0 it is 0e+00, so n = 1 and kk = 1.
  const int kk = exponent + 1;  // d = 0.D1..Dn x 10^kk

  // All digits lie before the point, padded with zeros. 100.0 has digits "1", n = 1 and kk = 3,
  // giving "100.0", and 0.0 gives "0.0". 1e16 has kk = 17 and falls through to the exponent form.
  if (n <= kk && kk <= 16) {
    out.append(digits, n);
    out.append(kk - n, '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(digits, kk);
    out += '.';
    out.append(digits + kk, n - kk);
  } else if (-5 < kk && kk <= 0) {
    out += "0.";
    out.append(-kk, '0');
    out.append(digits, n);
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out.append(digits + 1, n - 1);
    }
    out += 'e';
    append_integer(out, kk - 1);
  }
}

}  // namespace

void Writer::newline_indent(std::size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

// Runs before every value. After a key nothing is added, since key already wrote the comma, indent
// and colon. At top level nothing is written. In an array, a comma goes before every element but
// the first, and Pretty puts each element on its own line, one level deeper than its bracket.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  Frame& frame = open_.back();
  assert(!frame.object && "a value inside an object needs a key first");
  if (!frame.empty) out_ += ',';
  frame.empty = false;
  if (layout_ == Layout::Pretty) newline_indent(open_.size());
}

// An empty container closes on the same line as "[]" or "{}". Otherwise Pretty puts the bracket on
// a new line at its opener's depth, which is the stack size after the pop.
void Writer::close(char bracket) {
  assert(!open_.empty() && !after_key_);
  const bool empty = open_.back().empty;
  open_.pop_back();
  if (!empty && layout_ == Layout::Pretty) newline_indent(open_.size());
  out_ += bracket;
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  // Frame{object, empty}: a new object starts empty, so its first key gets no comma.
  open_.push_back(Frame{true, true});
  return *this;
}

Writer& Writer::end_object() {
  assert(!open_.empty() && open_.back().object);
  close('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  open_.push_back(Frame{false, true});
  return *this;
}

Writer& Writer::end_array() {
  assert(!open_.empty() && !open_.back().object);
  close(']');
  return *this;
}

// Does for a member what before_value does for an array element, then writes the escaped key and
// the separator; after_key_ makes the next value skip that work.
Writer& Writer::key(std::string_view k) {
  assert(!open_.empty() && open_.back().object && !after_key_);
  Frame& frame = open_.back();
  if (!frame.empty) out_ += ',';
  frame.empty = false;
  if (layout_ == Layout::Pretty) newline_indent(open_.size());
  append_escaped(out_, k);
  out_ += layout_ == Layout::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
  return *this;
}

Writer& Writer::i64(std::int64_t n) {
  before_value();
  append_integer(out_, n);
  return *this;
}

Writer& Writer::u64(std::uint64_t n) {
  before_value();
  append_integer(out_, n);
  return *this;
}

Writer& Writer::f64(double d) {
  before_value();
  append_double(out_, d);
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

// The text is appended with only the separator before it and is not checked.
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

// Recurses once per nesting level of v, unlike Builder. Members are written key then value, in
// stored order, duplicates included.
Writer& Writer::write(const Value& v) {
  switch (v.type()) {
    case Type::Null:
      return null();
    case Type::Bool:
      return boolean(*v.as_bool());
    case Type::Int:
      return i64(*v.as_i64());
    case Type::UInt:
      return u64(*v.as_u64());
    case Type::Double:
      return f64(*v.as_double());
    case Type::String:
      return string(*v.as_string());
    case Type::Array:
      begin_array();
      for (const Value& element : *v.as_array()) write(element);
      return end_array();
    case Type::Object:
      begin_object();
      for (const Member& m : *v.as_object()) {
        key(m.key);
        write(m.value);
      }
      return end_object();
  }
  return *this;
}

std::string to_string(const Value& v, Layout layout) {
  std::string out;
  Writer(out, layout).write(v);
  return out;
}

}  // namespace qv::json
