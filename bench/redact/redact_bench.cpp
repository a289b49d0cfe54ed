// Measures how fast the redaction pass gets through a realistic 2,000-line service log (line by line as
// the diagnostics bundle calls it, and as one text), and whether its time grows faster than the length of
// a line: the worst case of each pattern family, as lines of 2,000 and of 16,000 characters holding the
// same text.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qv-diag/bundle.h"
#include "qv-diag/redact.h"

namespace {

using Clock = std::chrono::steady_clock;

const qv::redact::RedactionNames kNames{{"DESKTOP-7Q2", "computer"}, {"desktop-7q2.corp.example", "computer"}};
constexpr std::string_view kProfile = R"(C:\Users\Ann Lee)";

// A day of this service's log: mostly routine records, some with addresses, identifiers, paths and names.
std::vector<std::string> make_log(std::size_t lines) {
  static const char* const kRecords[] = {
      " INFO qv_core::controller: status changed state=connected phone=00008030-001A2B3C4D5E6F70",
      " INFO qv_core::metrics: rx_bytes=18234411 tx_bytes=2345120 latency_ms=42 loss=0.0 carrier=\"Telco\"",
      "DEBUG qv_netstack::tcp: connection 198.18.0.1:51515 -> 142.250.74.36:443 closed after 1234 ms",
      " WARN qv_core::resolver: doh query timed out name=updates.example.com id=4242 "
      "upstream=https://dns.google/dns-query",
      "ERROR quorvanta_service::windows::pipe: client S-1-5-21-3623811015-3361044348-30300820-1013 not allowed",
      " INFO qv_platform::windows::backend: added route 0.0.0.0/1 via quorvanta0 ifindex=23",
      " INFO qv_core::phone: hello service=companion version=1.4.2 sessionID=3F1E2D4C-5B6A-4789-8877-665544332211",
      "DEBUG qv_netstack::udp: flow [2001:db8:85a3::8a2e:370:7334]:5353 -> [ff02::fb]:5353 idle",
      " INFO qv_platform::windows::backend: wintun loaded from C:\\Users\\Ann "
      "Lee\\AppData\\Local\\Quorvanta\\wintun.dll",
      " WARN qv_core::exit_check: exit check failed host=www.cloudflare.com error=connection reset by peer (os error "
      "10054)",
      " INFO quorvanta_service::diagnostics: bundle requested by ann on DESKTOP-7Q2 range=day",
      "DEBUG qv_core::battery: level=81 charging=true temperature=30.5 serial=0123456789abcdef0123456789abcdef01234567",
      " INFO qv_core::controller: retrying in 4 s after phone_not_ready",
      " INFO qv_core::health::monitor: link good rtt_ms=38 jitter_ms=4 since 10:42:17",
  };
  std::vector<std::string> log;
  log.reserve(lines);
  char stamp[64];
  for (std::size_t i = 0; i < lines; ++i) {
    std::snprintf(stamp, sizeof stamp, "2025-03-05T%02zu:%02zu:%02zu.%06zuZ ", (i / 3600) % 24, (i / 60) % 60, i % 60,
                  (i * 7919) % 1000000);
    log.push_back(stamp + std::string(kRecords[(i * 7) % std::size(kRecords)]));
  }
  return log;
}

// A line that makes one family of patterns work hardest: `head`, then `unit` repeated, then `tail`.
struct WorstCase {
  const char* family;
  std::string head;
  std::string unit;
  std::string tail;
};

// clang-format off
const WorstCase kWorstCases[] = {
    {"computer and user names", "", "DESKTOP-7Q ann ", ""},
    {"home path", "/home/", "x", ""},
    {"users path", "C:\\Users\\", "a'", ""},
    {"profile path", "", "C:\\Users\\Ann ", ""},
    {"own folder going on", "", "C:\\Users\\Ann x: ", ""},
    {"users folder going on", "", "C:\\Users\\Bob x: ", ""},
    {"users folder running into the next", "", "C:\\Users\\Bob;", ""},
    {"users folder of one word to a colon", "C:\\Users\\", "a;", ":"},
    {"users folder going on to a colon group", "", "C:\\Users\\Bob Dee:1:2 ", ""},
    {"users folder going on to an address", "", "C:\\Users\\Bob Dee::1 ", ""},
    {"own folder going on to an address", "", "C:\\Users\\Ann Dee::1 ", ""},
    {"account SID", "", "S-1-5-21-1-", ""},
    {"system-log host", "Mar  5 10:00:00 ", "x", ""},
    {"URL (dotted scheme)", "", "a.", " /"},
    {"e-mail, local part", "", "a.", ""},
    {"e-mail, domain", "x@", "a.", ""},
    {"URL holding the user's name", "https://x.example/", "ann/", ""},
    {"e-mail, local part holding the user's name", "", "ann.", ""},
    {"e-mail, domain holding the user's name", "x@", "ann.", ""},
    {"location", "Network: ", "\u00B7 a, AB ", ""},
    {"device id and hex", "", "0a", ""},
    {"MAC address", "", "aa:", ""},
    {"quoted network name", "", "ssid 'a' ", ""},
    {"SSID assignment", "", "ssid=", ""},
    {"IPv4 (dotted digits)", "", "1.", ""},
    {"IPv6", "", "1:", ""},
    {"domain labels", "", "z.ab.-y.", ""},
};
// clang-format on

// Lines of `chars` characters (ASCII but for the location's middle dot) that together hold `total`.
std::vector<std::string> worst_lines(const WorstCase& c, std::size_t chars, std::size_t total) {
  std::string line = c.head;
  while (line.size() < chars + c.unit.size()) line += c.unit;
  // Cut at `chars` characters, not inside the middle dot's two bytes.
  std::size_t bytes = 0;
  for (std::size_t n = 0; n + c.tail.size() < chars && bytes < line.size(); ++n) {
    bytes += (static_cast<unsigned char>(line[bytes]) & 0xE0) == 0xC0 ? 2 : 1;
  }
  line.resize(bytes);
  line += c.tail;
  return std::vector<std::string>(total / chars, line);
}

double best_seconds(int rounds, const std::vector<std::string>& lines) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (const std::string& line : lines) qv::redact::redact_with(line, kNames, "ann", kProfile);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

// Lines whose end was cut off before redaction (as the log reader cuts them), through the bundle's own
// finishing step, which first drops what each cut left unrecognisable. The names have several words, so
// that the cut looks for their beginnings.
const qv::redact::RedactionNames kCutNames{{"Quillon Study PC", "computer"}, {"DESKTOP-7Q2", "computer"}};
constexpr std::string_view kCutUser = "Annabel Leeworth";

double best_bundle_seconds(int rounds, const std::vector<std::string>& lines, bool cut) {
  qv::bundle::Bundle bundle;
  for (const std::string& line : lines) bundle.log.push_back({line, cut});
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    const qv::bundle::Bundle out = qv::bundle::finalize(bundle, kCutNames, kCutUser);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    if (out.log.size() != lines.size()) std::abort();
  }
  return best;
}

