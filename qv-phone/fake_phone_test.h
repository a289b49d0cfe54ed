// Test helper: an in-process usbmuxd with a phone behind it, for the companion-app tests that must also
// run under Wine (where the Python phone simulator is not available). Every Connect to a port that has a
// script is answered with Number 0 and the connection is handed to that script; other ports are refused.
// Include from *_test.cpp files only.
#pragma once

#include <asio.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/expected.h"
#include "qv-base/plist.h"
#include "qv-link/error.h"
#include "qv-link/mux_messages.h"
#include "qv-link/mux_test_support.h"
#include "qv-link/phone.h"

namespace qv::test {

using asio::ip::tcp;

// Runs a test body on a fresh runtime.
inline void run(async::awaitable<void> body) {
  async::Runtime rt;
  rt.block_on(std::move(body));
}
// The same helper as the link tests' (one entity, so a file may name either).
using qv::mux::test::run;

// The error text of a result, or "ok".
template <class T>
std::string error_of(const qv::expected<T, CoreError>& r) {
  return r ? "ok" : r.error().text();
}

using PortScript = std::function<async::awaitable<void>(tcp::socket&)>;

class FakePhone {
 public:
  // answer_connect false: read the Connect request and never answer it.
  FakePhone(async::Executor ex, std::map<std::uint16_t, PortScript> scripts, bool answer_connect = true)
      : state_(std::make_shared<State>(ex, std::move(scripts), answer_connect)) {
    task_ = async::AbortOnDrop<void>(async::spawn(ex, accept_loop(state_)));
  }

  phone::PhoneTarget target() const { return {"FAKE-SERIAL", 7, state_->endpoint}; }

  // When each accepted connection to `port` was handed to its script.
  std::vector<std::chrono::steady_clock::time_point> connects(std::uint16_t port) const {
    std::lock_guard lk(state_->mu);
    return state_->connects[port];
  }

 private:
  struct State {
    State(async::Executor ex, std::map<std::uint16_t, PortScript> s, bool answer)
        : acceptor(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
          endpoint(acceptor.local_endpoint()),
          scripts(std::move(s)),
          answer_connect(answer) {}
    tcp::acceptor acceptor;
    tcp::endpoint endpoint;
    std::map<std::uint16_t, PortScript> scripts;
    bool answer_connect;
    mutable std::mutex mu;
    mutable std::map<std::uint16_t, std::vector<std::chrono::steady_clock::time_point>> connects;
  };

  static async::awaitable<void> reply(tcp::socket& s, std::uint64_t number, std::uint32_t tag) {
    plist::Dictionary d;
    d.insert_or_assign("MessageType", "Result");
    d.insert_or_assign("Number", plist::Integer::from_unsigned(number));
    auto frame = mux::frame_plist(d, tag);
    std::error_code ec;
    co_await asio::async_write(s, asio::buffer(*frame), asio::redirect_error(asio::use_awaitable, ec));
  }

  static async::awaitable<void> serve(std::shared_ptr<State> state, tcp::socket s) {
    std::array<std::uint8_t, mux::kHeaderSize> header{};
    std::error_code ec;
    co_await asio::async_read(s, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto length = mux::check_header(header);
    if (!length) co_return;
    std::vector<std::uint8_t> payload(*length);
    co_await asio::async_read(s, asio::buffer(payload), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const std::uint32_t tag = header[12] | header[13] << 8 | header[14] << 16 | header[15] << 24;
    if (!state->answer_connect) {
      char byte;
      co_await s.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    auto dict = mux::decode_payload(payload);
    const plist::Value* raw = dict ? dict->find("PortNumber") : nullptr;
    const auto swapped = raw && raw->as_integer() ? raw->as_integer()->as_unsigned().value_or(0) : 0;
    const auto port = static_cast<std::uint16_t>(((swapped & 0xFF) << 8) | ((swapped >> 8) & 0xFF));
    const auto script = state->scripts.find(port);
    if (script == state->scripts.end()) {
      co_await reply(s, 3, tag);
      co_return;
    }
    co_await reply(s, 0, tag);
    {
      std::lock_guard lk(state->mu);
      state->connects[port].push_back(std::chrono::steady_clock::now());
    }
    co_await script->second(s);
  }

  static async::awaitable<void> accept_loop(std::shared_ptr<State> state) {
    std::vector<async::AbortOnDrop<void>> connections;
    for (;;) {
      tcp::socket s = co_await state->acceptor.async_accept(asio::use_awaitable);
      connections.emplace_back(async::spawn(state->acceptor.get_executor(), serve(state, std::move(s))));
    }
  }

  std::shared_ptr<State> state_;
  async::AbortOnDrop<void> task_;
};

// Script steps over the phone-port socket.
inline async::awaitable<void> send_text(tcp::socket& s, std::string text) {
  std::error_code ec;
  co_await asio::async_write(s, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
}

// Reads until the client closes (or `limit` bytes came); gives what was read.
inline async::awaitable<std::string> read_until_closed(tcp::socket& s) {
  std::string all;
  char buf[1024];
  for (;;) {
    std::error_code ec;
    const std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    all.append(buf, n);
    if (ec) co_return all;
  }
}

// Reads one HTTP request head.
inline async::awaitable<std::string> read_request_head(tcp::socket& s) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n")) {
    std::error_code ec;
    co_await asio::async_read(s, asio::buffer(&c, 1), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return head;
    head.push_back(c);
  }
  co_return head;
}

}  // namespace qv::test
