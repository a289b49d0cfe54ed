// Stages 10 to 21 of the redaction pass: URLs, e-mail addresses, locations, device identifiers, hex tokens,
// interface and MAC addresses, network names, IPv4 and IPv6 addresses, domain names.
#include <algorithm>
#include <vector>

#include "qv-base/text.h"
#include "qv-diag/redact.h"
#include "qv-diag/redact_patterns.h"
#include "qv-diag/redact_stages.h"

namespace qv::redact {
namespace {

constexpr std::string_view kUrlWord = "<网址>";
constexpr std::string_view kEmailWord = "<邮箱>";
constexpr std::string_view kLocationWord = "· <位置>";
constexpr std::string_view kMacWord = "<MAC>";
constexpr std::string_view kNetworkWord = "<网络名>";
constexpr std::string_view kIpv6Word = "<IPv6>";
constexpr std::string_view kDomainWord = "<域名>";
constexpr std::array<std::string_view, 4> kReverseDomainFirst{"io", "com", "org", "net"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string replace_all_with(Pattern p, std::string_view text, std::string_view word, std::uint32_t limit) {
  return replace_matches(
      pattern(p), text, [&](std::string_view, regex::Span) { return std::string(word); }, limit);
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Whether the URL (as matched) points at an allowed host and may stay.
bool url_is_allowed(std::string_view m) {
  std::string plain;
  plain.reserve(m.size());
  for (const char c : m) {
    if (c != '\\') plain += c;
  }
  const std::size_t scheme_end = plain.find("://");
  if (scheme_end == std::string::npos) return false;
  std::string_view authority = std::string_view(plain).substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close);
    host.remove_prefix(std::min(host.find_first_not_of('['), host.size()));
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty()) return false;
  return is_allowed_host(text::to_lower(host));
}

// "…" and the last four characters of the match.
std::string last_four(std::string_view m, regex::Span) {
  const std::size_t chars = text::count_scalars(m);
  return "…" + std::string(chars < 4 ? m : skip_chars(m, chars - 4));
}

bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }

// Whether a dotted name that the domain pattern matched stays as it is.
bool keep_dotted_name(std::string_view m) {
  if (m.starts_with('/')) return true;  // a path under a system folder
  const std::string lower = text::to_lower(m);
  if (is_allowed_host(lower)) return true;
  const std::vector<std::string_view> labels = split(lower, '.');
  if (contains(kKeptExtensions, labels.back())) return true;  // a file name
  if (labels.size() >= 3 && contains(kReverseDomainFirst, labels.front())) return true;
  // A dotted type name such as Foundation.URLSession. The labels are ASCII (the pattern allows no more).
  const std::vector<std::string_view> original = split(m, '.');
  const bool capitalised = std::all_of(original.begin(), original.end(), [](std::string_view label) {
    return !label.empty() && ascii_upper(label.front());
  });
  return capitalised && std::any_of(original.back().begin(), original.back().end(), ascii_lower);
}

// The stage's own loop with what it writes for each match.
std::string replace_by_stage(Pattern p, std::string_view text, std::uint32_t limit) {
  return replace_matches(
      pattern(p), text, [p](std::string_view m, regex::Span) { return written_for(p, m); }, limit);
}

}  // namespace

bool is_allowed_host(std::string_view host) { return contains(kAllowedHosts, host); }

std::string written_for(Pattern p, std::string_view m) {
  switch (p) {
    case Pattern::kUrl:
      return url_is_allowed(m) ? std::string(m) : std::string(kUrlWord);
    case Pattern::kMac:
      return std::string(kMacWord);
    case Pattern::kNetworkName:
      // The keyword and its separator stay, the quoted name goes.
      return std::string(m.substr(0, m.find_first_of("'\""))) + std::string(kNetworkWord);
    case Pattern::kSsidAssign: {
      std::size_t end = m.find_first_of("=:");
      end = end == std::string_view::npos ? m.size() : end + 1;
      // Keep the white space after the separator.
      while (end < m.size()) {
        std::size_t next = end;
        if (!text::is_white_space(text::decode(m, next))) break;
        end = next;
      }
      return std::string(m.substr(0, end)) + std::string(kNetworkWord);
    }
    case Pattern::kIpv6: {
      const std::string_view address = cut_ipv6_token(m);
      const auto colons = static_cast<std::size_t>(std::count(address.begin(), address.end(), ':'));
      const bool compressed = address.find("::") != std::string_view::npos;
      // Times of day and other short colon groups, and the bare "::", are no addresses.
      if ((colons < 5 && !compressed) || address == "::") return std::string(m);
      const std::vector<std::string_view> groups = split(address, ':');
      if (groups.front().empty()) return std::string(kIpv6Word);
      // Nine groups: a full address followed by a port.
      if (colons == 8 && !compressed) return std::string(groups.front()) + "::/16:" + std::string(groups.back());
      return std::string(groups.front()) + "::/16";
    }
    default:
      return std::string(m);
  }
}

