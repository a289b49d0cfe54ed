#include "qv-link/lockdown.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <initializer_list>
#include <memory>
#include <utility>

#include "qv-base/log.h"
#include "qv-link/battery_registry.h"
#include "qv-link/tls.h"

namespace qv::lockdown {

namespace {

CoreError lockdown_error(std::string text) { return CoreError::Lockdown{std::move(text)}; }

// A request dictionary: the keys in the order given, every value a string.
plist::Dictionary request_dict(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  plist::Dictionary d;
  for (const auto& [key, value] : entries) d.insert_or_assign(std::string(key), value);
  return d;
}

}  // namespace

qv::expected<std::vector<std::uint8_t>, ProtocolError> encode_message(const plist::Dictionary& dict) {
  std::string buffer(4, '\0');
  if (auto w = plist::append_xml(buffer, dict); !w) return qv::unexpected(ProtocolError::plist(w.error()));
  const std::size_t n = buffer.size() - 4;
  if (n > kMaxBody) return qv::unexpected(ProtocolError::too_large());
  for (int i = 0; i < 4; ++i) buffer[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * (3 - i)));
  return std::vector<std::uint8_t>(buffer.begin(), buffer.end());
}

qv::expected<plist::Dictionary, ProtocolError> decode_message(std::span<const std::uint8_t> body) {
  auto value = plist::read(body);
  if (!value) return qv::unexpected(ProtocolError::plist(std::move(value.error())));
  plist::Dictionary* dict = value->as_dictionary();
  if (!dict) return qv::unexpected(ProtocolError::malformed("lockdown plist is not a dictionary"));
  return std::move(*dict);
}

qv::expected<std::uint32_t, ProtocolError> check_length(std::span<const std::uint8_t, 4> head) {
  const std::uint32_t n = static_cast<std::uint32_t>(head[0]) << 24 | static_cast<std::uint32_t>(head[1]) << 16 |
                          static_cast<std::uint32_t>(head[2]) << 8 | static_cast<std::uint32_t>(head[3]);
  if (n == 0 || n > kMaxBody) return qv::unexpected(ProtocolError::malformed("lockdown frame length"));
  return n;
}

plist::Dictionary get_value_request(std::string_view key) {
  return request_dict({{"Label", kLabel}, {"Request", "GetValue"}, {"Key", key}});
}

plist::Dictionary start_session_request(std::string_view host_id, std::string_view system_buid) {
  return request_dict(
      {{"Label", kLabel}, {"Request", "StartSession"}, {"HostID", host_id}, {"SystemBUID", system_buid}});
}

plist::Dictionary start_service_request(std::string_view service) {
  return request_dict({{"Label", kLabel}, {"Request", "StartService"}, {"Service", service}});
}

plist::Dictionary stop_session_request(std::string_view session_id) {
  return request_dict({{"Label", kLabel}, {"Request", "StopSession"}, {"SessionID", session_id}});
}

plist::Dictionary io_registry_request(std::string_view entry_name) {
  return request_dict({{"Request", "IORegistry"}, {"EntryName", entry_name}});
}

std::string error_text(const plist::Dictionary& reply) {
  const plist::Value* v = reply.find("Error");
  const std::string* s = v ? v->as_string() : nullptr;
  return s ? *s : std::string("unknown");
}

std::vector<ipc::SimInfo> carrier_bundles(const plist::Array& elements) {
  auto text = [](const plist::Dictionary& d, std::string_view key) -> std::optional<std::string> {
    const plist::Value* v = d.find(key);
    const std::string* s = v ? v->as_string() : nullptr;
    return s ? std::optional<std::string>(*s) : std::nullopt;
  };
  std::vector<ipc::SimInfo> sims;
  for (const plist::Value& element : elements) {
    const plist::Dictionary* d = element.as_dictionary();
    if (!d) continue;
    sims.push_back(ipc::SimInfo{text(*d, "CFBundleIdentifier"), text(*d, "MCC"), text(*d, "MNC")});
  }
  return sims;
}

const std::string* pair_record_system_buid(const plist::Dictionary& record) {
  const plist::Value* v = record.find("SystemBUID");
  return v ? v->as_string() : nullptr;
}

std::optional<std::span<const std::uint8_t>> pair_record_bytes(const plist::Dictionary& record, std::string_view key) {
  const plist::Value* v = record.find(key);
  if (!v) return std::nullopt;
  if (const plist::Data* d = v->as_data()) return std::span<const std::uint8_t>(*d);
  if (const std::string* s = v->as_string())
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s->data()), s->size());
  return std::nullopt;
}

