/*
 * Tests the web and lockdown TLS configurations against a local one-connection TlsServer.
 * web_handshake runs one client handshake alongside the server and reports both error codes. The
 * web cases vary which roots are trusted and whether the expected host comes from the
 * configuration or from the connection. ServerNames checks which host texts set_server_name
 * accepts. The lockdown test feeds parsed pairing records of each key form, and one mismatched
 * pair, to lockdown_client_config.
 */
#include "qv-link/tls.h"

#include <gtest/gtest.h>

#include "qv-base/async.h"
#include "qv-link/lockdown.h"
#include "qv-link/tls_test_peer.h"

namespace {

using asio::awaitable;
using asio::ip::tcp;
using qv::testpeer::testdata;
using qv::testpeer::TlsServer;
using qv::testpeer::tuple_awaitable;

// Holds both sides' results; the tests compare only the client's.
struct Outcome {
  std::error_code client;
  std::error_code server;
};

// One exit-check style handshake against a server holding exit.test's certificate (issued by the test
// root). `name` is the server name set on the connection, if any.
Outcome web_handshake(const qv::tls::ExitCheckTarget& target, std::optional<std::string> name) {
  // Each handshake gets a fresh runtime, and block_on runs the coroutine to completion.
  qv::async::Runtime rt;
  return rt.block_on([&]() -> awaitable<Outcome> {
    auto ex = co_await asio::this_coro::executor;
    // The server uses exit.test's certificate and key, with no client CA and TLS 1.3 allowed.
    TlsServer server(ex, {testdata("exit_server.crt"), testdata("exit_server.key"), {}, false});
    auto client = [&]() -> awaitable<std::error_code> {
      asio::ssl::stream<tcp::socket> tls(ex, *target.tls);
      // A refused name fails the client before it connects and is reported as invalid_argument.
      if (name && !qv::tls::set_server_name(tls.native_handle(), *name)) co_return asio::error::invalid_argument;
      auto [ec] =
          co_await tls.next_layer().async_connect({asio::ip::address_v4::loopback(), server.port()}, tuple_awaitable());
      if (ec) co_return ec;
      auto [hs] = co_await tls.async_handshake(asio::ssl::stream_base::client, tuple_awaitable());
      co_return hs;
    };
    // Waits for both the client and the server's single connection to finish.
    auto [c, s] = co_await qv::async::both(client(), server.serve_one());
    co_return Outcome{c, s};
  }());
}

// A count above 100 shows that the bundle was embedded and read, not empty.
TEST(WebTls, EmbedsThePublicRoots) { EXPECT_GT(qv::tls::web_root_count(), 100u); }

// Chain and host name are both checked; the name is checked even on a connection whose name was not set.
TEST(WebTls, VerifiesChainAndHostName) {
  const std::string root = testdata("web_root.crt");
  struct Case {
    const char* what;
    qv::tls::ExitCheckTarget target;
    std::optional<std::string> name;
    bool ok;
  };
  // The server's chain leads only to the test root, so trusting the built-in roots alone fails.
  // other.test fails the name check whether it is set on the connection or only inherited from the
  // configuration. The IP case fails even with the trusted root, because the certificate does not
  // name 127.0.0.1.
  const Case cases[] = {
      {"built-in roots only", qv::tls::exit_check_target("exit.test", "/t"), "exit.test", false},
      {"trusted root, right name", qv::tls::testing::exit_check_target_with_roots("exit.test", "/t", root), "exit.test",
       true},
      {"trusted root, other name", qv::tls::testing::exit_check_target_with_roots("other.test", "/t", root),
       "other.test", false},
      {"trusted root, name not set on the connection",
       qv::tls::testing::exit_check_target_with_roots("other.test", "/t", root), std::nullopt, false},
      {"trusted root, name set only by the configuration",
       qv::tls::testing::exit_check_target_with_roots("exit.test", "/t", root), std::nullopt, true},
      {"trusted root, IP address", qv::tls::testing::exit_check_target_with_roots("127.0.0.1", "/t", root), "127.0.0.1",
       false},
  };
  for (const Case& c : cases) {
    const Outcome o = web_handshake(c.target, c.name);
    // Only the client's error decides each case.
    EXPECT_EQ(!o.client, c.ok) << c.what << ": " << o.client.message();
  }
  // The target keeps host and path exactly as given.
  auto target = qv::tls::exit_check_target("exit.test", "/cdn-cgi/trace");
  EXPECT_EQ(target.host, "exit.test");
  EXPECT_EQ(target.path, "/cdn-cgi/trace");
}

TEST(WebTls, ServerNames) {
  // This plain context carries no expected host, so only set_server_name's own checks decide each
  // case.
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  struct Case {
    std::string host;
    bool ok;
  };
  // Underscores and one trailing dot pass, as do IPv4 and IPv6 addresses. An empty host, a space,
  // a label starting or ending with '-', an empty label, non-ASCII bytes and a 64-character label
  // all fail.
  const Case cases[] = {{"exit.test", true},
                        {"a-b.c_d.example.", true},
                        {"127.0.0.1", true},
                        {"::1", true},
                        {"", false},
                        {"bad host", false},
                        {"-a.test", false},
                        {"a-.test", false},
                        {"a..test", false},
                        {"\xc3\xa9.test", false},
                        {std::string(64, 'a') + ".test", false}};
  for (const Case& c : cases) {
    // Each case gets a new stream, so a name set in one case does not carry into the next.
    asio::io_context io;
    asio::ssl::stream<tcp::socket> tls(io, ctx);
    EXPECT_EQ(qv::tls::set_server_name(tls.native_handle(), c.host), c.ok) << c.host;
  }
}

// Reads a pairing record from testdata as raw bytes for parse_pair_record.
std::vector<std::uint8_t> pair_record_file(const std::string& name) {
  const std::string s = testdata(name);
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

TEST(LockdownTlsConfig, TakesEveryKeyFormAndRefusesAMismatchedKey) {
  // These records hold PKCS#1, PKCS#8 and SEC1 keys, and each must yield a configuration.
  for (const char* name : {"pair_rsa_pkcs1.plist", "pair_rsa_pkcs8.plist", "pair_ec_sec1.plist",
                           "pair_ec_pkcs8_binary.plist", "pair_rsa_strings.plist"}) {
    auto record = qv::lockdown::parse_pair_record(pair_record_file(name));
    ASSERT_TRUE(record) << name << ": " << record.error().text();
    auto config = qv::tls::lockdown_client_config(record->host_certificate, record->host_private_key);
    EXPECT_TRUE(config) << name << ": " << (config ? "" : config.error());
  }
  auto record = qv::lockdown::parse_pair_record(pair_record_file("pair_mismatched.plist"));
  ASSERT_TRUE(record);
  auto config = qv::tls::lockdown_client_config(record->host_certificate, record->host_private_key);
  // A key that does not belong to the certificate fails SSL_CTX_check_private_key, and the error
  // is OpenSSL's reason text.
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), "key values mismatch");
}

}  // namespace
