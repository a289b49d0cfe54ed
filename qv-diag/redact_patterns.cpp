#include "qv-diag/redact_patterns.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "qv-base/text.h"

namespace qv::redact {
namespace {

struct Definition {
  std::string_view name;
  std::string_view text;
  // What is compiled instead of `text` where that would cost time quadratic in the length of a text:
  // RE_URL and RE_EMAIL rescan a run of scheme or local-part characters from every start inside it. The
  // same pattern with (*SKIP) after the run resumes a failed attempt at the run's end instead, and
  // matches exactly what `text` matches: the run can only be taken whole (its class excludes the
  // character that must follow it, and an earlier stage's placeholder, which it also holds, begins with
  // "<", which the class excludes too), and every start inside it reaches the same end and fails the same
  // way, or fails at once inside a placeholder, at its ">". The runs that may hold placeholders are taken
  // a class run at a time, not a character per repeat of their group, which would cost a backtracking
  // frame for each character.
  std::string_view engine_text = {};
};

// clang-format off
constexpr std::size_t kCompiledCount = kPatternCount + 4;

// What the stages before those of URLs and e-mail addresses write that can stand inside one: the user's
// name, a system-log host, an account SID's number. The two patterns take each as a unit of the URL or of
// the address's local part or domain labels, so that the URL's host or the address is still judged whole:
// else the URL or address ends at the placeholder's "<", and its host after it is left to the domain
// stage, which takes no name after "@", "." or "-".
#define QV_EARLIER_WORD "<用户>|<主机>|<SID>"

// RE_USERS_PATH's text, also the start of a pattern derived from it. A name with spaces ends at any
// carriage return, as at a line feed, not only at one before the line's end: a CR LF written through a
// text-mode stream becomes CR CR LF, and text after a lone CR (a line written over) is no more of the name;
// else only its first word would be taken and its later words would stay.
#define QV_RE_USERS_PATH \
  R"((?im)(?<![A-Za-z0-9])[a-z]:(?:\\+|/)users(?:\\+|/)(?:(?:[^\\/\r\n"'<>:|*?]|(?<=\p{L})'(?=\p{L}))+(?=[\\/"'<>:|*?\r]|$)|(?:[^\\/\s"'<>:|*?]|(?<=\p{L})'(?=\p{L}))+))"

constexpr std::array<Definition, kCompiledCount> kDefinitions{{
    {"RE_HEX32", R"(\b[0-9a-fA-F]{32}\b)"},
    {"RE_NETWORK_NAME",
     R"((?im)\b(?:connection|ssid)(?:[ \t]+|[ \t]*[=:][ \t]*)(?:'[^\n]*?'(?=[ \t]*\(|[ \t]*$)|'[^'\n]*'|"[^"\n]*"))"},
    {"RE_SID", R"((?i)(S-1-5-21-|S-1-12-1-)\d+(?:-\d+){2,3})"},
    {"RE_SYSLOG_HOST",
     R"((?m)^(\s*(?:[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d(?:\.\d+)?|\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?(?:Z|[+-]\d\d:?\d\d)?) )(?!(?:TRACE|DEBUG|INFO|WARN|ERROR) )([^\s:\[\]]+)(?= [\w.@-]+(?:\[\d+\])?:))"},
    {"RE_LOCATION_CITY", R"(· [^·\n]+, [A-Z]{2}(?= ·|\s*$))"},
    {"RE_LOCATION_COUNTRY", R"(· [A-Z]{3}\s*$)"},
    {"RE_USERS_PATH", QV_RE_USERS_PATH},
    {"RE_MAC",
     R"((?<![\w:-])(?:[0-9A-Fa-f]{2}-){5}[0-9A-Fa-f]{2}(?![\w:-])|(?<![\w:-])(?:[0-9A-Fa-f]{2}:){5}[0-9A-Fa-f]{2}(?![\w:-]))"},
    {"RE_URL", R"((?i)\b[a-z][a-z0-9+.-]*:(?:\\?/){2}(?:[^\s"'<>)\]]|(?-i:)" QV_EARLIER_WORD R"())+)",
     R"((?i)\b[a-z][a-z0-9+.-]*+(*SKIP):(?:\\?/){2}(?:[^\s"'<>)\]]++|(?-i:)" QV_EARLIER_WORD R"())++)"},
    {"RE_HOME_PATH", R"(/home/[^/\s"'<>]+)"},
    {"RE_PATH_OR_DOMAIN",
     R"((?<![\w.@-])(?:/(?:home|usr|etc|var|run|tmp|opt|proc|sys|dev|lib|srv)/[^\s"'<>]*|(?:[A-Za-z0-9-]+\.)+[A-Za-z]{2,63}(?![\w-]|\.\w)))"},
    {"RE_IPV4", R"(\b(\d{1,3})\.\d{1,3}\.\d{1,3}\.\d{1,3}\b)"},
    {"RE_IPV6", R"((?<![\w:])[0-9A-Fa-f]{0,4}(?::[0-9A-Fa-f]{0,4}){2,8}(?:%[\w.]+)?(?:/\d{1,3})?(?![\w:]))"},
    {"RE_DEVICE_ID", R"(\b[0-9A-Fa-f]{8}-[0-9A-Fa-f]{16}\b|\b[0-9a-fA-F]{40}\b)"},
    {"RE_EMAIL",
     R"((?:[^\s@<>"'(),;]|)" QV_EARLIER_WORD R"()+@(?:[A-Za-z0-9-]|)" QV_EARLIER_WORD R"()+(?:\.(?:[A-Za-z0-9-]|)" QV_EARLIER_WORD R"()+)+)",
     R"((?:[^\s@<>"'(),;]++|)" QV_EARLIER_WORD R"()++(*SKIP)@(?:[A-Za-z0-9-]++|)" QV_EARLIER_WORD R"()++(?:\.(?:[A-Za-z0-9-]++|)" QV_EARLIER_WORD R"()++)+)"},
    {"RE_USB_NET_IFNAME", R"(\b(enx|wlx)[0-9a-fA-F]{12}\b)"},
    {"RE_SSID_ASSIGN", R"((?i)\bssid[ \t]*[=:][ \t]*[^\s,;'"]+)"},
    {"network name, plainly quoted",
     R"((?im)\b(?:connection|ssid)(?:[ \t]+|[ \t]*[=:][ \t]*)(?:'[^'\n]*'|"[^"\n]*"))"},
    {"closing quote of a network name", R"((?m)'(?=[ \t]*\(|[ \t]*$))"},
    {"opening quote of a network name", R"((?i)\b(?:connection|ssid)(?:[ \t]+|[ \t]*[=:][ \t]*)['"])"},
    {"users path where the search starts", R"(\G)" QV_RE_USERS_PATH},
}};
// clang-format on
#undef QV_RE_USERS_PATH
#undef QV_EARLIER_WORD

struct Cell {
  std::once_flag once;
  std::optional<regex::Regex> re;
};
std::array<Cell, kCompiledCount> cells;  // compiled once per process, then read-only

bool is_apostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }

bool is_ascii_alnum(char32_t c) {
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9');
}

// Appends one character of a name: an apostrophe of either kind as a class, anything else escaped.
void append_name_char(std::string_view name, std::size_t& pos, std::string& pattern) {
  const std::size_t start = pos;
  const char32_t c = text::decode(name, pos);
  if (is_apostrophe(c)) {
    pattern += "['’]";
  } else {
    pattern += regex::escape(name.substr(start, pos - start));
  }
}

}  // namespace

