// The redactor's vocabulary: the seventeen fixed patterns that recognise identifiers, addresses, paths and
// names, and the helpers that build patterns from names or cut tokens apart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "qv-diag/regex.h"

namespace qv::redact {

enum class Pattern {
  kHex32,
  kNetworkName,
  kSid,
  kSyslogHost,
  kLocationCity,
  kLocationCountry,
  kUsersPath,
  kMac,
  kUrl,
  kHomePath,
  kPathOrDomain,
  kIpv4,
  kIpv6,
  kDeviceId,
  kEmail,
  kUsbNetIfname,
  kSsidAssign,
  // Derived from RE_NETWORK_NAME for its stage, which finds what the first alternative's look-ahead
  // looks for once per text instead of once per keyword.
  kNetworkNamePlain,  // RE_NETWORK_NAME without its first alternative
  kClosingQuote,      // a single quote that the first alternative's look-ahead accepts
  // RE_NETWORK_NAME up to the quote that opens its name (for the end of a text cut short).
  kNetworkNameOpening,
  // RE_USERS_PATH only where the search starts: the user folder of a path that a stage found there.
  kUsersPathHere,
  // RE_PATH_OR_DOMAIN as it reads with no earlier stage's word in a name: what the domain stage would take
  // of a name that holds one, were the word not there.
  kPathOrDomainPlain,
};
inline constexpr std::size_t kPatternCount = 17;  // the fixed patterns, those before the derived ones

// The pattern's name (RE_HEX32 and so on) and its text in the regular-expression dialect.
std::string_view pattern_name(Pattern p);
std::string_view pattern_text(Pattern p);
// The text that is compiled: pattern_text, or an equivalent form of it that keeps searches linear in the
// length of the text.
std::string_view engine_text(Pattern p);

// The compiled pattern, shared and read-only. The first use compiles it (other first users wait); a
// pattern that does not compile ends the process.
const regex::Regex& pattern(Pattern p);

// A pattern that matches the name literally and takes either apostrophe (' or ’) wherever it has one.
std::string escape_name_pattern(std::string_view name);
// Appends the escaped rest of a name (after its first character) to `pattern`.
void escape_name_tail(std::string_view rest, std::string& pattern);
// The escaped pattern with word guards: no ASCII letter or digit may stand before a name that begins with
// one, or after a name that ends with one.
std::string name_pattern(std::string_view escaped, std::string_view name);
// The name without ' and ’.
std::string strip_apostrophes(std::string_view name);
// The non-empty components of a path (split at \ and /), each escaped literally.
std::vector<std::string> escaped_path_parts(std::string_view path);
// The address part of an IPv6 token: everything before its first "%" or "/".
std::string_view cut_ipv6_token(std::string_view token);
// The text without its first n characters.
std::string_view skip_chars(std::string_view text, std::size_t n);

}  // namespace qv::redact
