/*
 * Reads a Kernel-Power record's XML by plain substring search and turns ids 506 and 507 into
 * standby PowerEvents. The event id and the SystemTime are required, and a record lacking either
 * gives nothing. The Reason is optional, and an unreadable one only leaves it empty. Every number
 * goes through parse_record_number, the one strict decimal reader.
 */
#include "qv-service/kernel_power.h"

#include <limits>

#include "qv-base/text.h"
#include "qv-base/time.h"

namespace qv::power {

namespace {

// The event id's element text: "<EventID" followed by ">" or a blank, then after the next ">" up to "<".
std::optional<std::string_view> event_id_text(std::string_view xml) {
  constexpr std::string_view kName = "<EventID";
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = xml.find(kName, from);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t after = at + kName.size();
    // The character after the name must be '>' or a blank, so "<EventIDs>" is passed over. The '>'
    // search then skips any attributes: "<EventID Qualifiers=''> 506 </EventID>" gives " 506 ".
    if (after < xml.size() && (xml[after] == '>' || xml[after] == ' ')) {
      const std::size_t gt = xml.find('>', after);
      if (gt == std::string_view::npos) return std::nullopt;
      const std::size_t lt = xml.find('<', gt + 1);
      if (lt == std::string_view::npos) return std::nullopt;
      return xml.substr(gt + 1, lt - gt - 1);
    }
    // The search resumes past the rejected match, so a real EventID later in the text is still
    // found; a bare "<EventID" at the very end finds nothing more.
    from = after;
  }
}

std::optional<Ticks> system_time(std::string_view xml) {
  // The blank after the name is required, so "<TimeCreated/>" matches nothing and the record is
  // unreadable.
  constexpr std::string_view kTag = "<TimeCreated ";
  constexpr std::string_view kAttr = "SystemTime=";
  const std::size_t at = xml.find(kTag);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t end = xml.find('>', at);
  if (end == std::string_view::npos) return std::nullopt;
  // The attribute is only looked for inside the TimeCreated start tag, up to its first '>'.
  const std::string_view tag = xml.substr(at, end - at);
  const std::size_t attr = tag.find(kAttr);
  if (attr == std::string_view::npos) return std::nullopt;
  const std::size_t q = attr + kAttr.size();
  // The value must open with a quote right after '=', so an unquoted SystemTime is rejected.
  if (q >= tag.size() || (tag[q] != '"' && tag[q] != '\'')) return std::nullopt;
  // The closing quote must be the same kind as the opening one and lie inside the tag; "'…\""
  // finds none and gives nothing.
  const std::size_t close = tag.find(tag[q], q + 1);
  if (close == std::string_view::npos) return std::nullopt;
  const auto t = time::parse_rfc3339(tag.substr(q + 1, close - q - 1));
  if (!t) return std::nullopt;
  return time::to_filetime(*t);
}

std::optional<std::uint32_t> reason(std::string_view xml) {
  std::string_view tag = "<Data Name='Reason'>";
  std::size_t at = xml.find(tag);
  // The single-quoted form is tried first, then the double-quoted one; any other Name, such as
  // 'Other', leaves the reason empty.
  if (at == std::string_view::npos) {
    tag = "<Data Name=\"Reason\">";
    at = xml.find(tag);
    if (at == std::string_view::npos) return std::nullopt;
  }
  const std::size_t from = at + tag.size();
  const std::size_t lt = xml.find('<', from);
  if (lt == std::string_view::npos) return std::nullopt;
  // The text up to the next '<' follows the same number rules, so "", "+", "-1" and "12a" all give
  // no reason.
  return parse_record_number(xml.substr(from, lt - from));
}

}  // namespace

std::optional<std::uint32_t> parse_record_number(std::string_view text) {
  text = qv::text::trim(text);
  // Blanks are trimmed before the sign is removed, so " +42 " is 42; only one '+' goes, so "++1"
  // fails the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The value is checked after every digit, so the 64-bit total stays small. "4294967295" is
    // accepted, while "4294967296" fails on its last digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<PowerEvent> parse_kernel_power_record(std::string_view xml) {
  const auto id_text = event_id_text(xml);
  if (!id_text) return std::nullopt;
  const auto id = parse_record_number(*id_text);
  if (!id) return std::nullopt;
  const auto at = system_time(xml);
  if (!at) return std::nullopt;
  // A missing Reason does not reject the record; the empty optional goes into the event.
  const auto why = reason(xml);
  if (*id == kStandbyEnterId) return PowerEvent::standby_enter(*at, why);
  if (*id == kStandbyExitId) return PowerEvent::standby_exit(*at, why);
  // A readable record with any other id, such as 505, gives nothing.
  return std::nullopt;
}

}  // namespace qv::power