qv::expected<PairRecord, CoreError> parse_pair_record(std::span<const std::uint8_t> bytes) {
  auto dict = decode_message(bytes);
  if (!dict) return qv::unexpected(lockdown_error("unreadable pairing record"));
  auto missing = [](std::string_view key) { return lockdown_error("pairing record has no " + std::string(key)); };

  PairRecord record;
  const plist::Value* host_id = dict->find("HostID");
  if (!host_id || !host_id->as_string()) return qv::unexpected(missing("HostID"));
  record.host_id = *host_id->as_string();

  const std::string* buid = pair_record_system_buid(*dict);
  if (!buid) return qv::unexpected(missing("SystemBUID"));
  record.system_buid = *buid;

  const auto cert_text = pair_record_bytes(*dict, "HostCertificate");
  if (!cert_text) return qv::unexpected(missing("HostCertificate"));
  auto cert = tls::pem_certificate(*cert_text);
  if (!cert) return qv::unexpected(lockdown_error("unreadable host certificate"));
  record.host_certificate = std::move(*cert);

  const auto key_text = pair_record_bytes(*dict, "HostPrivateKey");
  if (!key_text) return qv::unexpected(missing("HostPrivateKey"));
  auto key = tls::pem_private_key(*key_text);
  if (!key) return qv::unexpected(lockdown_error("unreadable host key"));
  record.host_private_key = std::move(*key);
  return record;
}

// ---------------------------------------------------------------------------------------------------------
// Streams

namespace {

auto as_tuple() { return asio::experimental::as_tuple(asio::use_awaitable); }

awaitable<std::error_code> handshake(asio::ssl::stream<mux::PhoneStream>& tls) {
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, as_tuple());
  co_return ec;
}

awaitable<void> tls_shutdown(asio::ssl::stream<mux::PhoneStream>& tls) {
  auto [ec] = co_await tls.async_shutdown(as_tuple());
  (void)ec;  // a peer that closes without answering close_notify is no failure here
}

// Reads and drops what the phone still sends, until its end of stream or a failure.
awaitable<void> drain(mux::PhoneStream& plain) {
  std::array<std::uint8_t, 4096> buffer;
  for (;;) {
    auto [ec, n] = co_await plain.async_read_some(asio::buffer(buffer), as_tuple());
    if (ec) co_return;
  }
}

}  // namespace

awaitable<std::error_code> write_frame(LockdownStream& stream, std::span<const std::uint8_t> frame) {
  co_return co_await mux::write_all(stream, asio::buffer(frame.data(), frame.size()));
}

awaitable<qv::expected<plist::Dictionary, CoreError>> read_frame(LockdownStream& stream) {
  std::array<std::uint8_t, 4> head;
  if (auto ec = co_await mux::read_exact(stream, asio::buffer(head))) co_return qv::unexpected(CoreError(ec));
  const auto length = check_length(head);
  if (!length) co_return qv::unexpected(CoreError(length.error()));
  std::vector<std::uint8_t> body(*length);
  if (auto ec = co_await mux::read_exact(stream, asio::buffer(body))) co_return qv::unexpected(CoreError(ec));
  auto dict = decode_message(body);
  if (!dict) co_return qv::unexpected(CoreError(std::move(dict.error())));
  co_return std::move(*dict);
}

awaitable<qv::expected<void, CoreError>> send(LockdownStream& stream, const plist::Dictionary& request, Limits limits) {
  auto frame = encode_message(request);
  if (!frame) co_return qv::unexpected(CoreError(std::move(frame.error())));
  const auto written = co_await async::timeout(limits.io, write_frame(stream, *frame));
  if (!written) co_return qv::unexpected(CoreError(CoreError::Timeout{}));
  if (*written) co_return qv::unexpected(CoreError(*written));
  co_return qv::expected<void, CoreError>();
}

awaitable<qv::expected<plist::Dictionary, CoreError>> request(LockdownStream& stream, const plist::Dictionary& request,
                                                              Limits limits) {
  if (auto sent = co_await send(stream, request, limits); !sent) co_return qv::unexpected(std::move(sent.error()));
  auto reply = co_await async::timeout(limits.io, read_frame(stream));
  if (!reply) co_return qv::unexpected(CoreError(CoreError::Timeout{}));
  co_return std::move(*reply);
}

