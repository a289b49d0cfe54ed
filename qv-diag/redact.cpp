#include "qv-diag/redact.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <set>
#include <span>
#include <vector>

#include "qv-base/text.h"
#include "qv-diag/redact_patterns.h"
#include "qv-diag/redact_stages.h"

namespace qv::redact {
namespace {

constexpr std::string_view kUserWord = "<用户>";
constexpr std::string_view kHostWord = "<主机>";
constexpr std::string_view kDefaultSidPrefix = "S-1-5-21-";
// One or more reverse solidi, or one solidus.
constexpr std::string_view kSeparator = R"((?:\\+|/))";

// The profile path from the environment: none when unset, empty or not Unicode.
std::optional<std::string> read_profile() {
#ifdef _WIN32
  const wchar_t* value = _wgetenv(L"USERPROFILE");
  if (value == nullptr || *value == 0) return std::nullopt;
  std::string out;
  for (const wchar_t* p = value; *p != 0; ++p) {
    char32_t c = static_cast<char16_t>(*p);
    if (c >= 0xD800 && c <= 0xDBFF) {
      const char32_t low = static_cast<char16_t>(p[1]);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      ++p;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return std::nullopt;
    }
    text::append_utf8(out, c);
  }
  return out;
#else
  const char* value = std::getenv("USERPROFILE");
  if (value == nullptr || *value == 0 || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
#endif
}

// Text read as UTF-8, ill-formed sequences as U+FFFD; copied only when it needs mending.
struct ValidText {
  explicit ValidText(std::string_view text) : view(text) {
    if (!text::is_valid_utf8(text)) {
      owned = text::decode_lossy(text);
      view = owned;
    }
  }
  ValidText(const ValidText&) = delete;
  ValidText& operator=(const ValidText&) = delete;
  std::string owned;
  std::string_view view;
};

std::optional<std::string> valid_or_none(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  return std::string(ValidText(*text).view);
}

// Compiles a pattern built at run time; none when it does not compile.
std::optional<regex::Regex> compile_dynamic(std::string_view pattern) {
  auto compiled = regex::Regex::compile(pattern);
  if (!compiled) return std::nullopt;
  return std::move(*compiled);
}

std::string replace_all_with(const regex::Regex& re, std::string_view text, std::string_view word,
                             std::uint32_t limit) {
  return replace_matches(
      re, text, [&](std::string_view, regex::Span) { return std::string(word); }, limit);
}

std::string_view after_last_separator(std::string_view m) {
  const std::size_t sep = m.find_last_of("\\/");
  return sep == std::string_view::npos ? m : m.substr(sep + 1);
}

// The first word of a text, words being separated by Unicode white space.
std::string_view first_word(std::string_view text) {
  std::size_t pos = 0, start = 0;
  bool in_word = false;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const bool space = text::is_white_space(text::decode(text, pos));
    if (!in_word && !space) {
      in_word = true;
      start = at;
    } else if (in_word && space) {
      return text.substr(start, at - start);
    }
  }
  return in_word ? text.substr(start) : std::string_view{};
}

// The users-path rule for one match: its user folder becomes "User", unless it is a shared folder.
std::string users_path_rule(std::string_view m) {
  const std::string_view component = after_last_separator(m);
  const std::string word = text::to_lower(first_word(component));
  if (word == "user" || word == "default" || word == "public") return std::string(m);
  std::string out(m.substr(0, m.size() - component.size()));
  out += "User";
  return out;
}

// The later stages whose matches can go on past the end of a user folder, by the character it ends at: at
// a colon another users path from its drive, a URL from its scheme, a hardware or IPv6 address from its
// first group, a network name or an SSID assignment from its keyword; at a quotation mark a network name;
// at any other an SSID assignment, whose name may hold it.
std::span<const Pattern> across_folder_end(char end) {
  static constexpr std::array kColon{Pattern::kUsersPath,   Pattern::kUrl,        Pattern::kMac,
                                     Pattern::kNetworkName, Pattern::kSsidAssign, Pattern::kIpv6};
  static constexpr std::array kQuote{Pattern::kNetworkName};
  static constexpr std::array kOther{Pattern::kSsidAssign};
  if (end == ':') return kColon;
  if (end == '"' || end == '\'') return kQuote;
  return kOther;
}

// How many characters past a folder's end those matches are looked for: they need few of them to be found
// (a network name is 32 bytes at most).
constexpr std::size_t kAcrossReach = 64;

// Where a user folder's rewrite stops, and what it writes after itself up to where the text goes on: an
// address that begins in the folder's last word is written as the address stage writes it, less the first
// group, which that stage keeps and which is here the folder's last word.
struct FolderEnd {
  std::size_t end = 0;
  std::size_t resume = 0;
  std::string then;
};

// Whether a URL whose scheme ends at the colon at `colon` shows where its authority ends before `end`.
bool shows_authority(std::string_view text, std::size_t colon, std::size_t end) {
  std::size_t at = colon + 1;
  for (int slash = 0; slash < 2; ++slash) at = text.find('/', at) + 1;  // RE_URL's two solidi
  return at < end && text.substr(at, end - at).find_first_of("/?#") != std::string_view::npos;
}

// What the stage of `p` does with its match `found`, which begins in a folder's last word and runs on past
// the folder's `end`: none where it keeps what lies past the end as it stands (a time of day or another
// short colon group, an address already written as its /16, an allowed URL), and the folder goes whole, or
// its last word stays with it in clear; else what the folder leaves or writes for it. The next users path
// is left its drive, which it needs, whatever this stage writes for its folder. A match that the search
// window cut short at `stop` is judged by what the window holds of it (all of an address but its zone), but
// a URL whose host may lie past the window goes with the folder: the URL stage still finds it, with the
// folder's "User" as its scheme.
std::optional<FolderEnd> taken_past_end(Pattern p, std::string_view text, regex::Span found, std::size_t end,
                                        std::size_t stop) {
  const FolderEnd leave{found.start, found.start, {}};
  if (p == Pattern::kUsersPath) return leave;
  if (p == Pattern::kUrl && found.end == stop && stop < text.size() && !shows_authority(text, end, stop)) {
    return std::nullopt;
  }
  const std::string written = written_for(p, text.substr(found.start, found.end - found.start));
  if (written.find(text.substr(end, found.end - end)) != std::string::npos) return std::nullopt;
  const std::string_view first_group = text.substr(found.start, end - found.start);
  if (p == Pattern::kIpv6 && written.starts_with(first_group)) {
    return FolderEnd{end, found.end, written.substr(first_group.size())};
  }
  return leave;
}

// The first of those matches that begins in text[from, end), goes on past `end` (a folder's end, short of
// the text's) and is taken by its stage, as taken_past_end says; the folder's end when none is, none when a
// search fails.
std::optional<FolderEnd> begins_across(std::string_view text, std::size_t from, std::size_t end, std::uint32_t limit) {
  // The searches see one character before `from`, for the patterns' look-behinds, and no further back.
  const std::size_t start = from > 0 ? char_before(text, from) : 0;
  const std::size_t stop = end + text::cut_scalars(text.substr(end), kAcrossReach).size();
  const std::string_view window = text.substr(start, stop - start);
  std::size_t first = end;
  FolderEnd taken{end, end, {}};
  for (const Pattern p : across_folder_end(text[end])) {
    if (first == from) break;  // none begins sooner
    regex::Matches m(pattern(p), window, limit);
    m.skip_to(from - start);
    for (;;) {
      const auto found = m.next();
      if (!found) return std::nullopt;
      if (!*found || start + m.match().start >= first) break;
      const regex::Span span{start + m.match().start, start + m.match().end};
      if (span.end <= end) continue;
      if (auto fate = taken_past_end(p, text, span, end, stop)) {
        first = span.start;
        taken = std::move(*fate);
        break;
      }
    }
  }
  return taken;
}

// Whether the character at `at` only separates words: white space or ASCII punctuation (a list's ";").
bool separates(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  return white_at(text, at) || (c < 0x80 && std::ispunct(c));
}

// Where a user folder that RE_USERS_PATH ends at `folder_end` is to stop so that what a later stage takes
// past that end stays whole: where such a match begins in the last of its words after `from` (its first
// word, or the user's name), as the next path's drive, a URL's scheme or a network name's keyword does,
// the white space or punctuation before it left with it; else at folder_end, and past an address that
// begins in that word (see FolderEnd). None when a search fails.
std::optional<FolderEnd> end_before_later_match(std::string_view text, std::size_t from, std::size_t folder_end,
                                                std::uint32_t limit) {
  const FolderEnd whole{folder_end, folder_end, {}};
  if (folder_end == text.size() || std::string_view("\\/\r\n").find(text[folder_end]) != std::string_view::npos) {
    return whole;  // the path or the line goes on: nothing else begins in the folder
  }
  const std::string_view words = text::trim_end(text.substr(from, folder_end - from));
  if (words.empty()) return whole;
  const std::size_t last = before_last_word(words, words.size());
  auto across = begins_across(text, from + last, folder_end, limit);
  if (!across || across->end == folder_end) return across;
  // The word may run into the match (a list's "Lee;C:"): its letters go, what separates them stays.
  std::size_t cut = across->end;
  while (cut > from && separates(text, char_before(text, cut))) cut = char_before(text, cut);
  return FolderEnd{cut, cut, {}};
}

// Where a stage that found the user's own folder or profile path at `found` (stages 4 and 5) is to stop.
// The users-path stage reads the folder there as RE_USERS_PATH does, and where that goes on past the find
// with more words (the folder "Grace Hall" of the account "Grace"), the stage takes the whole folder too,
// or those words stay; as that stage does, it leaves what a later stage must see where the last word
// begins it. White space alone is no more of it. found.end when the folder goes on no further; none when a search
// fails.
std::optional<FolderEnd> own_folder_end(std::string_view text, regex::Span found, std::uint32_t limit) {
  // The search sees the character before the find, and up to and including the first character after it
  // that no folder name holds (an apostrophe aside), which ends the folder: no folder reaches further, so
  // each find costs what its folder is long. A profile path that ends before its user folder (the users
  // folder itself) stops at its separator, and finds no folder of its own.
  const std::size_t start = found.start > 0 ? char_before(text, found.start) : 0;
  const std::size_t folder_end = text.find_first_of("\\/\"<>:|*?\r\n", found.end);
  const std::size_t stop = folder_end == std::string_view::npos ? text.size() : folder_end + 1;
  regex::Matches folder(pattern(Pattern::kUsersPathHere), text.substr(start, stop - start), limit);
  folder.skip_to(found.start - start);
  const auto hit = folder.next();
  if (!hit) return std::nullopt;
  if (!*hit || start + folder.match().end <= found.end) return FolderEnd{found.end, found.end, {}};
  auto end = end_before_later_match(text, found.end, start + folder.match().end, limit);
  if (end) end->end = found.end + text::trim_end(text.substr(found.end, end->end - found.end)).size();
  if (end && end->then.empty()) end->resume = end->end;
  return end;
}

// Runs a stage that finds the user's own folder or profile path: each find replaced by `replace`, or,
// where its folder goes on, the whole folder by the users-path rule. A failed search cuts the text there.
std::string replace_own_folder(const regex::Regex& re, std::string_view text, const MatchReplacer& replace,
                               std::uint32_t limit) {
  return replace_captures(
      re, text,
      [&](const regex::Matches& m, std::string_view whole) -> std::optional<Rewrite> {
        const regex::Span found = m.match();
        const std::optional<FolderEnd> end = own_folder_end(whole, found, limit);
        if (!end) return Rewrite{found.start, whole.size(), std::string(kCutMark)};
        const std::string_view taken = whole.substr(found.start, end->end - found.start);
        if (end->end == found.end && end->then.empty()) return Rewrite{found.start, end->end, replace(taken, found)};
        return Rewrite{found.start, end->resume, users_path_rule(taken) + end->then};
      },
      limit);
}

// Whether a name holds a character at which a home folder's name ends for RE_HOME_PATH.
bool holds_folder_end(std::string_view name) {
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t c = text::decode(name, pos);
    if (text::is_white_space(c) || c == U'/' || c == U'"' || c == U'\'' || c == U'<' || c == U'>') return true;
  }
  return false;
}

// The entries of the computer-name stage, compiled once for the text and for what the later stages look for.
class NameEntries {
 public:
  explicit NameEntries(const RedactionNames& names) {
    struct Entry {
      std::string pattern;
      std::string_view word;
    };
    std::vector<Entry> entries;
    for (const auto& [name, word] : names) {
      const std::size_t chars = text::count_scalars(name);
      if (chars < (text::is_ascii(name) ? 3u : 2u)) continue;
      if (is_stop_name(name)) continue;
      entries.push_back({name_pattern(escape_name_pattern(name), name), word});
      std::string variant = strip_apostrophes(name);
      std::replace(variant.begin(), variant.end(), ' ', '-');
      if (variant != name) entries.push_back({name_pattern(regex::escape(variant), variant), word});
    }
    // Longer patterns first, so that "Ann Lee" goes before "Ann"; equal lengths keep map order.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return text::count_scalars(a.pattern) > text::count_scalars(b.pattern);
    });
    for (const Entry& entry : entries) {
      if (auto re = compile_dynamic("(?i)" + entry.pattern)) compiled_.push_back({std::move(*re), entry.word});
    }
  }

  // `text` with every entry's matches replaced by the entry's word, or by `word` when one is given.
  std::string replace(std::string_view text, std::uint32_t limit,
                      std::optional<std::string_view> word = std::nullopt) const {
    std::string current(text);
    for (const Compiled& entry : compiled_)
      current = replace_all_with(entry.re, current, word.value_or(entry.word), limit);
    return current;
  }

  // What this stage leaves of a name that a later stage looks for (the user name, the profile path) where
  // a computer name is one of its words or stands inside it: that stage must find the name in this form
  // too, or the name's other words stay. None when the stage leaves the name as it is, or leaves nothing
  // of it but replacement words, so that the name is hidden already.
  std::optional<std::string> left_of(std::string_view name, std::uint32_t limit) const {
    std::string left = replace(name, limit);
    if (left == name) return std::nullopt;
    if (!holds_word(replace(name, limit, kPlaceholder))) return std::nullopt;
    return left;
  }

 private:
  struct Compiled {
    regex::Regex re;
    std::string_view word;
  };

  // A private-use character, which no name pattern matches and which is no word character.
  static constexpr std::string_view kPlaceholder = "\uE000";

  static bool holds_word(std::string_view text) {
    static const std::optional<regex::Regex> word = compile_dynamic(R"(\w)");
    if (!word) return true;
    regex::Matches m(*word, text);
    const auto found = m.next();
    return !found || *found;
  }

  std::vector<Compiled> compiled_;
};

}  // namespace

