/*
 * Turns parser failures and decoding faults into DecodeError values whose messages say what was
 * found and what was wanted, such as invalid type: boolean `true`, expected a string. describe
 * renders a JSON value for those messages. The remaining helpers serve the record decoders:
 * members_of feeds match_fields, repeated_key finds a key that occurs twice, and the optional
 * readers treat absent and null alike and refuse other types with invalid_type.
 */
#include "qv-ipc/decode.h"

#include <algorithm>
#include <vector>

#include "qv-ipc/decode_util.h"

namespace qv::ipc {

// Maps each parser kind one to one onto the decode kind of the same name and keeps the parser's
// own text as the message. The Syntax default covers a kind value the switch does not list.
DecodeError to_decode_error(const json::ParseError& e) {
  DecodeErrorKind kind = DecodeErrorKind::Syntax;
  switch (e.kind) {
    case json::ParseErrorKind::Syntax:
      kind = DecodeErrorKind::Syntax;
      break;
    case json::ParseErrorKind::EndOfInput:
      kind = DecodeErrorKind::EndOfInput;
      break;
    case json::ParseErrorKind::TrailingCharacters:
      kind = DecodeErrorKind::TrailingCharacters;
      break;
    case json::ParseErrorKind::TooDeep:
      kind = DecodeErrorKind::TooDeep;
      break;
    case json::ParseErrorKind::InvalidUtf8:
      kind = DecodeErrorKind::InvalidUtf8;
      break;
    case json::ParseErrorKind::NumberOutOfRange:
      kind = DecodeErrorKind::NumberOutOfRange;
      break;
    case json::ParseErrorKind::Internal:
      kind = DecodeErrorKind::Internal;
      break;
  }
  return DecodeError{kind, e.to_string()};
}

namespace detail {

std::string describe(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null:
      return "null";
    case json::Type::Bool:
      // The Bool case means as_bool holds a value here, so it is dereferenced without a check.
      return *v.as_bool() ? "boolean `true`" : "boolean `false`";
    case json::Type::Int:
    case json::Type::UInt:
    case json::Type::Double:
      // All three number types share this branch, and is_double picks the wording: an Int or UInt
      // prints as integer `5`, a Double as floating point.
      return (v.is_double() ? "floating point `" : "integer `") + json::to_string(v) + "`";
    case json::Type::String:
      // Going through json::to_string gives the string its quotes and escapes, as in string "x".
      return "string " + json::to_string(v);
    case json::Type::Array:
      return "sequence";
    case json::Type::Object:
      return "map";
  }
  // Reached only for a type value outside the enumerators listed above.
  return "value";
}

DecodeError invalid_type(const json::Value& got, std::string_view expected) {
  return {DecodeErrorKind::InvalidType, "invalid type: " + describe(got) + ", expected " + std::string(expected)};
}

DecodeError invalid_value(std::string_view got, std::string_view expected) {
  return {DecodeErrorKind::InvalidValue, "invalid value: " + std::string(got) + ", expected " + std::string(expected)};
}

DecodeError invalid_length(std::size_t got, std::string_view expected) {
  return {DecodeErrorKind::InvalidLength,
          "invalid length " + std::to_string(got) + ", expected " + std::string(expected)};
}

// The tag is written as a JSON string, so quotes and control characters in it stay readable.
// Allowed names are backquoted and comma-separated, giving unknown variant "Status", expected one
// of `Start`, `Stop`.
DecodeError unknown_variant(std::string_view got, std::span<const std::string_view> allowed) {
  std::string message = "unknown variant " + json::to_string(json::Value(got)) + ", expected one of ";
  bool first = true;
  for (std::string_view name : allowed) {
    if (!first) message += ", ";
    first = false;
    message += '`';
    message += name;
    message += '`';
  }
  return {DecodeErrorKind::UnknownVariant, std::move(message)};
}

DecodeError missing_field(std::string_view name) {
  return {DecodeErrorKind::MissingField, "missing field `" + std::string(name) + "`"};
}

DecodeError duplicate_field(std::string_view name) {
  return {DecodeErrorKind::DuplicateField, "duplicate field `" + std::string(name) + "`"};
}

// The pointers refer into object, so they stay valid only while object lives unchanged.
std::vector<const json::Member*> members_of(const json::Object& object) {
  std::vector<const json::Member*> out;
  out.reserve(object.size());
  for (const json::Member& m : object) out.push_back(&m);
  return out;
}

// Sorting copies of the keys puts equal ones side by side for adjacent_find, in O(n log n). The
// key returned is the smallest repeated one in sort order, and the views point into object.
std::optional<std::string_view> repeated_key(const json::Object& object) {
  std::vector<std::string_view> keys;
  keys.reserve(object.size());
  for (const json::Member& m : object) keys.push_back(m.key);
  std::ranges::sort(keys);
  const auto it = std::ranges::adjacent_find(keys);
  if (it == keys.end()) return std::nullopt;
  return *it;
}

Decoded<std::optional<std::string>> optional_string(const json::Value* v) {
  // A null pointer is a key that match_fields did not find, and JSON null is treated the same way.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (const std::string* s = v->as_string()) return std::optional<std::string>(*s);
  return qv::unexpected(invalid_type(*v, "a string"));
}

Decoded<std::optional<bool>> optional_bool(const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<bool>();
  if (const auto b = v->as_bool()) return std::optional<bool>(*b);
  return qv::unexpected(invalid_type(*v, "a boolean"));
}

// as_i64 takes any integer that fits. A UInt it refused is the right type with too large a value,
// so it gets invalid_value, for example invalid value: integer `18446744073709551615`, expected
// i64. Doubles, strings and the rest get invalid_type.
Decoded<std::int64_t> to_i64(const json::Value& v) {
  if (const auto n = v.as_i64()) return *n;
  if (v.type() == json::Type::UInt) return qv::unexpected(invalid_value(describe(v), "i64"));
  return qv::unexpected(invalid_type(v, "i64"));
}

Decoded<std::optional<std::int64_t>> optional_i64(const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::int64_t>();
  auto n = to_i64(*v);
  // Passes the error from to_i64 on unchanged, so its kind and message are kept.
  if (!n) return qv::unexpected(std::move(n).error());
  return std::optional<std::int64_t>(*n);
}

Decoded<std::optional<double>> optional_number(const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<double>();
  // as_double alone decides, so any value it accepts passes. Everything else is invalid type with
  // f64 expected.
  if (const auto d = v->as_double()) return std::optional<double>(*d);
  return qv::unexpected(invalid_type(*v, "f64"));
}

}  // namespace detail
}  // namespace qv::ipc
