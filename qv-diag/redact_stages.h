// The stages of the redaction pass, each from the current text to the next. Separate so that each can be
// tested on its own; redact_with runs them in this order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qv-diag/redact.h"
#include "qv-diag/redact_patterns.h"

namespace qv::redact {

// Never replaced as a computer name or as the user name (compared lower-cased, whole).
inline constexpr std::array<std::string_view, 14> kStopNames{
    "pi",    "mac",    "dev",    "ipad",   "user",   "root",    "test",
    "admin", "iphone", "ubuntu", "debian", "fedora", "macbook", "localhost",
};

// Hosts whose URLs and names stay: public DNS resolvers, the hosts the service itself contacts (captive
// probe, exit-check trace), well-known web hosts and the product's own hosts. Lower-case, compared whole.
inline constexpr std::array<std::string_view, 15> kAllowedHosts{
    "dns.google",  // public DNS resolvers
    "one.one.one.one",
    "cloudflare-dns.com",
    "dns.quad9.net",
    "dns.adguard-dns.com",
    "doh.opendns.com",
    "dns.nextdns.io",
    "www.google.com",        // search engine
    "www.apple.com",         // the phone maker
    "captive.apple.com",     // captive-portal probe
    "www.cloudflare.com",    // exit-check trace endpoint
    "speed.cloudflare.com",  // speed test
    "quorvanta.app",         // the product's own domain
    "diagnostics.quorvanta.app",
    "leakcheck.quorvanta.app",
};

// Last labels of dotted names that are file names, not domains (compared lower-cased, whole).
inline constexpr std::array<std::string_view, 47> kKeptExtensions{
    "swift",     "json",  "log",   "txt",  "plist",   "mac",     "app",   "framework", "dylib", "bundle",
    "xcodeproj", "md",    "png",   "jpg",  "ktx",     "strings", "lproj", "h",         "m",     "c",
    "js",        "sh",    "py",    "zip",  "dmg",     "pkg",     "html",  "css",       "mp4",   "service",
    "socket",    "conf",  "rules", "pkla", "desktop", "rs",      "so",    "deb",       "rpm",   "toml",
    "yml",       "jsonl", "dll",   "exe",  "ps1",     "sys",     "msi",
};

inline constexpr std::array<std::string_view, 3> kNetworkLabels{"Network:", "网络:", "Red:"};

namespace stage {

// 1-9: names, paths, SIDs, host names.
std::string computer_names(std::string_view text, const RedactionNames& names, std::uint32_t limit);
// Also in any letter case when the name holds a character at which a home folder ends for home_paths.
std::string user_home(std::string_view text, std::string_view user, std::uint32_t limit);
std::string home_paths(std::string_view text, std::uint32_t limit);
std::string profile_path(std::string_view text, std::string_view profile, std::uint32_t limit);
std::string user_users_path(std::string_view text, std::string_view user, std::uint32_t limit);
std::string users_paths(std::string_view text, std::uint32_t limit);
std::string sids(std::string_view text, std::uint32_t limit);
// The user name as `written` when given (as the computer-name stage left it), with the name's own guards.
std::string user_name(std::string_view text, std::string_view user, std::uint32_t limit,
                      std::optional<std::string_view> written = std::nullopt);
std::string syslog_hosts(std::string_view text, const RedactionNames& names, std::uint32_t limit);

// 10-21: addresses and identifiers.
std::string urls(std::string_view text, std::uint32_t limit);
std::string emails(std::string_view text, std::uint32_t limit);
std::string locations(std::string_view text, std::uint32_t limit);
std::string device_ids(std::string_view text, std::uint32_t limit);
std::string hex_tokens(std::string_view text, std::uint32_t limit);
std::string usb_ifnames(std::string_view text, std::uint32_t limit);
std::string macs(std::string_view text, std::uint32_t limit);
std::string network_names(std::string_view text, std::uint32_t limit);
std::string ssid_assignments(std::string_view text, std::uint32_t limit);
std::string ipv4(std::string_view text, std::uint32_t limit);
std::string ipv6(std::string_view text, std::uint32_t limit);
std::string domains(std::string_view text, std::uint32_t limit);

}  // namespace stage

// Where the character that ends at `end` starts.
std::size_t char_before(std::string_view text, std::size_t end);
// Whether the character at `at` is white space.
bool white_at(std::string_view text, std::size_t at);
// The length of the text up to and including its last white space before `end` (0 when there is none):
// the part before the word that reaches `end`.
std::size_t before_last_word(std::string_view text, std::size_t end);

bool is_stop_name(std::string_view name);
bool is_allowed_host(std::string_view host);

// What the stage of `p` writes in place of its match `m`, for the stages of URLs, MAC addresses, network
// names, SSID assignments and IPv6 addresses (the match itself for any other pattern).
std::string written_for(Pattern p, std::string_view m);

}  // namespace qv::redact
