/*
 * Runs two reachability probes that each reduce to a yes or no. The exit check opens a TCP
 * connection to the local SOCKS5 relay, has it CONNECT to the target by domain name, then runs TLS
 * with SNI over that same socket and passes when the first 12 reply bytes equal kPassStatus. The
 * captive probe resolves the host on the blocking pool, sends a plain HTTP/1.0 GET, collects the
 * reply in chunks until end of stream, enough body, or the size cap, and hands the bytes to
 * captive_response_ok. Each run is wrapped in async::timeout, and its wrapper folds a time-out, an
 * error or a refusal into false.
 */
#include "qv-phone/exit_check.h"

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "qv-base/text.h"
#include "qv-link/mux.h"
#include "qv-phone/socks_codec.h"

namespace qv::exit_check {

namespace {

using tcp = asio::ip::tcp;
using asio::experimental::as_tuple;

// Blank line ending an HTTP head; its position splits head from body in both the read loop and the
// judge.
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kSuccess = "Success";

// Views the same bytes as characters, without copying, so string_view searches can run over the
// reply.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The second piece of `line` split at Unicode white space, or nothing. `line` is valid UTF-8.
std::optional<std::string_view> second_word(std::string_view line) {
  // Counts finished words; the second one to finish is returned. For "HTTP/1.1 200 OK" the space
  // at offset 8 ends word 1, the space at offset 12 ends word 2, and the result is "200".
  int word = 0;
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < line.size();) {
    const std::size_t here = pos;
    // Advances `pos` past one scalar. A failed decode gives nothing and counts as a non-space
    // character, so it stays part of a word.
    const auto c = text::next_scalar(line, pos);
    const bool space = c && text::is_white_space(*c);
    if (!space && !in_word) {
      in_word = true;
      start = here;
    } else if (space && in_word) {
      in_word = false;
      if (++word == 2) return line.substr(start, here - start);
    }
  }
  // A second word that runs to the end of the line has no trailing space, so it is closed here.
  // "HTTP/1.1 2000" yields "2000", which the caller does not accept as "200".
  if (in_word && ++word == 2) return line.substr(start);
  return std::nullopt;
}

// Whether the captive probe has read enough: the head is complete and 1024 body bytes follow it.
bool collected_enough(std::string_view buffer) {
  // Needs the head's end plus 4 + 1024 bytes after its start. With the head ending at offset 40,
  // the buffer must hold at least 1068 bytes.
  const auto end = buffer.find(kHeadEnd);
  return end != std::string_view::npos && buffer.size() - end >= kHeadEnd.size() + kBodyWindow;
}

// Connect to the relay, greet it and have it open the destination. True to go on, false when the relay
// or the phone refused.
awaitable<qv::expected<bool, CoreError>> socks_phase(tcp::socket& socket, std::uint16_t socks_port,
                                                     std::string_view host, std::uint16_t port) {
  // The relay listens only on IPv4 loopback, at the caller's port.
  const tcp::endpoint relay(asio::ip::address_v4::loopback(), socks_port);
  auto [connect_error] = co_await socket.async_connect(relay, as_tuple(asio::use_awaitable));
  if (connect_error) co_return qv::unexpected(CoreError(connect_error));

  // SOCKS5 greeting: version 5, one method offered, method 0 (no authentication).
  static constexpr std::array<std::uint8_t, 3> kGreeting{5, 1, 0};
  if (auto ec = co_await mux::write_all(socket, asio::buffer(kGreeting))) co_return qv::unexpected(CoreError(ec));
  std::array<std::uint8_t, 2> method{};
  if (auto ec = co_await mux::read_exact(socket, asio::buffer(method))) co_return qv::unexpected(CoreError(ec));
  // Any other method answer, including 0xFF for none acceptable, is a refusal: false rather than
  // an error. The socket is then left without a CONNECT.
  if (method[0] != 5 || method[1] != 0) co_return false;

  auto request = socks_connect_domain(host, port);
  // A name of 256 bytes or more fails here, after the greeting, so the relay never receives a
  // request.
  if (!request) co_return qv::unexpected(CoreError(std::move(request.error())));
  if (auto ec = co_await mux::write_all(socket, asio::buffer(*request))) co_return qv::unexpected(CoreError(ec));
  // VER REP RSV ATYP; reply[1] is the reply code and reply[3] selects how long the bound address
  // that follows is.
  std::array<std::uint8_t, 4> reply{};
  if (auto ec = co_await mux::read_exact(socket, asio::buffer(reply))) co_return qv::unexpected(CoreError(ec));
  // The bound address is read whole before the reply code is judged, so the stream stays in step.
  auto bound = co_await forwarder::read_socks_address(socket, reply[3]);
  if (!bound) co_return qv::unexpected(std::move(bound.error()));
  // Only reply code 0 lets the run go on to TLS; every other code is a refusal.
  co_return reply[1] == 0;
}

}  // namespace

