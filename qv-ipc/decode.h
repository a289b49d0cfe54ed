// The error value of every control-protocol decoder: what kind of fault the reader met and a short
// description of it. The description stays inside the service (never sent to a client).
#pragma once

#include <string>

#include "qv-base/json.h"

namespace qv::ipc {

enum class DecodeErrorKind {
  // Faults of the JSON text itself.
  Syntax,
  EndOfInput,
  TrailingCharacters,
  TooDeep,
  InvalidUtf8,
  NumberOutOfRange,
  // Faults of a well-formed value that does not fit the record.
  InvalidType,     // a value of the wrong JSON type ("a string" where a boolean belongs)
  InvalidValue,    // the right type with a value outside the allowed set (mode 2)
  InvalidLength,   // an array form with too few or too many elements
  UnknownVariant,  // a tag naming no alternative ("Status")
  MissingField,
  DuplicateField,
  Internal,  // the reader itself failed (out of memory)
};

struct DecodeError {
  DecodeErrorKind kind = DecodeErrorKind::Syntax;
  std::string message;  // for example "missing field `cmd`"

  const std::string& to_string() const { return message; }
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

DecodeError to_decode_error(const json::ParseError& e);

}  // namespace qv::ipc
