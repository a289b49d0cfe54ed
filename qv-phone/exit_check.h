// The two probes of the path to the internet that the controller runs while a phone session is up. Each
// run is one task whose whole result is a yes or no; neither logs, and every failure, refusal and
// time-out is simply false.
//
// - The exit check proves that HTTPS leaves through the phone: through our local SOCKS relay (and so the
//   phone's SOCKS server) to the trace endpoint's port 443 by domain name, a TLS handshake with SNI and
//   host-name verification against the built-in web roots, a GET of the trace page, and a pass when the
//   reply begins with the 12 bytes "HTTP/1.1 200". 4 s for the SOCKS phase, 8 s for the whole run.
// - The captive probe looks for a captive portal: a plain HTTP/1.0 GET over an ordinary connection of the
//   operating system (its resolver turns the host into addresses), passing only on status 200 with
//   "Success" in the first 1024 bytes of the body.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/expected.h"
#include "qv-link/error.h"
#include "qv-link/protocol_error.h"
#include "qv-link/tls.h"

namespace qv::exit_check {

using async::awaitable;
using Duration = std::chrono::steady_clock::duration;

// The exit check.
inline constexpr std::string_view kTracePath = "/cdn-cgi/trace";
inline constexpr std::chrono::seconds kOverallTimeout{8};
inline constexpr std::chrono::seconds kSocksTimeout{4};
inline constexpr std::uint16_t kHttpsPort = 443;
inline constexpr std::string_view kPassStatus = "HTTP/1.1 200";

// The captive probe.
inline constexpr std::string_view kCaptivePath = "/hotspot-detect.html";
inline constexpr std::chrono::seconds kCaptiveTimeout{5};
inline constexpr std::uint16_t kCaptivePort = 80;
inline constexpr std::size_t kReadChunk = 2048;
inline constexpr std::size_t kBodyWindow = 1024;
// Reading stops once more than this many bytes have been collected.
inline constexpr std::size_t kMaxCollected = 16383;

// "Quorvanta-Windows/1.0.0", sent by both probes.
std::string user_agent();

// The SOCKS5 CONNECT request naming `host` by domain name: 05 01 00 03, the name's length, the name,
// the port big-endian. TooLarge for a name of 256 bytes or more.
qv::expected<std::vector<std::uint8_t>, ProtocolError> socks_connect_domain(std::string_view host, std::uint16_t port);

// Judges the captive probe's collected reply: a complete head whose status line is valid UTF-8 with
// "200" as its second white-space-separated word, and "Success" wholly inside the first 1024 bytes of
// the body.
bool captive_response_ok(std::span<const std::uint8_t> reply);

// ---------------------------------------------------------------------------------------------------------
// The probe objects: built once with the controller's configuration and shared by every run. A run
// refers to its object, so the caller keeps the object until the run's task has ended.

class ExitCheck {
 public:
  virtual ~ExitCheck() = default;
  // A run through the local SOCKS relay on 127.0.0.1 at `socks_port`: true when traffic leaves.
  virtual awaitable<bool> start(std::uint16_t socks_port) const = 0;
};

class CaptiveProbe {
 public:
  virtual ~CaptiveProbe() = default;
  // A run: true when the probe page came back as expected (no captive portal).
  virtual awaitable<bool> start() const = 0;
};

// The fixed limits of the exit check, and its destination port, which the product never changes; tests
// shorten the limits and point the port at a local server.
struct ExitCheckOptions {
  Duration overall = kOverallTimeout;
  Duration socks_phase = kSocksTimeout;
  std::uint16_t port = kHttpsPort;
};

class HttpsExitCheck final : public ExitCheck {
 public:
  explicit HttpsExitCheck(tls::ExitCheckTarget target, ExitCheckOptions options = {})
      : target_(std::move(target)), options_(options) {}
  awaitable<bool> start(std::uint16_t socks_port) const override;

  const tls::ExitCheckTarget& target() const { return target_; }
  const ExitCheckOptions& options() const { return options_; }

 private:
  tls::ExitCheckTarget target_;
  ExitCheckOptions options_;
};

// The exit check of the controller's configuration: `tls::exit_check_target(host, kTracePath)`.
std::shared_ptr<const ExitCheck> make_exit_check(std::string_view host);

struct CaptiveConfig {
  std::string host;
  std::string path{kCaptivePath};
  Duration timeout = kCaptiveTimeout;
  std::uint16_t port = kCaptivePort;
};

class HttpCaptiveProbe final : public CaptiveProbe {
 public:
  explicit HttpCaptiveProbe(CaptiveConfig config) : config_(std::move(config)) {}
  awaitable<bool> start() const override;

  const CaptiveConfig& config() const { return config_; }

 private:
  CaptiveConfig config_;
};

// The captive probe of the controller's configuration: `host`, kCaptivePath, 5 s, port 80.
std::shared_ptr<const CaptiveProbe> make_captive_probe(std::string_view host);

// ---------------------------------------------------------------------------------------------------------
// The runs themselves.

// probe_https under the overall limit; every failure is false.
awaitable<bool> https_check(const HttpsExitCheck& check, std::uint16_t socks_port);
// The exit check's steps: true or false by the relay's and the endpoint's answers, or the error that
// ended the run (Timeout for the SOCKS phase, Protocol, Tunnel "bad probe host", Io).
awaitable<qv::expected<bool, CoreError>> probe_https(const HttpsExitCheck& check, std::uint16_t socks_port);

// probe_captive under the probe's own limit; every failure is false.
awaitable<bool> captive_check(const HttpCaptiveProbe& probe);
// The captive probe's steps: the judge's answer, or the error of name resolution, connect, write or read.
awaitable<qv::expected<bool, std::error_code>> probe_captive(const HttpCaptiveProbe& probe);

}  // namespace qv::exit_check
