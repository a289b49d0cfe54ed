// The relay's side of a SOCKS5 handshake over arbitrary client bytes: the greeting, the request and the
// address reader. The first input byte chooses the phone's method answer and how the client's bytes are
// cut into reads; the rest is what the client sends. Checks that a request is only ever accepted whole
// and well-formed, that nothing past it is read, and that the phone hears the greeting byte for byte.
#include <asio.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <vector>

#include "qv-phone/socks_codec.h"
#include "testing/support/memory_stream.h"

namespace {

using qv::forwarder::BasicSocksRequest;
using qv::testing::MemoryStream;
using qv::testing::run_to_end;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t control = data[0];
  const std::span<const std::uint8_t> client_bytes(data + 1, size - 1);
  const std::size_t chunk = (control >> 1 & 7) + 1;
  const std::array<std::uint8_t, 2> answer = {5, static_cast<std::uint8_t>(control & 1 ? 0xFF : 0)};

  run_to_end([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MemoryStream client(ex, client_bytes, chunk);
    bool opened = false;
    auto open_phone = [&]() -> asio::awaitable<qv::expected<MemoryStream, qv::CoreError>> {
      opened = true;
      co_return MemoryStream(ex, answer);
    };
    auto r = co_await qv::forwarder::socks_handshake<MemoryStream>(client, open_phone);
    const bool greeting_ok = client_bytes.size() >= 2 && client_bytes[0] == 5 && client_bytes[1] != 0;
    if (opened && !greeting_ok) broken("phone contacted after a bad greeting");
    if (!client.written().empty() && !(client.written().size() == 2 && client.written()[1] == answer[1]))
      broken("client got something other than the phone's answer");
    if (!r) {
      if (r.error().text().empty()) broken("error without a text");
      co_return;
    }
    if (!r->has_value()) {
      if (answer[1] == 0) broken("refused although the phone accepted");
      co_return;
    }
    const BasicSocksRequest<MemoryStream>& req = **r;
    if (answer[1] != 0) broken("request although the phone refused");
    if (req.header[0] != 5 || req.header[2] != 0) broken("bad request header accepted");
    const auto length = qv::forwarder::socks_address_length(req.header[3], req.address.at(0));
    if (!length || *length != req.address.size()) broken("address of the wrong length");
    const std::size_t greeting = 2 + std::size_t{client_bytes[1]};
    if (client.consumed() != greeting + 4 + req.address.size()) broken("read past the request");
    if (!std::equal(req.phone.written().begin(), req.phone.written().end(), client_bytes.begin()) ||
        req.phone.written().size() != greeting)
      broken("greeting not forwarded byte for byte");
    if (!std::equal(req.address.begin(), req.address.end(), client_bytes.begin() + greeting + 4))
      broken("address not as sent");
  }());

  // The address reader alone, with the first byte as ATYP.
  run_to_end([&]() -> asio::awaitable<void> {
    MemoryStream s(co_await asio::this_coro::executor, client_bytes, chunk);
    auto a = co_await qv::forwarder::read_socks_address(s, control);
    if (a) {
      if (a->size() != s.consumed() || a->size() < 3) broken("address length");
      if (!std::equal(a->begin(), a->end(), client_bytes.begin())) broken("address bytes");
    } else if (s.consumed() > 1 && !a.error().is<qv::CoreError::Io>()) {
      broken("bad address type judged after more than one byte");
    }
  }());
  return 0;
}
