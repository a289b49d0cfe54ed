/*
 * Implements the session watch, the status stream and the metrics stream of phone_streams.h. Each
 * stream task pairs a reader, which connects to its port and pushes records into a bounded
 * channel, with a forwarder that turns records into session events; async::either runs the two,
 * and whichever ends first ends the task. A reader ends quietly when its channel's receiver is
 * gone; the status task runs once, while the metrics task retries after a pause.
 */
#include "qv-phone/phone_streams.h"

#include <memory>

#include "qv-base/text.h"
#include "qv-phone/phone_hello.h"

namespace qv::phone {

namespace {

// Only the ASCII ranges count, so every byte of a multi-byte UTF-8 character is percent-encoded.
bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// After text::cut_scalars trims the name to kMaxComputerName, bytes are handled one by one: 'Mac
// mini' becomes 'Mac%20mini' and 'é', bytes C3 A9, becomes '%C3%A9'.
void append_percent_encoded(std::string& out, std::string_view name) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text::cut_scalars(name, kMaxComputerName)) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_ascii_alnum(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // The cast to unsigned char keeps c >> 4 in 0..15, a valid kHex index, for bytes above 0x7F.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

// True when the calling task has been aborted (or lost a race).
async::awaitable<bool> cancelled() {
  // Any cancellation type other than none counts.
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

async::awaitable<void> forward_dns_change(async::Receiver<phone_api::SharingStatus> records, SessionEventSender events,
                                          std::uint64_t session, bool expected_dns) {
  // The loop ends when recv yields no record, and returning then ends the either in
  // relay_sharing_status.
  while (auto status = co_await records.recv()) {
    if (status->dnsEnabled == expected_dns) continue;
    // Whether or not the controller still listens, this session's status task has done its job.
    co_await events.send(SessionEvent::PhoneDnsChanged{session});
    co_return;
  }
}

async::awaitable<void> forward_metrics(async::Receiver<phone_api::PhoneMetrics> records, SessionEventSender events,
                                       std::uint64_t session) {
  while (auto metrics = co_await records.recv()) {
    auto event = SessionEvent::Metrics{session, std::make_unique<phone_api::PhoneMetrics>(std::move(*metrics))};
    // A failed send means the controller no longer listens; returning ends the either and with it
    // the reader.
    if (!co_await events.send(std::move(event))) co_return;
  }
}

}  // namespace

// Example: session 'abc', name 'Mac mini' and speed 480000000 give 'GET
// /tarnoplex/watch?session=abc HTTP/1.1', 'Host: localhost', 'X-Quorvanta-Mac: Mac%20mini' and
// 'X-Quorvanta-Link: usb; speed=480000000', each ending in CRLF, then the empty line that ends the
// head. The session id goes in as given.
std::string build_watch_request(std::string_view session_id, std::optional<std::string_view> computer_name,
                                std::optional<std::uint64_t> link_speed) {
  std::string request = "GET /tarnoplex/watch?session=";
  request += session_id;
  request += " HTTP/1.1\r\nHost: localhost\r\n";
  if (computer_name && !computer_name->empty()) {
    request += "X-Quorvanta-Mac: ";
    append_percent_encoded(request, *computer_name);
    request += "\r\n";
  }
  if (link_speed) {
    request += "X-Quorvanta-Link: usb; speed=";
    request += std::to_string(*link_speed);
    request += "\r\n";
  }
  request += "\r\n";
  return request;
}

async::awaitable<qv::expected<mux::PhoneStream, CoreError>> open_session_watch(PhoneTarget target,
                                                                               std::string session_id,
                                                                               std::optional<std::string> computer_name,
                                                                               std::optional<std::uint64_t> link_speed,
                                                                               WatchOptions options) {
  auto stream = co_await phone::connect(std::move(target), kAppPort);
  if (!stream) co_return qv::unexpected(std::move(stream).error());
  const std::string request = build_watch_request(session_id, computer_name, link_speed);
  if (auto ec = co_await mux::write_all(*stream, asio::buffer(request))) co_return qv::unexpected(CoreError(ec));
  // Only the head read is timed; connecting and writing are not. An empty outer result means the
  // limit ran out.
  auto head = co_await async::timeout(options.head_timeout, read_response_head(*stream));
  if (!head) co_return qv::unexpected(CoreError(CoreError::Timeout{}));
  if (!*head) co_return qv::unexpected(std::move(*head).error());
  // Any other reply, even another status, is SessionChanged.
  if (!head->value().starts_with(kWatchAccepted)) co_return qv::unexpected(CoreError(CoreError::SessionChanged{}));
  co_return std::move(*stream);
}

async::awaitable<void> wait_closed(mux::PhoneStream stream) {
  char byte = 0;
  std::error_code ec;
  // The error is redirected so that every outcome of the read, cancellation included, resumes here
  // and reaches the close.
  co_await stream.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
  stream.close();
  // An abandoned watch did not end by the phone's doing; nothing must report it as ended.
  if (co_await cancelled()) throw asio::system_error(asio::error::operation_aborted);
}

// Example: the first valid record, instance U at revision 5, is stored; U at 6 is then accepted,
// while U at 6 again, U at 4 or another instance is refused. A first record may carry any
// revision, 0 included.
qv::expected<void, ProtocolError> check_status_sequence(StatusSequence& state, const phone_api::SharingStatus& status) {
  const bool valid = status.service == kStatusService && status.version == 1 && is_uuid(status.instance);
  if (valid && !state.instance) {
    state.instance = status.instance;
    state.revision = status.revision;
    return {};
  }
  if (valid && state.instance == status.instance && status.revision > state.revision) {
    state.revision = status.revision;
    return {};
  }
  return qv::unexpected(ProtocolError::malformed("status sequence"));
}

async::awaitable<qv::expected<void, CoreError>> stream_sharing_status(PhoneTarget target,
                                                                      async::Sender<phone_api::SharingStatus> out) {
  auto stream = co_await phone::connect(std::move(target), kStatusPort);
  if (!stream) co_return qv::unexpected(std::move(stream).error());
  // reader holds a reference to *stream, which stays in this frame for as long as the loop runs.
  BufferedReader reader(*stream);
  StatusSequence sequence;
  for (;;) {
    auto line = co_await read_line(reader);
    if (!line) co_return qv::unexpected(std::move(line).error());
    auto status = phone_api::parse_sharing_status(*line);
    if (!status) co_return qv::unexpected(CoreError(std::move(status).error()));
    if (auto accepted = check_status_sequence(sequence, *status); !accepted) {
      co_return qv::unexpected(CoreError(std::move(accepted).error()));
    }
    // A failed send means the relay has gone, which is not an error of the stream.
    if (!co_await out.send(std::move(*status))) co_return qv::expected<void, CoreError>();
  }
}

async::awaitable<void> relay_sharing_status(PhoneTarget target, SessionEventSender events, std::uint64_t session,
                                            bool expected_dns) {
  // With 4 records queued, the reader's next send waits for the relay.
  auto [tx, rx] = async::channel<phone_api::SharingStatus>(kStatusChannelCapacity);
  // Whichever side ends first ends the task; what ended it is not reported.
  co_await async::either(stream_sharing_status(std::move(target), std::move(tx)),
                         forward_dns_change(std::move(rx), std::move(events), session, expected_dns));
}

async::awaitable<qv::expected<void, CoreError>> stream_metrics(PhoneTarget target,
                                                               async::Sender<phone_api::PhoneMetrics> out,
                                                               MetricsOptions options) {
  auto stream = co_await phone::connect(std::move(target), kMetricsPort);
  if (!stream) co_return qv::unexpected(std::move(stream).error());
  BufferedReader reader(*stream);
  for (;;) {
    // The limit covers reading one line, not the wait for room in the channel.
    auto line = co_await async::timeout(options.line_timeout, read_line(reader));
    if (!line) co_return qv::unexpected(CoreError(CoreError::Timeout{}));
    if (!*line) co_return qv::unexpected(std::move(*line).error());
    auto metrics = phone_api::parse_metrics(line->value());
    if (!metrics) co_return qv::unexpected(CoreError(std::move(metrics).error()));
    if (metrics->service != kMetricsService || metrics->version != 1) {
      co_return qv::unexpected(CoreError(ProtocolError::malformed("metrics frame")));
    }
    if (!co_await out.send(std::move(*metrics))) co_return qv::expected<void, CoreError>();
  }
}

async::awaitable<void> relay_metrics(PhoneTarget target, SessionEventSender events, std::uint64_t session,
                                     MetricsOptions options) {
  for (;;) {
    {
      // The block ends each attempt's channel before the pause, so no record outlives its attempt;
      // target, events and options are copied into every attempt because the next one needs them
      // again.
      auto [tx, rx] = async::channel<phone_api::PhoneMetrics>(kMetricsChannelCapacity);
      // Every attempt's outcome is dropped; records still queued go with the channel.
      co_await async::either(stream_metrics(target, std::move(tx), options),
                             forward_metrics(std::move(rx), events, session));
    }
    co_await async::sleep(options.retry_pause);
  }
}

}  // namespace qv::phone
