// Small UTF-8 helpers for the redactor: validation, character counts, simple lower-casing and white
// space. Kept inside qv-diag until the shared text module offers the same.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';

// Whether `text` is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool valid(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed subpart).
std::string make_valid(std::string_view text);

// Decodes the character at `pos` and moves `pos` past it; an ill-formed sequence gives U+FFFD.
char32_t decode(std::string_view text, std::size_t& pos);

void append(std::string& out, char32_t c);

// Number of characters (Unicode scalar values) of valid text.
std::size_t count(std::string_view text);

// Valid text without its first n characters; empty when it has n characters or fewer.
std::string_view skip(std::string_view text, std::size_t n);

bool is_ascii(std::string_view text);

// Unicode simple lowercase mapping of one character, and of a whole valid text.
char32_t to_lower(char32_t c);
std::string to_lower(std::string_view text);

// Unicode White_Space property.
bool is_white_space(char32_t c);

}  // namespace qv::utf8
