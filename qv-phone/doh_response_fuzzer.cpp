// HTTP responses as the DNS-over-HTTPS connection reads them. Checks that the outcome does not depend on
// how the bytes are split into reads, that no body grows past the largest DNS message, and that a
// finished response never claims bytes it was not given.
// Asio (through doh.h) before any standard header, as in the library's own files.
#include "qv-phone/doh.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace {

using qv::doh::ResponseParser;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "HTTP response invariant broken: %s\n", what);
  std::abort();
}

struct Outcome {
  ResponseParser::Result result;
  int status;
  bool keep_alive;
  qv::doh::Bytes body;
  std::size_t used;
};

// Feeds `input` in reads of the sizes that `steps` cycles through, then the end of the stream.
Outcome run(std::span<const std::uint8_t> input, std::span<const std::uint8_t> steps) {
  ResponseParser p;
  std::size_t offset = 0, i = 0;
  while (offset < input.size() && p.result() == ResponseParser::Result::NeedMore) {
    std::size_t n = input.size() - offset;
    if (!steps.empty()) n = std::min<std::size_t>(n, 1 + steps[i++ % steps.size()]);
    std::size_t used = 0;
    p.feed(input.subspan(offset, n), used);
    if (used > n) broken("used more than given");
    offset += used;
    if (used < n && p.result() == ResponseParser::Result::NeedMore) broken("stopped early without a result");
    if (used < n) break;
  }
  const bool done_before_end = p.result() == ResponseParser::Result::Done;
  p.finish();
  if (done_before_end && p.result() != ResponseParser::Result::Done) broken("finish changed a finished response");
  if (p.result() == ResponseParser::Result::NeedMore) broken("no result at the end of the stream");
  if (p.result() == ResponseParser::Result::Failed && p.error().empty()) broken("failure without a reason");
  if (p.body().size() > qv::doh::kMaxAnswerSize) broken("body above the limit");
  if (p.result() == ResponseParser::Result::Done && (p.status() < 200 || p.status() > 999)) broken("final status");
  return {p.result(), p.status(), p.keep_alive(), p.body(), offset};
}

}  // namespace

// The first byte says how many of the following bytes give read sizes; the rest is the response.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t nsteps = std::min<std::size_t>(data[0] % 8, size - 1);
  const std::span<const std::uint8_t> steps(data + 1, nsteps);
  const std::span<const std::uint8_t> input(data + 1 + nsteps, size - 1 - nsteps);

  const Outcome whole = run(input, {});
  const std::uint8_t one[] = {0};
  const Outcome split = run(input, steps);
  const Outcome bytewise = run(input, one);
  for (const Outcome* o : {&split, &bytewise}) {
    if (o->result != whole.result) broken("result depends on the reads");
    if (whole.result != ResponseParser::Result::Done) continue;
    if (o->status != whole.status || o->keep_alive != whole.keep_alive || o->body != whole.body ||
        o->used != whole.used)
      broken("response depends on the reads");
  }
  return 0;
}
