// The diagnostics bundle: session ids, cuts, the environment's key collisions, shrinking and the whole
// document against a golden file.
#include "qv-diag/bundle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "qv-base/text.h"

namespace qv::bundle {
namespace {

using namespace std::chrono_literals;

// The redactor reads the profile path from USERPROFILE (an empty value counts as none).
void set_profile(const char* path) {
#ifdef _WIN32
  _putenv_s("USERPROFILE", path);
#else
  if (*path == 0) {
    unsetenv("USERPROFILE");
  } else {
    setenv("USERPROFILE", path, 1);
  }
#endif
}

// These tests run without a profile path unless they set one.
class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override { set_profile(""); }
};

ipc::HealthEvent started(std::string detail) {
  ipc::HealthEvent e;
  e.kind = ipc::EventKind::TunnelStarted;
  e.detail = std::move(detail);
  return e;
}

time::WallTime at(std::string_view rfc3339) { return *time::parse_rfc3339(rfc3339); }

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(BundleSessionIds, FormsCaseAndDuplicates) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  std::vector<ipc::HealthEvent> events = {
      started("session " + id),
      started("session " + upper + " more words"),
      started("session " + id),
      started("Session 11111111-2222-3333-4444-555555555555"),
      started("session 11111111-22223-333-4444-555555555555"),
      started("session 1111111\u00e9-2222-3333-4444-555555555555"),
      started("session 1111111"),
      started("session "),
      started("session"),
  };
  ipc::HealthEvent stopped = started("session 99999999-2222-3333-4444-555555555555");
  stopped.kind = ipc::EventKind::TunnelStopped;
  events.push_back(stopped);
  ipc::HealthEvent no_detail = started("");
  no_detail.detail.reset();
  events.push_back(no_detail);
  EXPECT_EQ(session_ids(events), (std::vector<std::string>{id, upper}));
}

