// The diagnostics bundle: the record a "diagnostics" request returns, its tunnel session ids, the
// finishing step that redacts every free text and holds each part to its limit, and its pretty JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/json.h"
#include "qv-base/logs.h"
#include "qv-base/time.h"
#include "qv-diag/environment.h"
#include "qv-diag/redact.h"
#include "qv-ipc/health.h"
#include "qv-ipc/request.h"

namespace qv::bundle {

using diagnostics::EnvironmentMap;
using logs::LogLine;

// Limits; characters are Unicode scalar values.
inline constexpr std::size_t kLineChars = 2000;      // one line, after redaction ("…" appended)
inline constexpr std::size_t kRedactChars = 16'000;  // of a longer text only this much is redacted
inline constexpr std::size_t kLogLines = 2000;       // the newest lines kept
inline constexpr std::size_t kValueChars = 2000;     // one environment value, after redaction
inline constexpr std::size_t kDiagnosticsChars = 200'000;
inline constexpr std::size_t kEmailChars = 200;
inline constexpr std::size_t kNoteChars = 2000;
inline constexpr std::size_t kJsonBytes = 1'000'000;  // what shrinking aims for
inline constexpr std::size_t kShrinkFloor = 100;      // lists this long or shorter are not cut by quarters

struct Bundle {
  std::uint32_t format = 1;
  std::string platform;
  time::WallTime created_at;  // whole seconds, as are from and to
  std::string app;
  std::string os;
  std::string device;
  time::WallTime from;
  time::WallTime to;
  std::optional<ipc::Contact> contact;
  EnvironmentMap environment;
  std::optional<std::vector<std::string>> timeline;
  std::optional<std::string> diagnostics;
  std::vector<LogLine> log;  // as the log reader gave them; finalize's lines are never marked cut
  std::optional<std::vector<std::string>> sessions;

  friend bool operator==(const Bundle&, const Bundle&) = default;
};

// A new record with format 1, no contact and no sessions, its times cut to whole seconds.
Bundle new_bundle(std::string_view platform, time::WallTime created_at, std::string app, std::string os,
                  std::string device, time::WallTime from, time::WallTime to, EnvironmentMap environment,
                  std::optional<std::vector<std::string>> timeline, std::optional<std::string> diagnostics,
                  std::vector<LogLine> log);

// The distinct tunnel session ids of the tunnelStarted events whose detail is "session " and a hyphenated
// id (8-4-4-4-12 hexadecimal digits), in the order they first appear, letter case kept; what follows the
// id is ignored, and an id in any other form is not listed.
std::vector<std::string> session_ids(std::span<const ipc::HealthEvent> events);

// A redacted and trimmed copy of `bundle`, shrunk towards kJsonBytes of JSON. Never fails.
Bundle finalize(const Bundle& bundle, const redact::RedactionNames& names, std::optional<std::string_view> user);

// The pretty-printed document: two-space indent, keys in byte order, no final newline.
std::string to_json(const Bundle& bundle);

// One line redacted, then cut to kLineChars (and "…" appended), so that no part of an identifier is
// left that the redactor would not have recognised. A line whose end was cut off before it came here
// (`cut`, as the log reader cuts long lines) first loses what that cut left unrecognisable
// (redact::keep_before_cut), and is marked with "…" too.
std::string redact_line(std::string_view line, const redact::RedactionNames& names,
                        std::optional<std::string_view> user, bool cut = false);
// The same with the name beginnings that a cut drops compiled once, for all the lines of a bundle.
std::string redact_line(std::string_view line, const redact::RedactionNames& names,
                        std::optional<std::string_view> user, const redact::NameStarts& starts, bool cut = false);

// A text redacted whole; a text of more than kRedactChars characters is first cut there and loses what
// that cut left unrecognisable (redact::keep_before_cut; `*cut` is then set), which bounds the work a line
// can make.
std::string redact_text(std::string_view text, const redact::RedactionNames& names,
                        std::optional<std::string_view> user, const redact::NameStarts& starts, bool* cut);

// One timeline entry (an event as compact JSON): each string value redacted on its own and the event
// written again, then cut like a line. An entry that is not a JSON object is redacted as a line.
std::string redact_timeline_entry(std::string_view entry, const redact::RedactionNames& names,
                                  std::optional<std::string_view> user, const redact::NameStarts& starts);

std::string keep_first_chars(std::string_view text, std::size_t n);
std::string keep_last_chars(std::string_view text, std::size_t n);

// The record and its contact as JSON values with absent members left out and keys in byte order.
json::Value serialize(const Bundle& bundle);
json::Value serialize_contact(const ipc::Contact& contact);

}  // namespace qv::bundle
