#include "qv-link/lockdown.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/co_test.h"
#include "qv-link/tls_test_peer.h"
#include "testing/support/tcp_state.h"

namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using asio::ip::tcp;
using qv::CoreError;
using qv::ProtocolError;
using qv::lockdown::LockdownStream;
using qv::plist::Dictionary;
using qv::plist::Integer;
using qv::plist::Value;
using qv::testpeer::testdata;
using qv::testpeer::tuple_awaitable;

std::vector<std::uint8_t> bytes(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

Dictionary dict(std::vector<Dictionary::Entry> entries) { return Dictionary::from_entries(std::move(entries)); }
Value i64(std::int64_t v) { return Integer::from_signed(v); }

// Request frames come out byte for byte as Python's plistlib writes the same dictionaries.
TEST(LockdownMessages, RequestsAreByteExact) {
  struct Case {
    Dictionary request;
    const char* file;
  };
  const Case cases[] = {
      {qv::lockdown::get_value_request("ProductType"), "get_value.msg"},
      {qv::lockdown::start_session_request("1C4B2F1A-0000-4000-8000-0123456789AB",
                                           "30A1E3B2-1111-4222-8333-444455556666"),
       "start_session.msg"},
      {qv::lockdown::start_service_request("com.apple.mobile.diagnostics_relay"), "start_service.msg"},
      {qv::lockdown::stop_session_request("ABC-123"), "stop_session.msg"},
      {qv::lockdown::io_registry_request("AppleSmartBattery"), "io_registry.msg"},
  };
  for (const Case& c : cases) {
    auto frame = qv::lockdown::encode_message(c.request);
    ASSERT_TRUE(frame) << c.file;
    EXPECT_EQ(*frame, bytes(testdata(c.file))) << c.file;
    // The head announces the body's size.
    auto length = qv::lockdown::check_length(std::span<const std::uint8_t, 4>(frame->data(), 4));
    ASSERT_TRUE(length);
    EXPECT_EQ(*length, frame->size() - 4);
  }
}

TEST(LockdownMessages, FrameLengthLimits) {
  struct Case {
    std::array<std::uint8_t, 4> head;
    bool ok;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, false},
      {{0, 0, 0, 1}, true},
      {{0x00, 0x3d, 0x09, 0x00}, true},   // 4,000,000
      {{0x00, 0x3d, 0x09, 0x01}, false},  // 4,000,001
      {{0xff, 0xff, 0xff, 0xff}, false},
  };
  for (const Case& c : cases) {
    auto n = qv::lockdown::check_length(c.head);
    EXPECT_EQ(n.has_value(), c.ok);
    if (!n) {
      EXPECT_EQ(n.error(), ProtocolError::malformed("lockdown frame length"));
    }
  }
}

TEST(LockdownMessages, EncodeRefusesBodiesAboveTheLimit) {
  // The XML around the string is a little over 200 bytes.
  auto big = qv::lockdown::encode_message(dict({{"k", Value(std::string(4'000'000, 'a'))}}));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), ProtocolError::too_large());
  auto fits = qv::lockdown::encode_message(dict({{"k", Value(std::string(3'999'000, 'a'))}}));
  EXPECT_TRUE(fits);
}

TEST(LockdownMessages, DecodesXmlBinaryAndRefusesOthers) {
  // The same dictionary in both forms, as Python's plistlib writes them.
  for (const char* file : {"get_value.msg", "get_value_binary.msg"}) {
    const auto frame = bytes(testdata(file));
    ASSERT_GT(frame.size(), 4u);
    auto decoded = qv::lockdown::decode_message(std::span(frame).subspan(4));
    ASSERT_TRUE(decoded) << file;
    EXPECT_EQ(*decoded, qv::lockdown::get_value_request("ProductType")) << file;
  }

  auto array = qv::lockdown::decode_message(bytes("<plist><array/></plist>"));
  ASSERT_FALSE(array);
  EXPECT_EQ(array.error(), ProtocolError::malformed("lockdown plist is not a dictionary"));
  auto garbage = qv::lockdown::decode_message(bytes("<plist><dict>"));
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().is<ProtocolError::Plist>());
}

TEST(LockdownMessages, ErrorText) {
  EXPECT_EQ(qv::lockdown::error_text(dict({{"Error", Value("InvalidHostID")}})), "InvalidHostID");
  EXPECT_EQ(qv::lockdown::error_text(dict({{"Error", Value(Integer::from_signed(7))}})), "unknown");
  EXPECT_EQ(qv::lockdown::error_text(dict({})), "unknown");
}

