// The end of a text cut short before redaction. The pass recognises an identifier only whole, and some
// only with what follows them (a name's other words, a quotation's closing quote, a location's country
// code, a system-log host's program field); so whatever of the text's end the cut may have made
// unrecognisable goes before the pass sees it.
//
// One removal can expose the next (a name's first word that goes may have held a quotation's closing
// quote), so they repeat until none removes anything. A removal looks again only once another has cut
// the line since, what it leaves being whole as far as it is concerned (the part of a location line
// before a middle dot it cut at), except the names' removal, which looks again at once: the word a name's
// beginning starts in can also hold the end of another name written against it ("Ann Lee\Ann Lee"), and
// what is left then ends in that name's first words. Each looks only at the end of the line, what it
// needs from the rest found once, so the repeats cost time in what they remove, not in the line's length.
#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include "qv-base/text.h"
#include "qv-diag/redact.h"
#include "qv-diag/redact_patterns.h"
#include "qv-diag/redact_stages.h"

namespace qv::redact {
namespace {

constexpr std::string_view kMiddleDot = "\u00B7";
constexpr std::size_t kNone = std::string_view::npos;

// The length of the text before the white space that ends at `end`.
std::size_t before_white_space(std::string_view text, std::size_t end) {
  while (end > 0 && white_at(text, char_before(text, end))) end = char_before(text, end);
  return end;
}

// The last line of a cut text, with what the removal steps need of it found once. Each step takes the
// length of the line kept so far and returns the length it keeps.
class LastLine {
 public:
  explicit LastLine(std::string_view line) : line_(line) {
    find_location_dots();
    find_fifth_word();
    find_quotations();
  }

  // A location line loses what follows its last middle dot: a city or country cut short is no longer one.
  std::size_t without_open_location(std::size_t end) {
    while (!dots_.empty() && dots_.back() >= end) dots_.pop_back();
    return dots_.empty() ? end : dots_.back();
  }

  // A system-log line whose host is its last word loses the host: the host is recognised only by the
  // program field after it, which the cut took. Whether a program field would make it a host is asked of
  // the host pattern itself; the host follows a timestamp of at most three words.
  std::size_t without_open_syslog_host(std::size_t end) const {
    if (end > fifth_word_) return end;
    const std::string_view trimmed = text::trim_end(line_.substr(0, end));
    const std::string probe = std::string(trimmed) + " x:";
    regex::Matches m(pattern(Pattern::kSyslogHost), probe);
    const auto found = m.next();
    if (!found || !*found) return end;
    const auto host = m.group(2);
    return host && host->end == trimmed.size() ? host->start : end;
  }

  // A network name's quotation that the kept text does not show closed loses its opening quote and all
  // after it: the name is recognised only with its closing quote. Other quotation marks open nothing.
  std::size_t without_open_quotation(std::size_t end) {
    while (!quotations_.empty() && quotations_.back().open >= end) quotations_.pop_back();
    if (quotations_.empty() || quotations_.back().closed <= end) return end;
    return quotations_.back().open;
  }

 private:
  // A network name's opening quote, and how much of the line must be kept for the name to show closed.
  struct Quotation {
    std::size_t open;
    std::size_t closed;  // kNone when the line does not close it
  };

  void find_location_dots() {
    const std::string_view rest = line_.substr(std::min(line_.find_first_not_of(" \t"), line_.size()));
    if (std::none_of(kNetworkLabels.begin(), kNetworkLabels.end(),
                     [&](std::string_view label) { return rest.starts_with(label); })) {
      return;
    }
    for (std::size_t at = line_.find(kMiddleDot); at != kNone; at = line_.find(kMiddleDot, at + 1)) {
      dots_.push_back(at);
    }
  }

  void find_fifth_word() {
    std::size_t words = 0;
    bool in_word = false;
    for (std::size_t pos = 0; pos < line_.size();) {
      const std::size_t at = pos;
      const bool white = text::is_white_space(text::decode(line_, pos));
      if (!white && !in_word && ++words == 5) {
        fifth_word_ = at;
        return;
      }
      in_word = !white;
    }
  }

  // The quotations that RE_NETWORK_NAME would match, in order: where each opens, and from where on the
  // kept text shows it closed. A double-quoted name closes at the next double quote. A single-quoted one
  // may hold single quotes, and only the pattern's first form (the quote followed by blanks and "(")
  // closes it for sure: the text the cut took could make a quote followed by anything else, or by the
  // line's end, part of one longer name. After a quotation not closed, nothing counts.
  void find_quotations() {
    regex::Matches openings(pattern(Pattern::kNetworkNameOpening), line_);
    for (;;) {
      const auto found = openings.next();
      if (!found) {
        quotations_.push_back({0, kNone});  // cannot tell where names are: keep none of the line
        return;
      }
      if (!*found) return;
      const std::size_t open = openings.match().end - 1;
      const std::size_t closed = closed_from(open);
      quotations_.push_back({open, closed});
      if (closed == kNone) return;
      openings.skip_to(closed);
    }
  }

