#include "testing/support/two_way.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "qv-base/stall_watch.h"

namespace qv::testing {

namespace {

using asio::ip::tcp;
using async::kUse;

constexpr std::size_t kPiece = 64 * 1024;
constexpr std::uint8_t kUpSeed = 0x5A;
constexpr std::uint8_t kDownSeed = 0xC3;

// Byte i of a stream: no shift of it by a whole number of reads or pieces matches itself.
std::uint8_t byte_at(std::size_t i, std::uint8_t seed) {
  return static_cast<std::uint8_t>(i ^ (i >> 8) ^ (i >> 16) ^ seed);
}

void reset_now(tcp::socket& s) {
  std::error_code ignored;
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

// One side's part of the plan.
struct Part {
  std::size_t send = 0;
  std::uint8_t send_seed = 0;
  std::uint8_t receive_seed = 0;
  std::optional<std::size_t> reset_after_sent;
  std::optional<std::size_t> reset_after_received;
  bool leaves = false;               // resets: never ends its sending side
  bool looks = false;                // stays while the other side resets: looks behind an end it reads
  bool ends_first = false;           // resets only once its own end has gone
  bool holds_end = false;            // ends only once a reset shows behind the end it read, or after 10 s
  async::CancellationToken own_end;  // its sending has ended (or failed)
  std::chrono::microseconds rest{};
  bool deaf = false;         // see Deaf
  bool tells_stall = false;  // the other side is deaf: this one tells it when its sending stalls
  // Shared by the two sides: the sending of the side that is not deaf has stalled or ended; a side has
  // read the other's end (or its reading ended).
  async::CancellationToken stalled;
  async::CancellationToken end_read;
};

// Cancels `stalled` once nothing more of the sending has gone (`sent`) for a few looks in a row.
async::awaitable<void> tell_stall(const std::atomic<std::size_t>& sent, const async::CancellationToken& stalled) {
  std::size_t last = 0;
  for (int same = 0; same < 3 && !stalled.is_cancelled();) {
    co_await async::sleep(std::chrono::milliseconds(100));
    const std::size_t n = sent.load();
    same = n > 0 && n == last ? same + 1 : 0;
    last = n;
  }
  stalled.cancel();
}

// Until what waits unread on `s` has stopped growing for a few looks in a row.
async::awaitable<void> until_nothing_comes(tcp::socket& s) {
  std::size_t last = 0;
  for (int same = 0; same < 3;) {
    co_await async::sleep(std::chrono::milliseconds(100));
    std::error_code ec;
    const std::size_t n = s.available(ec);
    if (ec) co_return;
    same = n == last ? same + 1 : 0;
    last = n;
  }
}

async::awaitable<void> send_part(tcp::socket& s, const Part& p, SideSeen& seen, std::atomic<std::size_t>& gone) {
  if (p.deaf) {
    // Both: a slow writer between them (Wine) may leave the other side waiting a while with room left.
    co_await p.stalled.cancelled();
    co_await until_nothing_comes(s);
  }
  struct Ended {
    const Part& p;
    ~Ended() {
      p.stalled.cancel();
      p.own_end.cancel();
    }
  } ended{p};
  std::vector<std::uint8_t> buf(kPiece);
  std::size_t sent = 0;
  const std::size_t until = std::min(p.send, p.reset_after_sent.value_or(p.send));
  while (sent < until) {
    const std::size_t n = std::min(kPiece, until - sent);
    for (std::size_t i = 0; i < n; ++i) buf[i] = byte_at(sent + i, p.send_seed);
    auto [ec, written] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kUse);
    sent += written;
    gone.store(sent);
    if (ec) {
      seen.write_end = ec;
      co_return;
    }
  }
  // What its sending let through (the window its segments carried) has come: the write into it waits again.
  if (p.deaf) co_await until_nothing_comes(s);
  if (p.holds_end) {
    co_await p.end_read.cancelled();
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !seen.reset && seen.read_end == asio::error::eof && std::chrono::steady_clock::now() < until;) {
      if (async::peer_reset(s)) {
        seen.reset = true;
        break;
      }
      co_await async::sleep(std::chrono::milliseconds(20));
    }
    if (seen.reset || seen.read_end != asio::error::eof) co_return;
  }
  if (p.reset_after_sent) {
    reset_now(s);
  } else if (!p.leaves) {
    s.shutdown(tcp::socket::shutdown_send, seen.write_end);
  }
}

async::awaitable<void> receive_part(tcp::socket& s, const Part& p, SideSeen& seen) {
  if (p.deaf) co_await p.end_read.cancelled();
  std::vector<std::uint8_t> buf(kPiece);
  for (;;) {
    std::size_t room = buf.size();
    if (p.reset_after_received) {
      if (seen.got >= *p.reset_after_received) {
        if (p.ends_first) co_await p.own_end.cancelled();
        reset_now(s);
        co_return;
      }
      room = std::min(room, *p.reset_after_received - seen.got);
    }
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), room), kUse);
    for (std::size_t i = 0; i < n && seen.exact; ++i) seen.exact = buf[i] == byte_at(seen.got + i, p.receive_seed);
    seen.got += n;
    if (!ec && p.rest.count() > 0) co_await async::sleep(p.rest);
    if (ec) {
      seen.read_end = ec;
#if defined(_WIN32)
      // Wine's server takes a reset that comes while no receive waits, and the receive finds an end; its
      // poll still shows the error.
      if (ec == asio::error::eof && p.looks) seen.reset = async::peer_reset(s);
#endif
      p.end_read.cancel();  // after what it saw is written: a side holding its end reads it then
      co_return;
    }
  }
}

