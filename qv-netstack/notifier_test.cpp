// How the session tasks name themselves to the engine loop.
#include "qv-netstack/notifier.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv::netstack {
namespace {

std::vector<std::uint64_t> take(SignalledSessions& list) {
  std::vector<std::uint64_t> ids;
  list.take(ids);
  return ids;
}

// A session is listed once however often it signals before the loop takes the list, and listed again by
// its first signal after that: the loop may have come to the session for another reason in between (a
// segment for its socket), and that must not leave it unlisted.
TEST(SessionSignal, ListsItsSessionOnceUntilTakenAndAgainAfter) {
  Notifier loop;
  auto list = std::make_shared<SignalledSessions>();
  SessionSignal a(loop, list, 7);
  SessionSignal b(loop, list, 9);
  SessionSignal a_task = a;  // the engine's record and the task hold one each
  a();
  a_task();
  b();
  a();
  EXPECT_EQ(take(*list), (std::vector<std::uint64_t>{7, 9}));
  EXPECT_TRUE(loop.take());
  EXPECT_TRUE(take(*list).empty());
  a_task();
  EXPECT_EQ(take(*list), std::vector<std::uint64_t>{7});
  EXPECT_TRUE(loop.take());

  SessionSignal bare(loop);  // names nobody, only wakes the loop
  bare();
  EXPECT_TRUE(take(*list).empty());
  EXPECT_TRUE(loop.take());
}

// A task hands work over and signals while the loop takes the list and looks at what it named, on two
// threads: once the task is done, the loop has seen its last piece of work or its next take names it.
TEST(SessionSignal, NoSignalIsLostToATakeAtTheSameTime) {
  Notifier loop;
  auto list = std::make_shared<SignalledSessions>();
  SessionSignal signal(loop, list, 1);
  constexpr int kRounds = 100000;
  std::atomic<int> handed{0};
  std::atomic<bool> done{false};
  int seen = 0;
  std::thread task([&] {
    for (int i = 1; i <= kRounds; ++i) {
      handed.store(i);
      signal();
    }
    done.store(true);
  });
  std::vector<std::uint64_t> ids;
  auto look = [&] {
    list->take(ids);
    if (!ids.empty()) seen = handed.load();
  };
  while (!done.load()) look();
  task.join();
  look();
  EXPECT_EQ(seen, kRounds);
}

}  // namespace
}  // namespace qv::netstack
