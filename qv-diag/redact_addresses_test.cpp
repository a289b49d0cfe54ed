#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "qv-diag/redact.h"
#include "qv-diag/redact_stages.h"

namespace qv::redact {
namespace {

constexpr std::uint32_t kAddressLimit = regex::kMatchLimit;

using Stage = std::string (*)(std::string_view, std::uint32_t);

struct AddressCase {
  Stage stage;
  std::string in;
  std::string out;
};

TEST(RedactAddresses, EachStageOnItsOwn) {
  const std::string hex32 = "0123456789abcdef0123456789ABCDEF";
  const AddressCase cases[] = {
      // 10: URLs stay only with an allowed host, whatever their user part, port, case or escaping.
      {stage::urls, "see https://www.google.com/search?q=1.", "see https://www.google.com/search?q=1."},
      {stage::urls, "https://user:pw@WWW.Google.com:443/x", "https://user:pw@WWW.Google.com:443/x"},
      {stage::urls, R"("https:\/\/www.apple.com\/x")", R"("https:\/\/www.apple.com\/x")"},
      {stage::urls, "HTTPS://DNS.GOOGLE", "HTTPS://DNS.GOOGLE"},
      {stage::urls, "https://evil.example@www.google.com/", "https://evil.example@www.google.com/"},
      {stage::urls, "https://mail.example.org/x?y", "<网址>"},
      {stage::urls, "http://www.google.com@evil.example/", "<网址>"},
      {stage::urls, "https://www.google.com.evil.example/", "<网址>"},
      {stage::urls, "(http://[::1]:8080/x)", "(<网址>]:8080/x)"},  // "]" ends the match
      {stage::urls, "http://[www.google.com/x", "<网址>"},
      {stage::urls, "https://user@/x", "<网址>"},
      {stage::urls, R"({"u":"https:\/\/ann:pw@mail.example.org\/q"})", R"({"u":"<网址>"})"},
      // An earlier stage's placeholder is part of the URL: its host is judged, and one that is or holds a
      // placeholder is not allowed.
      {stage::urls, "https://<用户>@git.example.com/r.git https://<用户>.example.com/x https://<主机>",
       "<网址> <网址> <网址>"},
      {stage::urls, "https://<用户>@www.google.com/q=<用户>&<SID>", "https://<用户>@www.google.com/q=<用户>&<SID>"},
      // 11: e-mail addresses.
      {stage::emails, "mail ann.lee+x@mail.example.com, bob@localhost", "mail <邮箱>, bob@localhost"},
      {stage::emails, "<用户>@corp-secret.com, x.<用户>@a.example; bob@<用户>.example.com <用户>@box",
       "<邮箱>, <邮箱>; <邮箱> <用户>@box"},
      // 12: locations, only on labelled lines.
      {stage::locations, "Network: Home · Berlin, DE · DEU", "Network: Home · <位置> · <位置>"},
      {stage::locations, "  网络: 家 · 東京, JP", "  网络: 家 · <位置>"},
      {stage::locations, "\tRed: Casa · Madrid, ES · ESP", "\tRed: Casa · <位置> · <位置>"},
      {stage::locations, "Network: Home · DEU", "Network: Home · <位置>"},
      {stage::locations, "Other: Home · Berlin, DE · DEU", "Other: Home · Berlin, DE · DEU"},
      {stage::locations, "Network: A · Paris, FR\r\nx · Berlin, DE\n", "Network: A · <位置>\r\nx · Berlin, DE\n"},
      {stage::locations, "x Network: A · Paris, FR", "x Network: A · Paris, FR"},
      // 13, 14: identifiers keep their last four characters.
      {stage::device_ids, "udid 00008030-001A2B3C4D5E6F70", "udid …6F70"},
      {stage::device_ids, hex32 + "01234567", "…4567"},
      {stage::hex_tokens, "token " + hex32, "token …CDEF"},
      // 15, 16: interface names and MAC addresses.
      {stage::usb_ifnames, "enx00e04c680123 wlx001122334455", "enx<MAC> wlx<MAC>"},
      {stage::macs, "aa:bb:cc:dd:ee:ff, 00-11-22-33-44-55", "<MAC>, <MAC>"},
      // 17, 18: network names, quoted and unquoted.
      {stage::network_names, "ssid='Home'", "ssid=<网络名>"},
      {stage::network_names, "connection 'Bob's Wifi' (5GHz)", "connection <网络名> (5GHz)"},
      {stage::network_names, "SSID: \"Café\"", "SSID: <网络名>"},
      {stage::ssid_assignments, "ssid: Home", "ssid: <网络名>"},
      {stage::ssid_assignments, "SSID=Home,5GHz", "SSID=<网络名>,5GHz"},
      {stage::ssid_assignments, "ssid \t=\t x", "ssid \t=\t <网络名>"},
      // 19, 20: IP addresses.
      {stage::ipv4, "from 192.168.1.20:443", "from 192.x.x.x:443"},
      {stage::ipv6, "fe80::1c2b:3d4e%12", "fe80::/16"},
      {stage::ipv6, "2001:db8::1/64 ::1", "2001::/16 <IPv6>"},
      {stage::ipv6, ":: at 03:04:05 and 1:2:3:4:5", ":: at 03:04:05 and 1:2:3:4:5"},
      {stage::ipv6, "1:2:3:4:5:6", "1::/16"},
      {stage::ipv6, "[2001:db8:1:2:3:4:5:6:443]", "[2001::/16:443]"},
      // 21: domain names, with file names, reverse-domain identifiers, type names and paths kept.
      {stage::domains, "settings.json, com.example.widget, Foundation.URLSession and /usr/lib/libfoo.so",
       "settings.json, com.example.widget, Foundation.URLSession and /usr/lib/libfoo.so"},
      {stage::domains, "mail.example.org and Example.ORG", "<域名> and <域名>"},
      {stage::domains, "dns.google WWW.APPLE.COM qv.Service io.github.app",
       "dns.google WWW.APPLE.COM qv.Service io.github.app"},
      {stage::domains, "FOO.BAR com.example Foo.bar.Baz", "<域名> <域名> <域名>"},
  };
  for (const AddressCase& c : cases) EXPECT_EQ(c.stage(c.in, kAddressLimit), c.out) << "input: " << c.in;
}

template <std::size_t N>
void expect_lowercase_and_distinct(const std::array<std::string_view, N>& list) {
  std::set<std::string_view> seen;
  for (const std::string_view entry : list) {
    EXPECT_FALSE(entry.empty());
    EXPECT_TRUE(std::none_of(entry.begin(), entry.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) << entry;
    EXPECT_TRUE(seen.insert(entry).second) << entry;
  }
}

TEST(RedactAddresses, WordListsAreFullLowercaseAndDistinct) {
  expect_lowercase_and_distinct(kStopNames);
  expect_lowercase_and_distinct(kAllowedHosts);
  expect_lowercase_and_distinct(kKeptExtensions);
}

TEST(RedactAddresses, AllowedHostsStayThroughThePass) {
  for (const std::string_view host : kAllowedHosts) {
    std::string upper(host);
    for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    const std::string text = "https://" + upper + "/path " + std::string(host) + " https://x." + std::string(host);
    EXPECT_EQ(redact_with(text, {}, std::nullopt, std::nullopt),
              "https://" + upper + "/path " + std::string(host) + " <网址>")
        << host;
  }
}

TEST(RedactAddresses, OrderOfStagesSettlesOverlaps) {
  struct OrderCase {
    std::optional<std::string_view> user;
    std::string in;
    std::string out;
  };
  const OrderCase cases[] = {
      // A URL that is not allowed goes whole, so its host never reaches the e-mail or domain stages.
      {{}, "https://ann@mail.example.org/x", "<网址>"},
      // An allowed URL goes on through the later stages.
      {{}, "https://www.google.com/search?q=192.168.1.20", "https://www.google.com/search?q=192.x.x.x"},
      // MAC addresses go before their five colons read as IPv6.
      {{}, "aa:bb:cc:dd:ee:ff", "<MAC>"},
      // ".x.x.x" is no domain; home paths begin with a slash.
      {{}, "192.168.1.20 /home/ann/a.example.com", "192.x.x.x /home/~/a.example.com"},
      // What an earlier stage wrote for the user's name, an account SID or a host is part of the URL or
      // e-mail address it stands in: the address goes whole, its host with it, unless the URL's host is
      // allowed, and then it stays as it was matched (the name is gone already).
      {"sandra", "https://sandra@git.example.com/repo.git", "<网址>"},
      {"sandra", "https://sandra.example.com/x", "<网址>"},
      {"sandra", "sandra@corp-secret.com", "<邮箱>"},
      {"sandra", "see https://git.example.com/sandra/private-notes.txt", "see <网址>"},
      {{}, "get https://files.example.com/S-1-5-21-1-2-3-4/private-notes.txt", "get <网址>"},
      {"sandra", "https://www.google.com/search?q=sandra&as=sandra",
       "https://www.google.com/search?q=<用户>&as=<用户>"},
      // As with any user part of an allowed URL, the e-mail stage then takes it with the host.
      {"sandra", "https://sandra@www.google.com/search?q=sandra", "<邮箱>/search?q=<用户>"},
      {"sandra", R"({"u":"https:\/\/sandra:pw@files.example.com\/x","v":"https:\/\/www.google.com\/sandra"})",
       R"({"u":"<网址>","v":"https:\/\/www.google.com\/<用户>"})"},
      {"sandra", R"(("https://sandra.example.com/a") [https://x.example.com/sandra] <https://sandra@x.example.com>)",
       R"(("<网址>") [<网址>] <<网址>>)"},
      {"sandra", "mail sandra.lee@corp-secret.com. Or <sandra@corp-secret.com>, (bob@sandra.example.com)",
       "mail <邮箱>. Or <<邮箱>>, (<邮箱>)"},
  };
  for (const OrderCase& c : cases) EXPECT_EQ(redact_with(c.in, {}, c.user, std::nullopt), c.out) << c.in;
}

}  // namespace
}  // namespace qv::redact
