// What the phone sends on a UDP bridge: its answer to the switch request, then datagram frames. Checks
// that the answer is read to its exact end, that each frame is taken whole (length prefix and datagram)
// and framing the datagram again gives back the bytes it came from, and that a cut frame ends the reading.
#include <asio.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <vector>

#include "qv-phone/udp_bridge.h"
#include "testing/support/memory_stream.h"

namespace {

using qv::testing::MemoryStream;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = data[0] % 16 + 1;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        MemoryStream phone(co_await asio::this_coro::executor, input, chunk);
        auto accepted = co_await qv::udp_bridge::read_switch_reply(phone);
        if (!accepted) co_return;
        if (*accepted != (input[0] == 5 && input[1] == 0 && input[2] == 0)) broken("switch answer judged wrongly");
        std::size_t at = phone.consumed();
        if (at != 4 + qv::forwarder::socks_address_length(input[3], input[4]).value()) broken("answer length");
        std::vector<std::uint8_t> datagram;
        for (;;) {
          const std::error_code ec = co_await qv::forwarder::read_frame(phone, datagram);
          if (ec) {
            if (input.size() - at >= 2 && input.size() - at - 2 >= (std::size_t{input[at]} << 8 | input[at + 1]))
              broken("a whole frame was refused");
            co_return;
          }
          auto frame = qv::udp_bridge::frame_datagram(datagram);
          if (!frame || frame->size() != phone.consumed() - at ||
              !std::equal(frame->begin(), frame->end(), input.begin() + static_cast<std::ptrdiff_t>(at)))
            broken("frame does not give back its bytes");
          at = phone.consumed();
        }
      }(),
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return 0;
}
