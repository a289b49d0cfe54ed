#include "qv-service/client_limits.h"

#include <gtest/gtest.h>

#include "qv-base/co_test.h"

namespace qv::server {
namespace {

using namespace std::chrono_literals;

async::awaitable<bool> cut_within(const ClientSlot& slot, std::chrono::steady_clock::duration d) {
  co_return co_await async::timeout(d, slot.cut());
}

async::awaitable<void> admit_into(std::shared_ptr<ClientTable> table, std::shared_ptr<std::optional<ClientSlot>> out) {
  out->emplace(co_await table->admit());
}

// With every place taken, a newcomer gets the place of the session that has waited on its client the
// longest, once it has waited the grace; busy sessions are left alone, and one that starts waiting later
// is cut in its turn.
TEST(ClientTable, ANewcomerTakesThePlaceOfTheLongestWaiting) {
  async::Runtime rt;
  rt.block_on([&]() -> async::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto table = std::make_shared<ClientTable>(ClientLimits{3, 1s, 50ms});
    std::optional<ClientSlot> working = co_await table->admit();
    std::optional<ClientSlot> older = co_await table->admit();
    std::optional<ClientSlot> newer = co_await table->admit();
    older->wait_on_client();
    co_await async::sleep(5ms);
    newer->wait_on_client();
    EXPECT_TRUE(table->full());

    auto third = std::make_shared<std::optional<ClientSlot>>();
    auto next = async::spawn(ex, admit_into(table, third));
    EXPECT_TRUE(co_await cut_within(*older, 5s));
    EXPECT_FALSE(co_await cut_within(*newer, 20ms));
    EXPECT_FALSE(co_await cut_within(*working, 20ms));
    // Asked to end, it may not go back to work; its place comes only once it has ended.
    EXPECT_FALSE(older->back_to_work());
    co_await async::sleep(100ms);
    EXPECT_FALSE(next.is_finished());
    older.reset();
    EXPECT_TRUE(co_await async::timeout(5s, next.join()));
    CO_ASSERT_TRUE(third->has_value());
    EXPECT_EQ(table->size(), 3u);

    // Nobody waits on a client: the next newcomer waits until one does, and then that one goes.
    EXPECT_TRUE(newer->back_to_work());
    auto fourth = std::make_shared<std::optional<ClientSlot>>();
    auto last = async::spawn(ex, admit_into(table, fourth));
    co_await async::sleep(100ms);
    EXPECT_FALSE(last.is_finished());
    working->wait_on_client();
    EXPECT_TRUE(co_await cut_within(*working, 5s));
    EXPECT_FALSE(co_await cut_within(*newer, 20ms));
    EXPECT_FALSE(co_await cut_within(**third, 20ms));
    working.reset();
    EXPECT_TRUE(co_await async::timeout(5s, last.join()));
    EXPECT_TRUE(fourth->has_value());
  }());
}

}  // namespace
}  // namespace qv::server