awaitable<qv::expected<std::optional<plist::Value>, CoreError>> get_value(LockdownStream& stream, std::string_view key,
                                                                          Limits limits) {
  auto reply = co_await request(stream, get_value_request(key), limits);
  if (!reply) co_return qv::unexpected(std::move(reply.error()));
  const plist::Value* value = reply->find("Value");
  co_return value ? std::optional<plist::Value>(*value) : std::nullopt;
}

awaitable<qv::expected<LockdownStream, CoreError>> start_tls(LockdownStream stream, const PairRecord& record,
                                                             Limits limits) {
  if (stream.is_tls()) co_return std::move(stream);
  auto config = tls::lockdown_client_config(record.host_certificate, record.host_private_key);
  if (!config) co_return qv::unexpected(CoreError(CoreError::Lockdown{"host identity: " + config.error()}));
  auto tls = std::make_unique<LockdownStream::Tls>(std::move(*config), std::move(std::get<0>(stream.s_)));
  // The phone's certificate is never compared with this name.
  SSL_set_tlsext_host_name(tls->stream.native_handle(), "lockdown");
  const auto done = co_await async::timeout(limits.io, handshake(tls->stream));
  if (!done) co_return qv::unexpected(CoreError(CoreError::Timeout{}));
  if (*done) {
    ERR_clear_error();
    co_return qv::unexpected(CoreError(*done));
  }
  co_return LockdownStream(std::move(tls));
}

awaitable<void> close(LockdownStream stream, Limits limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.io;
  mux::PhoneStream* plain = nullptr;
  if (stream.is_tls()) {
    auto& tls = std::get<1>(stream.s_)->stream;
    // Our close_notify only, without waiting for the phone's: after StopSession the phone leaves TLS and
    // never answers one, so waiting would always run into the limit.
    SSL* ssl = tls.native_handle();
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    (void)co_await async::timeout(limits.io, tls_shutdown(tls));
    plain = &tls.next_layer();
  } else {
    plain = &std::get<0>(stream.s_);
  }
  (void)plain->shutdown_send();
  // The phone ends its side once ours has ended. What it sent before (a reply never read, TLS session
  // tickets) is read and dropped until then: a socket closed with data unread in it resets the
  // connection instead of ending it.
  (void)co_await async::timeout(deadline - std::chrono::steady_clock::now(), drain(*plain));
  ERR_clear_error();
}

}  // namespace qv::lockdown

// ---------------------------------------------------------------------------------------------------------
// Device-facts session

