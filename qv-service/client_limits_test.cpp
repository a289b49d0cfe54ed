#include "qv-service/client_limits.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "qv-base/co_test.h"

namespace qv::server {
namespace {

using namespace std::chrono_literals;

// A table whose clock the test moves.
struct FakeTime {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  ClientTable::Clock clock() const {
    return [now = now] { return *now; };
  }
  void advance(std::chrono::steady_clock::duration d) const { *now += d; }
};

enum class Doing { Busy, Waits, Due };  // carrying out a request; waiting on its client; waited too long

struct Holder {
  ClientOwner owner;
  Doing doing = Doing::Busy;
};

struct LeaveCase {
  const char* what;
  std::vector<Holder> held;  // every place taken, in order of arrival
  ClientOwner newcomer;
  int leaves;         // index of the session asked to leave; -1: none, the newcomer waits
  bool heard = true;  // the newcomer's client has sent something
};

// Which session is asked to leave when a newcomer finds every place taken.
TEST(ClientTable, WhoMakesRoom) {
  const ClientOwner a1{"S-1-5-21-A", 1}, a2{"S-1-5-21-A", 2}, a3{"S-1-5-21-A", 3};
  const ClientOwner b4{"S-1-5-21-B", 4}, c5{"S-1-5-21-C", 5}, nobody{"", 0};
  const auto busy = Doing::Busy, waits = Doing::Waits, due = Doing::Due;
  const LeaveCase cases[] = {
      {"one program's busy sessions: the newest makes room for another program",
       {{a1, busy}, {a1, busy}, {a1, busy}, {a1, busy}},
       a2,
       3},
      {"within that program, the session waiting on its client the longest goes first",
       {{a1, busy}, {a1, waits}, {a1, waits}, {a1, busy}},
       a2,
       1},
      {"another user's newcomer: from the user holding the most, its biggest process",
       {{a1, busy}, {a2, waits}, {a2, busy}, {b4, busy}},
       c5,
       1},
      {"one user's programs between them: the same user's other program still gets in",
       {{a1, busy}, {a1, busy}, {a2, busy}, {a2, busy}},
       a3,
       3},
      {"a program's own newcomer waits while its sessions are busy or only briefly quiet",
       {{a1, busy}, {a1, waits}, {a1, busy}, {a1, busy}},
       a1,
       -1},
      {"but takes the place of one of its own that kept it waiting too long, the longest first",
       {{a1, busy}, {a1, due}, {a1, due}, {a1, busy}},
       a1,
       1},
      {"a smaller program's quiet session stays for a bigger program's newcomer",
       {{a1, busy}, {a1, busy}, {a1, busy}, {b4, due}},
       a1,
       -1},
      {"a holder two places short takes one from the biggest", {{a1, busy}, {a1, busy}, {a1, busy}, {b4, busy}}, b4, 2},
      {"a holder one place short takes nothing: the two would only swap shares",
       {{a1, busy}, {a1, busy}, {b4, busy}},
       b4,
       -1},
      {"nor does a program one place short of another of its user", {{a1, busy}, {a1, busy}, {a2, busy}}, a2, -1},
      {"but it takes the place of one that kept it waiting too long", {{a1, busy}, {a1, due}, {b4, busy}}, b4, 1},
      {"holders of as many places take nothing from each other",
       {{a1, busy}, {a1, busy}, {b4, busy}, {b4, busy}},
       b4,
       -1},
      {"a user of none takes from the biggest", {{a1, busy}, {a1, busy}, {b4, busy}}, c5, 1},
      {"clients that could not be identified count as one owner",
       {{nobody, busy}, {nobody, busy}, {nobody, busy}, {b4, busy}},
       c5,
       2},
      {"a newcomer whose client has sent nothing yet makes nobody leave, however many the biggest holds",
       {{a1, due}, {a1, due}, {a1, busy}, {a1, busy}},
       b4,
       -1,
       false},
  };
  for (const LeaveCase& c : cases) {
    const FakeTime time;
    auto table = std::make_shared<ClientTable>(ClientLimits{c.held.size(), 10s, 1s}, time.clock());
    std::vector<ClientSlot> slots;
    for (const Holder& h : c.held) slots.push_back(table->enter(h.owner));
    ASSERT_EQ(table->size(), c.held.size()) << c.what;
    // The due ones began to wait first, the others about half the idle time before the newcomer; each
    // kind in order of arrival, a millisecond apart.
    for (const Doing kind : {Doing::Due, Doing::Waits}) {
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (c.held[i].doing == kind) slots[i].wait_on_client();
        time.advance(1ms);
      }
      time.advance(500ms);
    }
    ClientSlot newcomer = table->enter(c.newcomer, c.heard);
    EXPECT_EQ(table->waiting(), 1u) << c.what;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      EXPECT_EQ(slots[i].leaving(), static_cast<int>(i) == c.leaves) << c.what << ": session " << i;
    }
    // The newcomer takes the place once it is free.
    if (c.leaves >= 0) {
      ClientSlot gone = std::move(slots[static_cast<std::size_t>(c.leaves)]);
    }
    EXPECT_EQ(table->waiting(), c.leaves >= 0 ? 0u : 1u) << c.what;
    EXPECT_EQ(table->size(), c.held.size()) << c.what;
  }
}

