// Building blocks shared by the record decoders of this library and of the service's own small files
// (the settings); not part of the control protocol.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/expected.h"
#include "qv-base/json.h"
#include "qv-ipc/decode.h"

// Unwraps a Decoded<T> into `var`, or returns its error from the enclosing function.
#define QV_TRY(var, expr)                                                    \
  auto var##_result = (expr);                                                \
  if (!var##_result) return qv::unexpected(std::move(var##_result).error()); \
  auto& var = *var##_result

namespace qv::ipc::detail {

template <class T>
using Decoded = qv::expected<T, DecodeError>;

// How a value shows in an error: "integer `5`", "string \"x\"", "map".
std::string describe(const json::Value& v);

DecodeError invalid_type(const json::Value& got, std::string_view expected);
DecodeError invalid_value(std::string_view got, std::string_view expected);
DecodeError invalid_length(std::size_t got, std::string_view expected);
DecodeError unknown_variant(std::string_view got, std::span<const std::string_view> allowed);
DecodeError missing_field(std::string_view name);
DecodeError duplicate_field(std::string_view name);

// The members of `object` that carry the given field names, one slot per name (null when the key is
// absent). A named key given twice is a duplicate-field error; other keys are skipped. With
// `any_duplicate`, a repeated key that is not named fails as well.
template <std::size_t N>
Decoded<std::array<const json::Value*, N>> match_fields(std::span<const json::Member* const> members,
                                                        const std::array<std::string_view, N>& names) {
  std::array<const json::Value*, N> found{};
  for (const json::Member* m : members) {
    for (std::size_t i = 0; i < N; ++i) {
      if (m->key != names[i]) continue;
      if (found[i] != nullptr) return qv::unexpected(duplicate_field(names[i]));
      found[i] = &m->value;
      break;
    }
  }
  return found;
}

// Every member of an object, as match_fields takes them.
std::vector<const json::Member*> members_of(const json::Object& object);

// The first key of `object` that occurs more than once, if any.
std::optional<std::string_view> repeated_key(const json::Object& object);

// Optional fields: absent and null are both "absent"; anything else must have the field's type.
Decoded<std::optional<std::string>> optional_string(const json::Value* v);
Decoded<std::optional<bool>> optional_bool(const json::Value* v);
Decoded<std::optional<std::int64_t>> optional_i64(const json::Value* v);
Decoded<std::optional<double>> optional_number(const json::Value* v);

// An integer that fits a signed 64-bit value; doubles (1.0 included) are refused.
Decoded<std::int64_t> to_i64(const json::Value& v);

// Index of `name` in `names`, if present.
template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

// Reads one JSON value from `bytes` (white space around it allowed) and decodes it with `decode`.
template <class T>
Decoded<T> parse_and_decode(std::string_view bytes, Decoded<T> (*decode)(const json::Value&)) {
  try {
    auto value = json::parse(bytes);
    if (!value) return qv::unexpected(to_decode_error(value.error()));
    return decode(*value);
  } catch (const std::exception& e) {
    // Only allocation can throw here; hostile or damaged input must not take the reader down.
    return qv::unexpected(DecodeError{DecodeErrorKind::Internal, e.what()});
  }
}

}  // namespace qv::ipc::detail