TEST(LockdownMessages, CarrierBundles) {
  const qv::plist::Array elements{
      Value(dict({{"CFBundleIdentifier", Value("com.apple.Carrier")}, {"MCC", Value("310")}, {"MNC", Value("410")}})),
      Value("a string"),
      Value(dict({})),
      Value(dict({{"MCC", i64(310)}, {"MNC", Value(" 01 ")}})),
  };
  using qv::ipc::SimInfo;
  const std::vector<SimInfo> expected = {SimInfo{"com.apple.Carrier", "310", "410"}, SimInfo{},
                                         SimInfo{std::nullopt, std::nullopt, " 01 "}};
  EXPECT_EQ(qv::lockdown::carrier_bundles(elements), expected);
}

// ---------------------------------------------------------------------------------------------------------
// Pairing record

TEST(PairRecord, ReadsEveryKeyForm) {
  struct Case {
    const char* file;
    const char* key_pem_name;
  };
  const Case cases[] = {
      {"pair_rsa_pkcs1.plist", "RSA PRIVATE KEY"}, {"pair_rsa_pkcs8.plist", "PRIVATE KEY"},
      {"pair_ec_sec1.plist", "EC PRIVATE KEY"},    {"pair_ec_pkcs8_binary.plist", "PRIVATE KEY"},
      {"pair_rsa_strings.plist", "PRIVATE KEY"},  // PEM given as strings, with text around it
  };
  for (const Case& c : cases) {
    auto record = qv::lockdown::parse_pair_record(bytes(testdata(c.file)));
    ASSERT_TRUE(record) << c.file << ": " << record.error().text();
    EXPECT_EQ(record->host_id, "1C4B2F1A-0000-4000-8000-0123456789AB");
    EXPECT_EQ(record->system_buid, "30A1E3B2-1111-4222-8333-444455556666");
    // DER: a SEQUENCE with a long-form length.
    ASSERT_GT(record->host_certificate.size(), 100u);
    EXPECT_EQ(record->host_certificate[0], 0x30);
    ASSERT_GT(record->host_private_key.size(), 30u) << c.file;
    EXPECT_EQ(record->host_private_key[0], 0x30);
  }
}

// A copy of a fixture record with keys replaced (a null value removes the key).
std::vector<std::uint8_t> modified_record(std::vector<std::pair<std::string, std::optional<Value>>> changes) {
  auto base = qv::lockdown::decode_message(bytes(testdata("pair_rsa_pkcs8.plist")));
  EXPECT_TRUE(base);
  std::vector<Dictionary::Entry> entries;
  for (const auto& e : *base) {
    bool removed = false;
    for (const auto& [key, value] : changes)
      if (key == e.key && !value) removed = true;
    if (!removed) entries.push_back(e);
  }
  Dictionary d = Dictionary::from_entries(std::move(entries));
  for (auto& [key, value] : changes)
    if (value) d.insert_or_assign(key, *value);
  auto xml = qv::plist::write_xml(d);
  EXPECT_TRUE(xml);
  return bytes(*xml);
}