async::awaitable<void> play(tcp::socket& s, Part p, SideSeen& seen) {
  std::atomic<std::size_t> sent{0};
  auto own = async::both(send_part(s, p, seen, sent), receive_part(s, p, seen));
  if (p.tells_stall) {
    co_await async::both(std::move(own), tell_stall(sent, p.stalled));
  } else {
    co_await std::move(own);
  }
  const auto failed = [](std::error_code ec) {
    return ec && ec != asio::error::eof && ec != asio::error::operation_aborted;
  };
  if (failed(seen.read_end)) seen.reset = true;
  // A reset goes to one call only, on both systems: a write that took it leaves the read an end. Linux
  // fails the write as a broken pipe instead when the peer's end came first.
  if (failed(seen.write_end) && seen.write_end != asio::error::broken_pipe) seen.reset = true;
}

// The client's part of the plan and the far end's.
std::pair<Part, Part> parts(const TransferPlan& plan) {
  Part c;
  c.send = plan.up, c.send_seed = kUpSeed, c.receive_seed = kDownSeed;
  Part f;
  f.send = plan.down, f.send_seed = kDownSeed, f.receive_seed = kUpSeed;
  if (plan.leaving != Leaving::kFarEndResets) f.rest = plan.rest;
  if (plan.leaving != Leaving::kClientResets) c.rest = plan.rest;
  if (plan.leaving == Leaving::kClientResets) {
    c.reset_after_sent = plan.at;
    c.leaves = f.looks = true;
  }
  if (plan.leaving == Leaving::kFarEndResets || plan.leaving == Leaving::kFarEndEndsThenResets) {
    f.reset_after_received = plan.at;
    c.looks = true;
    f.leaves = plan.leaving == Leaving::kFarEndResets;
    f.ends_first = c.holds_end = plan.leaving == Leaving::kFarEndEndsThenResets;
  }
  c.deaf = f.tells_stall = plan.deaf == Deaf::kClient;
  f.deaf = c.tells_stall = plan.deaf == Deaf::kFarEnd;
  c.stalled = f.stalled;
  c.end_read = f.end_read;
  return {c, f};
}

}  // namespace

std::vector<std::uint8_t> stream_bytes(bool up, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = byte_at(i, up ? kUpSeed : kDownSeed);
  return v;
}

async::awaitable<TransferSeen> two_way(tcp::socket& client, tcp::socket& far_end, TransferPlan plan) {
  const auto [c, f] = parts(plan);
  TransferSeen seen;
  co_await async::both(play(client, c, seen.client), play(far_end, f, seen.far_end));
  co_return seen;
}

async::awaitable<SideSeen> play_far_end(tcp::socket& far_end, TransferPlan plan, async::CancellationToken stalled,
                                        async::CancellationToken end_read) {
  SideSeen seen;
  Part f = parts(plan).second;
  f.stalled = std::move(stalled);
  f.end_read = std::move(end_read);
  co_await play(far_end, std::move(f), seen);
  co_return seen;
}

bool as_planned(const TransferPlan& plan, const TransferSeen& seen) {
  const auto whole = [](const SideSeen& s, std::size_t expected) {
    return s.got == expected && s.exact && s.read_end == asio::error::eof && !s.write_end && !s.reset;
  };
  switch (plan.leaving) {
    case Leaving::kNone:
      return whole(seen.client, plan.down) && whole(seen.far_end, plan.up);
    case Leaving::kClientResets:
      return seen.far_end.exact && !seen.far_end.clean_end();
    case Leaving::kFarEndResets:
    case Leaving::kFarEndEndsThenResets:
      return seen.client.exact && !seen.client.clean_end();
  }
  return false;
}

std::string describe(const TransferPlan& plan, const TransferSeen& seen) {
  const auto side = [](const SideSeen& s) {
    return std::to_string(s.got) + " bytes" + (s.exact ? "" : " (not as sent)") + ", read: " + s.read_end.message() +
           ", write: " + s.write_end.message() + (s.reset ? ", reset" : "");
  };
  static constexpr const char* kLeaving[] = {"nobody resets", "client resets", "far end resets",
                                             "far end ends, then resets"};
  static constexpr const char* kDeaf[] = {"", ", client deaf after its end", ", far end deaf after its end"};
  return std::to_string(plan.up) + " up, " + std::to_string(plan.down) + " down, " +
         kLeaving[static_cast<int>(plan.leaving)] + " at " + std::to_string(plan.at) + ", rest " +
         std::to_string(plan.rest.count()) + " us" + kDeaf[static_cast<int>(plan.deaf)] + "; client got " +
         side(seen.client) + "; far end got " + side(seen.far_end);
}

}  // namespace qv::testing
