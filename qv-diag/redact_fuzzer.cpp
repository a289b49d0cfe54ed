// Fuzzes the redaction pass. Checks: no crash, output is UTF-8, and a text without any character that a
// stage looks for comes out unchanged. Hangs are caught by libFuzzer's time-out.
//
// An input that starts with byte 0x01 carries three lines first: a computer name, a user name and a
// profile path; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qv-diag/redact.h"
#include "qv-base/text.h"

namespace {

std::string_view take_line(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return line;
}

// Characters without which no stage can change a text (for the fixed names below): ASCII digits and
// the letters a-f (hex runs, SIDs, times, addresses), and : . @ / ' " = and the middle dot.
bool is_trigger(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F') ||
         std::u32string_view(U":.@/'\"=\u00B7").find(c) != std::u32string_view::npos;
}

std::string without_triggers(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = qv::text::decode(text, pos);
    if (!is_trigger(c)) qv::text::append_utf8(out, c);
  }
  return out;
}

[[noreturn]] void fail(const char* what, std::string_view in, std::string_view out) {
  std::fprintf(stderr, "%s\n--- in (%zu bytes)\n%.*s\n--- out (%zu bytes)\n%.*s\n", what, in.size(),
               static_cast<int>(in.size()), in.data(), out.size(), static_cast<int>(out.size()), out.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qv::redact::RedactionNames names{{"DESKTOP-7Q2", "computer"}, {"Bob's PC", "computer"}};
  std::optional<std::string_view> user = "bob";
  std::optional<std::string_view> profile = R"(C:\Users\Ann Lee)";
  if (!text.empty() && text.front() == '\x01') {
    text.remove_prefix(1);
    const std::string_view name = take_line(text);
    if (!name.empty()) names.emplace(std::string(name), "computer");
    user = take_line(text);
    profile = take_line(text);
  }

  const std::string out = qv::redact::redact_with(text, names, user, profile);
  if (!qv::text::is_valid_utf8(out)) fail("output is not UTF-8", text, out);

  const std::string plain = without_triggers(qv::text::decode_lossy(text));
  const std::string kept = qv::redact::redact_with(plain, {{"DESKTOP-7Q2", "computer"}, {"Bob's PC", "computer"}},
                                                   "bob", R"(C:\Users\Ann Lee)");
  if (kept != plain) fail("text without trigger characters changed", plain, kept);
  return 0;
}