bool is_stop_name(std::string_view name) {
  const std::string lower = text::to_lower(name);
  return std::find(kStopNames.begin(), kStopNames.end(), lower) != kStopNames.end();
}

std::string replace_captures(const regex::Regex& re, std::string_view text, const CaptureRewriter& rewrite,
                             std::uint32_t match_limit) {
  std::string out;
  out.reserve(text.size());
  std::size_t last = 0;
  regex::Matches matches(re, text, match_limit);
  for (;;) {
    const auto found = matches.next();
    if (!found) {
      out += kCutMark;
      return out;
    }
    if (!*found) break;
    std::optional<Rewrite> r = rewrite(matches, text);
    if (!r || r->start < last || r->resume < r->start || r->resume > text.size()) continue;
    out.append(text.substr(last, r->start - last));
    out += r->text;
    last = r->resume;
    // A rewrite may end short of its match (a users path whose last word begins the next one), and the
    // next search starts there; one that ends where it starts only moves on, or it would be found again.
    if (r->resume > r->start) {
      matches.resume_at(last);
    } else {
      matches.skip_to(last);
    }
  }
  out.append(text.substr(last));
  return out;
}

std::string replace_matches(const regex::Regex& re, std::string_view text, const MatchReplacer& replace,
                            std::uint32_t match_limit) {
  return replace_captures(
      re, text,
      [&](const regex::Matches& m, std::string_view whole) -> std::optional<Rewrite> {
        const regex::Span span = m.match();
        return Rewrite{span.start, span.end, replace(whole.substr(span.start, span.end - span.start), span)};
      },
      match_limit);
}

