#include "qv-service/session_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "qv-base/co_test.h"

namespace qv::server {
namespace {

using asio::ip::tcp;

// Counts a session out when its frame goes.
struct Ended {
  std::atomic<int>* count;
  ~Ended() { ++*count; }
};

async::awaitable<void> reads(tcp::socket s, std::atomic<int>* ended) {
  const Ended e{ended};
  char byte = 0;
  co_await s.async_read_some(asio::buffer(&byte, 1), asio::use_awaitable);
  ADD_FAILURE() << "the silent peer sent something";
}

async::awaitable<void> writes(tcp::socket s, std::atomic<int>* ended) {
  const Ended e{ended};
  const std::vector<char> block(1 << 20, 'x');
  for (;;) co_await asio::async_write(s, asio::buffer(block), asio::use_awaitable);
}

// Ending the group ends sessions waiting on a peer that says nothing and on one that takes nothing, at
// once, and a session spawned afterwards ends as it starts.
TEST(SessionGroup, EndEndsEverySessionWhateverItWaitsFor) {
  async::Runtime rt(async::Runtime::Options{.workers = 2});
  tcp::acceptor acceptor(rt.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::vector<tcp::socket> peers;
  std::vector<tcp::socket> ours;
  for (int i = 0; i < 2; ++i) {
    ours.emplace_back(rt.context());
    ours.back().connect(acceptor.local_endpoint());
    peers.push_back(acceptor.accept());
  }
  std::atomic<int> ended = 0;
  SessionGroup group;
  group.spawn(rt.executor(), reads(std::move(ours[0]), &ended));
  group.spawn(rt.executor(), writes(std::move(ours[1]), &ended));
  EXPECT_EQ(group.running(), 2u);
  // The writer has filled the socket's buffers and waits.
  EXPECT_TRUE(test::eventually([&] { return peers[1].available() > 0; }));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rt.block_on(group.end(std::chrono::seconds(30))), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(ended.load(), 2);

  tcp::socket late(rt.context());
  late.connect(acceptor.local_endpoint());
  tcp::socket late_peer = acceptor.accept();
  group.spawn(rt.executor(), reads(std::move(late), &ended));
  EXPECT_TRUE(test::eventually([&] { return group.running() == 0 && ended.load() == 3; }));
}

}  // namespace
}  // namespace qv::server
