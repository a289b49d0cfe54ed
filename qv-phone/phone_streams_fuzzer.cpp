// The JSON-line reader of the companion app's status and metrics streams, fed the input as the phone's
// bytes arrive: all at once, in reads of sizes taken from the input, and one byte per read. Checks that
// the lines and the way the stream ends do not depend on how the bytes were split, that every line is
// the input up to its line feed and shorter than the limit, that a line too long is refused exactly
// then, and that every line goes through the streams' record parsers.
#include "qv-phone/phone_streams.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testing/support/memory_stream.h"

namespace {

using qv::testing::MemoryStream;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "JSON line reader invariant broken: %s\n", what);
  std::abort();
}

struct Outcome {
  std::vector<std::string> lines;
  std::string end;  // the error's text
  bool too_large = false;
};

// Reads lines until the reader fails, with reads of the sizes `steps` cycles through (all at once
// when none).
Outcome read_all(std::span<const std::uint8_t> input, std::span<const std::uint8_t> steps, std::size_t buffer,
                 std::size_t limit) {
  Outcome out;
  qv::testing::run_to_end([&]() -> asio::awaitable<void> {
    MemoryStream stream(co_await asio::this_coro::executor, input);
    stream.cycle_read_sizes(steps);
    qv::phone::BufferedReader<MemoryStream> reader(stream, buffer);
    for (;;) {
      auto line = co_await qv::phone::read_line(reader, limit);
      if (!line) {
        out.end = line.error().text();
        out.too_large = line.error().is<qv::CoreError::Protocol>();
        co_return;
      }
      out.lines.push_back(std::move(*line));
    }
  });
  return out;
}

}  // namespace

// The first byte: its low three bits say how many of the following bytes give read sizes; bit 3 picks a
// small read buffer and line limit instead of the streams' own. The rest is what the phone sends.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t nsteps = std::min<std::size_t>(data[0] & 7, size - 1);
  const bool small = data[0] & 8;
  const std::size_t buffer = small ? 7 : qv::phone::kReadBufferBytes;
  const std::size_t limit = small ? 24 : qv::phone::kLineLimit;
  const std::span<const std::uint8_t> steps(data + 1, nsteps);
  const std::span<const std::uint8_t> input(data + 1 + nsteps, size - 1 - nsteps);
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());

  const Outcome whole = read_all(input, {}, buffer, limit);
  const std::uint8_t one[] = {0};
  for (const Outcome& o : {read_all(input, steps, buffer, limit), read_all(input, one, buffer, limit)}) {
    if (o.lines != whole.lines || o.end != whole.end) broken("outcome depends on the reads");
  }

  std::size_t at = 0;
  for (const std::string& line : whole.lines) {
    if (line.size() >= limit) broken("line at the limit accepted");
    if (text.substr(at, line.size() + 1) != line + '\n') broken("line is not the input up to its line feed");
    at += line.size() + 1;
    (void)qv::phone_api::parse_sharing_status(line);
    (void)qv::phone_api::parse_metrics(line);
  }
  const std::string_view rest = text.substr(at);
  const std::size_t lf = rest.find('\n');
  const bool too_long = (lf == std::string_view::npos ? rest.size() : lf) >= limit;
  if (lf != std::string_view::npos && !too_long) broken("stopped before a whole line");
  if (whole.too_large != too_long) broken("too long refused wrongly");
  return 0;
}