struct Program {
  ClientOwner owner;
  std::size_t keeps;  // busy connections it keeps open, opening another whenever the service closes one
};

struct RestCase {
  const char* what;
  std::vector<Program> programs;    // each opens all its connections, one after the other in this order
  std::vector<std::size_t> places;  // held by each once at rest
  int moves;                        // places that must change hands on the way: one turn-away each
};

// Programs that keep every connection busy and open another whenever the service closes one come to rest
// after the first few turn-aways, with the places shared as evenly as they can be: no two programs (or
// users) go on asking each other's newest session to leave, and a tray's one subscription stays.
TEST(ClientTable, ProgramsThatReopenComeToRest) {
  const ClientOwner tray{"S-1-5-21-A", 9}, p1{"S-1-5-21-A", 1}, p2{"S-1-5-21-A", 2}, p3{"S-1-5-21-A", 3},
      p4{"S-1-5-21-A", 4}, other_user{"S-1-5-21-B", 5}, other_tray{"S-1-5-21-C", 6};
  const RestCase cases[] = {
      {"four programs alike beside a tray that came first",
       {{tray, 1}, {p1, 16}, {p2, 16}, {p3, 16}, {p4, 16}},
       {1, 16, 16, 16, 15},
       0},
      {"four programs alike beside a tray that came last",
       {{p1, 16}, {p2, 16}, {p3, 16}, {p4, 16}, {tray, 1}},
       {16, 16, 16, 15, 1},
       1},
      {"four programs alike alone", {{p1, 16}, {p2, 16}, {p3, 16}, {p4, 16}}, {16, 16, 16, 16}, 0},
      {"two programs beside a tray", {{p1, 32}, {p2, 32}, {tray, 1}}, {32, 31, 1}, 1},
      {"two programs wanting more than there is", {{p1, 40}, {p2, 40}}, {32, 32}, 8},
      {"programs wanting unlike shares", {{p1, 40}, {p2, 20}, {p3, 10}, {p4, 5}, {tray, 1}}, {28, 20, 10, 5, 1}, 12},
      {"two programs of one user beside another user's program and a third user's tray",
       {{p1, 20}, {p2, 20}, {other_user, 36}, {other_tray, 1}},
       {16, 16, 31, 1},
       8},
  };
  for (const RestCase& c : cases) {
    auto table = std::make_shared<ClientTable>(ClientLimits{});
    std::vector<std::vector<ClientSlot>> open(c.programs.size());
    for (std::size_t p = 0; p < c.programs.size(); ++p) {
      for (std::size_t i = 0; i < c.programs[p].keeps; ++i) open[p].push_back(table->enter(c.programs[p].owner));
    }
    int turned_away = 0;
    int last_round = -1;
    for (int round = 0; round < 2000; ++round) {
      for (std::size_t p = 0; p < c.programs.size(); ++p) {
        for (ClientSlot& slot : open[p]) {
          if (!slot.leaving()) continue;
          ++turned_away;
          last_round = round;
          { ClientSlot gone = std::move(slot); }
          slot = table->enter(c.programs[p].owner);
        }
      }
    }
    EXPECT_EQ(turned_away, c.moves) << c.what << ": the last in round " << last_round;
    EXPECT_LT(last_round, 10) << c.what << ": " << turned_away << " turned away";
    std::vector<std::size_t> places;
    for (const auto& slots : open) {
      places.push_back(static_cast<std::size_t>(
          std::count_if(slots.begin(), slots.end(), [](const ClientSlot& s) { return s.has_place(); })));
    }
    EXPECT_EQ(places, c.places) << c.what;
  }
}

async::awaitable<bool> placed_within(const ClientSlot& slot, std::chrono::steady_clock::duration d) {
  const auto placed = co_await async::timeout(d, slot.placed());
  co_return placed.value_or(false);
}

