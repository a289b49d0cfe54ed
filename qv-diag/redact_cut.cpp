// The end of a text cut short before redaction. The pass recognises an identifier only whole, and some
// only with what follows them (a name's other words, a quotation's closing quote, a location's country
// code, a system-log host's program field); so whatever of the text's end the cut may have made
// unrecognisable goes before the pass sees it.
#include <algorithm>
#include <vector>

#include "qv-base/text.h"
#include "qv-diag/redact.h"
#include "qv-diag/redact_patterns.h"
#include "qv-diag/redact_stages.h"

namespace qv::redact {
namespace {

constexpr std::string_view kMiddleDot = "\u00B7";

// The text up to its last white space: its last word may be the start of a longer one.
std::string_view without_last_word(std::string_view text) {
  std::size_t keep = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = text::next_scalar(text, pos);
    if (c && text::is_white_space(*c)) keep = pos;
  }
  return text.substr(0, keep);
}

// A location line loses what follows its last middle dot: a city or country cut short is no longer one.
std::string_view without_open_location(std::string_view line) {
  const std::string_view rest = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
  const bool labelled = std::any_of(kNetworkLabels.begin(), kNetworkLabels.end(),
                                    [&](std::string_view label) { return rest.starts_with(label); });
  const std::size_t dot = line.rfind(kMiddleDot);
  return labelled && dot != std::string_view::npos ? line.substr(0, dot) : line;
}

// A system-log line whose host is its last word loses the host: the host is recognised only by the
// program field after it, which the cut took. Whether a program field would make it a host is asked of
// the host pattern itself.
std::string_view without_open_syslog_host(std::string_view line) {
  const std::string_view trimmed = text::trim_end(line);
  const std::string probe = std::string(trimmed) + " x:";
  regex::Matches m(pattern(Pattern::kSyslogHost), probe);
  const auto found = m.next();
  if (!found || !*found) return line;
  const auto host = m.group(2);
  return host && host->end == trimmed.size() ? line.substr(0, host->start) : line;
}

// A quotation left open loses its opening quote and all after it: a quoted network name is recognised
// only with its closing quote. An apostrophe between two letters opens nothing.
std::string_view without_open_quotation(std::string_view line) {
  regex::Matches quotes(pattern(Pattern::kQuoteMark), line);
  char open = 0;
  std::size_t open_at = 0;
  for (;;) {
    const auto found = quotes.next();
    if (!found) return {};  // cannot tell where quotations are: keep none of the line
    if (!*found) break;
    const std::size_t at = quotes.match().start;
    if (open == 0) {
      open = line[at];
      open_at = at;
    } else if (line[at] == open) {
      open = 0;
    }
  }
  return open == 0 ? line : line.substr(0, open_at);
}

// Where `line` ends with `prefix`, followed by nothing but white space, as the pass would match a name:
// letter case aside, either apostrophe, not inside a longer word.
std::optional<std::size_t> ends_with_name_start(std::string_view line, std::string_view prefix) {
  const auto re = regex::Regex::compile("(?i)" + name_pattern(escape_name_pattern(prefix), prefix) + R"(\s*$)");
  if (!re) return std::nullopt;  // the pass skips such a name too
  regex::Matches m(*re, line);
  const auto found = m.next();
  if (!found || !*found) return std::nullopt;
  return m.match().start;
}

// Trailing words that begin a name of several words (its other words were cut off) go, with the whole
// word that the name begins in.
std::string_view without_name_start(std::string_view line, const std::vector<std::string_view>& names) {
  std::optional<std::size_t> earliest;
  for (const std::string_view name : names) {
    // Each beginning of the name that ends with one of its words.
    bool after_word = false;
    for (std::size_t pos = 0; pos < name.size();) {
      const std::size_t at = pos;
      const bool blank = text::is_white_space(text::decode(name, pos));
      if (blank && after_word) {
        const auto start = ends_with_name_start(line, name.substr(0, at));
        if (start && (!earliest || *start < *earliest)) earliest = start;
      }
      after_word = !blank;
    }
  }
  if (!earliest) return line;
  std::size_t word_start = 0;
  for (std::size_t pos = 0; pos < *earliest;) {
    if (text::is_white_space(text::decode(line, pos))) word_start = pos;
  }
  return line.substr(0, word_start);
}

}  // namespace

std::string keep_before_cut(std::string_view cut, const RedactionNames& names, std::optional<std::string_view> user) {
  // Read as the pass reads it, ill-formed sequences as U+FFFD.
  const std::string valid = text::decode_lossy(cut);
  const std::string_view text = without_last_word(valid);
  // What the pass needs to see after an identifier never lies beyond the end of its line, so only the
  // last line can hold something that the cut left unrecognisable.
  const std::size_t line_start = text.rfind('\n') + 1;
  std::string_view line = text.substr(line_start);
  if (line.empty()) return std::string(text);
  std::vector<std::string_view> name_list;
  for (const auto& entry : names) name_list.push_back(entry.first);
  if (user && !user->empty()) name_list.push_back(*user);
  line = without_open_location(line);
  line = without_open_syslog_host(line);
  line = without_open_quotation(line);
  line = without_name_start(line, name_list);
  return std::string(text.substr(0, line_start + line.size()));
}

}  // namespace qv::redact