std::string redact_users_path(const regex::Regex& re, std::string_view text, std::uint32_t match_limit) {
  return replace_captures(
      re, text,
      [&](const regex::Matches& m, std::string_view whole) -> std::optional<Rewrite> {
        const regex::Span span = m.match();
        // A folder that runs into what follows it (the next path, a network name) ends where its last word
        // begins that, for the stage that looks for it, also where that word is its first ("User;C:", an
        // earlier stage's rewrite in a list of paths); its first character is the folder's in any case.
        const std::string_view folder = after_last_separator(whole.substr(span.start, span.end - span.start));
        const std::size_t from =
            static_cast<std::size_t>(folder.data() - whole.data()) + text::cut_scalars(folder, 1).size();
        const std::optional<FolderEnd> end = end_before_later_match(whole, from, span.end, match_limit);
        if (!end) return Rewrite{span.start, whole.size(), std::string(kCutMark)};
        return Rewrite{span.start, end->resume,
                       users_path_rule(whole.substr(span.start, end->end - span.start)) + end->then};
      },
      match_limit);
}

namespace stage {

std::string computer_names(std::string_view text, const RedactionNames& names, std::uint32_t limit) {
  return NameEntries(names).replace(text, limit);
}

std::string user_home(std::string_view text, std::string_view user, std::uint32_t limit) {
  const std::string needle = "/home/" + std::string(user);
  std::string out;
  out.reserve(text.size());
  std::size_t last = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, last)) {
    out.append(text.substr(last, at - last));
    out += "/home/~";
    last = at + needle.size();
  }
  out.append(text.substr(last));
  // A name that holds a character at which a home folder ends for the next stage (a space above all) is
  // also found in any letter case: that stage would take its first word alone and leave the others.
  if (!holds_folder_end(user) || out.find("/home/") == std::string::npos) return out;
  const auto re = compile_dynamic("/home/(?i:" + regex::escape(user) + ")");
  if (!re) return out;
  return replace_all_with(*re, out, "/home/~", limit);
}