std::string_view pattern_name(Pattern p) { return kDefinitions[static_cast<std::size_t>(p)].name; }
std::string_view pattern_text(Pattern p) { return kDefinitions[static_cast<std::size_t>(p)].text; }

std::string_view engine_text(Pattern p) {
  const Definition& d = kDefinitions[static_cast<std::size_t>(p)];
  return d.engine_text.empty() ? d.text : d.engine_text;
}

const regex::Regex& pattern(Pattern p) {
  Cell& cell = cells[static_cast<std::size_t>(p)];
  std::call_once(cell.once, [&] {
    auto compiled = regex::Regex::compile(engine_text(p));
    if (!compiled) {
      std::fprintf(stderr, "redactor pattern compiles: %s: %s\n", std::string(pattern_name(p)).c_str(),
                   compiled.error().display().c_str());
      std::abort();
    }
    cell.re.emplace(std::move(*compiled));
  });
  return *cell.re;
}

std::string escape_name_pattern(std::string_view name) {
  std::string pattern;
  if (name.empty()) return pattern;
  std::size_t pos = 0;
  append_name_char(name, pos, pattern);
  escape_name_tail(name.substr(pos), pattern);
  return pattern;
}

void escape_name_tail(std::string_view rest, std::string& pattern) {
  std::size_t pos = 0;
  while (pos < rest.size()) append_name_char(rest, pos, pattern);
}

std::string name_pattern(std::string_view escaped, std::string_view name) {
  if (name.empty()) return std::string(escaped);
  std::size_t pos = 0;
  const char32_t first = text::decode(name, pos);
  // The last character starts at the last byte that is not a continuation byte.
  std::size_t last_start = name.size() - 1;
  while (last_start > 0 && (static_cast<unsigned char>(name[last_start]) & 0xC0) == 0x80) --last_start;
  const char32_t last = text::decode(name, last_start);
  std::string out;
  if (is_ascii_alnum(first)) out += "(?<![A-Za-z0-9])";
  out += escaped;
  if (is_ascii_alnum(last)) out += "(?![A-Za-z0-9])";
  return out;
}

std::string strip_apostrophes(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t pos = 0;
  while (pos < name.size()) {
    const std::size_t start = pos;
    if (!is_apostrophe(text::decode(name, pos))) out.append(name.substr(start, pos - start));
  }
  return out;
}

std::vector<std::string> escaped_path_parts(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(regex::escape(path.substr(start, end - start)));
    start = end + 1;
  }
  return parts;
}

std::string_view cut_ipv6_token(std::string_view token) { return token.substr(0, token.find_first_of("%/")); }

std::string_view skip_chars(std::string_view text, std::size_t n) { return text::skip_scalars(text, n); }

}  // namespace qv::redact
