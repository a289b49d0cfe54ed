// Whether a reset can be told from an end without reading, on a loopback pair whose far end resets or
// ends while data it sent waits unread on our side, or while our own write to it is stuck.
#include "qv-base/stall_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::async {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// A loopback connection: our socket and its peer.
struct Connection {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  tcp::socket peer{io};
  tcp::socket ours{(peer.connect(acceptor.local_endpoint()), acceptor.accept())};
};

// Writes zeros into `s` until every buffer on the way to its peer, which reads none, is full: the error
// that stopped it (would_block then), and the count in `sent`.
std::error_code fill(tcp::socket& s, std::size_t* sent = nullptr) {
  s.non_blocking(true);
  std::vector<char> chunk(65536);
  std::error_code ec;
  for (int i = 0; i < 2000 && !ec; ++i) {
    const std::size_t n = s.write_some(asio::buffer(chunk), ec);
    if (sent) *sent += n;
  }
  return ec;
}

TEST(PeerReset, IsToldFromAnEndWhetherOrNotDataWaitsUnread) {
  struct Case {
    const char* name;
    bool reset;        // the far end resets; otherwise it ends its side (FIN)
    bool unread;       // the far end filled our side first, and we read none of it
    bool blocked;      // we filled the far end, which reads none of it: our own write is stuck
    bool ours_ended;   // we ended our side before (after it, Linux reports the far end's FIN as a hang-up)
    bool ended_first;  // the far end ended its side before it reset
  };
  const Case cases[] = {
      {"reset, data unread", true, true, false, false, false},
      {"reset, nothing unread", true, false, false, false, false},
      {"reset, our write stuck", true, false, true, false, false},
      {"reset, data unread and our write stuck", true, true, true, false, false},
      {"reset after its end", true, false, false, false, true},
      {"end, data unread", false, true, false, false, false},
      {"end, nothing unread", false, false, false, false, false},
      {"end, our write stuck", false, false, true, false, false},
      {"end after ours, nothing unread", false, false, false, true, false},
  };
  for (const Case& c : cases) {
    Connection conn;
    tcp::socket& peer = conn.peer;
    tcp::socket& ours = conn.ours;
    if (c.unread) {
      ASSERT_EQ(fill(peer), asio::error::would_block) << c.name;
    }
    if (c.blocked) {
      ASSERT_EQ(fill(ours), asio::error::would_block) << c.name;
    }
    if (c.ours_ended) ours.shutdown(tcp::socket::shutdown_send);
    EXPECT_FALSE(peer_reset(ours)) << c.name << ": before";
    if (c.ended_first) {
      peer.shutdown(tcp::socket::shutdown_send);
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(peer_reset(ours)) << c.name << ": after the end";
    }
    if (c.reset) {
      peer.set_option(asio::socket_base::linger(true, 0));
      peer.close();
    } else {
      peer.shutdown(tcp::socket::shutdown_send);
    }
    bool seen = false;
    for (int i = 0; i < 20 && !seen; ++i) {
      std::this_thread::sleep_for(10ms);
      seen = peer_reset(ours);
    }
    EXPECT_EQ(seen, c.reset) << c.name;
  }
}

// An end read while a write into the same socket waits and never ends (a peer that ended and reads
// nothing): whether the end stands for a reset is told within the bound, not when the write ends.
TEST(ResetBehindEnd, AWriteThatNeverEndsHoldsTheEndAtMostTheBound) {
  for (const bool reset : {false, true}) {
    const char* name = reset ? "reset" : "end";
    Connection conn;
    if (reset) conn.peer.set_option(asio::socket_base::linger(true, 0));
    reset ? conn.peer.close() : conn.peer.shutdown(tcp::socket::shutdown_send);
    std::this_thread::sleep_for(50ms);
    StallWatch writes;
    writes.begin();  // and never ends
    std::optional<bool> seen;
    spawn(conn.io.get_executor(), [](tcp::socket& s, StallWatch& w, std::optional<bool>& out) -> awaitable<void> {
      out = co_await reset_behind_end(s, w, 200ms);
    }(conn.ours, writes, seen));
    conn.io.run_for(30s);
    ASSERT_TRUE(seen.has_value()) << name;
    EXPECT_EQ(*seen, reset) << name;
  }
}