// Both probes send this same value in their User-Agent header.
std::string user_agent() { return fmt::format("Quorvanta-{}/1.0.0", "Windows"); }

qv::expected<std::vector<std::uint8_t>, ProtocolError> socks_connect_domain(std::string_view host, std::uint16_t port) {
  // The length has to fit the one-byte length field, so 255 is the longest name. Example:
  // "trace.test" at 443 gives 05 01 00 03 0A, the 10 name bytes, then 01 BB.
  if (host.size() > 255) return qv::unexpected(ProtocolError::too_large());
  std::vector<std::uint8_t> out{5, 1, 0, 3, static_cast<std::uint8_t>(host.size())};
  out.insert(out.end(), host.begin(), host.end());
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
  return out;
}

bool captive_response_ok(std::span<const std::uint8_t> reply) {
  const std::string_view all = as_text(reply);
  const auto head_end = all.find(kHeadEnd);
  if (head_end == std::string_view::npos) return false;

  const std::string_view head = all.substr(0, head_end);
  // The status line runs to the first '\n', so a bare LF ending is accepted. Only this line is
  // checked for UTF-8; bad bytes in later header lines do not matter.
  const std::string_view status_line = head.substr(0, head.find('\n'));
  if (!text::is_valid_utf8(status_line)) return false;
  if (second_word(status_line) != std::optional<std::string_view>("200")) return false;

  const std::string_view body = all.substr(head_end + kHeadEnd.size());
  // "Success" has to end within the first 1024 body bytes: 1017 filler bytes plus "Success" fits,
  // but 1018 do not. Matching is case-sensitive.
  return body.substr(0, kBodyWindow).find(kSuccess) != std::string_view::npos;
}

// ---------------------------------------------------------------------------------------------------------
// Exit check

awaitable<qv::expected<bool, CoreError>> probe_https(const HttpsExitCheck& check, std::uint16_t socks_port) {
  const tls::ExitCheckTarget& target = check.target();
  const ExitCheckOptions& options = check.options();
  tcp::socket socket(co_await asio::this_coro::executor);

  // Only the SOCKS phase has this shorter limit. The result is nested: empty on time-out, then the
  // phase's own error or its yes/no.
  auto phase = co_await async::timeout(options.socks_phase, socks_phase(socket, socks_port, target.host, options.port));
  if (!phase) co_return qv::unexpected(CoreError(CoreError::Timeout{}));
  if (!*phase) co_return qv::unexpected(std::move(phase->error()));
  if (!**phase) co_return false;

  // The TLS stream takes over the socket the relay has already connected, so the handshake travels
  // through the relay to the endpoint.
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *target.tls);
  // Must run before the handshake so SNI is sent. A host that cannot be a server name ends the run
  // as a Tunnel error.
  if (!tls::set_server_name(stream.native_handle(), target.host))
    co_return qv::unexpected(CoreError(CoreError::Tunnel{"bad probe host"}));
  auto [handshake_error] =
      co_await stream.async_handshake(asio::ssl::stream_base::client, as_tuple(asio::use_awaitable));
  if (handshake_error) co_return qv::unexpected(CoreError(handshake_error));

  const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nConnection: close\r\n\r\n",
                                          target.path, target.host, user_agent());
  if (auto ec = co_await mux::write_all(stream, asio::buffer(request))) co_return qv::unexpected(CoreError(ec));
  // Reads exactly 12 bytes. A reply that closes sooner, such as "HTTP/1.1 20", is a read error,
  // and "HTTP/1.0 200" fails the comparison.
  std::array<char, kPassStatus.size()> status{};
  if (auto ec = co_await mux::read_exact(stream, asio::buffer(status))) co_return qv::unexpected(CoreError(ec));
  co_return std::string_view(status.data(), status.size()) == kPassStatus;
}

