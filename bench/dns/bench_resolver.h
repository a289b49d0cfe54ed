// What the resolver's benchmarks share: the app's DNS-over-HTTPS endpoint reached over plain TCP on the
// loopback instead of through usbmuxd, and a resolver started on a runtime of its own.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <cstdio>
#include <optional>

#include "qv-base/async.h"
#include "qv-phone/doh.h"
#include "qv-phone/resolver.h"

namespace bench {

inline qv::async::awaitable<qv::expected<qv::mux::PhoneStream, qv::CoreError>> connect_app(std::uint16_t port) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port}, qv::async::kUse);
  if (ec) co_return qv::unexpected(qv::CoreError(ec));
  s.set_option(asio::ip::tcp::no_delay(true));
  co_return qv::mux::PhoneStream(std::move(s));
}

// A DohUpstream whose connections go to the app's stand-in on `port`.
inline std::shared_ptr<qv::doh::DohUpstream> upstream_to(std::uint16_t port) {
  return qv::doh::DohUpstream::with_connector(qv::phone::PhoneTarget{"bench", 1, {}},
                                              [port] { return connect_app(port); });
}

// Starts the resolver on `rt`; nothing (and the reason on stderr) when it cannot.
inline std::optional<qv::resolver::ResolverHandle> start_resolver(qv::async::Runtime& rt,
                                                                  qv::resolver::ResolverConfig config) {
  return rt.block_on(
      [](qv::resolver::ResolverConfig c) -> qv::async::awaitable<std::optional<qv::resolver::ResolverHandle>> {
        auto h = co_await qv::resolver::start(std::move(c));
        if (!h) {
          std::fprintf(stderr, "resolver: %s\n", h.error().text().c_str());
          co_return std::nullopt;
        }
        co_return std::move(*h);
      }(std::move(config)));
}

}  // namespace bench