// Our write waits for a peer that reads nothing, when the peer ends its side and something else on our
// socket learns of that end: a receive that was waiting, a wait for reading, a poll, or polls again and
// again, for longer than the write's limit on sends that take nothing, while the peer stays deaf. The
// write may have taken part of its bytes, or none (every buffer was full before it began). It still goes
// on once the peer reads, and every byte arrives.
TEST(WriteWhole, AWaitingWriteGoesOnWhenThePeerEnds) {
  const SendsTakingNothing rule{.limit = 500ms};
  enum class Looks { kReceive, kWait, kPoll, kPolls };
  struct Case {
    const char* name;
    Looks looks;
    bool starts_full;  // every buffer is full before the write begins
  };
  const Case cases[] = {
      {"a receive finds the end", Looks::kReceive, false},
      {"a wait for reading finds the end", Looks::kWait, false},
      {"a poll finds the end", Looks::kPoll, false},
      {"a receive finds the end, the write took nothing", Looks::kReceive, true},
      {"a wait for reading finds the end, the write took nothing", Looks::kWait, true},
      {"a poll finds the end, the write took nothing", Looks::kPoll, true},
      {"polls find the end for longer than the limit, the write took nothing", Looks::kPolls, true},
  };
  for (const Case& c : cases) {
    Connection conn;
    tcp::socket& peer = conn.peer;
    tcp::socket& ours = conn.ours;
    std::size_t filled = 0;
    if (c.starts_full) {
      ASSERT_EQ(fill(ours, &filled), asio::error::would_block) << c.name;
      ours.non_blocking(false);
    }
    std::vector<char> body(c.starts_full ? 65536 : 8 << 20);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i ^ (i >> 9) ^ 1);
    std::optional<std::pair<std::error_code, std::size_t>> wrote;
    spawn(conn.io.get_executor(),
          [](tcp::socket& s, const std::vector<char>& b, SendsTakingNothing r,
             std::optional<std::pair<std::error_code, std::size_t>>& out) -> awaitable<void> {
            out = co_await write_whole(s, asio::buffer(b), r);
            s.shutdown(tcp::socket::shutdown_send);  // the peer's read ends even when the write stopped short
          }(ours, body, rule, wrote));
    char byte;
    if (c.looks == Looks::kReceive) ours.async_read_some(asio::buffer(&byte, 1), [](std::error_code, std::size_t) {});
    if (c.looks == Looks::kWait) ours.async_wait(tcp::socket::wait_read, [](std::error_code) {});
    std::thread runner([&] { conn.io.run(); });
    std::this_thread::sleep_for(300ms);  // every buffer on the way is full; the write waits
    peer.shutdown(tcp::socket::shutdown_send);
    std::this_thread::sleep_for(200ms);
    if (c.looks == Looks::kPoll) (void)peer_reset(ours);
    for (auto until = std::chrono::steady_clock::now() + 3 * rule.limit;
         c.looks == Looks::kPolls && std::chrono::steady_clock::now() < until;) {
      (void)peer_reset(ours);
      std::this_thread::sleep_for(100ms);
    }
    std::vector<char> got;
    std::vector<char> buf(65536);
    std::error_code end;
    while (!end) {
      const std::size_t n = peer.read_some(asio::buffer(buf), end);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    runner.join();
    std::vector<char> sent(filled, 0);
    sent.insert(sent.end(), body.begin(), body.end());
    EXPECT_TRUE(got == sent) << c.name << ": " << got.size() << " bytes of " << sent.size() << ", " << end.message();
    ASSERT_TRUE(wrote.has_value()) << c.name;
    EXPECT_FALSE(wrote->first) << c.name << ": " << wrote->first.message();
    EXPECT_EQ(wrote->second, body.size()) << c.name;
  }
}