awaitable<bool> https_check(const HttpsExitCheck& check, std::uint16_t socks_port) {
  auto outcome = co_await async::timeout(check.options().overall, probe_https(check, socks_port));
  // Passes only if the overall limit was not hit, the run did not fail, and the answer was yes.
  co_return outcome.has_value() && outcome->has_value() && **outcome;
}

awaitable<bool> HttpsExitCheck::start(std::uint16_t socks_port) const { return https_check(*this, socks_port); }

std::shared_ptr<const ExitCheck> make_exit_check(std::string_view host) {
  return std::make_shared<const HttpsExitCheck>(tls::exit_check_target(host, kTracePath));
}

// ---------------------------------------------------------------------------------------------------------
// Captive probe

awaitable<qv::expected<bool, std::error_code>> probe_captive(const HttpCaptiveProbe& probe) {
  const CaptiveConfig& config = probe.config();
  const auto ex = co_await asio::this_coro::executor;

  // The operating system's resolver blocks; on the blocking pool an abandoned run need not wait for it.
  using Resolved = std::pair<std::error_code, tcp::resolver::results_type>;
  // The host and port are copied into the lambda so it does not depend on `probe` while running on
  // another thread. Its private io_context serves only the synchronous resolve call.
  auto resolve = [host = config.host, port = std::to_string(config.port)]() -> Resolved {
    asio::io_context ctx;
    tcp::resolver resolver(ctx);
    std::error_code ec;
    auto results = resolver.resolve(host, port, ec);
    return {ec, std::move(results)};
  };
  auto resolved = co_await async::spawn_blocking(std::move(resolve));
  // Empty when the blocking job produced no result; reported as operation_aborted.
  if (!resolved) co_return qv::unexpected(make_error_code(asio::error::operation_aborted));
  if (resolved->first) co_return qv::unexpected(resolved->first);

  tcp::socket socket(ex);
  auto [connect_error, endpoint] =
      co_await asio::async_connect(socket, resolved->second, as_tuple(asio::use_awaitable));
  if (connect_error) co_return qv::unexpected(connect_error);

  const std::string request = fmt::format("GET {} HTTP/1.0\r\nHost: {}\r\nUser-Agent: {}\r\nConnection: close\r\n\r\n",
                                          config.path, config.host, user_agent());
  if (auto ec = co_await mux::write_all(socket, asio::buffer(request))) co_return qv::unexpected(ec);

  std::string collected;
  for (;;) {
    const std::size_t before = collected.size();
    // The buffer grows by one chunk, the read fills its tail, and the resize then trims it to the
    // bytes actually received.
    collected.resize(before + kReadChunk);
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(collected.data() + before, kReadChunk),
                                                   as_tuple(asio::use_awaitable));
    collected.resize(before + n);
    // End of stream is normal for a Connection: close reply; whatever arrived gets judged.
    if (ec == asio::error::eof) break;
    if (ec) co_return qv::unexpected(ec);
    // Stops without waiting for the server to close once the body window is full, or once more
    // than 16383 bytes came without that, e.g. an endless head that the judge then refuses.
    if (collected_enough(collected) || collected.size() > kMaxCollected) break;
  }
  co_return captive_response_ok(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(collected.data()), collected.size()));
}

awaitable<bool> captive_check(const HttpCaptiveProbe& probe) {
  // Uses the probe's own limit, 5 s by default; a time-out, an error or a refusal all become
  // false.
  auto outcome = co_await async::timeout(probe.config().timeout, probe_captive(probe));
  co_return outcome.has_value() && outcome->has_value() && **outcome;
}

awaitable<bool> HttpCaptiveProbe::start() const { return captive_check(*this); }

std::shared_ptr<const CaptiveProbe> make_captive_probe(std::string_view host) {
  CaptiveConfig config;
  config.host = std::string(host);
  // The path, the 5 s limit and port 80 come from CaptiveConfig's defaults.
  return std::make_shared<const HttpCaptiveProbe>(std::move(config));
}

}  // namespace qv::exit_check