// Only the hyphenated form is listed: the list is not redacted, and other forms (32 digits in a row
// above all) are identifiers to the redactor.
TEST(BundleSessionIds, OnlyTheHyphenatedFormIsListed) {
  for (const char* detail :
       {"session 0f8fad5bd9cb469fa16570867728950e", "session {0f8fad5b-d9cb-469f-a165-70867728950e}",
        "session urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    const std::vector<ipc::HealthEvent> events = {started(detail)};
    EXPECT_TRUE(session_ids(events).empty()) << detail;
  }
}

TEST_F(BundleTest, LinesAreRedactedThenCutByCharacters) {
  const std::string exact = repeat("a", 2000);
  EXPECT_EQ(redact_line(exact, {}, std::nullopt), exact);
  const std::string longer = repeat("\u00e9", 2001);  // two bytes each
  const std::string cut = redact_line(longer, {}, std::nullopt);
  EXPECT_EQ(cut, repeat("\u00e9", 2000) + "\u2026");
  EXPECT_EQ(text::count_scalars(cut), 2001u);
  // A name beyond character 2000 is replaced, then cut away.
  const std::string name_late = repeat("x ", 1000) + "DESKTOP-7Q2";
  EXPECT_EQ(redact_line(name_late, {{"DESKTOP-7Q2", "computer"}}, std::nullopt), repeat("x ", 1000) + "\u2026");
  // A device identifier across the cut is redacted whole first; only its last four digits ever show.
  const std::string straddling = repeat("x", 1990) + " 7D3E91B2-4C8A6F05E1D29B37 tail";
  EXPECT_EQ(redact_line(straddling, {}, std::nullopt), repeat("x", 1990) + " \u20269B37 tai\u2026");
  // Of a text beyond the redaction bound the partial last token goes before redaction.
  const std::string huge = repeat("y", kRedactChars - 20) + " 10.213.147.59 " + repeat("z", 40);
  bool bounded = false;
  EXPECT_EQ(redact_text(huge, {}, std::nullopt, redact::NameStarts({}, std::nullopt), &bounded),
            repeat("y", kRedactChars - 20) + " 10.x.x.x ");
  EXPECT_TRUE(bounded);

  EXPECT_EQ(keep_first_chars("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(keep_last_chars("h\u00e9llo", 4), "\u00e9llo");
  EXPECT_EQ(keep_last_chars("ab", 5), "ab");
}

struct CutCase {
  std::string text;
  std::vector<std::string> words;  // none may show, nor five characters in a row of a longer one
  bool line_start = false;         // recognised only at the start of a line
};

// The first piece of a word of `c` that shows in `line`, lower-cased; none when none does.
std::optional<std::string> shown(const std::string& line, const CutCase& c) {
  const std::string lower = text::to_lower(line);
  for (const std::string& word : c.words) {
    const std::size_t window = std::min<std::size_t>(word.size(), 5);
    for (std::size_t i = 0; i + window <= word.size(); ++i) {
      if (lower.find(word.substr(i, window)) != std::string::npos) return word.substr(i, window);
    }
  }
  return std::nullopt;
}

// The text of `c` cut at each of its characters: by the log reader (a line marked cut) and by the bundle's
// own cut of very long lines (after a long URL that redaction shrinks, so that the cut's place comes inside
// the kept 2,000 characters).
void expect_no_word_at_any_cut(const CutCase& c, const redact::RedactionNames& names,
                               std::optional<std::string_view> user) {
  const std::string head = "2025-03-05T09:00:00.000000Z  INFO a: seen ";
  for (std::size_t at = 0; at <= c.text.size(); ++at) {
    if (at < c.text.size() && (static_cast<unsigned char>(c.text[at]) & 0xC0) == 0x80) continue;
    const std::string before = c.text.substr(0, at);
    // The log reader kept the line up to here.
    const std::string read = redact_line((c.line_start ? "" : head) + before, names, user, true);
    EXPECT_EQ(shown(read, c), std::nullopt) << "log reader's cut: " << read;
    EXPECT_TRUE(read.ends_with("\u2026")) << read;
    // The bundle's cut of a long line comes here.
    const std::string url = "https://files.example.org/";
    std::string line = url + std::string(kRedactChars - url.size() - text::count_scalars(before) - 1, 'a');
    line += c.line_start ? "\n" : " ";
    line += c.text + " tail";
    const std::string cut = redact_line(line, names, user);
    EXPECT_EQ(shown(cut, c), std::nullopt) << "long line's cut: " << cut;
    EXPECT_TRUE(cut.starts_with("<\u7F51\u5740>")) << cut;
  }
}

// Each kind of identifier the redactor knows, with what must follow it to be recognised, cut at each of
// its characters. No word of the identifier stays, beyond what the redactor keeps on purpose (an
// identifier's last four digits, an address's first number or group, an account SID's prefix).
TEST_F(BundleTest, NoWordOfAnIdentifierSurvivesACut) {
  const CutCase cases[] = {
      {"ZORBLAXPC", {"zorblaxpc"}},
      {"zorblaxpc.corp.northwind", {"zorblaxpc.corp.northwind"}},
      {"Quillon Study PC on", {"quillon", "study"}},       // a computer name of three words
      {"Annabel Leeworth here", {"annabel", "leeworth"}},  // the user's
      {"(Annabel Leeworth)", {"annabel", "leeworth"}},
      {R"(C:\Users\Trevanion Oakes\AppData)", {"trevanion", "oakes"}},
      {"/home/vexmorrow/.config", {"vexmorrow"}},
      {"S-1-5-21-3623811015-3361044348-30300820-1013", {"3623811015-3361044348-30300820-1013"}},
      {"Mar  5 10:00:00 quillhaven sshd[12]: ok", {"quillhaven"}, true},
      {"https://qzvault.internal-site.net/path?token=8812", {"qzvault.internal-site.net/path?token=8812"}},
      {"tamsin.okonkwo@mailhost.org", {"tamsin.okonkwo@mailhost.org"}},
      {"Network: Home \u00B7 New Brighton, GB \u00B7 GBR", {"new", "brighton", "gbr"}, true},
      {"7D3E91B2-4C8A6F05E1D29B37", {"7d3e91b2-4c8a6f05e1d2"}},
      {"0d9f4e7a21c38b56f0e9d8c7b6a5f4e3d2c1b0a9", {"0d9f4e7a21c38b56f0e9d8c7b6a5f4e3d2c1"}},
      {"5e2a9c7f31d84b06a1c3e5f7092b4d6e", {"5e2a9c7f31d84b06a1c3e5f7092b"}},
      {"enx8c3b1f27d4e6", {"8c3b1f27d4e6"}},
      {"3A:7F:12:C9:5B:E4", {"3a:7f:12:c9:5b:e4"}},
      {"ssid \"Smith Family Wifi\" up", {"smith", "family", "wifi"}},
      {"connection 'Larkspur Den's Net' (5GHz)", {"larkspur", "den's", "net'"}},
      // A quote mark in a network name, a stray one before one (double and single), and a closing quote in
      // the word that the user name begins in.
      {"Connection 'Students' Common Room' (secured)", {"students", "common", "room"}},
      {"27\" monitor attached; ssid \"Smithson Family\" up", {"smithson", "family"}},
      {"Chris' laptop joined ssid 'Smithson Family' today", {"smithson", "family"}},
      {"joined ssid=\"Smithson Family Wifi\",by=Annabel Leeworth",
       {"smithson", "family", "wifi", "annabel", "leeworth"}},
      // Two names written against each other: the word the second begins in holds the end of the first.
      {R"(copied D:\Backup\Annabel Leeworth\Annabel Leeworth\notes)", {"annabel", "leeworth"}},
      {"owner Annabel Leeworth/Quillon Study PC", {"annabel", "leeworth", "quillon", "study"}},
      {"ssid: Quillon Study PC/Annabel Leeworth", {"quillon", "study", "annabel", "leeworth"}},
      {"as Quillon Study PC:Annabel Leeworth", {"quillon", "study", "annabel", "leeworth"}},
      {"as Annabel Leeworth:Quillon Study PC", {"annabel", "leeworth", "quillon", "study"}},
      {"SSID=Brambleton5G", {"brambleton5g"}},
      {"10.213.147.59", {".213.147.59"}},
      {"2001:db8:7a3f:91c2::4e5d", {":db8:7a3f:91c2::4e5d"}},
      {"gloamwick-files.net", {"gloamwick-files.net"}},
  };
  const redact::RedactionNames names = {
      {"ZORBLAXPC", "computer"}, {"Quillon Study PC", "computer"}, {"zorblaxpc.corp.northwind", "computer"}};
  for (const CutCase& c : cases) expect_no_word_at_any_cut(c, names, "Annabel Leeworth");
}

// A computer named after its user, or whose host name begins with one of the user's words: whichever of
// the words it is, none of the user's name shows, whole or cut.
TEST_F(BundleTest, NoWordOfTheUsersNameSurvivesWhereAComputerNameIsOneOfItsWords) {
  struct OverlapCase {
    redact::RedactionNames names;
    std::string_view user;
    CutCase text;
  };
  const redact::RedactionNames first{{"VELMIRA", "computer"}};
  const redact::RedactionNames host{{"velmira.home.example", "computer"}, {"velmira", "computer"}};
  const std::vector<std::string> two{"velmira", "ostrander"};
  const std::vector<std::string> three{"anna", "velmira", "ostrander"};
  const OverlapCase table[] = {
      {first, "Velmira Ostrander", {"signed in as Velmira Ostrander today", two}},
      {host, "Velmira Ostrander", {"signed in as Velmira Ostrander on velmira.home.example", two}},
      {{{"OSTRANDER", "computer"}}, "Velmira Ostrander", {"Velmira Ostrander signed in", two}},
      {first, "Anna Velmira Ostrander", {"as Anna Velmira Ostrander (admin)", three}},
      {{{"Velmira Ostrander", "computer"}}, "Anna Velmira Ostrander", {"as Anna Velmira Ostrander today", three}},
      {first, "Velmira-Ostrander", {"owner Velmira-Ostrander today", two}},
      {host, "Velmira Ostrander", {"read /home/Velmira Ostrander/.config", two}},
      {host, "Velmira Ostrander", {R"(read C:\Users\Velmira Ostrander is full)", two}},
  };
  for (const OverlapCase& c : table) {
    const std::string whole = redact_line("seen " + c.text.text, c.names, c.user);
    EXPECT_EQ(shown(whole, c.text), std::nullopt) << whole;
    expect_no_word_at_any_cut(c.text, c.names, c.user);
  }
}

// A user folder that begins with the account name or the profile's folder and goes on with more words:
// none of its words shows, whole or cut.
TEST_F(BundleTest, NoWordOfAUserFolderThatBeginsWithTheUsersNameSurvives) {
  struct FolderCase {
    std::optional<std::string_view> user;
    const char* profile;  // empty for none
    CutCase text;
  };
  const std::vector<std::string> two{"grace", "hallworth"};
  const FolderCase table[] = {
      {"Grace", "", {R"(C:\Users\Grace Hallworth\Desktop\a.txt)", two}},
      {"Grace Hallworth", R"(C:\Users\grace)", {R"(C:\Users\Grace Hallworth\AppData\x)", two}},
      {"grace", R"(C:\Users\grace)", {R"(C:\Users\GRACE Hallworth: access denied)", two}},
      {{}, R"(C:\Users\grace)", {R"(C:\Users\Grace'Hallworth\x)", two}},
      {"Grace", "", {"C:\\Users\\Grace Hallworth\rnext line", two}},
      {"Zoë", "", {"c:/users/ZOË Ñúñez-García Ortega/x", {"zoë", "ñúñez", "garcía", "ortega"}}},
      {"Siobhán", "", {R"({"home":"C:\\Users\\Siobhán O'Connell Nic Aodha\\x"})", {"siobhán", "connell", "aodha"}}},
      // With neither known, a folder that runs into what follows it: the next path, a network name.
      {{}, "", {R"(C:\Users\Grace Hallworth C:\Users\Marlowe Quint\x)", {"grace", "hallworth", "marlowe", "quint"}}},
      {{}, "", {R"(C:\Users\Grace Hallworth ssid: Brambleton)", {"grace", "hallworth", "brambleton"}}},
      {{}, "", {R"(C:\Users\Grace Hallworth connection "Brambleton Den" up)", {"grace", "hallworth", "brambleton"}}},
      // A last word that could be hex digits, before a colon group that is no address.
      {{}, "", {R"(C:\Users\Sandra Dee:12:5 error)", {"sandra", "dee"}}},
      {"Sandra", "", {R"(C:\Users\Sandra Dee:12:5 error)", {"sandra", "dee"}}},
      {"Sandra Dee", R"(C:\Users\Sandra)", {R"(C:\Users\Sandra Bae::/16 up)", {"sandra", "bae"}}},
      {{}, "", {"c:/users/Sandra Cade:7:1 x", {"sandra", "cade"}}},
      // Before an address the address stage rewrites, keeping its first group.
      {{}, "", {R"(C:\Users\Sandra Bae::1 up)", {"sandra", "bae"}}},
      {"Sandra", R"(C:\Users\Sandra)", {R"(C:\Users\Sandra Dee:dead:beef::1%12 up)", {"sandra", "dee"}}},
      // Before a URL that the user-name stage writes into: the URL goes whole, its host with it.
      {"Sandra", "", {R"(C:\Users\Ann Dee://sandra@git.qzvault.net/x up)", {"dee", "sandra", "qzvault"}}},
  };
  for (const FolderCase& c : table) {
    set_profile(c.profile);
    const std::string whole = redact_line("seen " + c.text.text, {}, c.user);
    EXPECT_EQ(shown(whole, c.text), std::nullopt) << whole;
    expect_no_word_at_any_cut(c.text, {}, c.user);
  }
}

// A quotation mark that opens no network name costs a cut line nothing: it keeps its plain words, all but
// the last, which the cut may have shortened.
TEST_F(BundleTest, AStrayQuoteCostsACutLineNothing) {
  for (const std::string line : {"INFO wifi: 27\" monitor attached; display mode set to extended at sixty hertz",
                                 "Chris' laptop joined the network and asked for an address at ten past nine",
                                 "the users' list was read again after the settings changed at noon"}) {
    EXPECT_EQ(redact_line(line, {}, "Annabel Leeworth", true), line.substr(0, line.rfind(' ') + 1) + "\u2026");
  }
}

TEST_F(BundleTest, FinalizeLimitsAndCollisions) {
  Bundle b = new_bundle("windows", at("2025-03-05T10:00:00.75Z"), "1.0.0", "Windows 11", "Model 7 (AMD64)",
                        at("2025-03-04T10:00:00.75Z"), at("2025-03-05T10:00:00.75Z"), {}, std::nullopt, "a\nb\n", {});
  b.environment = {
      {"DESKTOP-7Q2", "one"}, {"computer", "two"}, {"desktop-7q2.corp.example", "three"},
      {"Empty", ""},          {"Tail", "x\n"},     {"Long", repeat("0123456789\n", 300)},
  };
  for (int i = 0; i < 2500; ++i) b.log.push_back({"line " + std::to_string(i)});
  b.contact = ipc::Contact{repeat("e", 300), repeat("n", 5000)};
  b.sessions = std::vector<std::string>{"0f8fad5b-d9cb-469f-a165-70867728950e"};

  const redact::RedactionNames names = {{"DESKTOP-7Q2", "computer"}, {"desktop-7q2.corp.example", "computer"}};
  const Bundle out = finalize(b, names, std::nullopt);

  EXPECT_EQ(out.created_at, at("2025-03-05T10:00:00Z"));
  EXPECT_EQ(out.from, at("2025-03-04T10:00:00Z"));
  // Input key order: "DESKTOP-7Q2" < "Empty" < ... < "computer" < "desktop-...".
  EXPECT_EQ(out.environment.at("computer"), "one");
  EXPECT_EQ(out.environment.at("computer (2)"), "two");
  EXPECT_EQ(out.environment.at("computer (3)"), "three");
  EXPECT_EQ(out.environment.at("Empty"), "");
  EXPECT_EQ(out.environment.at("Tail"), "x\n");
  EXPECT_EQ(out.environment.at("Long").size(), 2000u);
  EXPECT_TRUE(out.environment.at("Long").ends_with("0123456789\n"));
  EXPECT_EQ(out.diagnostics, "a\nb\n");
  ASSERT_EQ(out.log.size(), 2000u);
  EXPECT_EQ(out.log.front().text, "line 500");
  EXPECT_EQ(out.log.back().text, "line 2499");
  EXPECT_EQ(out.contact->email, repeat("e", 200));
  EXPECT_EQ(out.contact->note, repeat("n", 2000));
  EXPECT_EQ(out.sessions, b.sessions);
  EXPECT_FALSE(out.timeline);
}

// Entries of three-byte characters: each is cut to 2001 characters, about 6 kB of JSON.
std::string wide_entry(std::size_t i) { return std::to_string(i) + repeat("\u20ac", 3000); }

Bundle with_lists(std::size_t log_lines, std::optional<std::size_t> timeline_entries) {
  Bundle b = new_bundle("windows", {}, "a", "o", "d", {}, {}, {}, std::nullopt, std::nullopt, {});
  for (std::size_t i = 0; i < log_lines; ++i) b.log.push_back({wide_entry(i)});
  if (timeline_entries) {
    b.timeline.emplace();
    for (std::size_t i = 0; i < *timeline_entries; ++i) b.timeline->push_back(wide_entry(i));
  }
  return b;
}

TEST_F(BundleTest, ShrinkingDropsOldestQuartersThenEmpties) {
  // 600 log lines (3.6 MB): 450, 338, 254, 191, 144 lines (0.87 MB) fit.
  Bundle out = finalize(with_lists(600, std::nullopt), {}, std::nullopt);
  EXPECT_LE(to_json(out).size(), kJsonBytes);
  EXPECT_EQ(out.log.size(), 144u);
  EXPECT_TRUE(out.log.front().text.starts_with("456"));

  // At most 100 of each and still too large: the log empties at once.
  out = finalize(with_lists(100, 100), {}, std::nullopt);
  EXPECT_TRUE(out.log.empty());
  EXPECT_EQ(out.timeline->size(), 100u);
  // A long timeline loses quarters first (600 ... 108, 81), then the log goes.
  out = finalize(with_lists(100, 600), {}, std::nullopt);
  EXPECT_TRUE(out.log.empty());
  EXPECT_EQ(out.timeline->size(), 81u);
  EXPECT_TRUE(out.timeline->front().starts_with("519"));

  // An environment that alone exceeds the limit: everything that can go, goes; the record stays too large.
  Bundle huge = with_lists(10, 10);
  huge.diagnostics = "d";
  for (int i = 0; i < 600; ++i) huge.environment["k" + std::to_string(i)] = std::string(5000, 'v');
  out = finalize(huge, {}, std::nullopt);
  EXPECT_TRUE(out.log.empty());
  EXPECT_EQ(out.timeline, std::vector<std::string>{});
  EXPECT_FALSE(out.diagnostics);
  EXPECT_GT(to_json(out).size(), kJsonBytes);
}

TEST_F(BundleTest, ShrinkRemovesAQuarterOf101) {
  // 101 lines (0.61 MB) plus 0.47 MB of environment: too large; 76 lines fit.
  Bundle b = with_lists(101, std::nullopt);
  for (int i = 0; i < 234; ++i) b.environment["k" + std::to_string(1000 + i)] = std::string(2000, 'v');
  const Bundle out = finalize(b, {}, std::nullopt);
  EXPECT_EQ(out.log.size(), 76u);
  EXPECT_TRUE(out.log.front().text.starts_with("25"));
}

TEST_F(BundleTest, GoldenDocument) {
  Bundle b = new_bundle(
      "windows", at("2025-03-05T10:00:00.987654321Z"), "1.0.0", "Windows 11 Pro 23H2 (build 22631)", "Model 7 (AMD64)",
      at("2025-02-26T10:00:00.987654321Z"), at("2025-03-05T10:00:00.987654321Z"),
      {
          {"Architecture", "AMD64"},
          {"Checks", "apple_service ok, usbmuxd ok, phone ok, trust ok, wintun ok, dns ok"},
          {"Health", "ok"},
          {"Log", "ok, 3 lines"},
          {"Phone", "Carrier A \u00B7 5G"},
          {"Quorvanta", "1.0.0"},
          {"SIMs", "CarrierX 310-260 \u00B7 data on Carrier A"},
          {"Settings", "auto connect on, phone 00008030-001A2B3C4D5E6F70"},
          {"State", "connected (phone 2.1, dns phone)"},
          {"Windows", "Windows 11 Pro 23H2 (build 22631) on DESKTOP-7Q2"},
          {"iPhone", "iPhone 15 (iPhone15,4) \u00B7 iOS 18.1"},
      },
      std::vector<std::string>{
          R"({"t":"2025-03-05T09:00:00Z","kind":"tunnelStarted","detail":"session 0f8fad5b-d9cb-469f-a165-70867728950e"})",
          R"({"t":"2025-03-05T09:30:00Z","kind":"tunnelStopped","detail":"user asked on DESKTOP-7Q2"})",
      },
      std::nullopt,
      {
          {"2025-03-05T09:00:00.000000Z  INFO qv_core::controller: connected via 172.20.10.1"},
          {"2025-03-05T09:10:00.000000Z  WARN qv_core::exit_check: tab\there \"quoted\" \x01 C:\\Users\\ann\\x"},
          {"2025-03-05T09:20:00.000000Z  INFO quorvanta_service::windows: ann connected from desktop-7q2.corp.example"},
      });
  b.contact = ipc::Contact{"ann@example.org", "It drops every hour.\nThanks"};
  b.sessions = std::vector<std::string>{"0f8fad5b-d9cb-469f-a165-70867728950e"};
  const redact::RedactionNames names = {{"DESKTOP-7Q2", "computer"}, {"desktop-7q2.corp.example", "computer"}};
  const std::string json = to_json(finalize(b, names, "ann"));

  const std::string path = std::string(QV_SOURCE_DIR) + "/qv-diag/testdata/bundle_golden.json";
  if (std::getenv("QV_UPDATE_GOLDEN")) std::ofstream(path, std::ios::binary) << json;
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(json, want.str());

  // Without a contact, timeline and sessions those members are left out; an empty log is "[]".
  Bundle bare = new_bundle("windows", at("2025-03-05T10:00:00Z"), "a", "o", "d", at("2025-03-05T10:00:00Z"),
                           at("2025-03-05T10:00:00Z"), {}, std::nullopt, std::nullopt, {});
  EXPECT_EQ(to_json(bare), R"({
  "app": "a",
  "createdAt": "2025-03-05T10:00:00Z",
  "device": "d",
  "environment": {},
  "format": 1,
  "from": "2025-03-05T10:00:00Z",
  "log": [],
  "os": "o",
  "platform": "windows",
  "to": "2025-03-05T10:00:00Z"
})");
  bare.contact = ipc::Contact{};
  bare.timeline = std::vector<std::string>{};
  EXPECT_NE(to_json(bare).find("\"contact\": {},"), std::string::npos);
  EXPECT_NE(to_json(bare).find("\"timeline\": []"), std::string::npos);
}

}  // namespace
}  // namespace qv::bundle
