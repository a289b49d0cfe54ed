// Apple property lists: one value type, readers for the XML, binary ("bplist00") and old plain-text
// (OpenStep) forms, and an XML writer that indents nested elements with one tab per level.
//
// The readers take data from peers: every failure is an Error value, nesting is bounded by kMaxDepth, and
// what a binary list may expand to (through shared references) is bounded by its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "qv-base/expected.h"

namespace qv::plist {

// Deepest nesting of dictionaries and arrays that is read or written.
inline constexpr std::size_t kMaxDepth = 128;

// A reader's or the writer's failure, with a display text.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
};

// A property-list integer: -2^63 .. 2^64-1 (binary lists keep values above 2^63-1 in 128-bit form).
class Integer {
 public:
  constexpr Integer() = default;
  static constexpr Integer from_signed(std::int64_t v) { return Integer(v < 0, static_cast<std::uint64_t>(v)); }
  static constexpr Integer from_unsigned(std::uint64_t v) { return Integer(false, v); }

  constexpr bool negative() const { return negative_; }
  // The value when it lies in 0..2^64-1.
  constexpr std::optional<std::uint64_t> as_unsigned() const {
    if (negative_) return std::nullopt;
    return bits_;
  }
  // The value when it lies in -2^63..2^63-1.
  constexpr std::optional<std::int64_t> as_signed() const {
    if (!negative_ && bits_ > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(bits_);
  }
  std::string to_string() const;
  friend constexpr bool operator==(const Integer&, const Integer&) = default;

 private:
  constexpr Integer(bool negative, std::uint64_t bits) : negative_(negative), bits_(bits) {}
  bool negative_ = false;
  std::uint64_t bits_ = 0;  // two's complement when negative
};

// Reals and dates compare equal when both are NaN, so that a value equals its own copy.
struct Real {
  double value = 0;
  friend bool operator==(Real a, Real b) { return a.value == b.value || (a.value != a.value && b.value != b.value); }
};

// Seconds since 2001-01-01T00:00:00Z.
struct Date {
  double seconds = 0;
  friend bool operator==(Date a, Date b) {
    return a.seconds == b.seconds || (a.seconds != a.seconds && b.seconds != b.seconds);
  }
};

// A keyed-archiver object reference. The XML form writes it as a dictionary whose only key is "CF$UID";
// every reader turns such a dictionary with an unsigned integer into a Uid.
struct Uid {
  std::uint64_t value = 0;
  friend bool operator==(Uid, Uid) = default;
};

using Data = std::vector<std::uint8_t>;

class Value;
using Array = std::vector<Value>;

// Text keys to values, in insertion order. A key appears at most once.
class Dictionary {
 public:
  struct Entry;

  Dictionary();
  Dictionary(const Dictionary&);
  Dictionary(Dictionary&&) noexcept;
  Dictionary& operator=(const Dictionary&);
  Dictionary& operator=(Dictionary&&) noexcept;
  ~Dictionary();

  // Builds a dictionary from entries that may repeat keys: a repeated key keeps its first position and
  // takes its last value, as Apple's readers do.
  static Dictionary from_entries(std::vector<Entry> entries);

  std::size_t size() const;
  bool empty() const;
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Replaces the value of an existing key in place, or appends the key.
  void insert_or_assign(std::string key, Value value);

  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;

  friend bool operator==(const Dictionary& a, const Dictionary& b);

 private:
  std::vector<Entry> entries_;
};

class Value {
 public:
  enum class Kind { Dictionary, Array, String, Data, Date, Integer, Real, Boolean, Uid };

  Value(Dictionary v) : v_(std::move(v)) {}
  Value(Array v) : v_(std::move(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Data v) : v_(std::move(v)) {}
  Value(Date v) : v_(v) {}
  Value(Integer v) : v_(v) {}
  Value(Real v) : v_(v) {}
  Value(bool v) : v_(v) {}
  Value(Uid v) : v_(v) {}
  // Plain numbers are ambiguous here (integer, real or boolean?): say Integer or Real.
  template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) Value(T)
  = delete;

  Kind kind() const { return static_cast<Kind>(v_.index()); }

  const Dictionary* as_dictionary() const { return std::get_if<Dictionary>(&v_); }
  Dictionary* as_dictionary() { return std::get_if<Dictionary>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Data* as_data() const { return std::get_if<Data>(&v_); }
  const Date* as_date() const { return std::get_if<Date>(&v_); }
  const Integer* as_integer() const { return std::get_if<Integer>(&v_); }
  const Real* as_real() const { return std::get_if<Real>(&v_); }
  const bool* as_boolean() const { return std::get_if<bool>(&v_); }
  const Uid* as_uid() const { return std::get_if<Uid>(&v_); }

  // Dictionaries compare their entries in order.
  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<Dictionary, Array, std::string, Data, Date, Integer, Real, bool, Uid> v_;
};

struct Dictionary::Entry {
  std::string key;
  Value value;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// Reads a property list in whichever form it has: binary when it begins with "bplist00", otherwise XML
// when it looks like XML, otherwise the plain-text form.
qv::expected<Value, Error> read(std::span<const std::uint8_t> bytes);
qv::expected<Value, Error> read(std::string_view bytes);

qv::expected<Value, Error> read_binary(std::span<const std::uint8_t> bytes);
qv::expected<Value, Error> read_xml(std::string_view text);
qv::expected<Value, Error> read_text(std::string_view text);

// Writes Apple's XML form: declaration, document type, <plist version="1.0">, nested elements indented
// with tabs. Dates are written in whole seconds (rounded down) and must lie in the years 1..9999; strings
// must be UTF-8. Control characters other than tab and newline are written as character references.
qv::expected<std::string, Error> write_xml(const Value& value);
// The same, appended to `out` (left as it was on failure).
qv::expected<void, Error> append_xml(std::string& out, const Value& value);

// The text of the writer's error for a date outside the years 1..9999 (a binary list can hold one).
inline constexpr std::string_view kDateOutOfRange = "date out of range";

}  // namespace qv::plist
