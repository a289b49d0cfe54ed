#include "testing/support/two_way.h"

#include <algorithm>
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
  bool leaves = false;  // resets: never ends its sending side
  bool looks = false;   // stays while the other side resets: looks behind an end it reads
  std::chrono::microseconds rest{};
};

async::awaitable<void> send_part(tcp::socket& s, const Part& p, SideSeen& seen) {
  std::vector<std::uint8_t> buf(kPiece);
  std::size_t sent = 0;
  const std::size_t until = std::min(p.send, p.reset_after_sent.value_or(p.send));
  while (sent < until) {
    const std::size_t n = std::min(kPiece, until - sent);
    for (std::size_t i = 0; i < n; ++i) buf[i] = byte_at(sent + i, p.send_seed);
    auto [ec, written] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kUse);
    sent += written;
    if (ec) {
      seen.write_end = ec;
      co_return;
    }
  }
  if (p.reset_after_sent) {
    reset_now(s);
  } else if (!p.leaves) {
    s.shutdown(tcp::socket::shutdown_send, seen.write_end);
  }
}

async::awaitable<void> receive_part(tcp::socket& s, const Part& p, SideSeen& seen) {
  std::vector<std::uint8_t> buf(kPiece);
  for (;;) {
    std::size_t room = buf.size();
    if (p.reset_after_received) {
      if (seen.got >= *p.reset_after_received) {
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
      co_return;
    }
  }
}

async::awaitable<void> play(tcp::socket& s, Part p, SideSeen& seen) {
  co_await async::both(send_part(s, p, seen), receive_part(s, p, seen));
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
  if (plan.leaving == Leaving::kFarEndResets) {
    f.reset_after_received = plan.at;
    f.leaves = c.looks = true;
  }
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

async::awaitable<SideSeen> play_far_end(tcp::socket& far_end, TransferPlan plan) {
  SideSeen seen;
  co_await play(far_end, parts(plan).second, seen);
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
      return seen.client.exact && !seen.client.clean_end();
  }
  return false;
}

std::string describe(const TransferPlan& plan, const TransferSeen& seen) {
  const auto side = [](const SideSeen& s) {
    return std::to_string(s.got) + " bytes" + (s.exact ? "" : " (not as sent)") + ", read: " + s.read_end.message() +
           ", write: " + s.write_end.message() + (s.reset ? ", reset" : "");
  };
  static constexpr const char* kLeaving[] = {"nobody resets", "client resets", "far end resets"};
  return std::to_string(plan.up) + " up, " + std::to_string(plan.down) + " down, " +
         kLeaving[static_cast<int>(plan.leaving)] + " at " + std::to_string(plan.at) + ", rest " +
         std::to_string(plan.rest.count()) + " us; client got " + side(seen.client) + "; far end got " +
         side(seen.far_end);
}

}  // namespace qv::testing