TEST(PairRecord, FailuresInTheirOrder) {
  const std::string cert_pem = testdata("host_rsa.crt");
  const std::string key_pem = testdata("host_rsa.key");
  const std::optional<Value> gone;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> record;
    const char* text;
  };
  const Case cases[] = {
      {"not a property list", bytes("not a plist <"), "unreadable pairing record"},
      {"an array", bytes("<plist><array/></plist>"), "unreadable pairing record"},
      {"no key at all", bytes("<plist><dict/></plist>"), "pairing record has no HostID"},
      {"HostID missing, the rest too",
       modified_record({{"HostID", gone}, {"SystemBUID", gone}, {"HostCertificate", gone}, {"HostPrivateKey", gone}}),
       "pairing record has no HostID"},
      {"HostID as data", modified_record({{"HostID", Value(qv::plist::Data{1, 2})}}), "pairing record has no HostID"},
      {"SystemBUID an integer", modified_record({{"SystemBUID", Value(Integer::from_signed(1))}}),
       "pairing record has no SystemBUID"},
      {"HostCertificate missing, key too", modified_record({{"HostCertificate", gone}, {"HostPrivateKey", gone}}),
       "pairing record has no HostCertificate"},
      {"HostCertificate a boolean", modified_record({{"HostCertificate", Value(true)}}),
       "pairing record has no HostCertificate"},
      {"HostCertificate without PEM, key missing",
       modified_record({{"HostCertificate", Value("nothing")}, {"HostPrivateKey", gone}}),
       "unreadable host certificate"},
      {"HostCertificate holds only a key", modified_record({{"HostCertificate", Value(key_pem)}}),
       "unreadable host certificate"},
      {"HostCertificate with a broken body",
       modified_record({{"HostCertificate", Value("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}}),
       "unreadable host certificate"},
      {"HostPrivateKey missing", modified_record({{"HostPrivateKey", gone}}), "pairing record has no HostPrivateKey"},
      {"HostPrivateKey holds only a certificate", modified_record({{"HostPrivateKey", Value(cert_pem)}}),
       "unreadable host key"},
      {"HostPrivateKey with a broken body",
       modified_record({{"HostPrivateKey", Value("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")}}),
       "unreadable host key"},
      {"HostPrivateKey in a form not taken",
       modified_record(
           {{"HostPrivateKey", Value("-----BEGIN DSA PRIVATE KEY-----\nAAAA\n-----END DSA PRIVATE KEY-----\n")}}),
       "unreadable host key"},
  };
  for (const Case& c : cases) {
    auto record = qv::lockdown::parse_pair_record(c.record);
    ASSERT_FALSE(record) << c.what;
    EXPECT_EQ(record.error(), CoreError(CoreError::Lockdown{c.text})) << c.what << ": " << record.error().text();
  }
}

TEST(PairRecord, TakesTheFirstKeyBlock) {
  // A certificate before the key, and a second key after it that must not be taken.
  const std::string first = testdata("host_rsa.key");
  const std::string second = testdata("other.key");
  auto record = qv::lockdown::parse_pair_record(
      modified_record({{"HostPrivateKey", Value(testdata("host_rsa.crt") + first + second)}}));
  ASSERT_TRUE(record) << record.error().text();
  auto alone = qv::lockdown::parse_pair_record(modified_record({{"HostPrivateKey", Value(first)}}));
  ASSERT_TRUE(alone);
  EXPECT_EQ(record->host_private_key, alone->host_private_key);
}

// ---------------------------------------------------------------------------------------------------------
// Streams

const qv::lockdown::Limits kShort{300ms};

// A connected pair on 127.0.0.1: our side as a lockdown stream, the peer as a plain socket. Small socket
// buffers when asked, so that a large write blocks.
struct Pair {
  LockdownStream ours;
  tcp::socket peer;
};

awaitable<Pair> connected_pair(bool small_buffers = false) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
  tcp::socket client(ex);
  if (small_buffers) {
    client.open(tcp::v4());
    client.set_option(asio::socket_base::send_buffer_size(4096));
    acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
  }
  auto accepted = acceptor.async_accept(tuple_awaitable());
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto [ec, peer] = co_await std::move(accepted);
  EXPECT_FALSE(ec);
  co_return Pair{LockdownStream(qv::mux::PhoneStream(std::move(client))), std::move(peer)};
}

awaitable<void> peer_write(tcp::socket& peer, std::vector<std::uint8_t> bytes) {
  co_await asio::async_write(peer, asio::buffer(bytes), asio::use_awaitable);
}

std::vector<std::uint8_t> frame_of(const Dictionary& d) { return qv::lockdown::encode_message(d).value(); }

// A frame around any body.
std::vector<std::uint8_t> raw_frame(const std::string& body) {
  std::vector<std::uint8_t> out(4 + body.size());
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int k = 0; k < 4; ++k) out[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(n >> (8 * (3 - k)));
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

std::vector<std::uint8_t> concat(std::vector<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

template <class F>
void run(F body) {
  qv::async::Runtime rt;
  rt.block_on(body());
}

// A bad length fails before any body byte is read: the bytes behind it are still there for the next read.
TEST(LockdownStream, BadLengthsReadNothingMore) {
  run([]() -> awaitable<void> {
    const auto next = frame_of(dict({{"Next", Value(true)}}));
    std::vector<std::vector<std::uint8_t>> heads;
    heads.push_back({0, 0, 0, 0});
    heads.push_back({0x00, 0x3d, 0x09, 0x01});  // 4,000,001
    for (const auto& head : heads) {
      auto pair = co_await connected_pair();
      auto data = concat({head, next});
      co_await peer_write(pair.peer, data);
      auto bad = co_await qv::lockdown::read_frame(pair.ours);
      CO_ASSERT_FALSE(bad.has_value());
      EXPECT_EQ(bad.error(), CoreError(ProtocolError::malformed("lockdown frame length")));
      auto good = co_await qv::lockdown::read_frame(pair.ours);
      CO_ASSERT_TRUE(good.has_value());
      EXPECT_TRUE(good->find("Next"));
    }
  });
}

TEST(LockdownStream, ReadsFramesAndTheirFailures) {
  run([]() -> awaitable<void> {
    // 4,000,000 body bytes are read (and then fail as a property list).
    {
      auto pair = co_await connected_pair();
      const auto big = raw_frame(std::string(4'000'000, '<'));
      auto r = co_await qv::async::both(qv::lockdown::read_frame(pair.ours), peer_write(pair.peer, big));
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is<CoreError::Protocol>());
      EXPECT_TRUE(std::get<CoreError::Protocol>(r.error().kind()).error.is<ProtocolError::Plist>()) << r.error().text();
    }
    // The binary form, and a top-level array.
    {
      auto pair = co_await connected_pair();
      const auto array_frame = raw_frame(qv::plist::write_xml(Value(qv::plist::Array{Value(true)})).value());
      auto data = concat({bytes(testdata("get_value_binary.msg")), array_frame});
      co_await peer_write(pair.peer, data);
      auto binary = co_await qv::lockdown::read_frame(pair.ours);
      CO_ASSERT_TRUE(binary.has_value());
      EXPECT_EQ(*binary, qv::lockdown::get_value_request("ProductType"));
      auto not_dict = co_await qv::lockdown::read_frame(pair.ours);
      CO_ASSERT_FALSE(not_dict.has_value());
      EXPECT_EQ(not_dict.error(), CoreError(ProtocolError::malformed("lockdown plist is not a dictionary")));
    }
    // The length, then the end of the stream.
    {
      auto pair = co_await connected_pair();
      std::vector<std::uint8_t> head = {0, 0, 0, 10};
      co_await peer_write(pair.peer, head);
      pair.peer.close();
      auto r = co_await qv::lockdown::read_frame(pair.ours);
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is<CoreError::Io>()) << r.error().text();
    }
  });
}

TEST(LockdownStream, GetValue) {
  run([]() -> awaitable<void> {
    auto pair = co_await connected_pair();
    const auto replies = concat({frame_of(dict({{"Key", Value("DeviceName")}, {"Error", Value("MissingValue")}})),
                                 frame_of(dict({{"Value", i64(17)}}))});
    auto peer = [&]() -> awaitable<std::vector<std::uint8_t>> {
      co_await peer_write(pair.peer, replies);
      std::vector<std::uint8_t> got(frame_of(qv::lockdown::get_value_request("DeviceName")).size() +
                                    frame_of(qv::lockdown::get_value_request("Number")).size());
      co_await asio::async_read(pair.peer, asio::buffer(got), asio::use_awaitable);
      co_return got;
    };
    auto ours = [&]() -> awaitable<std::pair<qv::expected<std::optional<Value>, CoreError>,
                                             qv::expected<std::optional<Value>, CoreError>>> {
      auto a = co_await qv::lockdown::get_value(pair.ours, "DeviceName");
      auto b = co_await qv::lockdown::get_value(pair.ours, "Number");
      co_return std::pair(std::move(a), std::move(b));
    };
    auto [values, sent] = co_await qv::async::both(ours(), peer());
    CO_ASSERT_TRUE(values.first.has_value() && values.second.has_value());
    EXPECT_FALSE(*values.first);  // refused: an absent value, not an error
    CO_ASSERT_TRUE(values.second->has_value());
    EXPECT_EQ(**values.second, i64(17));
    EXPECT_EQ(sent, concat({frame_of(qv::lockdown::get_value_request("DeviceName")),
                            frame_of(qv::lockdown::get_value_request("Number"))}));
  });
}

TEST(LockdownStream, TimeLimits) {
  run([]() -> awaitable<void> {
    // No reply.
    {
      auto pair = co_await connected_pair();
      const auto start = std::chrono::steady_clock::now();
      auto r = co_await qv::lockdown::request(pair.ours, qv::lockdown::get_value_request("DeviceName"), kShort);
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), CoreError(CoreError::Timeout{}));
      EXPECT_GE(std::chrono::steady_clock::now() - start, kShort.io);
    }
    // A write the peer never takes in.
    {
      auto pair = co_await connected_pair(true);
      const Dictionary big = dict({{"Big", Value(std::string(3'000'000, 'a'))}});
      auto r = co_await qv::lockdown::send(pair.ours, big, kShort);
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), CoreError(CoreError::Timeout{}));
    }
  });
}

