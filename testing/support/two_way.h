// A two-way transfer between a client and a far end, two connected sockets of this process with whatever
// passes bytes on between them (the local relay, or nothing), in which one side may reset at a chosen point;
// and how each side saw the transfer end. For tests and benchmarks that must tell a reset passed on as a
// reset from one passed on as an orderly end: a program that reads to the end takes the second for a
// whole transfer.
#pragma once

#include <asio.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "qv-base/async.h"

namespace qv::testing {

// A side that ends its sending while a write into it waits (with no reset): it reads nothing; once the
// other side's sending has stalled (or all went) and nothing more arrives, it sends its part, waits until
// nothing more arrives again and ends its side, and it reads on only once the other side has read that
// end. Whatever passes bytes on between them then holds a write into it that waits, and must still pass
// its end on.
enum class Deaf : std::uint8_t { kNobody, kClient, kFarEnd };

enum class Leaving : std::uint8_t {
  kNone,          // both sides send everything and end their sending side
  kClientResets,  // once it has sent `at` bytes of the upload (at most all), without its end
  kFarEndResets,  // once it has received `at` bytes of the upload (at most all)
  // The far end sends its part and ends its side, and resets once it has received `at` bytes of the
  // upload as well. The client, once its upload has gone, holds its end until a reset shows behind the
  // far end's (or 10 s pass): a side that says nothing more learns of the reset only from what passes
  // bytes on.
  kFarEndEndsThenResets,
};

struct TransferPlan {
  std::size_t up = 0;    // bytes the client sends the far end, then its end
  std::size_t down = 0;  // bytes the far end sends the client, then its end
  Leaving leaving = Leaving::kNone;
  std::size_t at = 0;
  // The side that stays (with no reset, both) rests this long after each read: what passes bytes on then
  // waits to write to it, and reads nothing of the other side meanwhile.
  std::chrono::microseconds rest{};
  Deaf deaf = Deaf::kNobody;  // only with nobody leaving
};

// What one side saw.
struct SideSeen {
  std::size_t got = 0;        // bytes read
  bool exact = true;          // each of them the byte sent there
  std::error_code read_end;   // how reading ended: eof for an end of stream
  std::error_code write_end;  // how writing ended: none when everything went and the side was ended
  bool reset = false;         // the side learnt of a reset (by a read, a write, or behind the end it read)
  // Reading ended with an orderly end and nothing told of a reset behind it.
  bool clean_end() const { return read_end == asio::error::eof && !reset; }
};

struct TransferSeen {
  SideSeen client;
  SideSeen far_end;
};

// Runs the plan on the two sockets (the far end's already past anything the relay needs). A side's read
// that finds an end may stand for a reset that something else took first: its own write, which then fails
// with a reset (Linux fails it as a broken pipe when the peer's end came first), or under Wine its
// server, whose poll then still shows the error. Each side counts that as a reset. Only in a plan with a
// reset is the socket polled (Wine may end a send waiting on a socket short when it polls it).
async::awaitable<TransferSeen> two_way(asio::ip::tcp::socket& client, asio::ip::tcp::socket& far_end,
                                       TransferPlan plan);

// The far end's part of the plan alone, for a test whose client is no socket of this process (the
// engine's guest): what the far end saw. A deaf far end ends once the caller cancels `stalled` (the
// client's sending has stalled or ended) and reads on once it cancels `end_read` (the client has read
// that end).
async::awaitable<SideSeen> play_far_end(asio::ip::tcp::socket& far_end, TransferPlan plan,
                                        async::CancellationToken stalled = {}, async::CancellationToken end_read = {});
// The first `n` bytes of the upload (`up`) or of the download.
std::vector<std::uint8_t> stream_bytes(bool up, std::size_t n);

// Whether what each side saw fits the plan: in a clean one every byte arrived as sent, and each side read
// the other's end and sent all its own; with a reset, the side that stayed did not see an orderly end.
bool as_planned(const TransferPlan& plan, const TransferSeen& seen);
// The plan and what each side saw, as one line.
std::string describe(const TransferPlan& plan, const TransferSeen& seen);

}  // namespace qv::testing