  std::size_t closed_from(std::size_t open) const {
    if (line_[open] == '"') {
      const std::size_t quote = line_.find('"', open + 1);
      return quote == kNone ? kNone : quote + 1;
    }
    for (std::size_t quote = line_.find('\'', open + 1); quote != kNone; quote = line_.find('\'', quote + 1)) {
      const std::size_t next = line_.find_first_not_of(" \t", quote + 1);
      if (next != kNone && line_[next] == '(') return next + 1;
    }
    return kNone;
  }

  std::string_view line_;
  std::vector<std::size_t> dots_;   // of a location line, in order
  std::size_t fifth_word_ = kNone;  // where the line's fifth word starts
  std::vector<Quotation> quotations_;
};

}  // namespace

std::size_t char_before(std::string_view text, std::size_t end) {
  std::size_t at = end - 1;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

bool white_at(std::string_view text, std::size_t at) { return text::is_white_space(text::decode(text, at)); }

std::size_t before_last_word(std::string_view text, std::size_t end) {
  while (end > 0 && !white_at(text, char_before(text, end))) end = char_before(text, end);
  return end;
}

NameStarts::NameStarts(const RedactionNames& names, std::optional<std::string_view> user) {
  std::vector<std::string_view> list;
  for (const auto& entry : names) list.push_back(entry.first);
  if (user && !user->empty()) list.push_back(*user);
  for (const std::string_view name : list) {
    // Each beginning of the name that ends with one of its words.
    bool after_word = false;
    for (std::size_t pos = 0; pos < name.size();) {
      const std::size_t at = pos;
      const bool blank = text::is_white_space(text::decode(name, pos));
      if (blank && after_word) {
        const std::string_view start = name.substr(0, at);
        auto re = regex::Regex::compile("(?i)" + name_pattern(escape_name_pattern(start), start) + R"(\s*$)");
        // Each character of the name matches one character of at most four bytes. A beginning that does
        // not compile is left out, as the pass leaves out such a name.
        if (re) starts_.push_back({std::move(*re), 4 * text::count_scalars(start)});
      }
      after_word = !blank;
    }
  }
}

std::size_t NameStarts::keep_before(std::string_view line, std::size_t end) const {
  // A beginning ends with a word, so where it matches it ends where the trailing white space begins, and
  // only that far back need be searched.
  const std::size_t trimmed = before_white_space(line, end);
  std::size_t earliest = end;
  for (const Start& s : starts_) {
    std::size_t from = trimmed > s.reach ? trimmed - s.reach : 0;
    while (from > 0 && (static_cast<unsigned char>(line[from]) & 0xC0) == 0x80) --from;
    // One character more, for the guard that looks behind the name.
    const std::size_t text_start = from > 0 ? char_before(line, from) : 0;
    regex::Matches m(s.re, line.substr(text_start, end - text_start));
    m.skip_to(from - text_start);
    const auto found = m.next();
    if (!found) return 0;  // cannot tell where names are: keep none of the line
    if (*found) earliest = std::min(earliest, text_start + m.match().start);
  }
  return earliest == end ? end : before_last_word(line, earliest);
}

std::string keep_before_cut(std::string_view cut, const NameStarts& names) {
  // Read as the pass reads it, ill-formed sequences as U+FFFD.
  const std::string valid = text::decode_lossy(cut);
  const std::string_view text = std::string_view(valid).substr(0, before_last_word(valid, valid.size()));
  // What the pass needs to see after an identifier never lies beyond the end of its line, so only the
  // last line can hold something that the cut left unrecognisable.
  const std::size_t line_start = text.rfind('\n') + 1;
  const std::string_view line = text.substr(line_start);
  LastLine last(line);
  const std::array<std::function<std::size_t(std::size_t)>, 5> removals{
      [&](std::size_t end) { return before_last_word(line, end); },
      [&](std::size_t end) { return last.without_open_location(end); },
      [&](std::size_t end) { return last.without_open_syslog_host(end); },
      [&](std::size_t end) { return last.without_open_quotation(end); },
      [&](std::size_t end) {
        // Until nothing goes; each look that removes something drops at least a word.
        for (std::size_t kept = end; end > 0 && (kept = names.keep_before(line, end)) != end;) end = kept;
        return end;
      },
  };
  std::array<std::size_t, removals.size()> kept;  // by each removal when it last looked
  kept.fill(kNone);
  std::size_t end = line.size();
  for (bool removed = true; removed && end > 0;) {
    removed = false;
    for (std::size_t i = 0; i < removals.size(); ++i) {
      if (end == kept[i]) continue;
      const std::size_t before = end;
      end = kept[i] = removals[i](end);
      removed = removed || end != before;
    }
  }
  return std::string(text.substr(0, line_start + end));
}

}  // namespace qv::redact
