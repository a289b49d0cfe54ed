// The redaction pass: removes personal and identifying data (computer and user names, profile and home
// paths, account SIDs, host names, URLs, e-mail addresses, locations, device identifiers, hardware and
// network addresses, network names, domain names) from a text before it enters the diagnostics bundle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-diag/regex.h"

namespace qv::redact {

// Literal names (the computer's names) and the word that replaces each, ordered by the names' bytes.
using RedactionNames = std::map<std::string, std::string, std::less<>>;

// Written where a search failed; the rest of that stage's text is dropped.
inline constexpr std::string_view kCutMark = "<已隐去>";

struct Options {
  // Backtracking steps allowed per search (tests lower it to reach the failure path).
  std::uint32_t match_limit = regex::kMatchLimit;
};

// Redacts `text` with the names, the user's account name (empty counts as none) and the profile path
// read from USERPROFILE on every call. Never fails.
std::string redact(std::string_view text, const RedactionNames& names, std::optional<std::string_view> user);

// The pass itself, with the profile path given. Never fails: a search that fails cuts its stage's text.
// Text and names that are not UTF-8 are read with each ill-formed sequence as U+FFFD.
std::string redact_with(std::string_view text, const RedactionNames& names, std::optional<std::string_view> user,
                        std::optional<std::string_view> profile, const Options& options = {});

// Maps one match (its text and its place in the whole text) to the text that takes its place.
using MatchReplacer = std::function<std::string(std::string_view match, regex::Span span)>;

// The replacement loop of every stage: each match replaced by `replace`; when a search fails, the output
// so far plus kCutMark, and the rest of the text dropped.
std::string replace_matches(const regex::Regex& re, std::string_view text, const MatchReplacer& replace,
                            std::uint32_t match_limit = regex::kMatchLimit);

// A rewrite chosen from a capture set: text[start, resume) is replaced by `text`, and the next search
// starts at `resume`.
struct Rewrite {
  std::size_t start = 0;
  std::size_t resume = 0;
  std::string text;
};
// Chooses the rewrite for the current capture set of `captures` over `text`; none leaves it unchanged.
using CaptureRewriter = std::function<std::optional<Rewrite>(const regex::Matches& captures, std::string_view text)>;

// The same loop over capture sets.
std::string replace_captures(const regex::Regex& re, std::string_view text, const CaptureRewriter& rewrite,
                             std::uint32_t match_limit = regex::kMatchLimit);

// Replaces the user folder of every users path that `re` matches with "User", except the shared folders
// (User, Default, Public). A folder of several words that runs into what a later stage takes (the next
// path's drive, a URL's scheme, a network name's keyword) ends where its last word begins that, which stays
// for that stage with the white space or punctuation before it; where that stage would keep what follows
// the folder as it stands (a time of day after a colon), the folder goes whole, and where it is an address
// whose first group, which the address stage keeps, is that word, the folder goes whole and the rest of the
// address is written as the address stage writes it ("C:\Users\User::/16").
std::string redact_users_path(const regex::Regex& re, std::string_view text,
                              std::uint32_t match_limit = regex::kMatchLimit);

// The beginnings of the names of several words, the user name's among them, that keep_before_cut drops
// from the end of a text, matched as the pass matches names. Compiled once for all the texts that the same
// names redact.
class NameStarts {
 public:
  NameStarts(const RedactionNames& names, std::optional<std::string_view> user);

  // Of `line` kept up to `end`: the part before the word in which a beginning starts that only white space
  // follows; all of it when there is none, none of it when a search fails.
  std::size_t keep_before(std::string_view line, std::size_t end) const;

 private:
  struct Start {
    regex::Regex re;    // the beginning, then white space to the end
    std::size_t reach;  // the most bytes the beginning can take in a text
  };
  std::vector<Start> starts_;
};

// What of a text whose end a length limit cut off may go through the pass, so that no part of an
// identifier that the whole text would have had redacted stays in clear: the text up to its last white
// space (its last word may be part of a longer one), and of its last line nothing from the last middle
// dot of a location line, from a system-log host whose program field was cut, from a network name's
// quotation that may not be closed where it seems, or from trailing words that begin one of the names or
// the user name. Each removal may expose the next, so they repeat until none removes anything. Ill-formed
// sequences become U+FFFD.
std::string keep_before_cut(std::string_view text, const NameStarts& names);

// One line of the location stage: the city and country parts of a line that begins with a network label.
std::string redact_location_line(std::string_view line, std::uint32_t match_limit = regex::kMatchLimit);

}  // namespace qv::redact