// ---------------------------------------------------------------------------------------------------------
// TLS

qv::lockdown::PairRecord pair_record(const char* file) {
  auto record = qv::lockdown::parse_pair_record(bytes(testdata(file)));
  EXPECT_TRUE(record);
  return record ? *record : qv::lockdown::PairRecord{};
}

awaitable<LockdownStream> connect_to(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  co_await s.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  co_return LockdownStream(qv::mux::PhoneStream(std::move(s)));
}

// The phone's certificate is self-signed, expired and named "device"; the phone requires our host
// certificate. Frames then travel inside TLS (the peer echoes them), and a second start_tls changes nothing.
TEST(LockdownTls, AcceptsAnyPhoneCertificate) {
  for (const char* file : {"pair_rsa_pkcs1.plist", "pair_ec_sec1.plist", "pair_rsa_pkcs8.plist"}) {
    run([file]() -> awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      const auto record = pair_record(file);
      const std::string host_cert(reinterpret_cast<const char*>(record.host_certificate.data()),
                                  record.host_certificate.size());
      qv::testpeer::TlsServer server(ex, {testdata("phone.crt"), testdata("phone.key"), "", false});
      SSL_CTX* sctx = server.context().native_handle();
      const unsigned char* p = record.host_certificate.data();
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(record.host_certificate.size()));
      X509_STORE_add_cert(SSL_CTX_get_cert_store(sctx), cert);
      X509_free(cert);
      SSL_CTX_set_verify(sctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

      auto client = [&]() -> awaitable<void> {
        auto plain = co_await connect_to(server.port());
        auto tls = co_await qv::lockdown::start_tls(std::move(plain), record, kShort);
        CO_ASSERT_TRUE(tls.has_value());
        EXPECT_TRUE(tls->is_tls());
        auto again = co_await qv::lockdown::start_tls(std::move(*tls), record, qv::lockdown::Limits{1ms});
        CO_ASSERT_TRUE(again.has_value());
        auto echoed = co_await qv::lockdown::request(*again, qv::lockdown::get_value_request("DeviceName"), kShort);
        CO_ASSERT_TRUE(echoed.has_value());
        EXPECT_EQ(*echoed, qv::lockdown::get_value_request("DeviceName"));
        co_await qv::lockdown::close(std::move(*again), kShort);
      };
      auto served = co_await qv::async::both(server.serve_one(), client());
      EXPECT_FALSE(served) << file << ": " << served.message();
    });
  }
}

