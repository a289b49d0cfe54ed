// Test peers for TLS clients, included by *_test.cpp files only: a one-connection TLS server on
// 127.0.0.1 and a proxy that spoils the signature of a TLS 1.2 server's key exchange.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace qv::testpeer {

using asio::awaitable;
using asio::ip::tcp;

inline std::string testdata(const std::string& name) {
  const std::string path = std::string(QV_SOURCE_DIR) + "/qv-link/testdata/lockdown/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline auto tuple_awaitable() { return asio::experimental::as_tuple(asio::use_awaitable); }

// Serves one TLS connection: handshake, then echo until the client closes.
class TlsServer {
 public:
  struct Options {
    std::string cert_pem;
    std::string key_pem;
    std::string client_ca_pem;  // when set, a client certificate issued by (or equal to) it is required
    bool tls12_only = false;
  };

  TlsServer(const asio::any_io_executor& ex, const Options& o)
      : ctx_(asio::ssl::context::tls_server), acceptor_(ex, {asio::ip::address_v4::loopback(), 0}) {
    ctx_.use_certificate_chain(asio::buffer(o.cert_pem));
    ctx_.use_private_key(asio::buffer(o.key_pem), asio::ssl::context::pem);
    if (o.tls12_only) SSL_CTX_set_max_proto_version(ctx_.native_handle(), TLS1_2_VERSION);
    if (!o.client_ca_pem.empty()) {
      ctx_.add_certificate_authority(asio::buffer(o.client_ca_pem));
      ctx_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
    }
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  asio::ssl::context& context() { return ctx_; }

  // The handshake's result, once the connection has ended.
  awaitable<std::error_code> serve_one() {
    auto [ec, socket] = co_await acceptor_.async_accept(tuple_awaitable());
    if (ec) co_return ec;
    asio::ssl::stream<tcp::socket> tls(std::move(socket), ctx_);
    auto [hs] = co_await tls.async_handshake(asio::ssl::stream_base::server, tuple_awaitable());
    if (hs) co_return hs;
    std::array<char, 4096> buf;
    for (;;) {
      auto [rec, n] = co_await tls.async_read_some(asio::buffer(buf), tuple_awaitable());
      if (rec) break;
      auto [wec, m] = co_await asio::async_write(tls, asio::buffer(buf.data(), n), tuple_awaitable());
      if (wec) break;
    }
    co_return std::error_code{};
  }

 private:
  asio::ssl::context ctx_;
  tcp::acceptor acceptor_;
};

// A proxy for one connection to a TLS 1.2 server that, when asked to, flips the last byte of the
// ServerKeyExchange message, i.e. of the server's handshake signature, and passes everything else through.
class SignatureSpoiler {
 public:
  SignatureSpoiler(const asio::any_io_executor& ex, std::uint16_t upstream, bool spoil)
      : acceptor_(ex, {asio::ip::address_v4::loopback(), 0}), upstream_(upstream), spoil_(spoil) {}

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  awaitable<void> serve_one() {
    auto [ec, client] = co_await acceptor_.async_accept(tuple_awaitable());
    if (ec) co_return;
    tcp::socket server(acceptor_.get_executor());
    auto [cec] = co_await server.async_connect({asio::ip::address_v4::loopback(), upstream_}, tuple_awaitable());
    if (cec) co_return;
    co_await async::either(copy(client, server), spoil(server, client, spoil_));
  }

 private:
  static awaitable<void> copy(tcp::socket& from, tcp::socket& to) {
    std::array<char, 4096> buf;
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), tuple_awaitable());
      if (ec) co_return;
      auto [wec, m] = co_await asio::async_write(to, asio::buffer(buf.data(), n), tuple_awaitable());
      if (wec) co_return;
    }
  }

  static awaitable<void> spoil(tcp::socket& from, tcp::socket& to, bool enabled) {
    bool cipher_changed = false;
    for (;;) {
      std::array<std::uint8_t, 5> head;
      auto [ec, n] = co_await asio::async_read(from, asio::buffer(head), tuple_awaitable());
      if (ec) co_return;
      std::vector<std::uint8_t> body(static_cast<std::size_t>(head[3]) << 8 | head[4]);
      auto [bec, m] = co_await asio::async_read(from, asio::buffer(body), tuple_awaitable());
      if (bec) co_return;
      if (head[0] == 20) cipher_changed = true;
      if (enabled && !cipher_changed && head[0] == 22 && !body.empty() && body[0] == 12) body.back() ^= 0x01;
      std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(body)};
      auto [wec, k] = co_await asio::async_write(to, out, tuple_awaitable());
      if (wec) co_return;
    }
  }

  tcp::acceptor acceptor_;
  std::uint16_t upstream_;
  bool spoil_;
};

}  // namespace qv::testpeer