std::string home_paths(std::string_view text, std::uint32_t limit) {
  return replace_all_with(pattern(Pattern::kHomePath), text, "/home/~", limit);
}

std::string profile_path(std::string_view text, std::string_view profile, std::uint32_t limit) {
  const std::vector<std::string> parts = escaped_path_parts(profile);
  if (parts.size() < 2) return std::string(text);
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += kSeparator;
    joined += parts[i];
  }
  const auto re = compile_dynamic(R"((?i)(?<![A-Za-z0-9]))" + joined + R"((?=[\\/\s"'<>]|$))");
  if (!re) return std::string(text);
  return replace_own_folder(
      *re, text, [](std::string_view, regex::Span) { return std::string("%USERPROFILE%"); }, limit);
}

std::string user_users_path(std::string_view text, std::string_view user, std::uint32_t limit) {
  const auto re = compile_dynamic(R"((?i)(?<![A-Za-z0-9])([a-z]:(?:\\+|/)users(?:\\+|/)))" + regex::escape(user) +
                                  R"((?=[\\/\s"'<>]|$))");
  if (!re) return std::string(text);
  return replace_own_folder(
      *re, text, [](std::string_view m, regex::Span) { return users_path_rule(m); }, limit);
}

std::string users_paths(std::string_view text, std::uint32_t limit) {
  return redact_users_path(pattern(Pattern::kUsersPath), text, limit);
}

std::string sids(std::string_view text, std::uint32_t limit) {
  const regex::Regex& re = pattern(Pattern::kSid);
  return replace_matches(
      re, text,
      [&](std::string_view m, regex::Span) {
        // The authority prefix as written (its letter case kept), read again from the match alone.
        std::string prefix(kDefaultSidPrefix);
        regex::Matches again(re, m, limit);
        const auto found = again.next();
        if (found && *found) {
          if (const auto g = again.group(1)) prefix = std::string(m.substr(g->start, g->end - g->start));
        }
        return prefix + "<SID>";
      },
      limit);
}

std::string user_name(std::string_view text, std::string_view user, std::uint32_t limit,
                      std::optional<std::string_view> written) {
  if (text::count_scalars(user) < 3 || is_stop_name(user)) return std::string(text);
  // The guards are the name's own: what stands around it is the same in either form.
  const auto re = compile_dynamic("(?i)" + name_pattern(regex::escape(written.value_or(user)), user));
  if (!re) return std::string(text);
  return replace_all_with(*re, text, kUserWord, limit);
}

std::string syslog_hosts(std::string_view text, const RedactionNames& names, std::uint32_t limit) {
  std::set<std::string_view, std::less<>> words;
  for (const auto& entry : names) words.insert(entry.second);
  return replace_captures(
      pattern(Pattern::kSyslogHost), text,
      [&](const regex::Matches& captures, std::string_view whole) -> std::optional<Rewrite> {
        const auto g0 = captures.group(0);
        const auto g2 = captures.group(2);
        if (!g0 || !g2) return std::nullopt;
        const std::string_view host = whole.substr(g2->start, g2->end - g2->start);
        const bool keep = words.contains(host) || host == kHostWord;
        return Rewrite{g2->start, g0->end, std::string(keep ? host : kHostWord)};
      },
      limit);
}

}  // namespace stage