TEST(LockdownTls, Failures) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto record = pair_record("pair_rsa_pkcs8.plist");
    // The phone's TLS 1.2 key-exchange signature does not verify (and does when left alone).
    for (bool spoil : {false, true}) {
      qv::testpeer::TlsServer server(ex, {testdata("phone.crt"), testdata("phone.key"), "", true});
      qv::testpeer::SignatureSpoiler spoiler(ex, server.port(), spoil);
      auto client = [&]() -> awaitable<qv::expected<LockdownStream, CoreError>> {
        auto plain = co_await connect_to(spoiler.port());
        auto tls = co_await qv::lockdown::start_tls(std::move(plain), record, kShort);
        if (tls) co_await qv::lockdown::close(std::move(*tls), kShort);
        co_return tls;
      };
      auto [r, served] = co_await qv::async::both(client(), qv::async::both(server.serve_one(), spoiler.serve_one()));
      (void)served;
      if (!spoil) {
        EXPECT_TRUE(r.has_value()) << r.error().text();
        continue;
      }
      CO_ASSERT_FALSE(r.has_value());
      CO_ASSERT_TRUE(r.error().is<CoreError::Io>());
      EXPECT_EQ(std::get<CoreError::Io>(r.error().kind()).code.category(), asio::error::get_ssl_category())
          << r.error().text();
    }
    // A peer that never answers the client hello.
    {
      tcp::acceptor silent(ex, {asio::ip::address_v4::loopback(), 0});
      auto accepted = silent.async_accept(tuple_awaitable());
      auto plain = co_await connect_to(silent.local_endpoint().port());
      auto [aec, peer] = co_await std::move(accepted);
      const auto start = std::chrono::steady_clock::now();
      auto r = co_await qv::lockdown::start_tls(std::move(plain), record, kShort);
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), CoreError(CoreError::Timeout{}));
      EXPECT_GE(std::chrono::steady_clock::now() - start, kShort.io);
    }
    // An identity OpenSSL refuses: nothing is sent, the stream is closed.
    {
      auto pair = co_await connected_pair();
      auto r = co_await qv::lockdown::start_tls(std::move(pair.ours), pair_record("pair_mismatched.plist"), kShort);
      CO_ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), CoreError(CoreError::Lockdown{"host identity: key values mismatch"}));
      std::array<char, 16> buf;
      auto [ec, n] = co_await pair.peer.async_read_some(asio::buffer(buf), tuple_awaitable());
      EXPECT_EQ(ec, asio::error::eof);
      EXPECT_EQ(n, 0u);
    }
  });
}

