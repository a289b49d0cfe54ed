// The HTTP head reader of the hello, fed the input as the phone's bytes arrive: all at once, in reads of
// sizes taken from the input, and one byte per read. Checks that the outcome does not depend on how the
// bytes were split, that a head ends at the first blank line and nothing behind it is taken from the
// stream, that the size limit holds, and that a head the parser accepts has the form it promises.
#include "qv-phone/phone_hello.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "qv-base/text.h"
#include "testing/support/memory_stream.h"

namespace {

using qv::testing::MemoryStream;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "HTTP head reader invariant broken: %s\n", what);
  std::abort();
}

struct Outcome {
  std::string head;
  std::string error;  // the error's text, when it failed
  std::size_t taken = 0;
};

// With reads of the sizes `steps` cycles through (all at once when none).
Outcome read_head(std::span<const std::uint8_t> input, std::span<const std::uint8_t> steps) {
  Outcome out;
  qv::testing::run_to_end([&]() -> asio::awaitable<void> {
    MemoryStream stream(co_await asio::this_coro::executor, input);
    stream.cycle_read_sizes(steps);
    auto head = co_await qv::phone::read_response_head(stream);
    if (head) {
      out.head = std::move(*head);
    } else {
      out.error = head.error().text();
    }
    out.taken = stream.consumed();
  });
  return out;
}

}  // namespace

// The first byte: its low three bits say how many of the following bytes give read sizes. The rest is
// what the phone sends.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t nsteps = std::min<std::size_t>(data[0] & 7, size - 1);
  const std::span<const std::uint8_t> steps(data + 1, nsteps);
  const std::span<const std::uint8_t> input(data + 1 + nsteps, size - 1 - nsteps);
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());

  const Outcome whole = read_head(input, {});
  const std::uint8_t one[] = {0};
  for (const Outcome& o : {read_head(input, steps), read_head(input, one)}) {
    if (o.head != whole.head || o.error != whole.error || o.taken != whole.taken) {
      broken("outcome depends on the reads");
    }
  }

  const std::size_t blank = text.find("\r\n\r\n");
  const std::size_t end = blank == std::string_view::npos ? std::string_view::npos : blank + 4;
  if (whole.error.empty()) {
    if (end == std::string_view::npos || whole.head != text.substr(0, end))
      broken("head is not the input to its blank line");
    if (whole.head.size() > qv::phone::kMaxHeadBytes) broken("head above the limit");
    if (whole.taken != whole.head.size()) broken("read past the head");
    if (auto parsed = qv::phone::parse_http_response_head(whole.head)) {
      if (!qv::text::is_valid_utf8(whole.head) || !whole.head.starts_with("HTTP/1.1 ")) {
        broken("head accepted without its form");
      }
    }
  } else if (end != std::string_view::npos && end <= qv::phone::kMaxHeadBytes) {
    broken("a head within the limit refused");
  } else if (whole.taken > qv::phone::kMaxHeadBytes) {
    broken("read past the limit");
  }
  return 0;
}