std::string redact_location_line(std::string_view line, std::uint32_t match_limit) {
  const std::string_view rest = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
  const bool labelled = std::any_of(kNetworkLabels.begin(), kNetworkLabels.end(),
                                    [&](std::string_view label) { return rest.starts_with(label); });
  if (!labelled) return std::string(line);
  const std::string city = replace_all_with(Pattern::kLocationCity, line, kLocationWord, match_limit);
  return replace_all_with(Pattern::kLocationCountry, city, kLocationWord, match_limit);
}

namespace stage {

std::string urls(std::string_view text, std::uint32_t limit) { return replace_by_stage(Pattern::kUrl, text, limit); }

std::string emails(std::string_view text, std::uint32_t limit) {
  return replace_all_with(Pattern::kEmail, text, kEmailWord, limit);
}

std::string locations(std::string_view text, std::uint32_t limit) {
  const bool labelled = std::any_of(kNetworkLabels.begin(), kNetworkLabels.end(),
                                    [&](std::string_view label) { return text.find(label) != std::string_view::npos; });
  if (!labelled) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (const std::string_view line : split(text, '\n')) {
    if (!first) out += '\n';
    first = false;
    out += redact_location_line(line, limit);
  }
  return out;
}

std::string device_ids(std::string_view text, std::uint32_t limit) {
  return replace_matches(pattern(Pattern::kDeviceId), text, last_four, limit);
}

std::string hex_tokens(std::string_view text, std::uint32_t limit) {
  return replace_matches(pattern(Pattern::kHex32), text, last_four, limit);
}

std::string usb_ifnames(std::string_view text, std::uint32_t limit) {
  return replace_matches(
      pattern(Pattern::kUsbNetIfname), text,
      [](std::string_view m, regex::Span) { return std::string(m.substr(0, 3)) + std::string(kMacWord); }, limit);
}

std::string macs(std::string_view text, std::uint32_t limit) { return replace_by_stage(Pattern::kMac, text, limit); }

// RE_NETWORK_NAME's first alternative (a single-quoted name that may hold quotes, closed by the first
// quote followed by "(" or the line's end) scans to the end of the line when no such quote follows, and
// did so again for each keyword on the line: time quadratic in the line's length. It matches exactly when
// such a quote follows on the line, and the match ends there; every match of the whole pattern starts
// where a match of the other two alternatives starts. So the closing quotes are found once, the keywords
// with the other two alternatives, and each match is then lengthened to its closing quote when it has
// one. The result is that of the replacement loop over RE_NETWORK_NAME.
std::string network_names(std::string_view text, std::uint32_t limit) {
  const auto replace = [](std::string_view m) { return written_for(Pattern::kNetworkName, m); };
  std::vector<std::size_t> closing;
  bool failed = false;
  {
    regex::Matches quotes(pattern(Pattern::kClosingQuote), text, limit);
    for (auto found = quotes.next(); found && *found; found = quotes.next()) closing.push_back(quotes.match().start);
    failed = !quotes.next();
  }
  if (failed) {
    return replace_matches(
        pattern(Pattern::kNetworkName), text, [&](std::string_view m, regex::Span) { return replace(m); }, limit);
  }

  std::size_t next_closing = 0;
  std::size_t line_end = 0;  // the end of the line that holds the current name's opening quote
  return replace_captures(
      pattern(Pattern::kNetworkNamePlain), text,
      [&](const regex::Matches& m, std::string_view whole) -> std::optional<Rewrite> {
        const regex::Span span = m.match();
        const std::size_t open = whole.find_first_of("'\"", span.start);
        std::size_t end = span.end;
        if (whole[open] == '\'') {
          while (next_closing < closing.size() && closing[next_closing] <= open) ++next_closing;
          if (line_end <= open) line_end = std::min(whole.find('\n', open), whole.size());
          if (next_closing < closing.size() && closing[next_closing] < line_end) end = closing[next_closing] + 1;
        }
        return Rewrite{span.start, end, replace(whole.substr(span.start, end - span.start))};
      },
      limit);
}

std::string ssid_assignments(std::string_view text, std::uint32_t limit) {
  return replace_by_stage(Pattern::kSsidAssign, text, limit);
}

std::string ipv4(std::string_view text, std::uint32_t limit) {
  return replace_matches(
      pattern(Pattern::kIpv4), text,
      [](std::string_view m, regex::Span) { return std::string(m.substr(0, m.find('.'))) + ".x.x.x"; }, limit);
}

std::string ipv6(std::string_view text, std::uint32_t limit) { return replace_by_stage(Pattern::kIpv6, text, limit); }

std::string domains(std::string_view text, std::uint32_t limit) {
  return replace_matches(
      pattern(Pattern::kPathOrDomain), text,
      [](std::string_view m, regex::Span) { return keep_dotted_name(m) ? std::string(m) : std::string(kDomainWord); },
      limit);
}

}  // namespace stage
}  // namespace qv::redact