// A phone that has left TLS behind after its session: it takes our close_notify but never answers one,
// and keeps the connection until our side has ended its sending direction. The close must not wait for an
// answer that never comes, and must end the connection in order even though the phone sent something
// after the handshake that we never read (a socket closed with unread data resets the connection): the
// phone sees the end of our sending direction, and no reset comes after it, once it has ended its own.
TEST(LockdownTls, CloseDoesNotWaitForThePhonesCloseNotify) {
  run([]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto record = pair_record("pair_rsa_pkcs8.plist");
    asio::ssl::context phone_tls(asio::ssl::context::tls_server);
    phone_tls.use_certificate_chain(asio::buffer(testdata("phone.crt")));
    phone_tls.use_private_key(asio::buffer(testdata("phone.key")), asio::ssl::context::pem);
    tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    struct Seen {
      std::error_code notify, end, after_end;
      qv::testing::TcpState state = qv::testing::TcpState::kOther;
    };
    auto phone = [&]() -> awaitable<Seen> {
      Seen seen;
      auto [aec, socket] = co_await acceptor.async_accept(tuple_awaitable());
      asio::ssl::stream<tcp::socket> tls(std::move(socket), phone_tls);
      co_await tls.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      co_await asio::async_write(tls, asio::buffer(std::string_view("unread")), asio::use_awaitable);
      std::array<char, 64> buf;
      std::tie(seen.notify, std::ignore) = co_await tls.async_read_some(asio::buffer(buf), tuple_awaitable());
      std::tie(seen.end, std::ignore) = co_await tls.next_layer().async_read_some(asio::buffer(buf), tuple_awaitable());
      // Our end, then whether a reset follows once the phone has ended its side as well.
      tls.next_layer().shutdown(tcp::socket::shutdown_send, seen.after_end);
      for (int i = 0; i < 500; ++i) {
        seen.state = qv::testing::tcp_state(tls.next_layer());
        if (seen.state == qv::testing::TcpState::kClosed) break;
        co_await qv::async::sleep(10ms);
      }
      if (!seen.after_end) seen.after_end = qv::testing::pending_error(tls.next_layer());
      co_return seen;
    };
    auto ours = [&]() -> awaitable<std::chrono::steady_clock::duration> {
      auto plain = co_await connect_to(acceptor.local_endpoint().port());
      auto tls = co_await qv::lockdown::start_tls(std::move(plain), record, kShort);
      EXPECT_TRUE(tls.has_value());
      const auto start = std::chrono::steady_clock::now();
      if (tls) co_await qv::lockdown::close(std::move(*tls), qv::lockdown::Limits{});
      co_return std::chrono::steady_clock::now() - start;
    };
    auto [seen, took] = co_await qv::async::both(phone(), ours());
    EXPECT_EQ(seen.notify, asio::error::eof);  // our close_notify
    EXPECT_EQ(seen.end, asio::error::eof);     // then the end of our sending direction
    EXPECT_EQ(seen.state, qv::testing::TcpState::kClosed);
    EXPECT_FALSE(seen.after_end) << seen.after_end.message();
    EXPECT_LT(took, qv::lockdown::kTimeout);
  });
}

}  // namespace
