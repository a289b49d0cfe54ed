// UTF-8 text helpers: validation, lossy decoding, cutting by Unicode scalar values and trimming by the
// Unicode White_Space property. Texts are UTF-8 in std::string / std::string_view.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv::text {

inline constexpr char32_t kReplacement = U'\uFFFD';

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Decodes the scalar value starting at `pos` and advances `pos` past it. On an ill-formed sequence
// returns nothing and advances `pos` past its maximal subpart (at least one byte), so that a caller that
// substitutes U+FFFD per failure matches the usual lossy decoding.
std::optional<char32_t> next_scalar(std::string_view s, std::size_t& pos);

// Decodes the scalar value at `pos` and advances `pos`; an ill-formed sequence gives U+FFFD and advances
// past its maximal subpart.
char32_t decode(std::string_view s, std::size_t& pos);

// Appends the UTF-8 form of a scalar value (surrogates and values above U+10FFFF become U+FFFD).
void append_utf8(std::string& out, char32_t c);

// `s` with every ill-formed sequence replaced by U+FFFD (one per maximal subpart).
std::string decode_lossy(std::string_view s);

// Number of scalar values in valid UTF-8 `s` (ill-formed subparts count one each).
std::size_t count_scalars(std::string_view s);

// The longest prefix of `s` holding at most `n` scalar values; never splits a character.
std::string_view cut_scalars(std::string_view s, std::size_t n);

// `s` without its first `n` scalar values; empty when it has `n` or fewer.
std::string_view skip_scalars(std::string_view s, std::size_t n);

bool is_ascii(std::string_view s);

// Equal when ASCII letters are taken without their case (header names, tokens, level names); other bytes
// must match exactly. Independent of the C locale.
bool ascii_iequal(std::string_view a, std::string_view b);

// Unicode simple lowercase mapping (UnicodeData.txt), of one scalar value and of a whole text (ill-formed
// sequences become U+FFFD).
char32_t to_lower(char32_t c);
std::string to_lower(std::string_view s);

// Unicode White_Space property (UnicodeData's PropList, generated table).
bool is_white_space(char32_t c);

// Whether a character shows as itself in diagnostic text. False for controls, format characters,
// surrogates, private use, unassigned code points, separators other than the plain space, and the
// combining characters (Grapheme_Extend) that would merge with the character before them.
bool is_printable(char32_t c);

// `s` without leading and trailing White_Space characters.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

}  // namespace qv::text