namespace qv::battery {

namespace {

constexpr std::string_view kRelayService = "com.apple.mobile.diagnostics_relay";
constexpr std::string_view kBatteryEntry = "AppleSmartBattery";

template <class T>
qv::unexpected<CoreError> fail(qv::expected<T, CoreError>& failed) {
  return qv::unexpected(std::move(failed.error()));
}

qv::unexpected<CoreError> refused(std::string text) {
  return qv::unexpected(CoreError(CoreError::Lockdown{std::move(text)}));
}

std::optional<std::string> text_value(const std::optional<plist::Value>& v) {
  const std::string* s = v ? v->as_string() : nullptr;
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

// The five facts, read inside the lockdown session.
awaitable<qv::expected<ipc::UsbDetails, CoreError>> read_facts(lockdown::LockdownStream& conn,
                                                               lockdown::Limits limits) {
  ipc::UsbDetails facts;
  std::optional<std::string>* texts[] = {&facts.model, &facts.os_version, &facts.baseband, &facts.sim_tray};
  const char* keys[] = {"ProductType", "ProductVersion", "BasebandVersion", "SIMTrayStatus"};
  for (std::size_t i = 0; i < 4; ++i) {
    auto value = co_await lockdown::get_value(conn, keys[i], limits);
    if (!value) co_return fail(value);
    *texts[i] = text_value(*value);
  }
  auto bundles = co_await lockdown::get_value(conn, "CarrierBundleInfoArray", limits);
  if (!bundles) co_return fail(bundles);
  if (*bundles && (*bundles)->as_array()) facts.sims = lockdown::carrier_bundles(*(*bundles)->as_array());
  co_return facts;
}

// A new lockdown session that starts the diagnostics relay, and the relay's connection.
awaitable<qv::expected<RelaySession, CoreError>> open_relay(const phone::PhoneTarget& target,
                                                            const QueryOptions& options) {
  const lockdown::Limits limits = options.lockdown;
  auto record_bytes = co_await mux::read_pair_record(target.usbmuxd, target.serial, options.mux);
  if (!record_bytes) co_return fail(record_bytes);
  auto record = lockdown::parse_pair_record(*record_bytes);
  if (!record) co_return fail(record);

  auto plain = co_await phone::connect(target, lockdown::kPort, options.mux);
  if (!plain) co_return fail(plain);
  lockdown::LockdownStream conn(std::move(*plain));

  auto started =
      co_await lockdown::request(conn, lockdown::start_session_request(record->host_id, record->system_buid), limits);
  if (!started) co_return fail(started);
  const plist::Value* id = started->find("SessionID");
  if (!id || !id->as_string()) co_return refused("session refused: " + lockdown::error_text(*started));
  const std::string session_id = *id->as_string();
  const plist::Value* session_ssl = started->find("EnableSessionSSL");
  if (session_ssl && session_ssl->as_boolean() && *session_ssl->as_boolean()) {
    auto secured = co_await lockdown::start_tls(std::move(conn), *record, limits);
    if (!secured) co_return fail(secured);
    conn = std::move(*secured);
  }
  QV_DEBUG(lockdown::kLogTarget, "lockdown session started (tls {})", conn.is_tls());

  auto facts = co_await read_facts(conn, limits);
  if (!facts) co_return fail(facts);

  // StopSession goes out whatever StartService answered; its failure, like the close's, is ignored.
  auto service = co_await lockdown::request(conn, lockdown::start_service_request(kRelayService), limits);
  (void)co_await lockdown::send(conn, lockdown::stop_session_request(session_id), limits);
  co_await lockdown::close(std::move(conn), limits);
  if (!service) co_return fail(service);

  const plist::Value* port_value = service->find("Port");
  const plist::Integer* port = port_value ? port_value->as_integer() : nullptr;
  const auto port_number = port ? port->as_unsigned() : std::nullopt;
  if (!port_number || *port_number > 65535)
    co_return refused("diagnostics service refused: " + lockdown::error_text(*service));

  auto relay_plain = co_await phone::connect(target, static_cast<std::uint16_t>(*port_number), options.mux);
  if (!relay_plain) co_return fail(relay_plain);
  lockdown::LockdownStream relay(std::move(*relay_plain));
  const plist::Value* service_ssl = service->find("EnableServiceSSL");
  if (service_ssl && service_ssl->as_boolean() && *service_ssl->as_boolean()) {
    auto secured = co_await lockdown::start_tls(std::move(relay), *record, limits);
    if (!secured) co_return fail(secured);
    relay = std::move(*secured);
  }
  co_return RelaySession{std::move(relay), std::move(*facts)};
}

// One IORegistry request on the relay's connection.
awaitable<qv::expected<std::optional<ipc::BatteryInfo>, CoreError>> read_battery(lockdown::LockdownStream& relay,
                                                                                 lockdown::Limits limits) {
  auto reply = co_await lockdown::request(relay, lockdown::io_registry_request(kBatteryEntry), limits);
  if (!reply) co_return fail(reply);
  const plist::Value* status = reply->find("Status");
  const std::string* status_text = status ? status->as_string() : nullptr;
  if (!status_text || *status_text != "Success")
    co_return refused("battery query failed: " + (status_text ? *status_text : std::string("unknown")));
  const plist::Value* diagnostics = reply->find("Diagnostics");
  const plist::Dictionary* diagnostics_dict = diagnostics ? diagnostics->as_dictionary() : nullptr;
  const plist::Value* registry = diagnostics_dict ? diagnostics_dict->find("IORegistry") : nullptr;
  if (!registry || !registry->as_dictionary()) co_return refused("battery query returned no registry");
  co_return parse_battery_registry(*registry->as_dictionary());
}

}  // namespace

awaitable<qv::expected<ipc::UsbDetails, CoreError>> query_details(phone::PhoneTarget target,
                                                                  std::optional<RelaySession>& slot,
                                                                  QueryOptions options) {
  // Taken out now: a failure or an abandoned query leaves the slot empty.
  std::optional<RelaySession> held = std::move(slot);
  slot.reset();
  if (!held) {
    auto opened = co_await open_relay(target, options);
    if (!opened) co_return fail(opened);
    held.emplace(std::move(*opened));
  }
  auto battery = co_await read_battery(held->relay, options.lockdown);
  if (!battery) co_return fail(battery);
  ipc::UsbDetails details = held->facts;
  details.battery = std::move(*battery);
  slot = std::move(held);
  co_return details;
}

}  // namespace qv::battery