// Newcomers beyond the waiting room: the last in turn, the newest of the biggest holder, its newcomers
// waiting counted with its places, is turned away; a newcomer of a smaller program keeps its turn and is
// the first to get a place. One whose client has sent nothing takes no free place while it waits, and
// between programs holding alike it is turned away first once it has said nothing for the idle time.
TEST(ClientTable, TheWaitingRoomTurnsAwayTheBiggestHoldersNewest) {
  async::Runtime rt;
  rt.block_on([&]() -> async::awaitable<void> {
    const ClientOwner flood{"S-1-5-21-A", 1}, other{"S-1-5-21-A", 2};
    auto table = std::make_shared<ClientTable>(ClientLimits{2, 10s, 10s, 2});
    ClientSlot first = table->enter(flood);
    ClientSlot second = table->enter(flood);
    ClientSlot w1 = table->enter(flood);
    ClientSlot w2 = table->enter(flood);
    ClientSlot w3 = table->enter(flood);
    EXPECT_EQ(table->waiting(), 2u);
    EXPECT_FALSE(co_await w3.placed());
    ClientSlot newcomer = table->enter(other);
    EXPECT_TRUE(second.leaving());
    EXPECT_FALSE(co_await w2.placed());
    EXPECT_EQ(table->waiting(), 2u);
    { ClientSlot gone = std::move(second); }
    EXPECT_TRUE(co_await placed_within(newcomer, 5s));
    EXPECT_FALSE(co_await placed_within(w1, 50ms));
    { ClientSlot gone = std::move(first); }
    EXPECT_TRUE(co_await placed_within(w1, 5s));
    EXPECT_EQ(table->size(), 2u);

    // A program that opens the pipe in a loop has two newcomers waiting, silent, and holds no place; another
    // program's newcomer comes last: the loop's newest is turned away, not the newcomer.
    const ClientOwner loop{"S-1-5-21-A", 3}, third{"S-1-5-21-A", 4};
    auto full = std::make_shared<ClientTable>(ClientLimits{2, 10s, 10s, 2});
    std::optional<ClientSlot> h1 = full->enter(flood), h2 = full->enter(flood);
    ClientSlot l1 = full->enter(loop, false);
    ClientSlot l2 = full->enter(loop, false);
    EXPECT_FALSE(h1->leaving() || h2->leaving());
    ClientSlot t = full->enter(third);
    EXPECT_FALSE(co_await l2.placed());
    EXPECT_TRUE(h2->leaving());
    h2.reset();
    EXPECT_TRUE(co_await placed_within(t, 5s));
    // A free place goes to no silent newcomer; the first heard from takes it.
    h1.reset();
    EXPECT_FALSE(co_await placed_within(l1, 50ms));
    l1.heard();
    EXPECT_TRUE(co_await placed_within(l1, 5s));

    // One program holds both places; another, spread over processes, has a newcomer waiting in each of two
    // that never speak. A third program's newcomer, as silent so far, is the newest: turned away while the
    // others have not been silent for the idle time; once they have, the one that came first goes instead.
    const FakeTime time;
    auto spread = std::make_shared<ClientTable>(ClientLimits{2, 10s, 1s, 2}, time.clock());
    std::optional<ClientSlot> s1 = spread->enter({"S-1-5-21-A", 11}), s2 = spread->enter({"S-1-5-21-A", 11});
    ClientSlot s3 = spread->enter({"S-1-5-21-A", 13}, false);
    ClientSlot s4 = spread->enter({"S-1-5-21-A", 14}, false);
    ClientSlot early = spread->enter(third, false);
    EXPECT_FALSE(co_await early.placed());
    time.advance(1s);
    ClientSlot late = spread->enter(third, false);
    const auto turned_away = co_await async::timeout(5s, s3.placed());
    EXPECT_TRUE(turned_away.has_value() && !*turned_away);
    EXPECT_EQ(spread->waiting(), 2u);
    late.heard();
    EXPECT_TRUE(s2->leaving());
    s2.reset();
    EXPECT_TRUE(co_await placed_within(late, 5s));
  }());
}

// A session asked to leave that carries out nothing more gives its place to the newcomer while it winds
// up; one not asked keeps it; beyond `max_waiting` winding up so, a leaver keeps its place until it ends.
TEST(ClientTable, ALeaverGivesUpItsPlaceWhileItWindsUp) {
  const ClientOwner a{"S-1-5-21-A", 1}, b{"S-1-5-21-A", 2}, c{"S-1-5-21-A", 3};
  auto table = std::make_shared<ClientTable>(ClientLimits{3, 10s, 10s, 1});
  ClientSlot a1 = table->enter(a);
  std::optional<ClientSlot> a2 = table->enter(a), a3 = table->enter(a);
  const ClientSlot nb = table->enter(b);
  ASSERT_TRUE(a3->leaving());
  a1.give_up_place();
  EXPECT_FALSE(nb.has_place());
  a3->give_up_place();
  EXPECT_TRUE(nb.has_place());
  EXPECT_EQ(table->size(), 3u);
  EXPECT_EQ(table->waiting(), 0u);

  // The first program, still holding two, makes room for a third, but one of its sessions already winds up.
  const ClientSlot nc = table->enter(c);
  ASSERT_TRUE(a2->leaving());
  a2->give_up_place();
  EXPECT_FALSE(nc.has_place());
  a3.reset();
  EXPECT_FALSE(nc.has_place());
  a2.reset();
  EXPECT_TRUE(nc.has_place());
  EXPECT_EQ(table->size(), 3u);
}

