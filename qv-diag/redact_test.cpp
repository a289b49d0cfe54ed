#include "qv-diag/redact.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "qv-diag/redact_patterns.h"
#include "qv-diag/redact_stages.h"

namespace qv::redact {
namespace {

constexpr std::uint32_t kLimit = regex::kMatchLimit;

struct Case {
  std::string in;
  std::string out;
};

void expect_cases(const std::vector<Case>& cases, const std::function<std::string(std::string_view)>& fn) {
  for (const Case& c : cases) EXPECT_EQ(fn(c.in), c.out) << "input: " << c.in;
}

TEST(RedactStage1, ComputerNames) {
  struct NameCase {
    RedactionNames names;
    std::vector<Case> cases;
  };
  const NameCase table[] = {
      {{{"DESKTOP-7Q2", "computer"}},
       {{"desktop-7q2 started", "computer started"},
        {"XDESKTOP-7Q2 DESKTOP-7Q2x DESKTOP-7Q22", "XDESKTOP-7Q2 DESKTOP-7Q2x DESKTOP-7Q22"},
        {"(DESKTOP-7Q2.local)", "(computer.local)"}}},
      // Two ASCII letters are too short; two characters of another script are not.
      {{{"PC", "computer"}, {"電脳", "computer"}}, {{"PC 電脳 ok", "PC computer ok"}}},
      // Stop names stay, whatever their case.
      {{{"Admin", "computer"}, {"MacBook", "computer"}, {"LOCALHOST", "computer"}},
       {{"admin on MacBook via localhost", "admin on MacBook via localhost"}}},
      // The longer name first; the words show which entry replaced what.
      {{{"Ann", "one"}, {"Ann Lee", "two"}}, {{"Ann Lee met Ann and ann-lee", "two met one and two"}}},
      // Either apostrophe, and the variant without apostrophes and with hyphens.
      {{{"Bob's PC", "computer"}},
       {{"Bob's PC, Bob’s PC, Bobs-PC, bobs-pc, Bobs PC", "computer, computer, computer, computer, Bobs PC"}}},
      // Names are literal texts, and words are inserted literally.
      {{{"my.pc(1)", "$1\\0"}}, {{"my.pc(1) myXpc(1)", "$1\\0 myXpc(1)"}}},
      // Case-insensitive in any script; no word guard after a non-ASCII letter.
      {{{"ΣΟΦΙΑ-PC", "computer"}, {"Zoë", "computer"}}, {{"σοφια-pc and zoëx", "computer and computerx"}}},
      {{}, {{"nothing to do", "nothing to do"}}},
  };
  for (const NameCase& t : table) {
    expect_cases(t.cases, [&](std::string_view s) { return stage::computer_names(s, t.names, kLimit); });
  }
}

TEST(RedactStages2To8, PathsSidsAndUser) {
  expect_cases({{"/home/bobby /home/Bob /home/bob/x", "/home/~by /home/Bob /home/~/x"}},
               [](std::string_view s) { return stage::user_home(s, "bob", kLimit); });
  expect_cases({{"/home/alice/x \"/home/a b\"", "/home/~/x \"/home/~ b\""}},
               [](std::string_view s) { return stage::home_paths(s, kLimit); });
  expect_cases(
      {
          {R"(C:\Users\Ann\x)", R"(%USERPROFILE%\x)"},
          {"c:/users/ann/x", "%USERPROFILE%/x"},
          {R"({"p":"C:\\Users\\Ann\\x"})", R"({"p":"%USERPROFILE%\\x"})"},
          {R"(C:\Users\Ann)", "%USERPROFILE%"},
          {R"(C:\Users\Anna xC:\Users\Ann)", R"(C:\Users\Anna xC:\Users\Ann)"},
          // A folder that goes on past the profile's with more words is another user's folder, and goes
          // whole as the users-path stage would take it; white space alone is not more of it.
          {R"(C:\Users\Ann Lee\Desktop)", R"(C:\Users\User\Desktop)"},
          {"c:/users/ANN O'Hara Lee/x", "c:/users/User/x"},
          {R"({"p":"C:\\Users\\Ann Lee"})", R"({"p":"C:\\Users\\User"})"},
          {R"(C:\Users\Ann'Marie\x)", R"(C:\Users\User\x)"},
          {R"(open C:\Users\Ann Lee)", R"(open C:\Users\User)"},
          {R"(C:\Users\Ann "x")", R"(%USERPROFILE% "x")"},
          // Its last word stays where it begins what a later stage looks for (here the next path's drive).
          {R"(C:\Users\Ann x C:\Users\Ann\y)", R"(C:\Users\User %USERPROFILE%\y)"},
      },
      [](std::string_view s) { return stage::profile_path(s, R"(C:\Users\Ann)", kLimit); });
  expect_cases({{R"(C:\Users\x)", R"(C:\Users\x)"}},
               [](std::string_view s) { return stage::profile_path(s, "C:\\", kLimit); });
  expect_cases(
      {
          {R"(C:\Users\bob\AppData)", R"(C:\Users\User\AppData)"},
          {"D:/USERS/BOB", "D:/USERS/User"},
          {R"(C:\Users\bobby)", R"(C:\Users\bobby)"},
          {R"(C:\Users\bob smith\x)", R"(C:\Users\User\x)"},
          {"D:/USERS/BOB Van Der Berg", "D:/USERS/User"},
          {R"(C:\Users\bob "x")", R"(C:\Users\User "x")"},
          {R"(C:\Users\bob smith ssid: Home)", R"(C:\Users\User ssid: Home)"},
      },
      [](std::string_view s) { return stage::user_users_path(s, "bob", kLimit); });
  expect_cases(
      {
          {R"(C:\Users\Ann Lee\Desktop)", R"(C:\Users\User\Desktop)"},
          {R"(C:\Users\Public\Documents)", R"(C:\Users\Public\Documents)"},
          {R"(C:\Users\Default User\Desktop)", R"(C:\Users\Default User\Desktop)"},
          {R"(C:\Users\User\x c:\users\DEFAULT)", R"(C:\Users\User\x c:\users\DEFAULT)"},
          {R"(C:\\Users\\O'Brien\\x)", R"(C:\\Users\\User\\x)"},
          // A folder's last word stays where it begins what a later stage looks for past the folder (the
          // next path's drive, a network name's keyword), and only then.
          {R"(C:\Users\Ann Lee C:\Users\Bob\x)", R"(C:\Users\User C:\Users\User\x)"},
          {R"(C:\Users\Ann C:\Users\Bob)", R"(C:\Users\User C:\Users\User)"},
          {R"(C:\Users\Default C:\Users\Bob)", R"(C:\Users\Default C:\Users\User)"},
          {R"(C:\Users\Ann Lee ssid: Home)", R"(C:\Users\User ssid: Home)"},
          {R"(C:\Users\Ann Lee connection "Home")", R"(C:\Users\User connection "Home")"},
          {R"(C:\Users\Ann Lee: denied)", R"(C:\Users\User: denied)"},
          // A last word joined to that by punctuation (a list's separator) goes but for the separator.
          {R"(C:\Users\Ann Lee;C:\Users\Bob\x)", R"(C:\Users\User;C:\Users\User\x)"},
          {R"(C:\Users\Ann Lee Jr.,C:\Users\Bob)", R"(C:\Users\User.,C:\Users\User)"},
          // Only where that stage takes it: a last word that could be hex digits before a colon group that
          // the address stage keeps as it stands goes with the folder, as does one before an allowed URL;
          // the next users path keeps its drive whatever its folder.
          {R"(C:\Users\Sandra Dee:12:5 error)", R"(C:\Users\User:12:5 error)"},
          {R"(C:\Users\Sandra Bae::/16)", R"(C:\Users\User::/16)"},
          {"c:/users/Sandra Ann Cade:7:1", "c:/users/User:7:1"},
          {R"(C:\Users\Sandra Dee::)", R"(C:\Users\User::)"},
          {R"(C:\Users\Ann Lee see https://www.google.com/x)", R"(C:\Users\User://www.google.com/x)"},
          {R"(C:\Users\Ann Lee C:\Users\Public\x)", R"(C:\Users\User C:\Users\Public\x)"},
          // An address that the address stage rewrites keeps its first group there, which is the folder's
          // last word: the folder goes whole, and the rest of the address is written as that stage would.
          {R"(C:\Users\Sandra fe80::1c2b:3d4e%12 up)", R"(C:\Users\User::/16 up)"},
          {R"(C:\Users\Sandra Bae::1)", R"(C:\Users\User::/16)"},
          {R"(C:\Users\Ann O'Lee-fe80::1)", R"(C:\Users\User::/16)"},
          {R"(C:\Users\Sandra Dee:0:0:0:0:0:0:1:443;C:\Users\Bob)", R"(C:\Users\User::/16:443;C:\Users\User)"},
      },
      [](std::string_view s) { return stage::users_paths(s, kLimit); });
  expect_cases(
      {
          {"S-1-5-21-1111-2222-3333-1001", "S-1-5-21-<SID>"},
          {"sid s-1-5-21-1-2-3.", "sid s-1-5-21-<SID>."},
          {"S-1-12-1-1-2-3-4", "S-1-12-1-<SID>"},
          {"S-1-5-18", "S-1-5-18"},
      },
      [](std::string_view s) { return stage::sids(s, kLimit); });
  expect_cases({{"bob logged on; Bob, bobby, xbob", "<用户> logged on; <用户>, bobby, xbob"}},
               [](std::string_view s) { return stage::user_name(s, "bob", kLimit); });
  for (const char* user : {"admin", "MacBook", "al"}) {
    EXPECT_EQ(stage::user_name("admin MacBook al", user, kLimit), "admin MacBook al") << user;
  }
}

TEST(RedactStage9, SyslogHosts) {
  const RedactionNames names{{"myhost", "computer"}};
  expect_cases(
      {
          {"Jan  2 03:04:05 myhost sshd[12]: ok", "Jan  2 03:04:05 <主机> sshd[12]: ok"},
          {"Jan  2 03:04:05 computer sshd[12]: ok", "Jan  2 03:04:05 computer sshd[12]: ok"},
          {"Jan  2 03:04:05 <主机> sshd[12]: ok", "Jan  2 03:04:05 <主机> sshd[12]: ok"},
          {"2025-03-05T10:00:00Z INFO qv_core::x: y", "2025-03-05T10:00:00Z INFO qv_core::x: y"},
          {"a\n2025-03-05T10:00:00+0100 box.lan kernel: x\n", "a\n2025-03-05T10:00:00+0100 <主机> kernel: x\n"},
      },
      [&](std::string_view s) { return stage::syslog_hosts(s, names, kLimit); });
}

TEST(RedactPass, NamesPathsAndUserTogether) {
  const RedactionNames names{{"myhost", "computer"}};
  const std::vector<Case> cases = {
      {"", ""},
      {"Jan  2 03:04:05 myhost sshd[12]: ok", "Jan  2 03:04:05 computer sshd[12]: ok"},
      {"/home/bob/.config /home/bobby", "/home/~/.config /home/~"},
      {R"(C:\Users\bob\AppData and bob logged on)", R"(C:\Users\User\AppData and <用户> logged on)"},
      {R"(C:\Users\Ann\Music)", R"(%USERPROFILE%\Music)"},
  };
  expect_cases(cases, [&](std::string_view s) { return redact_with(s, names, "bob", R"(C:\Users\Ann)"); });
  // Without a user name the shared folders stay, and an empty user counts as none.
  EXPECT_EQ(redact_with(R"(C:\Users\Public\Documents C:\Users\Default User\Desktop)", {}, std::nullopt, std::nullopt),
            R"(C:\Users\Public\Documents C:\Users\Default User\Desktop)");
  EXPECT_EQ(redact_with("/home/x", {}, "", std::nullopt), "/home/~");
}

// A computer named after its user, or whose host name begins with one of the user's words: the name
// stage replaces that word first, and the user's name, home folder, user folder and profile path must still
// go whole, whichever word it was. Names that stage hid whole stay as it left them.
TEST(RedactPass, AComputerNameThatIsAWordOfTheUsersNameHidesNoneOfIt) {
  struct OverlapCase {
    RedactionNames names;
    std::string_view user;
    std::optional<std::string_view> profile;
    Case text;
  };
  const RedactionNames first{{"VELMIRA", "computer"}};
  const RedactionNames host{{"velmira.home.example", "computer"}, {"velmira", "computer"}};
  const OverlapCase table[] = {
      {first, "Velmira Ostrander", {}, {"signed in as Velmira Ostrander", "signed in as <用户>"}},
      {host, "Velmira Ostrander", {}, {"velmira ostrander on velmira.home.example", "<用户> on computer"}},
      {{{"OSTRANDER", "computer"}}, "Velmira Ostrander", {}, {"Velmira Ostrander signed in", "<用户> signed in"}},
      {first, "Anna Velmira Ostrander", {}, {"as Anna Velmira Ostrander.", "as <用户>."}},
      {{{"Velmira Ostrander", "computer"}}, "Anna Velmira Ostrander", {}, {"as Anna Velmira Ostrander", "as <用户>"}},
      // Inside an account name, not a word of it.
      {first, "Velmira-Ostrander", {}, {"owner Velmira-Ostrander", "owner <用户>"}},
      {host, "Velmira Ostrander", {}, {"/home/Velmira Ostrander/.config", "/home/~/.config"}},
      {first, "Velmira Ostrander", {}, {R"(C:\Users\Velmira Ostrander is full)", R"(C:\Users\User)"}},
      // The profile path, holding the words under another account name, and the user's own folder.
      {first,
       "vostrander",
       R"(D:\Profiles\Velmira Ostrander)",
       {R"(D:\Profiles\Velmira Ostrander\notes)", R"(%USERPROFILE%\notes)"}},
      {host, "velmira", R"(C:\Users\velmira)", {R"(C:\Users\Velmira\Desktop)", R"(%USERPROFILE%\Desktop)"}},
      // Nothing of the user's name is left but the word: the replacement words stay as they are.
      {{{"VELMIRA", "computer"}, {"DESKTOP-7Q2", "computer"}},
       "Velmira",
       {},
       {"Velmira on DESKTOP-7Q2", "computer on computer"}},
      // With no computer name at all, a home folder in another letter case goes whole too.
      {{}, "Velmira Ostrander", {}, {"/home/velmira ostrander/x", "/home/~/x"}},
  };
  for (const OverlapCase& c : table) {
    EXPECT_EQ(redact_with(c.text.in, c.names, c.user, c.profile), c.text.out) << "input: " << c.text.in;
  }
}

// A user folder that begins with the account name or the profile's folder and goes on with more words (a
// folder made under an earlier account name, or a profile folder named before the full name) goes whole,
// as it does when neither is known: knowing the user never leaves more of the name.
TEST(RedactPass, AUserFolderThatBeginsWithTheUsersNameGoesWhole) {
  struct FolderCase {
    std::optional<std::string_view> user;
    std::optional<std::string_view> profile;
    Case text;
  };
  constexpr std::string_view kGrace = R"(C:\Users\grace)";
  const FolderCase table[] = {
      {"Grace", {}, {R"(C:\Users\Grace Hall\Desktop\a.txt)", R"(C:\Users\User\Desktop\a.txt)"}},
      {"Grace Hall", kGrace, {R"(C:\Users\Grace Hall\AppData\x)", R"(C:\Users\User\AppData\x)"}},
      {{}, {}, {R"(C:\Users\Grace Hall\AppData\x)", R"(C:\Users\User\AppData\x)"}},
      {"grace", kGrace, {R"(C:\Users\grace\x c:/users/GRACE)", R"(%USERPROFILE%\x %USERPROFILE%)"}},
      {"bob", {}, {R"(C:\Users\bob\AppData)", R"(C:\Users\User\AppData)"}},
      // Diacritics, apostrophes, hyphens and four words, either slash, doubled in JSON, any letter case.
      {"Zoë", {}, {"c:/users/ZOË Ñúñez-García/x", "c:/users/User/x"}},
      {"Siobhán", R"(C:\Users\siobhán)", {R"(C:\Users\Siobhán O'Connell Nic Aodha\Music)", R"(C:\Users\User\Music)"}},
      {"Jean-Luc", {}, {R"({"home":"C:\\Users\\Jean-Luc D’Arcy Picard\\x"})", R"({"home":"C:\\Users\\User\\x"})"}},
      {{}, kGrace, {R"(C:\Users\Grace'Hall\x)", R"(C:\Users\User\x)"}},
      {"Grace",
       kGrace,
       {R"(C:\Users\Grace.Hall\x C:\Users\Grace-Hall\x C:\Users\Grace_Hall)",
        R"(C:\Users\User\x C:\Users\User\x C:\Users\User)"}},
      // The folder's end: a colon, the line's end, another path or a token a later stage looks for.
      {"Grace", kGrace, {R"(C:\Users\Grace Hall: access denied)", R"(C:\Users\User: access denied)"}},
      {"Grace", {}, {"C:\\Users\\Grace Hall Smith\nnext", "C:\\Users\\User\nnext"}},
      {"Grace", {}, {"C:\\Users\\Grace Hall\r\r\nnext", "C:\\Users\\User\r\r\nnext"}},
      {"Grace", kGrace, {"C:\\Users\\Grace Hall\rnext", "C:\\Users\\User\rnext"}},
      {"Grace Hall", kGrace, {R"(C:\Users\Grace Hall C:\Users\grace\x)", R"(C:\Users\User %USERPROFILE%\x)"}},
      {"Grace", {}, {R"(C:\Users\Grace Hall see https://files.example.com/a)", R"(C:\Users\User <网址>)"}},
      {"Grace", kGrace, {R"(C:\Users\Grace Hall ssid: Home)", R"(C:\Users\User ssid: <网络名>)"}},
      // The same with neither known.
      {{}, {}, {R"(C:\Users\Grace Hall C:\Users\Bob Lee\x)", R"(C:\Users\User C:\Users\User\x)"}},
      {{}, {}, {"C:\\Users\\Grace Hall\r\r\nnext", "C:\\Users\\User\r\r\nnext"}},
      {{}, {}, {"C:\\Users\\Grace Hall\rnext", "C:\\Users\\User\rnext"}},
      {{}, {}, {R"(C:\Users\Grace Hall see https://files.example.com/a)", R"(C:\Users\User <网址>)"}},
      // A URL that the user-name stage writes into after the folder is left its scheme: it still goes whole.
      {"Sandra", {}, {R"(C:\Users\Ann Dee://sandra/x)", R"(C:\Users\User <网址>)"}},
      {{}, {}, {R"(C:\Users\Grace Hall ssid: Home)", R"(C:\Users\User ssid: <网络名>)"}},
      {{}, {}, {R"(C:\Users\Grace Hall connection "Home Net")", R"(C:\Users\User connection <网络名>)"}},
      {{}, {}, {R"(C:\Users\Grace Hall 3A:7F:12:C9:5B:E4)", R"(C:\Users\User <MAC>)"}},
      // Joined to it by punctuation, as in a list of paths: only the punctuation stays.
      {"Grace Hall", kGrace, {R"(C:\Users\Grace Hall;C:\Users\Bob\x)", R"(C:\Users\User;C:\Users\User\x)"}},
      {"Grace", {}, {R"(C:\\Users\\Grace Hall,https://files.example.com/a)", R"(C:\\Users\\User,<网址>)"}},
      {"Grace", kGrace, {R"(C:\Users\Grace O'Hall;ssid: Home)", R"(C:\Users\User;ssid: <网络名>)"}},
      {{}, {}, {R"(C:\Users\Grace Hall;3A:7F:12:C9:5B:E4)", R"(C:\Users\User;<MAC>)"}},
      // A last word that could be hex digits before a colon: it goes with the folder unless what follows
      // is an address the address stage rewrites.
      {{}, {}, {R"(C:\Users\Sandra Dee:12:5 error)", R"(C:\Users\User:12:5 error)"}},
      {"Sandra", {}, {R"(C:\Users\Sandra Dee:12:5 error)", R"(C:\Users\User:12:5 error)"}},
      {"Sandra Dee", {}, {R"(C:\Users\Sandra Dee:12:5 error)", R"(C:\Users\User:12:5 error)"}},
      {"Sandra", R"(C:\Users\sandra)", {R"({"p":"C:\\Users\\Sandra Bae::/16"})", R"({"p":"C:\\Users\\User::/16"})"}},
      {{}, R"(C:\Users\Sandra)", {"'c:/users/SANDRA Cade:7:1'", "'c:/users/User:7:1'"}},
      {"Sandra", R"(C:\Users\Sandra)", {R"(C:\Users\Sandra Dee fe80::1c2b:3d4e%12)", R"(C:\Users\User::/16)"}},
      {{}, {}, {R"(C:\Users\Sandra Dee 2001:db8:1:2:3:4:5:6:443)", R"(C:\Users\User::/16:443)"}},
      {{}, {}, {R"(C:\Users\Sandra Ed:12:34:56:78:9A)", R"(C:\Users\User <MAC>)"}},
      // Where it is one, the folder goes whole and the address's first group with it, also found from the
      // profile path or the account name.
      {{}, {}, {R"(C:\Users\Sandra Bae::1)", R"(C:\Users\User::/16)"}},
      {"Sandra", R"(C:\Users\Sandra)", {R"(C:\Users\Sandra Bae::1 up)", R"(C:\Users\User::/16 up)"}},
      {"Sandra", {}, {"c:/users/sandra Dee:dead:beef::1%12/64", "c:/users/User::/16"}},
      {{}, {}, {R"({"p":"C:\\Users\\Sandra Cade:ab:cd:ef:01:23:45"})", R"({"p":"C:\\Users\\User::/16"})"}},
      // What follows past the few characters looked at: an address's zone, a URL's path.
      {{},
       {},
       {"C:\\Users\\Sandra Dee:1:2%" + std::string(70, 'z') + " up",
        "C:\\Users\\User:1:2%" + std::string(70, 'z') + " up"}},
      {{},
       {},
       {"C:\\Users\\Sandra Dee://www.google.com/" + std::string(70, 'x'),
        "C:\\Users\\User://www.google.com/" + std::string(70, 'x')}},
  };
  for (const FolderCase& c : table) {
    EXPECT_EQ(redact_with(c.text.in, {}, c.user, c.profile), c.text.out) << "input: " << c.text.in;
  }
}

TEST(RedactPass, ReadsTheProfileFromTheEnvironmentEachCall) {
#ifdef _WIN32
  const wchar_t* old = _wgetenv(L"USERPROFILE");
  const std::wstring saved_wide = old != nullptr ? old : L"";
  const std::string saved;
#else
  const char* old = std::getenv("USERPROFILE");
  const std::string saved = old != nullptr ? old : "";
  const std::wstring saved_wide;
#endif
  // The same value as UTF-8 and as UTF-16, since Windows keeps the environment in UTF-16.
  const auto set = [](const char* value, const wchar_t* wide) {
#ifdef _WIN32
    (void)value;
    _wputenv_s(L"USERPROFILE", wide);
#else
    (void)wide;
    if (*value == 0) {
      unsetenv("USERPROFILE");
    } else {
      setenv("USERPROFILE", value, 1);
    }
#endif
  };
  const std::string text = R"(C:\Users\Zoë Ng\Desktop and D:\Home\kit)";
  set(R"(C:\Users\Zoë Ng)", L"C:\\Users\\Zo\u00EB Ng");
  EXPECT_EQ(redact(text, {}, std::nullopt), R"(%USERPROFILE%\Desktop and D:\Home\kit)");
  set(R"(D:\Home\kit)", L"D:\\Home\\kit");
  EXPECT_EQ(redact(text, {}, std::nullopt), R"(C:\Users\User\Desktop and %USERPROFILE%)");
  set("", L"");
  EXPECT_EQ(redact(text, {}, std::nullopt), R"(C:\Users\User\Desktop and D:\Home\kit)");
  set(saved.c_str(), saved_wide.c_str());
}

TEST(RedactPass, InputThatIsNotUtf8IsReadWithReplacementCharacters) {
  const RedactionNames names{{std::string("PC\xff"), "computer"}};
  EXPECT_EQ(redact_with("a\xC3 PC\xEF\xBF\xBD 10.0.0.1", names, std::string("\xC3"), std::nullopt),
            "a\uFFFD computer 10.x.x.x");
}

TEST(RedactLoop, AFailedSearchCutsTheRestAndKeepsEarlierReplacements) {
  const auto re = regex::Regex::compile(R"(\d+|(?:a|a)*!)");
  ASSERT_TRUE(re.has_value());
  const std::string text = "1 x 22 " + std::string(40, 'a') + "? 3 !";
  const auto hash = [](std::string_view, regex::Span) { return std::string("#"); };
  EXPECT_EQ(replace_matches(*re, text, hash), "# x #" + std::string(kCutMark));
  EXPECT_EQ(replace_matches(*re, "1 x", hash), "# x");

  const auto captures =
      replace_captures(*re, text, [](const regex::Matches& m, std::string_view) -> std::optional<Rewrite> {
        return Rewrite{m.match().start, m.match().end, "@"};
      });
  EXPECT_EQ(captures, "@ x @" + std::string(kCutMark));
}

TEST(RedactLoop, LaterStagesStillRunOnTheCutText) {
  // With a low limit only the long folder name trips the search of the users-path stage; what came
  // before it stays, with its own replacements and those of the later stages.
  const std::string text =
      "ip 10.1.2.3 C:\\Users\\Bob\\x lost; C:\\Users\\" + std::string(2000, 'x') + " 10.9.9.9\nnext 10.4.4.4";
  Options options;
  options.match_limit = 200;
  EXPECT_EQ(redact_with(text, {}, std::nullopt, std::nullopt, options),
            "ip 10.x.x.x C:\\Users\\User" + std::string(kCutMark));
  EXPECT_EQ(redact_with(text, {}, std::nullopt, std::nullopt),
            "ip 10.x.x.x C:\\Users\\User\\x lost; C:\\Users\\User\nnext 10.x.x.x");
}

}  // namespace
}  // namespace qv::redact
