// Whole texts before and after the pass, and the pass on several threads at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "qv-diag/redact.h"

namespace qv::redact {
namespace {

// One case for redact_with: the four arguments it is called with, and the exact text it must
// return; `name` only labels a failure.
struct Golden {
  const char* name;
  RedactionNames names;
  // std::nullopt passes no user name; the "mixes" case passes neither a user name nor a profile,
  // and the "syslog" case passes no profile.
  std::optional<std::string_view> user;
  std::optional<std::string_view> profile;
  // Both views point into raw string literals with static storage, so every thread can read the
  // same array without copying or locking.
  std::string_view before;
  std::string_view after;
};

// clang-format off
const Golden kGolden[] = {
    {"service_log",  // this service's own log lines
     {{"DESKTOP-7Q2", "computer"}, {"desktop-7q2", "computer"}, {"desktop-7q2.corp.example", "computer"}},
     "ann",
     R"(C:\Users\Ann Lee)",
     R"golden(2025-03-05T10:00:00.123456Z  INFO quorvanta_service::windows::mod: quorvanta-service ready on \\.\pipe\quorvanta-control
2025-03-05T10:00:01.000002Z  INFO qv_core::controller: phone attached serial=00008030-001A2B3C4D5E6F70 device_id=7
2025-03-05T10:00:01.500000Z DEBUG qv_core::mux: pair record for 0123456789abcdef0123456789abcdef01234567 read
2025-03-05T10:00:02.250000Z  WARN qv_core::exit_check: exit check failed host=www.cloudflare.com error=connection reset by peer (os error 10054)
2025-03-05T10:00:03.000000Z ERROR quorvanta_service::windows::pipe: client S-1-5-21-3623811015-3361044348-30300820-1013 not allowed
2025-03-05T10:00:04.000000Z  INFO qv_core::controller: connected via 172.20.10.1 dns=[198.18.0.1] ipv6=fe80::1c2b:3d4e:5f60:7a8b%14
2025-03-05T10:00:05.000000Z  INFO qv_platform::windows::backend: wintun loaded from C:\Users\Ann Lee\AppData\Local\Quorvanta\wintun.dll on DESKTOP-7Q2
2025-03-05T10:00:06.000000Z  WARN qv_core::resolver: doh upstream https://dns.google/dns-query slow; fallback https://doh.example.net/q?name=ann-lee.example.net
)golden",
     R"golden(2025-03-05T10:00:00.123456Z  INFO quorvanta_service::windows::mod: quorvanta-service ready on \\.\pipe\quorvanta-control
2025-03-05T10:00:01.000002Z  INFO qv_core::controller: phone attached serial=…6F70 device_id=7
2025-03-05T10:00:01.500000Z DEBUG qv_core::mux: pair record for …4567 read
2025-03-05T10:00:02.250000Z  WARN qv_core::exit_check: exit check failed host=www.cloudflare.com error=connection reset by peer (os error 10054)
2025-03-05T10:00:03.000000Z ERROR quorvanta_service::windows::pipe: client S-1-5-21-<SID> not allowed
2025-03-05T10:00:04.000000Z  INFO qv_core::controller: connected via 172.x.x.x dns=[198.x.x.x] ipv6=fe80::/16
2025-03-05T10:00:05.000000Z  INFO qv_platform::windows::backend: wintun loaded from %USERPROFILE%\AppData\Local\Quorvanta\wintun.dll on computer
2025-03-05T10:00:06.000000Z  WARN qv_core::resolver: doh upstream https://dns.google/dns-query slow; fallback <网址>
)golden"},
    {"syslog",  // system-log lines of a Linux machine
     {{"annsbox", "computer"}},
     "ann",
     std::nullopt,
     R"golden(Mar  5 10:00:00 annsbox NetworkManager[812]: <info>  [1709632800.1234] device (wlx001122334455): Activation: (wifi) connection 'Ann's Wi-Fi' (5GHz) has security
Mar  5 10:00:01 annsbox wpa_supplicant[901]: wlan0: CTRL-EVENT-CONNECTED - Connection to aa:bb:cc:dd:ee:ff completed [id=0 id_str=]
2025-03-05T10:00:02.5+01:00 annsbox.lan kernel: usb 1-2: new device enx00e04c680123 for ann@annsbox.lan
)golden",
     R"golden(Mar  5 10:00:00 computer NetworkManager[812]: <info>  [1709632800.1234] device (wlx<MAC>): Activation: (wifi) connection <网络名> (5GHz) has security
Mar  5 10:00:01 computer wpa_supplicant[901]: wlan0: CTRL-EVENT-CONNECTED - Connection to <MAC> completed [id=0 id_str=]
2025-03-05T10:00:02.5+01:00 <主机> kernel: usb 1-2: new device enx<MAC> for <邮箱>
)golden"},
    {"json",  // JSON with escaped Windows paths and a URL with credentials
     {},
     "ann",
     R"(C:\Users\ann)",
     R"golden({"app":"C:\\Program Files\\Quorvanta\\quorvanta-service.exe","profile":"C:\\Users\\ann\\Desktop\\notes.txt","log":"D:\\\\Users\\\\Ann Lee\\\\logs","share":"C:\\Users\\Public\\Documents","url":"https:\/\/ann:secret@files.example.com\/share?id=42"}
)golden",
     R"golden({"app":"C:\\Program Files\\Quorvanta\\quorvanta-service.exe","profile":"%USERPROFILE%\\Desktop\\notes.txt","log":"D:\\\\Users\\\\User\\\\logs","share":"C:\\Users\\Public\\Documents","url":"<网址>"}
)golden"},
    {"mixes",  // addresses, network names, e-mail addresses and a location
     {},
     std::nullopt,
     std::nullopt,
     R"golden(peer 192.168.1.20:51515 -> 8.8.8.8:53, v6 2001:db8:85a3:0:0:8a2e:370:7334:443 and ::1, at 12:34:56
mac 00-11-22-33-44-55 ssid=HomeNet ssid: "Café Central" bssid=aa:bb:cc:dd:ee:ff
mail ann.lee@example.co.uk or <bob@mail.example.org>; token 0123456789abcdef0123456789ABCDEF
Network: Ann's iPhone · Berlin, DE · DEU
)golden",
     R"golden(peer 192.x.x.x:51515 -> 8.x.x.x:53, v6 2001::/16:443 and <IPv6>, at 12:34:56
