// Strict JSON reading into a small value model, and an exact JSON writer.
//
// Reading goes through nlohmann-json's SAX interface into `Value`, so that what common DOMs lose stays
// visible to decoders: object members keep their input order and duplicates, integers stay apart from
// floating-point numbers, and unsigned values up to 2^64-1 are exact. Writing produces a fixed byte
// layout: members in the order written, minimal escapes with lower-case \u00xx, non-finite numbers as
// null, and finite doubles in their shortest round-trip form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "qv-base/expected.h"

namespace qv::json {

class Value;
struct Member;

namespace detail {
// Integer types that a Value takes as a number (bool and char are not numbers).
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;
}  // namespace detail

using Array = std::vector<Value>;
// Members in input (or insertion) order; a key may occur more than once. Writers emit them in this
// order, so a caller that wants keys in byte order sorts first:
//   std::ranges::stable_sort(object, {}, &json::Member::key);
// (std::string compares bytes as unsigned values, which is byte order.)
using Object = std::vector<Member>;

// The variant index of each kind. `UInt` holds only integers above INT64_MAX; every other integer is
// `Int`, so two equal integers always have the same kind.
enum class Type { Null, Bool, Int, UInt, Double, String, Array, Object };

class Value {
 public:
  Value() noexcept = default;  // null
  Value(std::nullptr_t) noexcept;
  Value(bool b) noexcept;
  template <detail::Integer T>
  Value(T n) noexcept;
  Value(double d) noexcept;
  Value(const char* s);
  Value(std::string_view s);
  Value(std::string s) noexcept;
  Value(Array a) noexcept;
  Value(Object o) noexcept;

  Type type() const noexcept { return static_cast<Type>(v_.index()); }
  bool is_null() const noexcept { return type() == Type::Null; }
  bool is_bool() const noexcept { return type() == Type::Bool; }
  // Written without fraction and exponent (1 and -0 are integers; 1.0 and 1e2 are not).
  bool is_integer() const noexcept { return type() == Type::Int || type() == Type::UInt; }
  bool is_double() const noexcept { return type() == Type::Double; }
  bool is_number() const noexcept { return is_integer() || is_double(); }
  bool is_string() const noexcept { return type() == Type::String; }
  bool is_array() const noexcept { return type() == Type::Array; }
  bool is_object() const noexcept { return type() == Type::Object; }

  std::optional<bool> as_bool() const noexcept;
  // An integer that fits the type; never a floating-point number, whatever its value.
  std::optional<std::int64_t> as_i64() const noexcept;
  std::optional<std::uint64_t> as_u64() const noexcept;
  // Any number; integers beyond 2^53 are rounded.
  std::optional<double> as_double() const noexcept;
  // Null when the value is of another kind.
  const std::string* as_string() const noexcept { return std::get_if<std::string>(&v_); }
  std::string* as_string() noexcept { return std::get_if<std::string>(&v_); }
  const Array* as_array() const noexcept { return std::get_if<Array>(&v_); }
  Array* as_array() noexcept { return std::get_if<Array>(&v_); }
  const Object* as_object() const noexcept { return std::get_if<Object>(&v_); }
  Object* as_object() noexcept { return std::get_if<Object>(&v_); }

  // The value of the first member named `key`; null when absent or when this is not an object.
  const Value* find(std::string_view key) const noexcept;

  // Structural equality; doubles compare by bit pattern, so -0.0 differs from 0.0 and NaN equals itself.
  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  void set_unsigned(std::uint64_t n) noexcept;

  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Defined here rather than in the class: building the variant needs Member to be complete.
inline Value::Value(std::nullptr_t) noexcept {}
inline Value::Value(bool b) noexcept : v_(b) {}
template <detail::Integer T>
Value::Value(T n) noexcept {
  if constexpr (std::is_signed_v<T>) {
    v_ = static_cast<std::int64_t>(n);
  } else {
    set_unsigned(static_cast<std::uint64_t>(n));
  }
}
inline Value::Value(double d) noexcept : v_(d) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(std::string s) noexcept : v_(std::move(s)) {}
inline Value::Value(Array a) noexcept : v_(std::move(a)) {}
inline Value::Value(Object o) noexcept : v_(std::move(o)) {}

// ---- Reading ----

enum class ParseErrorKind {
  Syntax,              // a byte or token that JSON does not allow here (a byte order mark included)
  EndOfInput,          // the input ended inside a value, or held no value at all
  TrailingCharacters,  // something other than JSON white space after the value
  TooDeep,             // more nested arrays and objects than ParseOptions::max_depth
  InvalidUtf8,         // a string holds bytes that are not UTF-8
  NumberOutOfRange,    // a number too large for a double (1e400)
  Internal,            // the reader itself failed (out of memory)
};

struct ParseError {
  ParseErrorKind kind = ParseErrorKind::Syntax;
  // Where the reader stopped: the index of the byte at which the fault was seen, or the input's size
  // when the input ended.
  std::size_t offset = 0;
  std::string message;  // what went wrong, without the position

  // For example "trailing characters at byte 14".
  std::string to_string() const;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};

struct ParseOptions {
  // Deepest nesting of arrays and objects accepted; the outer value is level 1.
  std::size_t max_depth = 127;
  // When false, only JSON white space (space, tab, line feed, carriage return) may follow the value.
  bool allow_trailing = false;
};

// Reads exactly one JSON value from `text` (bytes; UTF-8 is checked inside strings only).
//
// Numbers: one written without fraction or exponent is an integer (`Int`, or `UInt` above INT64_MAX;
// "-0" is the integer 0); every other number, and an integer outside -2^63..2^64-1, is a double. A
// number beyond the range of a double is an error. A leading byte order mark is a syntax error.
qv::expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options = {});

// ---- Writing ----

enum class Layout {
  Compact,  // no white space at all
  Pretty,   // each member and element on its own line, two spaces per level, ": " after keys
};

// Appends JSON to a caller's string, handling commas, separators and indentation. The caller keeps the
// calls well-formed (a key before each value inside an object, balanced begin/end); the writer checks
// that only in debug builds. Strings and keys are written as UTF-8: an ill-formed sequence in them becomes
// U+FFFD, so that no line written is invalid.
class Writer {
 public:
  explicit Writer(std::string& out, Layout layout = Layout::Compact) : out_(out), layout_(layout) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& i64(std::int64_t n);
  Writer& u64(std::uint64_t n);
  Writer& f64(double d);  // non-finite as null
  Writer& boolean(bool b);
  Writer& null();
  // A complete JSON text written in place of a value, unchanged (not re-indented).
  Writer& raw(std::string_view json);
  Writer& write(const Value& v);

 private:
  void before_value();
  void newline_indent(std::size_t depth);
  void close(char bracket);

  struct Frame {
    bool object;
    bool empty;
  };
  std::string& out_;
  Layout layout_;
  std::vector<Frame> open_;
  bool after_key_ = false;
};

std::string to_string(const Value& v, Layout layout = Layout::Compact);

}  // namespace qv::json