// Whether the newcomer's wait, in a task of its own as a session's, ends with a place within `d`.
async::awaitable<bool> joined_placed(const async::JoinHandle<bool>& wait, std::chrono::steady_clock::duration d) {
  const auto joined = co_await async::timeout(d, wait.join());
  co_return joined && joined->has_value() && **joined;
}

// With every place taken by one program, its own newcomer gets the place of the session that has waited
// on its client the longest, once it has waited the idle time; busy sessions are left alone, and one that
// starts waiting later is asked in its turn. A newcomer that waits gets its place without further events.
TEST(ClientTable, ANewcomerTakesThePlaceOfTheLongestWaiting) {
  async::Runtime rt;
  rt.block_on([&]() -> async::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const ClientOwner one{"S-1-5-21-A", 1};
    auto table = std::make_shared<ClientTable>(ClientLimits{3, 1s, 50ms});
    std::optional<ClientSlot> working = table->enter(one);
    std::optional<ClientSlot> older = table->enter(one);
    std::optional<ClientSlot> newer = table->enter(one);
    older->wait_on_client();
    co_await async::sleep(5ms);
    newer->wait_on_client();
    EXPECT_TRUE(table->full());

    const ClientSlot third = table->enter(one);
    const auto third_placed = async::spawn(ex, third.placed());
    EXPECT_TRUE(co_await async::timeout(5s, older->cut()));
    EXPECT_FALSE(newer->leaving());
    EXPECT_FALSE(working->leaving());
    // Asked to leave, its place comes only once it has ended.
    co_await async::sleep(100ms);
    EXPECT_FALSE(third_placed.is_finished());
    older.reset();
    EXPECT_TRUE(co_await joined_placed(third_placed, 5s));
    EXPECT_EQ(table->size(), 3u);

    // Nobody waits on a client: the next newcomer waits until one does, and then that one goes.
    newer->back_to_work();
    const ClientSlot fourth = table->enter(one);
    const auto fourth_placed = async::spawn(ex, fourth.placed());
    co_await async::sleep(100ms);
    EXPECT_FALSE(fourth_placed.is_finished());
    working->wait_on_client();
    EXPECT_TRUE(co_await async::timeout(5s, working->cut()));
    EXPECT_FALSE(newer->leaving());
    EXPECT_FALSE(third.leaving());
    working.reset();
    EXPECT_TRUE(co_await joined_placed(fourth_placed, 5s));
  }());
}

struct Arrival {
  int second;          // when the newcomer comes
  std::size_t in_use;  // places then taken
  bool warned;
};

// The warning that every place is taken is given as the limit is reached, and again only once the places
// in use have fallen to half the limit and the limit is reached anew, a minute at the soonest after the
// last one: a rise sooner is told once the minute has passed, if a newcomer still finds the pipe full.
TEST(LimitWarning, ToldOnceWhileThePipeStaysAtOrNearItsLimit) {
  const struct {
    const char* what;
    std::vector<Arrival> arrivals;
  } cases[] = {
      {"clients coming and going at the limit, for minutes",
       {{0, 63, false}, {0, 64, true}, {1, 63, false}, {1, 64, false}, {70, 63, false}, {200, 64, false}}},
      {"falling near half and back, after the minute", {{0, 64, true}, {30, 33, false}, {90, 64, false}}},
      {"falling to half and back after the minute: told again",
       {{0, 64, true}, {30, 32, false}, {61, 64, true}, {62, 63, false}, {63, 64, false}}},
      {"back within the minute: told once the minute has passed, if still at the limit",
       {{0, 64, true},
        {10, 20, false},
        {20, 64, false},
        {30, 64, false},
        {70, 63, false},
        {71, 64, true},
        {72, 64, false},
        {80, 1, false},
        {90, 64, false},
        {140, 64, true}}},
      {"a burst, then a new overload within the minute that stays for hours",
       {{0, 64, true}, {5, 0, false}, {30, 64, false}, {59, 64, false}, {61, 64, true}, {3600, 64, false}}},
      {"newcomers waiting beyond the limit", {{0, 64, true}, {1, 64, false}, {2, 64, false}}},
  };
  for (const auto& c : cases) {
    LimitWarning warning(ClientLimits{});
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
      const Arrival& a = c.arrivals[i];
      EXPECT_EQ(warning.due(a.in_use, start + std::chrono::seconds(a.second)), a.warned) << c.what << ": arrival " << i;
    }
  }
}

}  // namespace
}  // namespace qv::server
