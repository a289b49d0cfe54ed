#include "qv-diag/bundle.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "qv-base/text.h"

namespace qv::bundle {

namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::size_t kUuidChars = 36;

time::WallTime whole_seconds(time::WallTime t) { return std::chrono::floor<std::chrono::seconds>(t); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 8-4-4-4-12 hexadecimal digits at the start of `s`.
bool starts_hyphenated(std::string_view s) {
  if (s.size() < kUuidChars) return false;
  for (std::size_t i = 0; i < kUuidChars; ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// Redacts each line of `text` (split at every line feed) and joins them again.
std::string redact_lines(std::string_view text, const redact::RedactionNames& names,
                         std::optional<std::string_view> user, const redact::NameStarts& starts) {
  std::string out;
  for (;;) {
    const std::size_t lf = text.find('\n');
    out += redact_line(text.substr(0, lf), names, user, starts);
    if (lf == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(lf + 1);
  }
  return out;
}

// Every string value of `v`, however deep; keys stay.
void redact_strings(json::Value& v, const redact::RedactionNames& names, std::optional<std::string_view> user,
                    const redact::NameStarts& starts) {
  if (std::string* s = v.as_string()) {
    *s = redact_text(*s, names, user, starts, nullptr);
  } else if (json::Array* a = v.as_array()) {
    for (json::Value& item : *a) redact_strings(item, names, user, starts);
  } else if (json::Object* o = v.as_object()) {
    for (json::Member& m : *o) redact_strings(m.value, names, user, starts);
  }
}

template <class List>
void drop_oldest_quarter(List& list) {
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() / 4));
}

const std::string& text_of(const std::string& item) { return item; }
const std::string& text_of(const LogLine& line) { return line.text; }

template <class Item>
json::Value string_array(const std::vector<Item>& items) {
  json::Array a;
  a.reserve(items.size());
  for (const Item& item : items) a.emplace_back(text_of(item));
  return a;
}

json::Value timestamp(time::WallTime t) { return time::format_rfc3339(whole_seconds(t), 0); }

}  // namespace

Bundle new_bundle(std::string_view platform, time::WallTime created_at, std::string app, std::string os,
                  std::string device, time::WallTime from, time::WallTime to, EnvironmentMap environment,
                  std::optional<std::vector<std::string>> timeline, std::optional<std::string> diagnostics,
                  std::vector<LogLine> log) {
  Bundle b;
  b.platform = std::string(platform);
  b.created_at = whole_seconds(created_at);
  b.app = std::move(app);
  b.os = std::move(os);
  b.device = std::move(device);
  b.from = whole_seconds(from);
  b.to = whole_seconds(to);
  b.environment = std::move(environment);
  b.timeline = std::move(timeline);
  b.diagnostics = std::move(diagnostics);
  b.log = std::move(log);
  return b;
}

std::vector<std::string> session_ids(std::span<const ipc::HealthEvent> events) {
  constexpr std::string_view kPrefix = "session ";
  std::vector<std::string> ids;
  for (const ipc::HealthEvent& event : events) {
    if (event.kind != ipc::EventKind::TunnelStarted || !event.detail) continue;
    const std::string_view detail = *event.detail;
    if (!detail.starts_with(kPrefix)) continue;
    // Only the hyphenated form: the list is not redacted, and the redactor takes a run of 32 digits for
    // an identifier.
    const std::string_view id = detail.substr(kPrefix.size(), kUuidChars);
    if (!starts_hyphenated(id) || std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
    ids.emplace_back(id);
  }
  return ids;
}

std::string keep_first_chars(std::string_view text, std::size_t n) { return std::string(text::cut_scalars(text, n)); }

std::string keep_last_chars(std::string_view text, std::size_t n) {
  const std::size_t count = text::count_scalars(text);
  if (count <= n) return std::string(text);
  return std::string(text::skip_scalars(text, count - n));
}

std::string redact_text(std::string_view text, const redact::RedactionNames& names,
                        std::optional<std::string_view> user, const redact::NameStarts& starts, bool* cut) {
  if (text::count_scalars(text) > kRedactChars) {
    if (cut) *cut = true;
    return redact::redact(redact::keep_before_cut(text::cut_scalars(text, kRedactChars), starts), names, user);
  }
  return redact::redact(text, names, user);
}

namespace {

// A redacted line cut to kLineChars; "…" appended when anything was cut, here or before (`cut`).
std::string cut_line(std::string line, bool cut) {
  if (text::count_scalars(line) > kLineChars) {
    line.resize(text::cut_scalars(line, kLineChars).size());
    cut = true;
  }
  if (cut) line += kEllipsis;
  return line;
}

}  // namespace

std::string redact_line(std::string_view line, const redact::RedactionNames& names,
                        std::optional<std::string_view> user, bool cut) {
  return redact_line(line, names, user, redact::NameStarts(names, user), cut);
}

std::string redact_line(std::string_view line, const redact::RedactionNames& names,
                        std::optional<std::string_view> user, const redact::NameStarts& starts, bool cut) {
  // Redacted whole, then cut: a cut first could leave part of an identifier that no pattern matches. A
  // line that its reader cut short first loses what that cut left unrecognisable.
  const std::string kept = cut ? redact::keep_before_cut(line, starts) : std::string();
  std::string redacted = redact_text(cut ? std::string_view(kept) : line, names, user, starts, &cut);
  return cut_line(std::move(redacted), cut);
}

std::string redact_timeline_entry(std::string_view entry, const redact::RedactionNames& names,
                                  std::optional<std::string_view> user, const redact::NameStarts& starts) {
  auto event = json::parse(entry);
  if (!event || !event->is_object()) return redact_line(entry, names, user, starts);
  // Each text is redacted as itself, before it is escaped again: an escape such as "\n" would join the
  // letter n to the token after it.
  redact_strings(*event, names, user, starts);
  return cut_line(json::to_string(*event), false);
}

Bundle finalize(const Bundle& in, const redact::RedactionNames& names, std::optional<std::string_view> user) {
  const redact::NameStarts starts(names, user);
  Bundle out;
  out.format = in.format;
  out.platform = in.platform;
  out.created_at = whole_seconds(in.created_at);
  out.from = whole_seconds(in.from);
  out.to = whole_seconds(in.to);
  out.app = redact::redact(in.app, names, user);
  out.os = redact::redact(in.os, names, user);
  out.device = redact::redact(in.device, names, user);

  for (const auto& [key, value] : in.environment) {
    std::string new_key = redact::redact(key, names, user);
    if (out.environment.contains(new_key)) {
      for (unsigned counter = 2;; ++counter) {
        std::string numbered = new_key + " (" + std::to_string(counter) + ")";
        if (!out.environment.contains(numbered)) {
          new_key = std::move(numbered);
          break;
        }
      }
    }
    out.environment.emplace(std::move(new_key), keep_last_chars(redact_lines(value, names, user, starts), kValueChars));
  }

  if (in.timeline) {
    out.timeline.emplace();
    out.timeline->reserve(in.timeline->size());
    for (const std::string& entry : *in.timeline)
      out.timeline->push_back(redact_timeline_entry(entry, names, user, starts));
  }
  if (in.diagnostics)
    out.diagnostics = keep_last_chars(redact_lines(*in.diagnostics, names, user, starts), kDiagnosticsChars);

  const std::size_t first = in.log.size() > kLogLines ? in.log.size() - kLogLines : 0;
  out.log.reserve(in.log.size() - first);
  for (std::size_t i = first; i < in.log.size(); ++i)
    out.log.push_back({redact_line(in.log[i].text, names, user, starts, in.log[i].cut)});

  out.sessions = in.sessions;
  if (in.contact) {
    ipc::Contact contact;
    if (in.contact->email) contact.email = keep_first_chars(*in.contact->email, kEmailChars);
    if (in.contact->note) contact.note = keep_first_chars(*in.contact->note, kNoteChars);
    out.contact = std::move(contact);
  }

  // Oldest log lines go first, then the oldest timeline entries, a quarter at a time.
  for (;;) {
    if (to_json(out).size() <= kJsonBytes) break;
    if (out.log.size() > kShrinkFloor) {
      drop_oldest_quarter(out.log);
      continue;
    }
    if (out.timeline && out.timeline->size() > kShrinkFloor) {
      drop_oldest_quarter(*out.timeline);
      continue;
    }
    out.log.clear();
    if (to_json(out).size() > kJsonBytes) {
      if (out.timeline) out.timeline->clear();
      out.diagnostics.reset();
    }
    break;
  }
  return out;
}

json::Value serialize_contact(const ipc::Contact& contact) {
  json::Object o;
  if (contact.email) o.push_back({"email", *contact.email});
  if (contact.note) o.push_back({"note", *contact.note});
  return o;
}

json::Value serialize(const Bundle& b) {
  json::Object o;
  o.push_back({"format", b.format});
  o.push_back({"platform", b.platform});
  o.push_back({"createdAt", timestamp(b.created_at)});
  o.push_back({"app", b.app});
  o.push_back({"os", b.os});
  o.push_back({"device", b.device});
  o.push_back({"from", timestamp(b.from)});
  o.push_back({"to", timestamp(b.to)});
  if (b.contact) o.push_back({"contact", serialize_contact(*b.contact)});
  json::Object env;
  for (const auto& [key, value] : b.environment) env.push_back({key, value});
  o.push_back({"environment", std::move(env)});
  if (b.timeline) o.push_back({"timeline", string_array(*b.timeline)});
  if (b.diagnostics) o.push_back({"diagnostics", *b.diagnostics});
  o.push_back({"log", string_array(b.log)});
  if (b.sessions) o.push_back({"sessions", string_array(*b.sessions)});
  std::ranges::stable_sort(o, {}, &json::Member::key);
  return o;
}

std::string to_json(const Bundle& bundle) { return json::to_string(serialize(bundle), json::Layout::Pretty); }

}  // namespace qv::bundle
