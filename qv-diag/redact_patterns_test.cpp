/*
 * Checks the redactor's pattern vocabulary. It confirms that the fixed patterns are compiled once
 * and shared, and pins down what each one matches and refuses on small texts. Over hand-picked and
 * seeded random texts, it shows that the linear engine forms of RE_URL and RE_EMAIL, and the
 * network-name stage, agree with the written patterns. find_all and spans both drive
 * regex::Matches to the end of a text: find_all collects group texts, spans collects match spans.
 * It also covers the users-path folder forms, syslog hosts and locations, and the name and token
 * helpers.
 */
#include "qv-diag/redact_patterns.h"

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <vector>

#include "qv-diag/redact.h"
#include "qv-diag/redact_stages.h"

namespace qv::redact {
namespace {

using Found = std::vector<std::string>;

// Collects the text of group `group` for every match, in order, writing "<absent>" when that group
// took no part in a match. next() gives an empty value for a search that did not finish and false
// once there are no more matches. The EXPECT_TRUE makes an unfinished search fail the test instead
// of passing as a shorter list.
Found find_all(const regex::Regex& re, std::string_view text, std::size_t group = 0) {
  Found found;
  regex::Matches m(re, text);
  for (;;) {
    auto next = m.next();
    EXPECT_TRUE(next.has_value()) << text;
    // Stops on either an unfinished search or the end of the matches, so the loop always ends.
    if (!next || !*next) break;
    const auto g = m.group(group);
    found.emplace_back(g ? text.substr(g->start, g->end - g->start) : "<absent>");
  }
  return found;
}

// Uses the shared compiled pattern, so every case also exercises first-use compilation.
Found find_all(Pattern p, std::string_view text, std::size_t group = 0) { return find_all(pattern(p), text, group); }

// Casting 0 to kPatternCount-1 reaches only the fixed patterns, never the derived ones listed
// after them. Equal addresses from two calls show that both calls return the same object.
TEST(RedactPatterns, AllCompileOnceAndAreShared) {
  for (std::size_t i = 0; i < kPatternCount; ++i) {
    const auto p = static_cast<Pattern>(i);
    EXPECT_EQ(&pattern(p), &pattern(p)) << pattern_name(p);
    EXPECT_TRUE(pattern_name(p).starts_with("RE_"));
  }
  // kSsidAssign is index 16, the last fixed pattern, so this checks the name at the count's edge.
  EXPECT_EQ(pattern_name(Pattern::kSsidAssign), "RE_SSID_ASSIGN");
}

// Each case lists every match in order, and an empty list means the pattern must find nothing in
// that text.
TEST(RedactPatterns, WhatEachPatternMatches) {
  struct Case {
    Pattern p;
    std::string text;
    Found expected;
  };
  // hex32 mixes both letter cases. hex40 is hex32 plus eight more digits, so the device-id cases
  // can test both lengths.
  const std::string hex32 = "0123456789abcdef0123456789ABCDEF";
  const std::string hex40 = hex32 + "01234567";
  const Case cases[] = {
      {Pattern::kHex32, "id " + hex32 + ".", {hex32}},
      {Pattern::kHex32, hex32 + "0", {}},
      {Pattern::kHex32, "x" + hex32, {}},
      {Pattern::kHex32, hex32 + "_", {}},

      {Pattern::kNetworkName, "ssid='Home'", {"ssid='Home'"}},
      {Pattern::kNetworkName, "SSID: \"Café\"", {"SSID: \"Café\""}},
      {Pattern::kNetworkName, "Connection 'Bob's Wifi' (5GHz)", {"Connection 'Bob's Wifi'"}},
      {Pattern::kNetworkName, "connection\t'Home'  \nnext", {"connection\t'Home'"}},
      {Pattern::kNetworkName, "connection 'a' and 'b' x", {"connection 'a'"}},
      {Pattern::kNetworkName, "reconnection 'x'", {}},
      {Pattern::kNetworkName, "ssid 'open\n'", {}},

      {Pattern::kSid, "S-1-5-21-1111-2222-3333-1001", {"S-1-5-21-1111-2222-3333-1001"}},
      {Pattern::kSid, "s-1-12-1-1-2-3", {"s-1-12-1-1-2-3"}},
      {Pattern::kSid, "S-1-5-21-1-2 S-1-5-18", {}},

      {Pattern::kMac, "aa:bb:cc:dd:ee:ff 00-11-22-33-44-55", {"aa:bb:cc:dd:ee:ff", "00-11-22-33-44-55"}},
      {Pattern::kMac, "aa:bb-cc:dd:ee:ff", {}},
      {Pattern::kMac, "aa:bb:cc:dd:ee:ff:00", {}},
      {Pattern::kMac, "xaa:bb:cc:dd:ee:ff", {}},

      {Pattern::kUrl, "see https://a.example/c?d=1.", {"https://a.example/c?d=1."}},
      {Pattern::kUrl, "(http://x.example/z) [ftp://h/p]", {"http://x.example/z", "ftp://h/p"}},
      {Pattern::kUrl, R"("https:\/\/x.example\/a")", {R"(https:\/\/x.example\/a)"}},
      {Pattern::kUrl, "HTTPS://Host", {"HTTPS://Host"}},
      {Pattern::kUrl, "not:/a/url", {}},
      {Pattern::kUrl,
       "<https://<用户>@h.example/<SID>> (http://<主机>)",
       {"https://<用户>@h.example/<SID>", "http://<主机>"}},
      {Pattern::kUrl, "https://<用 https://<用户", {}},

      {Pattern::kHomePath, "/home/bob/.config \"/home/ann\"", {"/home/bob", "/home/ann"}},

      {Pattern::kPathOrDomain, "/usr/lib/libfoo.so mail.example.org", {"/usr/lib/libfoo.so", "mail.example.org"}},
      {Pattern::kPathOrDomain, "settings.json a.b 1.2.3.4", {"settings.json"}},
      {Pattern::kPathOrDomain, "ann@mail.example.org x.example.com5 _a.example", {}},
      {Pattern::kPathOrDomain, "-a.example", {"-a.example"}},
      {Pattern::kPathOrDomain, "/homework/x", {}},

      {Pattern::kIpv4, "192.168.1.20 999.1.1.1", {"192.168.1.20", "999.1.1.1"}},
      {Pattern::kIpv4, "1.2.3.4.5", {"1.2.3.4"}},
      {Pattern::kIpv4, "a1.2.3.4 1.2.3.4a", {}},

      {Pattern::kIpv6, ":: 03:04:05", {"::", "03:04:05"}},
      {Pattern::kIpv6, "fe80::1c2b:3d4e%12 2001:db8::1/64", {"fe80::1c2b:3d4e%12", "2001:db8::1/64"}},
      {Pattern::kIpv6, "xa::b a::bx", {}},

      {Pattern::kDeviceId, hex40 + " 00008030-001A2B3C4D5E6F70", {hex40, "00008030-001A2B3C4D5E6F70"}},
      {Pattern::kDeviceId, hex32 + " " + hex40 + "0", {}},

      {Pattern::kEmail, "<ann.lee+x@mail.example.com>", {"ann.lee+x@mail.example.com"}},
      {Pattern::kEmail, "ann@localhost", {}},
      {Pattern::kEmail,
       "<<用户>@a.example> S-1-5-21-<SID>@a.<主机>.example",
       {"<用户>@a.example", "S-1-5-21-<SID>@a.<主机>.example"}},
      {Pattern::kEmail, "<用@a.example <用户>@<用户>", {"用@a.example"}},

      {Pattern::kUsbNetIfname, "enx00e04c680123 wlx001122334455", {"enx00e04c680123", "wlx001122334455"}},
      {Pattern::kUsbNetIfname, "enx00e04c6801234", {}},

      {Pattern::kSsidAssign, "ssid=Home", {"ssid=Home"}},
      {Pattern::kSsidAssign, "SSID :\tHome,x", {"SSID :\tHome"}},
      {Pattern::kSsidAssign, "ssid='x' bssid=1", {}},
  };
  // The message names the pattern and the text, since one loop covers all cases.
  for (const Case& c : cases) EXPECT_EQ(find_all(c.p, c.text), c.expected) << pattern_name(c.p) << " on " << c.text;
}

// `count` texts of up to 24 pieces drawn from `pieces`, the same on every run.
std::vector<std::string> generated(std::span<const std::string_view> pieces, std::size_t count) {
  // The fixed seed gives the same texts on every run, so any failure can be reproduced. Each text
  // gets random() % 25 pieces, from 0 to 24, so some texts are empty.
  std::mt19937 random(43);
  std::vector<std::string> texts(count);
  for (std::string& text : texts) {
    for (auto n = random() % 25; n > 0; --n) text += pieces[random() % pieces.size()];
  }
  return texts;
}

// Unlike find_all, this stops quietly on an unfinished search. Both sides of a comparison are cut
// the same way, and only the spans found are compared.
std::vector<regex::Span> spans(const regex::Regex& re, std::string_view text) {
  std::vector<regex::Span> found;
  regex::Matches m(re, text);
  for (auto next = m.next(); next && *next; next = m.next()) found.push_back(m.match());
  return found;
}

// RE_URL and RE_EMAIL are compiled in a form that does not rescan a run from every start inside it; it
// finds what the written pattern finds: the cases that would tell them apart, and many generated texts of
// the characters these patterns look at.
TEST(RedactPatterns, LinearFormsFindWhatTheWrittenPatternsFind) {
  std::vector<std::string> texts = {
      "a.b.c:x http://h/p", "1.a://h/p",    "_a.b://x",      "x.y ftp:\\/\\/h", "ab:/c ab://d",
      "\u212A.k://x",       "\u00e9.a://x", "a+b.c-d:a://x", "a.b.c d@e.f",     "x(y@a.b",
      "\u00e9.x@a.b",       "a@b@c.d",      "a.b@c x@y.z",   "!a@b.c <a@b.c>",  "a,b;c@d.e",
      "<用户>@a.b",         "户>@a.b",      "a<用户@b.c",    "x@<用户>.<SID>.", "h://<主机><用户>x>",
  };
  constexpr std::string_view kPieces[] = {
      "a",       "Z",    "1", "+",    ".",     "-", "_",      "\u00e9", "\u212A", ":",   "/",   "\\", "://",
      ":\\/\\/", "http", "@", "@a.b", "x@y.z", " ", "\t",     "\n",     "\"",     "'",   "<",   ">",  "(",
      ")",       "]",    ",", ";",    "?",     "#", "<用户>", "<主机>", "<SID>",  "<用", "户>",
  };
  for (std::string& text : generated(kPieces, 20'000)) texts.push_back(std::move(text));
  for (const Pattern p : {Pattern::kUrl, Pattern::kEmail}) {
    // Makes sure the engine form really differs from the written one, so the loop compares two
    // different regexes.
    ASSERT_NE(engine_text(p), pattern_text(p));
    // The written pattern is compiled on its own here as the reference for the comparison.
    const auto written = regex::Regex::compile(pattern_text(p));
    ASSERT_TRUE(written.has_value());
    for (const std::string& text : texts) {
      // Compares whole span lists, so both an extra match and a shifted boundary show up.
      EXPECT_EQ(spans(*written, text), spans(pattern(p), text)) << pattern_name(p) << " on " << text;
    }
  }
}

// The network-name stage finds the closing quotes of RE_NETWORK_NAME's first alternative once per text,
// not once per keyword; it writes what the replacement loop over the written pattern writes.
TEST(RedactPatterns, NetworkNamesAsTheLoopOverTheWrittenPatternHasThem) {
  // Texts that mix keywords, quotes of either kind, line ends and parentheses, where the
  // look-ahead for a closing quote decides the match.
  std::vector<std::string> texts = {
      "ssid 'a' ssid 'b' (x)",
      "connection 'Ann's Wi-Fi' (5GHz) ssid 'x'",
      "ssid 'a\nb' (",
      "ssid \"a'b\" 'c' (",
      "ssid 'a' 'b'\nssid 'c'",
      "SSID='x' ssid: 'y'  \n",
      "ssid 'a'(ssid 'b' \t\n",
      "connection\t'x' 'y' \t(",
      "ssid ''",
  };
  constexpr std::string_view kPieces[] = {
      "ssid", "SSID", "connection", "Connection", " ",   "\t", "=",   ":",  "'",     "\"",           "(",
      "\n",   "\r",   "x",          "Ann's",      "a'b", "'(", "' (", "x'", "_ssid", "reconnection", "\u00e9",
  };
  for (std::string& text : generated(kPieces, 20'000)) texts.push_back(std::move(text));
  // The reference is the plain replacement loop over the written RE_NETWORK_NAME.
  const auto written = regex::Regex::compile(pattern_text(Pattern::kNetworkName));
  ASSERT_TRUE(written.has_value());
  for (const std::string& text : texts) {
    // Each match is kept up to its first quote and followed by the tag. For example, "ssid='Home'"
    // becomes "ssid=<网络名>".
    const std::string loop = replace_matches(*written, text, [](std::string_view m, regex::Span) {
      return std::string(m.substr(0, m.find_first_of("'\""))) + "<网络名>";
    });
    // The stage's one-pass search for closing quotes must write exactly what the per-match loop
    // writes, text for text.
    EXPECT_EQ(stage::network_names(text, regex::kMatchLimit), loop) << text;
  }
}

// Each case gives the folders RE_USERS_PATH must find. Several cases test how lone or doubled
// carriage returns end a folder name that holds spaces.
TEST(RedactPatterns, UsersPathFolderNames) {
  const std::pair<std::string, Found> cases[] = {
      {R"(C:\Users\Ann Lee\Desktop)", {R"(C:\Users\Ann Lee)"}},
      {R"(open C:\Users\Ann Lee)", {R"(C:\Users\Ann Lee)"}},     // up to the end of the line
      {"C:\\Users\\Ann Lee\r\nnext", {"C:\\Users\\Ann Lee"}},    // a carriage return ends it too
      {"C:\\Users\\Ann Lee\r\r\nnext", {"C:\\Users\\Ann Lee"}},  // and two, as a text-mode write of CR LF leaves
      {"C:\\Users\\Ann Lee\rnext", {"C:\\Users\\Ann Lee"}},      // and one alone, before a line written over
      {R"(C:\Users\Ann Lee is here and more)", {R"(C:\Users\Ann Lee is here and more)"}},
      {R"(c:/users/ann/x D:\\USERS\\bob\\y)", {"c:/users/ann", R"(D:\\USERS\\bob)"}},
      {R"(C:\Users\O'Brien\x)", {R"(C:\Users\O'Brien)"}},  // apostrophe between letters
      {R"('C:\Users\bob' and)", {R"(C:\Users\bob)"}},      // apostrophe next to a non-letter
      {"C:\\Users\\ab\rcd", {"C:\\Users\\ab"}},            // a lone one ends a name without white space alike
      {R"(xC:\Users\a 1C:\Users\b)", {}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(find_all(Pattern::kUsersPath, text), expected) << text;
    // Its form for a path found by another stage: the same folder where the search starts, none elsewhere.
    if (expected.empty()) continue;
    // Starts at the offset where the expected folder first appears, and requires a match that
    // covers exactly that folder.
    regex::Matches here(pattern(Pattern::kUsersPathHere), text);
    here.skip_to(text.find(expected.front()));
    // next() is compared with true, so both an unfinished search and no match fail here.
    ASSERT_EQ(here.next(), true) << text;
    EXPECT_EQ(text.substr(here.match().start, here.match().end - here.match().start), expected.front()) << text;
  }
  // The search starts at offset 0, on "x ", which is not a users path, so the here-only form finds
  // nothing even though a path follows.
  EXPECT_EQ(find_all(Pattern::kUsersPathHere, R"(x C:\Users\ann)"), Found{});
}

TEST(RedactPatterns, SyslogHostAndLocations) {
  // Group 2 is the host and group 1 is the timestamp prefix with its trailing space. Lines
  // carrying a level word, or a host with no program name followed by a colon, give no match.
  EXPECT_EQ(find_all(Pattern::kSyslogHost, "Jan  2 03:04:05 myhost sshd[12]: ok", 2), Found{"myhost"});
  EXPECT_EQ(find_all(Pattern::kSyslogHost, "x\n2025-03-05T10:00:00.5+01:00 h.lan kernel: y", 2), Found{"h.lan"});
  EXPECT_EQ(find_all(Pattern::kSyslogHost, "Jan  2 03:04:05 myhost sshd[12]: ok", 1), Found{"Jan  2 03:04:05 "});
  EXPECT_EQ(find_all(Pattern::kSyslogHost, "2025-03-05T10:00:00Z INFO qv_core::x: msg"), Found{});
  EXPECT_EQ(find_all(Pattern::kSyslogHost, "2025-03-05T10:00:00.123456Z  INFO qv_core::x: msg"), Found{});
  EXPECT_EQ(find_all(Pattern::kSyslogHost, "Jan  2 03:04:05 myhost: no program"), Found{});

  const std::string line = "Network: Home · Berlin, DE · DEU";
  // The city pattern takes "· Berlin, DE", with an upper-case code, and finds nothing with "de".
  // The country pattern finds nothing in "· DEU" when a newline and more text follow.
  EXPECT_EQ(find_all(Pattern::kLocationCity, line), Found{"· Berlin, DE"});
  EXPECT_EQ(find_all(Pattern::kLocationCountry, line), Found{"· DEU"});
  EXPECT_EQ(find_all(Pattern::kLocationCity, "· Berlin, de"), Found{});
  EXPECT_EQ(find_all(Pattern::kLocationCountry, "· DEU\nmore"), Found{});
}

// Metacharacters are escaped with a backslash, and every apostrophe of either kind becomes the
// class ['’].
TEST(RedactPatterns, NameBuilders) {
  EXPECT_EQ(escape_name_pattern(""), "");
  EXPECT_EQ(escape_name_pattern("Bob's PC"), "Bob['’]s PC");
  EXPECT_EQ(escape_name_pattern("O’Neil"), "O['’]Neil");
  EXPECT_EQ(escape_name_pattern("'a"), "['’]a");
  EXPECT_EQ(escape_name_pattern("my.pc(1)"), R"(my\.pc\(1\))");
  std::string built = "B";
  escape_name_tail("ob's", built);
  EXPECT_EQ(built, "Bob['’]s");

  // Guards are added per side. A look-behind is added only when the name starts with an ASCII
  // letter or digit, and a look-ahead only when it ends with one. So "Zoë" gets no look-ahead, and
  // an empty name gets neither.
  EXPECT_EQ(name_pattern("DESKTOP-7Q2", "DESKTOP-7Q2"), "(?<![A-Za-z0-9])DESKTOP-7Q2(?![A-Za-z0-9])");
  EXPECT_EQ(name_pattern(R"(\(x\)z)", "(x)z"), R"(\(x\)z(?![A-Za-z0-9]))");
  EXPECT_EQ(name_pattern("pc\\.", "pc."), R"((?<![A-Za-z0-9])pc\.)");
  EXPECT_EQ(name_pattern("Zoë", "Zoë"), "(?<![A-Za-z0-9])Zoë");
  EXPECT_EQ(name_pattern("x", ""), "x");

  // Either apostrophe matches a name written with one.
  const auto re = regex::Regex::compile("(?i)" + escape_name_pattern("Bob's PC"));
  ASSERT_TRUE(re.has_value());
  EXPECT_EQ(find_all(*re, "Bob's PC, bob’s pc, Bobs PC"), (Found{"Bob's PC", "bob’s pc"}));

  EXPECT_EQ(strip_apostrophes("Bob's O’Neil"), "Bobs ONeil");
}

TEST(RedactPatterns, TokenHelpers) {
  // Doubled and trailing separators leave empty parts, and those are dropped; each kept part is
  // escaped, so "Ann.Lee" becomes "Ann\.Lee".
  EXPECT_EQ(escaped_path_parts(R"(C:\Users\\Ann.Lee\)"), (std::vector<std::string>{"C:", "Users", R"(Ann\.Lee)"}));
  EXPECT_EQ(escaped_path_parts("/home//bob/"), (std::vector<std::string>{"home", "bob"}));
  EXPECT_TRUE(escaped_path_parts("").empty());
  EXPECT_TRUE(escaped_path_parts("\\/\\").empty());

  // The token is cut at whichever of "%" or "/" comes first, and a token without either comes back
  // whole.
  EXPECT_EQ(cut_ipv6_token("fe80::1%12/64"), "fe80::1");
  EXPECT_EQ(cut_ipv6_token("::1/128"), "::1");
  EXPECT_EQ(cut_ipv6_token("fe80::1"), "fe80::1");

  // Counts characters, not bytes: skipping one character of "日本語" drops three bytes. Skipping past
  // the end gives an empty view.
  EXPECT_EQ(skip_chars("日本語", 1), "本語");
  EXPECT_EQ(skip_chars("ab", 5), "");
  EXPECT_EQ(skip_chars("ab", 2), "");
}

}  // namespace
}  // namespace qv::redact
