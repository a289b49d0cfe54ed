// The resolver's handling of one query, against an upstream that answers with fuzzer-made bytes or not at
// all. Invariant: every query gets either no reply or a well-formed reply carrying its own ID: the
// upstream's answer with the ID put back, or a SERVFAIL built from the query's own header and question.
// Asio first, as in the library's own files: which allocation functions Asio's inline code uses
// depends on whether a standard header came before it.
#include "qv-phone/resolver.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace {

using qv::resolver::Bytes;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "resolver invariant broken: %s\n", what);
  std::abort();
}

class FixedUpstream : public qv::doh::Upstream {
 public:
  explicit FixedUpstream(std::optional<Bytes> answer) : answer_(std::move(answer)) {}
  qv::async::awaitable<std::optional<Bytes>> query(Bytes message) override {
    if (message.size() < qv::resolver::kMinQuery) broken("upstream given a short query");
    co_return answer_;
  }

 private:
  std::optional<Bytes> answer_;
};

void check_servfail(const Bytes& query, const Bytes& reply) {
  if (reply.size() < 12 || reply.size() > query.size()) broken("SERVFAIL size");
  if ((reply[2] & 0x80) == 0 || (reply[2] & 0x06) != 0 || (reply[2] & 0x79) != (query[2] & 0x79))
    broken("SERVFAIL flags");
  if (reply[3] != 0x82) broken("SERVFAIL code");
  const unsigned qd = reply[4] << 8 | reply[5];
  if (qd > 1 || (qd == 0) != (reply.size() == 12)) broken("SERVFAIL question count");
  for (std::size_t i = 6; i < 12; ++i)
    if (reply[i] != 0) broken("SERVFAIL record counts");
  if (!std::equal(reply.begin() + 12, reply.end(), query.begin() + 12)) broken("SERVFAIL question differs");
}

}  // namespace

// Byte 0: whether the upstream answers; bytes 1-2: the query's length; then the query, then the answer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const bool answers = data[0] & 1;
  const std::size_t qlen = std::min<std::size_t>(static_cast<std::size_t>(data[1] << 8 | data[2]), size - 3);
  const Bytes query(data + 3, data + 3 + qlen);
  const Bytes answer(data + 3 + qlen, data + size);

  // The loops drop anything shorter than the header; only SERVFAIL sees such messages.
  if (query.size() < qv::resolver::kMinQuery) {
    if (qv::resolver::servfail(query)) broken("SERVFAIL for a short message");
    return 0;
  }

  asio::io_context io;
  auto shared = std::make_shared<qv::resolver::detail::Shared>(
      std::chrono::seconds(1), std::make_shared<FixedUpstream>(answers ? std::optional<Bytes>(answer) : std::nullopt));
  std::optional<std::optional<Bytes>> outcome;
  asio::co_spawn(io, qv::resolver::detail::resolve(io.get_executor(), shared, query),
                 [&](std::exception_ptr e, std::optional<Bytes> reply) {
                   if (e) broken("resolve threw");
                   outcome.emplace(std::move(reply));
                 });
  io.run();
  if (!outcome) broken("resolve did not finish");
  if (shared->in_flight() != 0) broken("key left in the table");

  const std::optional<Bytes>& reply = *outcome;
  if (!reply) {
    if (!(query[2] & 0x80)) broken("no reply to a query");
    return 0;
  }
  if (reply->size() < 12 || (*reply)[0] != query[0] || (*reply)[1] != query[1]) broken("reply without the query's ID");
  if (answers && answer.size() >= 12) {
    if (!std::equal(reply->begin() + 2, reply->end(), answer.begin() + 2, answer.end())) broken("answer changed");
  } else {
    check_servfail(query, *reply);
  }
  return 0;
}