// A stream whose sends each take at most what its script says, with no error (how a send ended short
// looks to the writer), at once or after a wait; once the script is done, every send takes everything,
// or nothing at once for a stream that takes no more.
struct ScriptedStream {
  struct Send {
    std::size_t room;
    std::chrono::milliseconds after{0};
  };
  using executor_type = asio::io_context::executor_type;
  executor_type ex;
  std::vector<Send> script;
  bool takes_no_more = false;
  std::size_t sends = 0;
  std::vector<char> got;

  executor_type get_executor() { return ex; }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          const Send step = sends < script.size() ? script[sends] : Send{takes_no_more ? 0 : SIZE_MAX};
          ++sends;
          std::size_t room = step.room;
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b) && room > 0; ++it) {
            const asio::const_buffer part(*it);
            const std::size_t k = std::min(room, part.size());
            got.insert(got.end(), static_cast<const char*>(part.data()), static_cast<const char*>(part.data()) + k);
            n += k, room -= k;
          }
          auto timer = std::make_shared<asio::steady_timer>(ex, step.after);
          timer->async_wait([timer, h = std::move(handler), n, ex = ex](std::error_code) mutable {
            auto on = asio::get_associated_executor(h, ex);
            asio::post(on, [h = std::move(h), n]() mutable { std::move(h)(std::error_code(), n); });
          });
        },
        token, buffers);
  }
};

// A send ended short with nothing taken is sent again from where it stopped, across the pieces of a
// gathered write, after a pause, however often that comes; only a stream whose sends end at once taking
// nothing for the whole limit takes no more: the write stops short then, without an error (the caller's to
// report), having paused between its sends rather than spun. Sends that took nothing only after a wait (a
// peer that read nothing until a look) do not count toward the limit.
TEST(WriteWhole, GoesOnAfterSendsThatTookNothingUntilTheyDoSoAtOnceForTheLimit) {
  using Send = ScriptedStream::Send;
  const SendsTakingNothing rule{.first_pause = 1ms, .longest_pause = 20ms, .limit = 500ms};
  struct Case {
    const char* name;
    std::vector<Send> script;
    bool takes_no_more;
    std::size_t written;  // of 10 bytes, in pieces of 3, 3 and 4
  };
  const std::vector<Case> cases = {
      {"nothing taken at first", {{0}}, false, 10},
      {"stopped inside a piece", {{4}, {0}}, false, 10},
      {"stopped at a piece's end, twice", {{3}, {0}, {0}}, false, 10},
      {"stopped again after sends that took some", {{1}, {0}, {2}, {0}, {0}, {5}, {0}}, false, 10},
      {"nothing taken at once, eight times", std::vector<Send>(8, Send{0}), false, 10},
      {"nothing taken after a wait, for longer than the limit", std::vector<Send>(12, Send{0, 60ms}), false, 10},
      {"some taken, then nothing at once for the limit", {{7}}, true, 7},
      {"nothing taken at once for the limit", {}, true, 0},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    ScriptedStream stream{io.get_executor(), c.script, c.takes_no_more, 0, {}};
    const std::string text = "0123456789";
    const std::vector<asio::const_buffer> pieces = {asio::buffer(text.data(), 3), asio::buffer(text.data() + 3, 3),
                                                    asio::buffer(text.data() + 6, 4)};
    std::optional<std::pair<std::error_code, std::size_t>> wrote;
    spawn(io.get_executor(),
          [](ScriptedStream& s, const std::vector<asio::const_buffer>& b, SendsTakingNothing r,
             std::optional<std::pair<std::error_code, std::size_t>>& out) -> awaitable<void> {
            out = co_await write_whole(s, b, r);
          }(stream, pieces, rule, wrote));
    const auto began = std::chrono::steady_clock::now();
    io.run();
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(wrote.has_value()) << c.name;
    EXPECT_FALSE(wrote->first) << c.name;
    EXPECT_EQ(wrote->second, c.written) << c.name;
    EXPECT_EQ(std::string(stream.got.begin(), stream.got.end()), text.substr(0, c.written)) << c.name;
    if (c.takes_no_more) {
      EXPECT_GE(took, rule.limit) << c.name;
      // Paused between sends: a spinning writer sends many thousands in that time.
      EXPECT_LT(stream.sends, 200u) << c.name;
    }
  }
}

}  // namespace
}  // namespace qv::async
