// Whether a reset can be told from an end without reading, on a loopback pair whose far end resets or
// ends while data it sent waits unread on our side.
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
    bool reset;       // the far end resets; otherwise it ends its side (FIN)
    bool unread;      // the far end filled our side first, and we read none of it
    bool ours_ended;  // we ended our side before (after it, Linux reports the far end's FIN as a hang-up)
  };
  const Case cases[] = {
      {"reset, data unread", true, true, false},
      {"reset, nothing unread", true, false, false},
      {"end, data unread", false, true, false},
      {"end, nothing unread", false, false, false},
      {"end after ours, nothing unread", false, false, true},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    tcp::socket peer(io);
    peer.connect(acceptor.local_endpoint());
    tcp::socket ours = acceptor.accept();
    if (c.unread) {
      peer.non_blocking(true);
      std::vector<char> chunk(65536);
      std::error_code ec;
      for (int i = 0; i < 2000 && !ec; ++i) peer.write_some(asio::buffer(chunk), ec);
      ASSERT_EQ(ec, asio::error::would_block) << c.name;
    }
    if (c.ours_ended) ours.shutdown(tcp::socket::shutdown_send);
    EXPECT_FALSE(peer_reset(ours)) << c.name << ": before";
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
