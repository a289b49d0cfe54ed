/*
 * Carries out the hello exchange with the companion app and the checks on its result. fetch_hello
 * puts get_hello under one time limit; get_hello connects to the app port and passes the stream to
 * exchange_hello, which writes the fixed request, reads the head, parses its status and
 * Content-Length with parse_http_response_head, reads exactly the declared body and decodes it
 * with phone_api::parse_hello. check_phone_compatibility then judges a decoded hello through
 * is_uuid and has_capability.
 */
#include "qv-phone/phone_hello.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "qv-base/text.h"

namespace qv::phone {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// An unsigned decimal number with an optional leading '+'; nothing when empty, not all digits or too
// large for `limit`.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t limit) {
  // One leading '+' is allowed; "+" alone is empty afterwards and refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying: n*10+d fits exactly when n <= (limit-d)/10; with limit 65535, n
    // 6553 and d 6 gives 6552, so 65536 is refused.
    if (n > (limit - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// 8-4-4-4-12 hexadecimal digits with hyphens.
bool is_hyphenated_uuid(std::string_view s) {
  // 36 = 32 digits plus hyphens at 8, 13, 18 and 23.
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

}  // namespace

qv::expected<ResponseHead, ProtocolError> parse_http_response_head(std::string_view head) {
  if (!text::is_valid_utf8(head)) return qv::unexpected(ProtocolError::malformed("http head"));
  // Without any CR LF, end is npos: the whole head is the status line and the header loop never
  // runs.
  std::size_t end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, end);
  constexpr std::string_view kPrefix = "HTTP/1.1 ";
  // 12 is the 9-byte prefix plus three status characters; only those three are read, and what
  // follows them is not checked.
  if (status_line.size() < 12 || !status_line.starts_with(kPrefix)) {
    return qv::unexpected(ProtocolError::malformed("http status"));
  }
  const auto status = parse_unsigned(status_line.substr(9, 3), std::numeric_limits<std::uint16_t>::max());
  if (!status) return qv::unexpected(ProtocolError::malformed("http status"));

  ResponseHead result;
  result.status = static_cast<std::uint16_t>(*status);
  while (end != std::string_view::npos) {
    // Skips the CR LF that ended the previous line.
    const std::size_t start = end + 2;
    end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    const std::size_t colon = line.find(':');
    // Lines without a colon, the empty ones included, are skipped.
    if (colon == std::string_view::npos) continue;
    if (!text::ascii_iequal(text::trim(line.substr(0, colon)), "content-length")) continue;
    // Only the first Content-Length counts, even when its value is not a number.
    result.content_length =
        parse_unsigned(text::trim(line.substr(colon + 1)), std::numeric_limits<std::uint64_t>::max());
    break;
  }
  return result;
}

namespace {

// The exchange on an open stream, which is closed when done.
async::awaitable<qv::expected<phone_api::Hello, CoreError>> exchange_hello(mux::PhoneStream stream) {
  if (auto ec = co_await mux::write_all(stream, asio::buffer(kHelloRequest))) co_return qv::unexpected(CoreError(ec));
  auto head = co_await read_response_head(stream);
  if (!head) co_return qv::unexpected(std::move(head).error());
  auto parsed = parse_http_response_head(*head);
  if (!parsed) co_return qv::unexpected(CoreError(std::move(parsed).error()));
  const auto length = parsed->content_length;
  // A non-200 status and a missing, zero or over-large length are all reported as PhoneTooOld.
  if (parsed->status != 200 || !length || *length == 0 || *length > kMaxHelloBody) {
    co_return qv::unexpected(CoreError(CoreError::PhoneTooOld{}));
  }
  // The buffer has exactly the declared size, so read_exact takes no more than the body.
  std::string body(static_cast<std::size_t>(*length), '\0');
  if (auto ec = co_await mux::read_exact(stream, asio::buffer(body))) co_return qv::unexpected(CoreError(ec));
  auto hello = phone_api::parse_hello(body);
  if (!hello) co_return qv::unexpected(CoreError(std::move(hello).error()));
  co_return std::move(*hello);
}

}  // namespace

async::awaitable<qv::expected<phone_api::Hello, CoreError>> get_hello(PhoneTarget target) {
  auto stream = co_await phone::connect(std::move(target), kAppPort);
  if (!stream) co_return qv::unexpected(std::move(stream).error());
  co_return co_await exchange_hello(std::move(*stream));
}

async::awaitable<qv::expected<phone_api::Hello, CoreError>> fetch_hello(PhoneTarget target, HelloOptions options) {
  auto result = co_await async::timeout(options.timeout, get_hello(std::move(target)));
  // The timeout result is empty only when the limit ran out, covering the connection as well.
  if (!result) co_return qv::unexpected(CoreError(CoreError::Timeout{}));
  co_return std::move(*result);
}

bool is_uuid(std::string_view s) {
  // The length alone picks which text form is checked.
  switch (s.size()) {
    case 32:
      return std::all_of(s.begin(), s.end(), is_hex);
    case 36:
      return is_hyphenated_uuid(s);
    case 38:
      return s.front() == '{' && s.back() == '}' && is_hyphenated_uuid(s.substr(1, 36));
    case 45:
      // The prefix is compared ignoring ASCII case; the digits after it must still be hyphenated.
      return text::ascii_iequal(s.substr(0, 9), "urn:uuid:") && is_hyphenated_uuid(s.substr(9));
    default:
      return false;
  }
}

qv::expected<void, ProtocolError> check_phone_compatibility(const phone_api::Hello& hello) {
  // All four conditions must hold, and any miss gives the same Incompatible error.
  if (hello.service != kAppService || hello.protocolVersion != 1 || !is_uuid(hello.sessionID) ||
      !has_capability(hello, kCapSocks5Tcp)) {
    return qv::unexpected(ProtocolError::incompatible());
  }
  return {};
}

bool has_capability(const phone_api::Hello& hello, std::string_view name) {
  return std::find(hello.capabilities.begin(), hello.capabilities.end(), name) != hello.capabilities.end();
}

}  // namespace qv::phone