mac <MAC> ssid=<网络名> ssid: <网络名> bssid=<MAC>
mail <邮箱> or <<邮箱>>; token …CDEF
Network: Ann's iPhone · <位置> · <位置>
)golden"},
    {"names",  // names with both apostrophes and in other scripts
     {{"Bob's PC", "computer"}, {"王小明的电脑", "computer"}, {"Дмитрий-ПК", "computer"}},
     "王小明",
     std::nullopt,
     R"golden(Bob's PC joined; Bob’s PC left; BOBS-PC rebooted; Bobs PC unknown
Søren Ølund’s laptop: C:\Users\Søren Ølund\Documents and /home/søren/.config
王小明的电脑 connected as 王小明; Дмитрий-ПК online; дмитрий-пк offline
)golden",
     R"golden(computer joined; computer left; computer rebooted; Bobs PC unknown
Søren Ølund’s laptop: C:\Users\User\Documents and /home/~/.config
computer connected as <用户>; computer online; computer offline
)golden"},
};
// clang-format on

TEST(RedactGolden, RealisticTexts) {
  // EXPECT_EQ does not stop at a mismatch, so every case that fails is reported, each labelled
  // with its name.
  for (const Golden& g : kGolden) {
    EXPECT_EQ(redact_with(g.before, g.names, g.user, g.profile), g.after) << g.name;
  }
}

// Runs the same cases from several threads at once. The patterns are compiled once per process
// under std::call_once, so the first calls from all threads race to compile them. The results must
// still match the single-threaded expectations.
TEST(RedactGolden, EightThreadsAtOnceGiveTheSameResults) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  // One counter per thread, so no thread ever writes another's slot and no atomics are needed. The
  // vector is never resized while the threads run, so the captured reference stays valid.
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied into each lambda, so every thread keeps its own index after the loop moves on.
    threads.emplace_back([t, &mismatches] {
      // Each thread makes 20 rounds over the 5 cases, which is 100 calls; 8 threads make 800 in
      // all.
      for (int round = 0; round < kRounds; ++round) {
        // Each thread starts at another text so that different stages run at the same time.
        for (std::size_t i = 0; i < std::size(kGolden); ++i) {
          // Rotates the starting case by thread index. Thread 0 starts at "service_log", thread 1
          // at "syslog", and thread 6 also at "syslog", since 6 mod 5 is 1.
          const Golden& g = kGolden[(i + static_cast<std::size_t>(t)) % std::size(kGolden)];
          // Counting inside the thread and checking after the join keeps the report to one line
          // per thread.
          if (redact_with(g.before, g.names, g.user, g.profile) != g.after) ++mismatches[t];
        }
      }
    });
  }
  // Joining every thread before reading `mismatches` ensures that each thread's final count is
  // visible here.
  for (std::thread& thread : threads) thread.join();
  // Every thread is checked, so the message names each thread that produced a different result.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace qv::redact
