// Whether a reset can be told from an end without reading, on a loopback pair whose far end resets or
// ends while data it sent waits unread on our side, or while our own write to it is stuck.
#include "qv-base/stall_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace qv::async {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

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
  const auto fill = [](tcp::socket& s) {
    s.non_blocking(true);
    std::vector<char> chunk(65536);
    std::error_code ec;
    for (int i = 0; i < 2000 && !ec; ++i) s.write_some(asio::buffer(chunk), ec);
    return ec;
  };
  for (const Case& c : cases) {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    tcp::socket peer(io);
    peer.connect(acceptor.local_endpoint());
    tcp::socket ours = acceptor.accept();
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

}  // namespace
}  // namespace qv::async