std::string redact_with(std::string_view text, const RedactionNames& names, std::optional<std::string_view> user,
                        std::optional<std::string_view> profile, const Options& options) {
  const std::uint32_t limit = options.match_limit;
  const ValidText input(text);
  // Names and words must be UTF-8 too, or a replacement could split a character of the text.
  RedactionNames mended;
  const RedactionNames* valid_names = &names;
  for (const auto& [name, word] : names) {
    if (!text::is_valid_utf8(name) || !text::is_valid_utf8(word)) {
      for (const auto& [n, w] : names) mended[text::decode_lossy(n)] = text::decode_lossy(w);
      valid_names = &mended;
      break;
    }
  }
  const std::optional<std::string> user_text = valid_or_none(user);
  const std::optional<std::string> profile_text = valid_or_none(profile);

  std::string t(input.view);
  const NameEntries name_entries(*valid_names);
  t = name_entries.replace(t, limit);
  // Where a computer name is one of the user's words (a computer named after its user) or a word of the
  // profile path, the text now holds those names with that word replaced, and the stages that look for
  // them look for that form too.
  std::optional<std::string> user_left, profile_left;
  if (user_text) user_left = name_entries.left_of(*user_text, limit);
  if (profile_text) profile_left = name_entries.left_of(*profile_text, limit);
  if (user_text) t = stage::user_home(t, *user_text, limit);
  if (user_left) t = stage::user_home(t, *user_left, limit);
  t = stage::home_paths(t, limit);
  if (profile_text) t = stage::profile_path(t, *profile_text, limit);
  if (profile_left) t = stage::profile_path(t, *profile_left, limit);
  if (user_text) t = stage::user_users_path(t, *user_text, limit);
  if (user_left) t = stage::user_users_path(t, *user_left, limit);
  t = stage::users_paths(t, limit);
  t = stage::sids(t, limit);
  if (user_text) t = stage::user_name(t, *user_text, limit);
  if (user_left) t = stage::user_name(t, *user_text, limit, *user_left);
  t = stage::syslog_hosts(t, *valid_names, limit);
  t = stage::urls(t, limit);
  t = stage::emails(t, limit);
  t = stage::locations(t, limit);
  t = stage::device_ids(t, limit);
  t = stage::hex_tokens(t, limit);
  t = stage::usb_ifnames(t, limit);
  t = stage::macs(t, limit);
  t = stage::network_names(t, limit);
  t = stage::ssid_assignments(t, limit);
  t = stage::ipv4(t, limit);
  t = stage::ipv6(t, limit);
  t = stage::domains(t, limit);
  return t;
}

std::string redact(std::string_view text, const RedactionNames& names, std::optional<std::string_view> user) {
  const std::optional<std::string> profile = read_profile();
  return redact_with(text, names, user, profile ? std::optional<std::string_view>(*profile) : std::nullopt);
}

}  // namespace qv::redact