// Where each removal at a cut can expose the next: network names whose closing "(" goes with a dropped
// word, a name's first word that held it, and names written against each other, whose beginnings go one
// word at a time.
// clang-format off
const WorstCase kCutWorstCases[] = {
    {"closed quotations", "", "ssid 'a' (b) ", ""},
    {"stray quotes", "", "27\" Chris' ", ""},
    {"quotations reopened", "", "(ssid='a' ", ""},
    {"names and quotations", "", "ssid='a' (Annabel ", ""},
    {"names against names", "", "Annabel Leeworth\\", ""},
};
// clang-format on

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::vector<std::string> log = make_log(2000);
  std::string whole;
  for (const std::string& line : log) whole += line + "\n";

  double best_lines = 1e300, best_whole = 1e300;
  std::size_t out_bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    out_bytes = 0;
    for (const std::string& line : log) out_bytes += qv::redact::redact_with(line, kNames, "ann", kProfile).size();
    best_lines = std::min(best_lines, std::chrono::duration<double>(Clock::now() - start).count());

    start = Clock::now();
    const std::string out = qv::redact::redact_with(whole, kNames, "ann", kProfile);
    best_whole = std::min(best_whole, std::chrono::duration<double>(Clock::now() - start).count());
  }
  const double mb = static_cast<double>(whole.size()) / 1e6;
  std::printf("input: %zu lines, %zu bytes; redacted line by line: %zu bytes\n", log.size(), whole.size(), out_bytes);
  std::printf("line by line (as the bundle): %.1f ms, %.2f MB/s\n", best_lines * 1e3, mb / best_lines);
  std::printf("one text:                     %.1f ms, %.2f MB/s\n", best_whole * 1e3, mb / best_whole);

  // 128,000 characters of each worst case: 64 lines of 2,000 against 8 lines of 16,000.
  constexpr std::size_t kTotal = 128'000;
  std::printf("\nworst cases, %zu characters as lines of 2,000 / 16,000 characters (ratio 1 is linear):\n", kTotal);
  for (const WorstCase& c : kWorstCases) {
    const double short_lines = best_seconds(rounds, worst_lines(c, 2000, kTotal));
    const double long_lines = best_seconds(rounds, worst_lines(c, 16'000, kTotal));
    std::printf("  %-24s %9.1f ms %9.1f ms   ratio %5.1f\n", c.family, short_lines * 1e3, long_lines * 1e3,
                long_lines / short_lines);
  }

  // The same log through the bundle, and with every line marked as cut short by the log reader.
  const double best_uncut = best_bundle_seconds(rounds, log, false);
  const double best_cut = best_bundle_seconds(rounds, log, true);
  std::printf("\nthe log through the bundle:                  %.1f ms, %.2f MB/s\n", best_uncut * 1e3, mb / best_uncut);
  std::printf("the log through the bundle, each line cut:   %.1f ms, %.2f MB/s\n", best_cut * 1e3, mb / best_cut);
  std::printf("worst cases at a cut, %zu characters as lines of 2,000 / 16,000 characters:\n", kTotal);
  for (const WorstCase& c : kCutWorstCases) {
    const double short_lines = best_bundle_seconds(rounds, worst_lines(c, 2000, kTotal), true);
    const double long_lines = best_bundle_seconds(rounds, worst_lines(c, 16'000, kTotal), true);
    std::printf("  %-24s %9.1f ms %9.1f ms   ratio %5.1f\n", c.family, short_lines * 1e3, long_lines * 1e3,
                long_lines / short_lines);
  }
  return 0;
}
