// Fuzzes the bundle's parsing and writing of outside text: session ids in a tunnel start's detail, the
// document written around a log line, and a log line that its reader cut short. Checks: no crash, every
// id is in the hyphenated form, the document of valid UTF-8 text reads back as JSON with the line
// unchanged, and the cut line comes out as UTF-8 marked with "…".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qv-base/json.h"
#include "qv-base/text.h"
#include "qv-diag/bundle.h"

namespace {

bool hyphenated(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen != (id[i] == '-')) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  qv::ipc::HealthEvent event;
  event.kind = qv::ipc::EventKind::TunnelStarted;
  event.detail = "session " + input;
  const std::vector<qv::ipc::HealthEvent> events = {event};
  for (const std::string& id : qv::bundle::session_ids(events)) {
    if (!hyphenated(id)) std::abort();
  }

  const std::string cut = qv::bundle::redact_line(input, {{"Quillon Study PC", "computer"}}, "Annabel Leeworth", true);
  if (!qv::text::is_valid_utf8(cut) || !cut.ends_with("\u2026")) std::abort();

  if (!qv::text::is_valid_utf8(input)) return 0;
  qv::bundle::Bundle b = qv::bundle::new_bundle("windows", {}, "a", "o", "d", {}, {}, {{input, input}}, std::nullopt,
                                                std::nullopt, {{input}});
  const auto doc = qv::json::parse(qv::bundle::to_json(b));
  if (!doc) std::abort();
  const qv::json::Value* log = doc->find("log");
  if (!log || !log->as_array() || log->as_array()->size() != 1 || *(*log->as_array())[0].as_string() != input) {
    std::abort();
  }
  return 0;
}
