#include "qv-service/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "qv-base/co_test.h"
#include "qv-base/json.h"
#include "qv-diag/diagnostics.h"
#include "qv-diag/test_queries.h"
#include "testing/support/memory_stream.h"

namespace qv::server {
namespace {

using controller::Command;
using controller::ControllerMessage;

// A memory stream the test keeps a share of while the session owns the connection. Its client may stay
// until it has its replies: the end of its input then shows only once that many reply lines are written
// (a client that goes at once has its requests stopped).
struct SharedStream {
  struct Held {
    std::size_t input = 0;
    std::size_t replies = 0;
    std::size_t reads = 0;
    // A read waiting for the end to show; told whether it is completed from its own cancellation.
    std::move_only_function<void(std::error_code, bool)> read;
  };
  // Takes a read waiting for the end off when the session no longer wants it.
  struct CancelRead {
    std::shared_ptr<Held> held;
    void operator()(asio::cancellation_type) const {
      if (auto read = std::exchange(held->read, {})) read(asio::error::operation_aborted, true);
    }
  };

  std::shared_ptr<testing::MemoryStream> s;
  std::shared_ptr<Held> held = std::make_shared<Held>();

  using executor_type = testing::MemoryStream::executor_type;
  executor_type get_executor() { return s->get_executor(); }

  bool end_waits() const {
    const auto& out = s->written();
    return s->consumed() == held->input &&
           static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) < held->replies;
  }

  template <class B, class T>
  auto async_read_some(const B& b, T&& t) {
    return asio::async_initiate<T, void(std::error_code, std::size_t)>(
        [this](auto handler, const B& b) {
          ++held->reads;
          if (!end_waits()) {
            s->async_read_some(b, std::move(handler));
            return;
          }
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto ex = asio::get_associated_executor(handler, s->get_executor());
          held->read = [h = std::move(handler), ex, slot](std::error_code ec, bool cancelled) mutable {
            if (!cancelled && slot.is_connected()) slot.clear();
            asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec, 0); });
          };
          if (slot.is_connected()) slot.template emplace<CancelRead>(CancelRead{held});
        },
        t, b);
  }
  template <class B, class T>
  auto async_write_some(const B& b, T&& t) {
    return asio::async_initiate<T, void(std::error_code, std::size_t)>(
        [this](auto handler, const B& b) {
          auto ex = asio::get_associated_executor(handler, s->get_executor());
          s->async_write_some(
              b, asio::bind_executor(ex, [this, h = std::move(handler)](std::error_code ec, std::size_t n) mutable {
                if (held->read && !end_waits()) std::exchange(held->read, {})(asio::error::eof, false);
                std::move(h)(ec, n);
              }));
        },
        t, b);
  }
};

SharedStream memory_stream(async::Executor ex, const std::string& input, std::size_t chunk = 8192,
                           std::size_t replies = 0) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
  SharedStream stream{std::make_shared<testing::MemoryStream>(ex, std::span(bytes, input.size()), chunk)};
  stream.held->input = input.size();
  stream.held->replies = replies;
  return stream;
}

struct Channels {
  controller::CommandReceiver commands;
  async::WatchSender<ipc::StatusSnapshot> status;
  controller::ControllerHandle handle;
};

Channels channels(std::shared_ptr<const history::HistoryStore> history = nullptr) {
  auto [tx, rx] = async::channel<ControllerMessage>(controller::kCommandCapacity);
  auto [status_tx, status_rx] = async::watch<ipc::StatusSnapshot>(controller::initial_snapshot());
  return Channels{
      std::move(rx), std::move(status_tx),
      controller::ControllerHandle{std::move(tx), std::move(status_rx), std::move(history), time::TimeZone::utc()}};
}

// How long a controller takes to answer a command it has taken, telling when it takes one.
struct SlowAnswers {
  std::chrono::steady_clock::duration after{};
  async::Notify taken;
};

// A controller that records the commands it gets and acknowledges each one (after `slow`'s time, when set).
struct FakeController {
  Channels parts;
  controller::ControllerHandle& handle = parts.handle;
  async::WatchSender<ipc::StatusSnapshot>* status = &parts.status;
  std::shared_ptr<std::vector<std::string>> commands = std::make_shared<std::vector<std::string>>();
  async::JoinHandle<void> task;

  explicit FakeController(async::Executor ex, std::shared_ptr<const history::HistoryStore> history = nullptr,
                          std::shared_ptr<const SlowAnswers> slow = nullptr)
      : parts(channels(std::move(history))) {
    task = async::spawn(ex, serve(std::move(parts.commands), commands, std::move(slow)));
  }

  static async::awaitable<void> serve(controller::CommandReceiver rx, std::shared_ptr<std::vector<std::string>> log,
                                      std::shared_ptr<const SlowAnswers> slow) {
    while (auto message = co_await rx.recv()) {
      if (auto* request = std::get_if<ControllerMessage::Request>(&message->kind)) {
        log->push_back(describe(request->command));
        if (slow) {
          slow->taken.notify_one();
          co_await async::sleep(slow->after);
        }
        request->reply.send(controller::Ack{});
      } else {
        std::get<ControllerMessage::Shutdown>(message->kind).reply.send(controller::Ack{});
        co_return;
      }
    }
  }

  static std::string describe(const Command& c) {
    if (const auto* connect = std::get_if<Command::Connect>(&c.kind)) {
      const std::string* serial = connect->choice.serial();
      return serial ? "connect " + *serial : "connect auto";
    }
    if (std::holds_alternative<Command::Disconnect>(c.kind)) return "disconnect";
    if (const auto* s = std::get_if<Command::SetSettings>(&c.kind)) {
      return std::string("set_settings") + (s->phone ? " phone" : "") +
             (s->auto_connect ? (*s->auto_connect ? " auto_connect=true" : " auto_connect=false") : "") +
             (s->strict_dns ? (*s->strict_dns ? " strict_dns=true" : " strict_dns=false") : "");
    }
    return std::get<Command::Power>(c.kind).suspend ? "suspend" : "resume";
  }
};

class FixedDoctor final : public DoctorFn {
 public:
  async::awaitable<std::vector<ipc::Check>> call() const override {
    co_return std::vector<ipc::Check>{
        ipc::check_with_str_arg(ipc::Check{ipc::CheckId::Wintun, true, {}}, "path", "C:\\x")};
  }
};

std::shared_ptr<const Services> services() {
  auto s = std::make_shared<Services>();
  s->doctor = std::make_shared<FixedDoctor>();
  s->context = std::make_shared<ServerContext>();
  s->diagnostics = [](ipc::Request::Diagnostics request, controller::ControllerHandle, std::shared_ptr<const DoctorFn>,
                      std::shared_ptr<const ServerContext>, std::optional<std::string> sid,
                      async::TurnOwner) -> async::awaitable<ipc::Response> {
    co_return ipc::Response(
        ipc::Response::Diagnostics{std::string(ipc::name(request.range)) + " for " + sid.value_or("?")});
  };
  return s;
}

std::vector<std::string> lines_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::string> out;
  std::string cur;
  for (const auto b : bytes) {
    if (b == '\n') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(b));
    }
  }
  EXPECT_TRUE(cur.empty()) << "an unfinished line: " << cur;
  return out;
}

std::string line(const ipc::Response& r) {
  std::string s = ipc::encode_line(r);
  s.pop_back();
  return s;
}

const std::string kOk = R"({"type":"ok"})";
const std::string kHello = R"({"type":"hello","protocol":6,"version":"1.0.0"})";
const std::string kBadRequest = R"({"type":"error","reason":{"code":"bad_request"}})";
const std::string kNotAllowed = R"({"type":"error","reason":{"code":"not_allowed"}})";
const std::string kBadDay = R"({"type":"error","reason":{"code":"bad_day"}})";

struct Session {
  std::vector<std::string> replies;
  std::vector<std::string> commands;
  std::size_t consumed = 0;
  std::size_t reads = 0;
};

// Runs one session over `input` against a fresh fake controller; the end of the stream follows once
// `replies` lines are written.
Session run_session(const std::string& input, ClientAccess access, std::size_t chunk = 8192, std::size_t replies = 0,
                    std::shared_ptr<const history::HistoryStore> history = nullptr) {
  async::Runtime rt;
  FakeController controller(rt.executor(), std::move(history));
  Session out;
  rt.block_on([&]() -> async::awaitable<void> {
    SharedStream stream = memory_stream(co_await asio::this_coro::executor, input, chunk, replies);
    co_await handle_client(stream, std::optional<std::string>("S-1-5-21-1"), access, controller.handle, services());
    out.replies = lines_of(stream.s->written());
    out.consumed = stream.s->consumed();
    out.reads = stream.held->reads;
  }());
  out.commands = *controller.commands;
  return out;
}

TEST(ClientSession, EveryRequestAtBothAccessLevels) {
  const std::string requests =
      "{\"cmd\":\"hello\"}\n"
      "{\"cmd\":\"status\"}\n"
      "{\"cmd\":\"connect\"}\n"
      "{\"cmd\":\"connect\",\"serial\":\"00008030-001A\"}\n"
      "{\"cmd\":\"disconnect\"}\n"
      "{\"cmd\":\"set_settings\",\"auto_connect\":false,\"strict_dns\":true}\n"
      "{\"cmd\":\"doctor\"}\n"
      "{\"cmd\":\"diagnostics\",\"range\":\"week\"}\n"
      "{\"cmd\":\"bogus\"}\n";
  const std::string status = line(ipc::Response(ipc::Response::Status{controller::initial_snapshot()}));
  const std::string doctor = R"({"type":"doctor","checks":[{"id":"wintun","ok":true,"args":{"path":"C:\\x"}}]})";
  const std::string diagnostics = R"({"type":"diagnostics","json":"week for S-1-5-21-1"})";

  const Session full = run_session(requests, ClientAccess::Full, 8192, 9);
  EXPECT_EQ(full.replies,
            (std::vector<std::string>{kHello, status, kOk, kOk, kOk, kOk, doctor, diagnostics, kBadRequest}));
  EXPECT_EQ(full.commands, (std::vector<std::string>{"connect auto", "connect 00008030-001A", "disconnect",
                                                     "set_settings auto_connect=false strict_dns=true"}));

  const Session read_only = run_session(requests, ClientAccess::ReadOnly, 8192, 9);
  EXPECT_EQ(read_only.replies, (std::vector<std::string>{kHello, status, kNotAllowed, kNotAllowed, kNotAllowed,
                                                         kNotAllowed, doctor, kNotAllowed, kBadRequest}));
  EXPECT_TRUE(read_only.commands.empty());
}

TEST(ClientSession, LineLimitsAndFraming) {
  // 65,536 bytes before the line feed are read and decoded.
  std::string longest = "{\"cmd\":\"hello\"}";
  longest.resize(ipc::kMaxLineLength, ' ');
  EXPECT_EQ(run_session(longest + "\n{\"cmd\":\"hello\"}\n", ClientAccess::ReadOnly, 1000).replies,
            (std::vector<std::string>{kHello, kHello}));
  // One byte more: bad_request and the session ends, whatever follows.
  std::string too_long = longest + " ";
  EXPECT_EQ(run_session(too_long + "\n{\"cmd\":\"hello\"}\n", ClientAccess::ReadOnly).replies,
            (std::vector<std::string>{kBadRequest}));
  // Truncated at the end of the stream.
  EXPECT_EQ(run_session("{\"cmd\":\"hello\"}\n{\"cmd\":\"hello\"}", ClientAccess::ReadOnly).replies,
            (std::vector<std::string>{kHello, kBadRequest}));
  // CRLF, an empty line (bad_request, then on), requests written at once and answered in order, one byte
  // at a time.
  EXPECT_EQ(
      run_session("{\"cmd\":\"hello\"}\r\n\n{\"cmd\":\"status\"} x\n[\"hello\"]\n", ClientAccess::ReadOnly, 1).replies,
      (std::vector<std::string>{kHello, kBadRequest, kBadRequest, kHello}));
  // A NUL and more behind the request: the line as a whole is no request; the session goes on.
  const std::string nul_line("{\"cmd\":\"status\"}\0garbage{{{\n[\"hello\"]\n", 38);
  EXPECT_EQ(run_session(nul_line, ClientAccess::ReadOnly).replies, (std::vector<std::string>{kBadRequest, kHello}));
  // End of stream at a line boundary: no reply.
  EXPECT_TRUE(run_session("", ClientAccess::Full).replies.empty());
}

TEST(ClientSession, History) {
  const auto today = time::format_date(time::calendar_date(std::chrono::system_clock::now()));
  const Session s = run_session(
      "{\"cmd\":\"history\"}\n"
      "{\"cmd\":\"history\",\"day\":\"" +
          today +
          "\"}\n"
          "{\"cmd\":\"history\",\"day\":\"2024-2-01\"}\n"
          "{\"cmd\":\"history\",\"day\":\"2024-02-30\"}\n"
          "{\"cmd\":\"history\",\"day\":\"" +
          today +
          " \"}\n"
          "{\"cmd\":\"history\",\"day\":\"2001-01-01\"}\n"
          "{\"cmd\":\"history\",\"day\":\"2999-01-01\"}\n",
      ClientAccess::ReadOnly, 8192, 7);
  ASSERT_EQ(s.replies.size(), 7u);
  for (int i : {0, 1}) {
    auto v = json::parse(s.replies[i]);
    ASSERT_TRUE(v.has_value()) << s.replies[i];
    EXPECT_NE(s.replies[i].find("\"type\":\"history\""), std::string::npos) << s.replies[i];
    EXPECT_NE(s.replies[i].find("\"day\":\"" + today + "\""), std::string::npos) << s.replies[i];
  }
  for (int i = 2; i < 7; ++i) EXPECT_EQ(s.replies[i], kBadDay) << i;
}

TEST(ClientSession, ParseDay) {
  using std::chrono::day;
  using std::chrono::month;
  using std::chrono::year;
  EXPECT_EQ(parse_day("2024-02-29"), std::chrono::year_month_day(year(2024), month(2), day(29)));
  for (const char* bad : {"2023-02-29", "2024-13-01", "2024-00-10", "2024-1-01", "24-01-01", "2024-01-01 ",
                          " 2024-01-01", "2024/01/01", "2024-01-1a", "", "２０２４-01-01", "+024-01-01"}) {
    EXPECT_EQ(parse_day(bad), std::nullopt) << bad;
  }
}

TEST(ClientSession, SubscribeReadsNoFurtherRequests) {
  // The current status at once, even if it never changes; the status request behind it gets nothing, and
  // what the client sends then is read a buffer at a time, to its end, and dropped.
  const std::string input = "{\"cmd\":\"subscribe\"}\n{\"cmd\":\"status\"}\n" + std::string(100'000, ' ');
  const Session s = run_session(input, ClientAccess::ReadOnly);
  EXPECT_EQ(s.replies,
            (std::vector<std::string>{line(ipc::Response(ipc::Response::Status{controller::initial_snapshot()}))}));
  EXPECT_EQ(s.consumed, input.size());
  EXPECT_LT(s.reads, 100u);
}

TEST(ClientSession, ControllerGoneIsShuttingDown) {
  async::Runtime rt;
  Channels parts = channels();
  parts.commands.close();
  rt.block_on([&]() -> async::awaitable<void> {
    const ipc::Request connect(ipc::Request::Connect{});
    const auto r = co_await respond(connect, parts.handle, services(), std::nullopt, {});
    EXPECT_EQ(line(r), R"({"type":"error","reason":{"code":"shutting_down"}})");
  }());
}

// A subscription over a real socket: changes that come at once end in a line with the newest status, and
// no version is written twice. One worker, so that the publications below mostly merge into one line.
TEST(ClientSession, SubscriptionOverASocket) {
  async::Runtime rt{async::Runtime::Options{.workers = 1}};
  FakeController controller(rt.executor());
  rt.block_on([&]() -> async::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    asio::ip::tcp::socket server_side = co_await acceptor.async_accept(asio::use_awaitable);
    auto session = async::spawn(
        ex, handle_client(std::move(server_side), std::nullopt, ClientAccess::ReadOnly, controller.handle, services()));
    co_await asio::async_write(client, asio::buffer(std::string("{\"cmd\":\"subscribe\"}\n")), asio::use_awaitable);
    std::string got;
    auto read_line = [&]() -> async::awaitable<std::string> {
      std::size_t n = co_await asio::async_read_until(client, asio::dynamic_buffer(got), '\n', asio::use_awaitable);
      std::string l = got.substr(0, n - 1);
      got.erase(0, n);
      co_return l;
    };
    const std::string first = co_await read_line();
    EXPECT_NE(first.find("\"type\":\"status\""), std::string::npos);
    // Three publications at once: the session may look between them, but it writes no version twice and
    // ends on the newest.
    for (bool wants : {true, false, true}) {
      controller.status->send_if_modified([&](ipc::StatusSnapshot& s) {
        s.wants_connection = wants;
        s.devices.push_back("x");
        return true;
      });
    }
    std::vector<std::string> changes;
    do {
      changes.push_back(co_await read_line());
    } while (changes.size() < 3 && changes.back().find("\"devices\":[\"x\",\"x\",\"x\"]") == std::string::npos);
    EXPECT_NE(changes.back().find("\"devices\":[\"x\",\"x\",\"x\"]"), std::string::npos) << changes.back();
    for (std::size_t i = 1; i < changes.size(); ++i) EXPECT_NE(changes[i], changes[i - 1]);
    // Requests are no longer read: a hello gets nothing, and nothing else arrives until the next change.
    co_await asio::async_write(client, asio::buffer(std::string("{\"cmd\":\"hello\"}\n")), asio::use_awaitable);
    co_await async::sleep(std::chrono::milliseconds(100));
    controller.status->send_if_modified([&](ipc::StatusSnapshot& s) {
      s.devices.clear();
      return true;
    });
    const std::string third = co_await read_line();
    EXPECT_NE(third.find("\"devices\":[]"), std::string::npos) << third;
    EXPECT_TRUE(got.empty());
    // The client goes: the session ends.
    client.close();
    const auto ended = co_await async::timeout(std::chrono::seconds(5), session.join());
    EXPECT_TRUE(ended.has_value());
  }());
}

// A history folder of the test's own whose day two days back holds 3,000 events, a reply of several
// pieces; removed when it goes.
struct LargeDay {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      (std::string("qv-session-history-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
       std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  time::TimeZone zone = time::TimeZone::utc();
  std::chrono::year_month_day day{std::chrono::sys_days{time::calendar_date(std::chrono::system_clock::now())} -
                                  std::chrono::days(2)};
  std::shared_ptr<const history::HistoryStore> store;

  explicit LargeDay(int events = 3000) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
      std::ofstream out(history::day_path(dir, day), std::ios::binary);
      for (int i = 0; i < events; ++i) {
        ipc::HealthEvent e;
        e.t = *zone.day_start(day) + std::chrono::milliseconds(i * 86'400'000LL / events);
        e.kind = i % 2 ? ipc::EventKind::UsbDetached : ipc::EventKind::UsbAttached;
        out << ipc::serialize_health_event_file(e) << "\n";
      }
    }
    store = std::make_shared<const history::HistoryStore>(history::HistoryStore{dir, zone});
  }
  LargeDay(const LargeDay&) = delete;
  LargeDay& operator=(const LargeDay&) = delete;
  ~LargeDay() { std::filesystem::remove_all(dir); }

  std::string request() const { return "{\"cmd\":\"history\",\"day\":\"" + time::format_date(day) + "\"}\n"; }
};

// A history reply is the whole reply byte for byte, although it is read and written a piece at a time;
// its reads go to the pool for client requests, so it comes even while the blocking pool, where the
// tunnel's calls go, is all taken.
TEST(ClientSession, HistoryRepliesKeepOffTheBlockingPool) {
  const LargeDay history;
  async::Runtime rt{async::Runtime::Options{.blocking_threads = 1}};
  std::promise<void> release;
  asio::post(rt.blocking_pool(), [held = release.get_future().share()] { held.wait(); });
  FakeController controller(rt.executor(), history.store);
  std::vector<std::string> replies;
  rt.block_on([&]() -> async::awaitable<void> {
    SharedStream stream = memory_stream(co_await asio::this_coro::executor, history.request(), 8192, 1);
    co_await handle_client(stream, std::nullopt, ClientAccess::ReadOnly, controller.handle, services());
    replies = lines_of(stream.s->written());
  }());
  release.set_value();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_GT(replies[0].size(), 2 * history::kReplyPieceBytes);
  // Compared whole (the lines are too long to print).
  EXPECT_TRUE(replies[0] == line(ipc::Response(ipc::Response::History{
                                history::load_range(history.store.get(), history.zone, history.day)})));
}

// History replies of 12,000 events whose first steps all wait until every one has asked (the pool that
// reads for clients has one thread), and the order in which they are done.
struct RepliesInTurn {
  LargeDay history{12'000};
  async::Runtime rt{async::Runtime::Options{.request_threads = 1}};
  FakeController controller{rt.executor(), history.store};
  std::shared_ptr<ClientTable> table = std::make_shared<ClientTable>(ClientLimits{});
  std::mutex mu;
  std::vector<std::string> finished;
  std::vector<async::JoinHandle<void>> tasks;
  async::Semaphore::Permit held = rt.block_on(rt.request_turns().acquire());

  async::awaitable<void> session(std::string name, ClientSlot slot) {
    SharedStream stream = memory_stream(co_await asio::this_coro::executor, history.request(), 8192, 1);
    co_await handle_client(stream, std::nullopt, ClientAccess::ReadOnly, controller.handle, services(),
                           std::move(slot));
    std::lock_guard lk(mu);
    finished.push_back(std::move(name));
  }
  // A reply of `slot`'s session, once it waits for its first step.
  void start(std::string name, ClientSlot slot) {
    tasks.push_back(async::spawn(rt.executor(), session(std::move(name), std::move(slot))));
    ASSERT_TRUE(test::eventually([&] { return rt.request_turns().waiters() == tasks.size(); }));
  }
  // Which was done first, once all are.
  std::string first_done() {
    held.release();
    for (auto& t : tasks) EXPECT_TRUE(rt.block_on(t.join()));
    std::lock_guard lk(mu);
    EXPECT_EQ(finished.size(), tasks.size());
    return finished.empty() ? "" : finished.front();
  }
};

// The pool's turns go by owner: one program's many history replies keep another program's reply behind
// no more than about one step of theirs each time, so the other's reply, begun last, is done first.
TEST(ClientSession, OneProgramsRepliesTakeTurnsWithAnothers) {
  RepliesInTurn replies;
  for (int i = 0; i < 8; ++i) replies.start("many", replies.table->enter({"S-1-5-21-1", 100}));
  replies.start("other", replies.table->enter({"S-1-5-21-1", 200}));
  EXPECT_EQ(replies.first_done(), "other");
}

// A session asked to leave has the rest of its history reply read ahead of its user's other programs':
// begun last among nine programs' replies, it is done first.
TEST(ClientSession, ALeaversReplyGoesAheadOfItsUsersOtherPrograms) {
  RepliesInTurn replies;
  replies.table = std::make_shared<ClientTable>(ClientLimits{10});
  for (std::uint32_t i = 0; i < 8; ++i) replies.start("other", replies.table->enter({"S-1-5-21-1", 200 + i}));
  // The leaver's program holds two places, the leaver the newer, so that another program's newcomer asks
  // the leaver to make room.
  const ClientSlot placeholder = replies.table->enter({"S-1-5-21-1", 100});
  replies.start("leaver", replies.table->enter({"S-1-5-21-1", 100}));
  const ClientSlot newcomer = replies.table->enter({"S-1-5-21-1", 300});
  ASSERT_FALSE(placeholder.leaving());
  EXPECT_EQ(replies.first_done(), "leaver");
}

// A diagnostics bundle's long steps keep off the pool that reads for clients, whose one thread another
// program's history reply then has to itself; and a bundle whose client has gone keeps the bundle's permit
// until its step still running has ended, so that the next bundle's steps wait for it.
TEST(ClientSession, ABundleStepHoldsUpNoHistoryReply) {
  using namespace std::chrono_literals;
  const LargeDay history;
  const testing::FakeComputer pc;
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> bundles{0};
  auto s = std::make_shared<Services>(*services());
  s->diagnostics = [&](ipc::Request::Diagnostics request, controller::ControllerHandle, std::shared_ptr<const DoctorFn>,
                       std::shared_ptr<const ServerContext>, std::optional<std::string> sid,
                       async::TurnOwner turn) -> async::awaitable<ipc::Response> {
    auto facts = std::make_shared<diagnostics::Context>();
    facts->logs_dir = history.dir / "logs";
    facts->queries = pc.queries();
    diagnostics::BundleJob job = [&](const bundle::Bundle& b, const auto&, const auto&) {
      // The first bundle's build runs on, whoever waits for it, until it is let go.
      if (++bundles == 1) released.wait();
      return bundle::to_json(b);
    };
    auto reply = diagnostics::handle_request(
        request.range, std::move(request.contact), [] { return ipc::StatusSnapshot{}; },
        []() -> async::awaitable<std::vector<ipc::Check>> { co_return std::vector<ipc::Check>{}; }, std::move(facts),
        std::move(sid), std::move(job), std::move(turn));
    co_return co_await std::move(reply);
  };
  const std::shared_ptr<const Services> with_bundles = s;
  async::Runtime rt{async::Runtime::Options{.request_threads = 1}};
  FakeController controller(rt.executor(), history.store);
  auto table = std::make_shared<ClientTable>(ClientLimits{});
  auto session = [&](std::string request, ClientOwner owner,
                     std::vector<std::string>* replies) -> async::awaitable<void> {
    SharedStream stream = memory_stream(co_await asio::this_coro::executor, request, 8192, 1);
    co_await handle_client(stream, std::string("S-1-5-21-1"), ClientAccess::Full, controller.handle, with_bundles,
                           table->enter(owner));
    if (replies) *replies = lines_of(stream.s->written());
  };
  const std::string diagnostics_request = "{\"cmd\":\"diagnostics\",\"range\":\"day\"}\n";

  auto gone = async::spawn(rt.executor(), session(diagnostics_request, ClientOwner{"S-1-5-21-1", 100}, nullptr));
  ASSERT_TRUE(test::eventually([&] { return bundles.load() == 1; }));
  std::vector<std::string> replies;
  const bool read =
      rt.block_on(async::timeout(30s, session(history.request(), ClientOwner{"S-1-5-21-1", 200}, &replies)));
  EXPECT_TRUE(read) << "the history reply waited for the bundle's build";
  EXPECT_EQ(replies.size(), 1u);

  // Its session stopped, the first bundle's build still runs and keeps the permit: the next request waits.
  gone.abort();
  rt.block_on(gone.join());
  EXPECT_TRUE(diagnostics::diagnostics_semaphore().taken());
  std::vector<std::string> next_replies;
  auto next = async::spawn(rt.executor(), session(diagnostics_request, ClientOwner{"S-1-5-21-1", 300}, &next_replies));
  EXPECT_TRUE(test::eventually([] { return diagnostics::diagnostics_semaphore().waiters() == 1; }));
  EXPECT_FALSE(next.is_finished());
  release.set_value();
  EXPECT_TRUE(rt.block_on(next.join()));
  EXPECT_EQ(bundles.load(), 2);
  ASSERT_EQ(next_replies.size(), 1u);
  EXPECT_NE(next_replies[0].find("\"type\":\"diagnostics\""), std::string::npos) << next_replies[0];
  EXPECT_FALSE(diagnostics::diagnostics_semaphore().taken());
}

// A client that does not read its reply keeps its session waiting on it: with every place taken, a
// newcomer gets that place, and the history reply left unread is cut off with the session.
TEST(ClientSession, AReplyNobodyReadsMakesRoom) {
  using namespace std::chrono_literals;
  const LargeDay history;
  async::Runtime rt;
  FakeController controller(rt.executor(), history.store);
  rt.block_on([&]() -> async::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto table = std::make_shared<ClientTable>(ClientLimits{1, 10s, 50ms, kMaxWaiting, 100ms});
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    // Small socket buffers, so that the reply soon waits for the client.
    asio::ip::tcp::socket client(ex);
    client.open(asio::ip::tcp::v4());
    client.set_option(asio::socket_base::receive_buffer_size(4096));
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    asio::ip::tcp::socket server_side = co_await acceptor.async_accept(asio::use_awaitable);
    server_side.set_option(asio::socket_base::send_buffer_size(4096));
    ClientSlot slot = table->enter({});
    auto session = async::spawn(ex, handle_client(std::move(server_side), std::nullopt, ClientAccess::ReadOnly,
                                                  controller.handle, services(), std::move(slot)));
    co_await asio::async_write(client, asio::buffer(history.request()), asio::use_awaitable);
    const ClientSlot newcomer = table->enter({});
    CO_ASSERT_TRUE((co_await async::timeout(5s, newcomer.placed())).value_or(false));
    CO_ASSERT_TRUE(co_await async::timeout(5s, session.join()));
    std::string got;
    co_await async::timeout(5s, asio::async_read(client, asio::dynamic_buffer(got), async::kUse));
    EXPECT_GT(got.size(), 0u);
    EXPECT_EQ(got.find('\n'), std::string::npos) << "the whole reply came";
  }());
}

// A request that may take long is stopped when its client goes meanwhile, and the session ends with it:
// a doctor run or a diagnostics request that would not end by itself, also with another line behind it,
// and a history reply whose reads wait for their turn on the pool, which leaves the queue.
TEST(ClientSession, AClientThatGoesHasItsRequestStopped) {
  struct Stopped {
    std::shared_ptr<std::atomic<int>> count;
    ~Stopped() { ++*count; }
  };
  class EndlessDoctor final : public DoctorFn {
   public:
    explicit EndlessDoctor(std::shared_ptr<std::atomic<int>> stopped) : stopped_(std::move(stopped)) {}
    async::awaitable<std::vector<ipc::Check>> call() const override {
      const Stopped told{stopped_};
      co_await async::sleep(std::chrono::hours(1));
      co_return std::vector<ipc::Check>{};
    }

   private:
    std::shared_ptr<std::atomic<int>> stopped_;
  };
  auto stopped = std::make_shared<std::atomic<int>>(0);
  auto endless = std::make_shared<Services>();
  endless->doctor = std::make_shared<EndlessDoctor>(stopped);
  endless->context = std::make_shared<ServerContext>();
  endless->diagnostics = [stopped](ipc::Request::Diagnostics, controller::ControllerHandle,
                                   std::shared_ptr<const DoctorFn>, std::shared_ptr<const ServerContext>,
                                   std::optional<std::string>, async::TurnOwner) -> async::awaitable<ipc::Response> {
    const Stopped told{stopped};
    co_await async::sleep(std::chrono::hours(1));
    co_return ipc::Response(ipc::Response::Ok{});
  };

  async::Runtime rt{async::Runtime::Options{.request_threads = 1}};
  // The request pool's only turn is taken: a history reply's reads wait for it.
  auto held = rt.block_on(rt.request_turns().acquire());
  FakeController controller(rt.executor(), std::make_shared<const history::HistoryStore>(history::HistoryStore{
                                               std::filesystem::temp_directory_path() / "qv-no-such-history", {}}));
  const std::string cases[] = {
      "{\"cmd\":\"doctor\"}\n",
      "{\"cmd\":\"diagnostics\",\"range\":\"week\"}\n",
      "{\"cmd\":\"diagnostics\",\"range\":\"day\"}\n{\"cmd\":\"hello\"}\n",
      "{\"cmd\":\"history\"}\n",
  };
  rt.block_on([&]() -> async::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    for (const std::string& request : cases) {
      asio::ip::tcp::socket client(ex);
      co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      asio::ip::tcp::socket server_side = co_await acceptor.async_accept(asio::use_awaitable);
      auto session = async::spawn(ex, handle_client(std::move(server_side), std::string("S-1-5-21-1"),
                                                    ClientAccess::Full, controller.handle, endless));
      co_await asio::async_write(client, asio::buffer(request), asio::use_awaitable);
      client.close();
      const auto ended = co_await async::timeout(std::chrono::seconds(10), session.join());
      EXPECT_TRUE(ended.has_value()) << request;
    }
  }());
  EXPECT_EQ(stopped->load(), 3);
  EXPECT_EQ(rt.request_turns().waiters(), 0u) << "the history reply gave up its place in the queue";
}

// Reads the next reply line from a client's socket; "<end>" when the session closed the connection first,
// "<none>" when nothing came within 5 s.
async::awaitable<std::string> reply_of(asio::ip::tcp::socket& client, std::string& pending) {
  auto read = async::timeout(std::chrono::seconds(5),
                             asio::async_read_until(client, asio::dynamic_buffer(pending), '\n', async::kUse));
  const auto got = co_await std::move(read);
  if (!got) co_return "<none>";
  auto [ec, n] = *got;
  if (ec) co_return "<end>";
  std::string l = pending.substr(0, n - 1);
  pending.erase(0, n);
  co_return l;
}

// Newcomers that find every place taken and whose clients go before sending anything (a program opening
// the pipe in a loop) leave the waiting room: they take no place and make nobody leave, however many
// places the holder has. A newcomer that sends its request still gets in and is answered; one turned
// away has what its client sent answered that it was not carried out.
TEST(ClientSession, NewcomersWhoseClientsHaveGoneLeaveTheWaitingRoom) {
  using namespace std::chrono_literals;
  async::Runtime rt;
  FakeController controller(rt.executor());
  rt.block_on([&]() -> async::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    const ClientOwner holder{"S-1-5-21-1", 10}, loop{"S-1-5-21-1", 20}, other{"S-1-5-21-1", 30};
    auto table = std::make_shared<ClientTable>(ClientLimits{2, 10s, 50ms, 4});
    // Both places held by sessions that have long waited on their clients.
    std::optional<ClientSlot> first = table->enter(holder), second = table->enter(holder);
    first->wait_on_client();
    second->wait_on_client();
    co_await async::sleep(100ms);
    // A newcomer's session as the accept loop starts it: its client not heard from yet.
    const auto newcomer = [&](const ClientOwner& owner,
                              asio::ip::tcp::socket& client) -> async::awaitable<async::JoinHandle<void>> {
      co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      asio::ip::tcp::socket server_side = co_await acceptor.async_accept(asio::use_awaitable);
      co_return async::spawn(ex, handle_client(std::move(server_side), std::string("S-1-5-21-1"), ClientAccess::Full,
                                               controller.handle, services(), table->enter(owner, false)));
    };
    for (int i = 0; i < 8; ++i) {
      asio::ip::tcp::socket client(ex);
      auto session = co_await newcomer(loop, client);
      client.close();
      EXPECT_TRUE(co_await async::timeout(5s, session.join())) << i;
    }
    EXPECT_EQ(table->waiting(), 0u);
    EXPECT_EQ(table->size(), 2u);
    EXPECT_FALSE(first->leaving() || second->leaving());

    asio::ip::tcp::socket client(ex);
    auto session = co_await newcomer(other, client);
    co_await asio::async_write(client, asio::buffer(std::string("{\"cmd\":\"hello\"}\n")), asio::use_awaitable);
    const auto one_asked = [&]() -> async::awaitable<void> { co_await async::either(first->cut(), second->cut()); };
    CO_ASSERT_TRUE(co_await async::timeout(5s, one_asked()));
    (first->leaving() ? first : second).reset();
    std::string in;
    EXPECT_EQ(co_await reply_of(client, in), kHello);
    client.close();
    EXPECT_TRUE(co_await async::timeout(5s, session.join()));

    // A newcomer turned away from the waiting room has each line its client has sent, and the line it has
    // begun, answered that it was not carried out before its connection closes.
    table = std::make_shared<ClientTable>(ClientLimits{2, 10s, 50ms, 1});
    const ClientSlot busy = table->enter(holder);
    ClientSlot quiet = table->enter(holder);
    quiet.wait_on_client();
    co_await async::sleep(100ms);
    asio::ip::tcp::socket turned(ex);
    auto turned_session = co_await newcomer(holder, turned);
    const std::string sent = "{\"cmd\":\"hello\"}\n{\"cmd\":\"set_settings\",\"strict_dns\":false}\n{\"cmd\":";
    co_await asio::async_write(turned, asio::buffer(sent), asio::use_awaitable);
    // Heard from, it asks its program's quiet session to leave; another program's newcomer then comes
    // before it in turn, and the waiting room has room for one.
    CO_ASSERT_TRUE(co_await async::timeout(5s, quiet.cut()));
    const ClientSlot comes = table->enter(other);
    std::string turned_in;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(co_await reply_of(turned, turned_in), line(detail::not_carried_out())) << i;
    EXPECT_EQ(co_await reply_of(turned, turned_in), "<end>");
    EXPECT_TRUE(co_await async::timeout(5s, turned_session.join()));
    EXPECT_EQ(table->waiting(), 1u);
    EXPECT_TRUE(controller.commands->empty());
  }());
}

// A line once begun must end within the line time: a half line is a bad line and ends the session. A
// client that has begun nothing is not timed, nor is a subscriber that sends nothing more.
TEST(ClientSession, ALineBegunMustEndInTime) {
  using namespace std::chrono_literals;
  async::Runtime rt;
  FakeController controller(rt.executor());
  rt.block_on([&]() -> async::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto table = std::make_shared<ClientTable>(ClientLimits{8, 200ms, 1s});
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    std::vector<asio::ip::tcp::socket> clients;
    std::vector<async::JoinHandle<void>> sessions;
    for (int i = 0; i < 3; ++i) {
      clients.emplace_back(ex);
      co_await clients.back().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      asio::ip::tcp::socket server_side = co_await acceptor.async_accept(asio::use_awaitable);
      ClientSlot slot = table->enter({});
      sessions.push_back(async::spawn(ex, handle_client(std::move(server_side), std::nullopt, ClientAccess::ReadOnly,
                                                        controller.handle, services(), std::move(slot))));
    }
    auto& half = clients[0];
    auto& subscriber = clients[1];
    auto& quiet = clients[2];
    std::string half_in, subscriber_in, quiet_in;
    co_await asio::async_write(subscriber, asio::buffer(std::string("{\"cmd\":\"subscribe\"}\n")), asio::use_awaitable);
    EXPECT_NE((co_await reply_of(subscriber, subscriber_in)).find("\"type\":\"status\""), std::string::npos);
    co_await asio::async_write(half, asio::buffer(std::string("{\"cmd\":\"hel")), asio::use_awaitable);
    EXPECT_EQ(co_await reply_of(half, half_in), kBadRequest);
    EXPECT_EQ(co_await reply_of(half, half_in), "<end>");
    // Well past the line time: the quiet client is answered, the subscriber still gets its changes.
    co_await async::sleep(400ms);
    co_await asio::async_write(quiet, asio::buffer(std::string("{\"cmd\":\"hello\"}\n")), asio::use_awaitable);
    EXPECT_EQ(co_await reply_of(quiet, quiet_in), kHello);
    controller.status->send_if_modified([&](ipc::StatusSnapshot& s) {
      s.devices.push_back("x");
      return true;
    });
    EXPECT_NE((co_await reply_of(subscriber, subscriber_in)).find("\"devices\":[\"x\"]"), std::string::npos);
    for (auto& c : clients) c.close();
    for (auto& s : sessions) EXPECT_TRUE(co_await async::timeout(std::chrono::seconds(5), s.join()));
    EXPECT_EQ(table->size(), 0u);
  }());
}

// A socket each of whose writes first takes `cost`, as a pipe's do under Wine while its server is busy.
struct CostlyWrites {
  asio::ip::tcp::socket socket;
  std::chrono::steady_clock::duration cost{};

  using executor_type = asio::ip::tcp::socket::executor_type;
  executor_type get_executor() { return socket.get_executor(); }

  template <class B, class T>
  auto async_read_some(const B& b, T&& t) {
    return socket.async_read_some(b, std::forward<T>(t));
  }
  template <class B, class T>
  auto async_write_some(const B& b, T&& t) {
    return asio::async_initiate<T, void(std::error_code, std::size_t)>(
        [this](auto handler, const B& b) {
          auto timer = std::make_shared<asio::steady_timer>(socket.get_executor(), cost);
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) slot.assign([timer](asio::cancellation_type) { timer->cancel(); });
          timer->async_wait([this, timer, b, h = std::move(handler)](std::error_code ec) mutable {
            auto slot = asio::get_associated_cancellation_slot(h);
            if (slot.is_connected()) slot.clear();
            if (ec) {
              const auto ex = asio::get_associated_executor(h, socket.get_executor());
              asio::post(ex, [h = std::move(h)]() mutable { std::move(h)(asio::error::operation_aborted, 0); });
              return;
            }
            socket.async_write_some(b, std::move(h));
          });
        },
        t, b);
  }
};

// Asked to make room for another program's newcomer, a session carries out no request after the one in
// hand, which it answers also when the doctor or the controller takes longer than the leave time (that
// bounds only the waits on the client); a newcomer that sent its request while it waited for its place
// has that request carried out (also one longer than the read buffer), even when asked to leave as soon
// as it has the place. Then every further line its client has sent, or sends without pausing for the
// quiet time (also the rest of a line begun), is answered that it was not carried out, one line each in
// order, and the connection closes; a client that never pauses is closed at the leave time, the
// newcomer placed long before.
TEST(ClientSession, ASessionAskedToLeaveEndsBetweenRequests) {
  using namespace std::chrono_literals;
  // A doctor run that takes `run`, telling when it has begun.
  class SlowDoctor final : public DoctorFn {
   public:
    SlowDoctor(std::chrono::steady_clock::duration run, async::Notify begun) : run_(run), begun_(std::move(begun)) {}
    async::awaitable<std::vector<ipc::Check>> call() const override {
      begun_.notify_one();
      co_await async::sleep(run_);
      co_return co_await FixedDoctor().call();
    }

   private:
    std::chrono::steady_clock::duration run_;
    async::Notify begun_;
  };
  const std::string hello = "{\"cmd\":\"hello\"}\n";
  std::string long_hello = "{\"cmd\":\"hello\"}";
  long_hello.resize(3 * ipc::kReadBufferSize, ' ');
  long_hello += "\n";
  struct Case {
    const char* what;
    std::string requests;
    std::chrono::steady_clock::duration work;  // the doctor's run or the controller's answer; asked once begun
    std::chrono::steady_clock::duration leave_time;
    // Kinds of reply line: "refused" for not carried out, "<end>" when the connection closed.
    std::vector<std::string> replies;
    std::vector<std::string> commands = {};
    // The session under test comes when both places are taken, from a program of its own, and is asked to
    // leave once it has a place, before it has read a line.
    bool waited = false;
    // Sent once the session is asked to leave, each once the reply before it is read; then the client
    // ends its sending.
    std::vector<std::string> then_sends = {};
    // Once asked, the client sends a hello every 20 ms until the connection closes (its refusals are
    // listed as one), and the newcomer has its place while it still does.
    bool keeps_sending = false;
    std::chrono::steady_clock::duration quiet = 100ms;
    std::chrono::steady_clock::duration write_cost = {};  // what each of the session's writes takes
  };
  // The doctor's reply, then `n` refusals and the end.
  const auto doctor_then_refused = [](std::size_t n) {
    std::vector<std::string> r{"doctor"};
    r.insert(r.end(), n, "refused");
    r.push_back("<end>");
    return r;
  };
  std::string many_hellos;
  for (int i = 0; i < 2000; ++i) many_hellos += hello;
  const Case cases[] = {
      {"waiting for its next request", hello, {}, 1h, {"hello", "<end>"}},
      {"subscribed", "{\"cmd\":\"subscribe\"}\n", {}, 1h, {"status", "<end>"}},
      {"running a doctor, requests behind it",
       "{\"cmd\":\"doctor\"}\n{\"cmd\":\"hello\"}\n{\"cmd\":\"connect\"}\nnot json\n",
       100ms,
       1h,
       {"doctor", "refused", "refused", "refused", "<end>"}},
      {"running a doctor longer than the leave time", "{\"cmd\":\"doctor\"}\n", 600ms, 100ms, {"doctor", "<end>"}},
      {"a command the controller answers after the leave time, a request behind it",
       "{\"cmd\":\"set_settings\",\"strict_dns\":false}\n{\"cmd\":\"disconnect\"}\n",
       600ms,
       100ms,
       {"ok", "refused", "<end>"},
       {"set_settings strict_dns=false"}},
      {"a newcomer that sent a request while it waited, a request behind it",
       "{\"cmd\":\"hello\"}\n{\"cmd\":\"status\"}\n",
       {},
       1h,
       {"hello", "refused", "<end>"},
       {},
       true},
      {"a newcomer that sent a request longer than the read buffer while it waited",
       long_hello + "{\"cmd\":\"connect\"}\n",
       {},
       1h,
       {"hello", "refused", "<end>"},
       {},
       true},
      {"its client sends its next requests once it has read each reply",
       hello,
       {},
       1h,
       {"hello", "refused", "refused", "<end>"},
       {},
       false,
       {"{\"cmd\":\"disconnect\"}\n", hello},
       false,
       5s},
      {"a line begun as it is asked, ended after",
       hello + "{\"cmd\":\"sta",
       {},
       1h,
       {"hello", "refused", "<end>"},
       {},
       false,
       {"tus\"}\n"},
       false,
       5s},
      {"a line begun and never ended", hello + "{\"cmd\":\"sta", {}, 1h, {"hello", "refused", "<end>"}},
      {"a client that never pauses", hello, {}, 2s, {"hello", "refused", "<end>"}, {}, false, {}, true, 500ms},
      {"many requests sent behind a doctor run, each write of the session costly",
       "{\"cmd\":\"doctor\"}\n" + many_hellos,
       100ms,
       1s,
       doctor_then_refused(2000),
       {},
       false,
       {},
       false,
       100ms,
       1ms},
  };
  // A hello every 20 ms until a write fails.
  const auto keep_sending = [&hello](asio::ip::tcp::socket& client) -> async::awaitable<void> {
    for (;;) {
      auto [ec, n] = co_await asio::async_write(client, asio::buffer(hello), async::kUse);
      if (ec) co_return;
      co_await async::sleep(20ms);
    }
  };
  const std::string refused = R"({"type":"error","reason":{"code":"internal","detail":"not carried out: the )"
                              R"(service is closing this connection to make room for another client; connect again"}})";
  // One worker: a session placed from the waiting room runs only once the test has asked it to leave.
  async::Runtime rt(async::Runtime::Options{.workers = 1});
  rt.block_on([&]() -> async::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    const ClientOwner program{"S-1-5-21-1", 10}, other{"S-1-5-21-1", 20}, waiting{"S-1-5-21-1", 30};
    for (const Case& c : cases) {
      const async::Notify begun;
      FakeController controller(ex, nullptr, std::make_shared<const SlowAnswers>(SlowAnswers{c.work, begun}));
      auto slow = std::make_shared<Services>(*services());
      slow->doctor = std::make_shared<SlowDoctor>(c.work, begun);
      auto table =
          std::make_shared<ClientTable>(ClientLimits{c.waited ? 4u : 2u, 10s, 10s, kMaxWaiting, c.leave_time, c.quiet});
      // The program holds both places: one it keeps busy, and the session under test, the newest. Or it holds
      // three, the newest of which makes room for the session under test, whose program then holds two.
      const ClientSlot busy = table->enter(program);
      std::optional<ClientSlot> more, own, second;
      if (c.waited) {
        more = table->enter(program);
        own = table->enter(waiting);
        second = table->enter(program);
      }
      asio::ip::tcp::socket client(ex);
      co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
      asio::ip::tcp::socket server_side = co_await acceptor.async_accept(asio::use_awaitable);
      // Entered as the accept loop enters it, not heard from yet.
      auto session = async::spawn(ex, handle_client(CostlyWrites{std::move(server_side), c.write_cost},
                                                    std::string("S-1-5-21-1"), ClientAccess::Full, controller.handle,
                                                    slow, table->enter(c.waited ? waiting : program, false)));
      co_await asio::async_write(client, asio::buffer(c.requests), asio::use_awaitable);
      std::string in;
      std::vector<std::string> got;
      if (c.waited) {
        // Heard from, it asks the program's second to leave, and has its place once that one has gone.
        EXPECT_TRUE(co_await async::timeout(5s, second->cut())) << c.what;
        second.reset();
      } else if (c.work == std::chrono::steady_clock::duration{}) {
        got.push_back(co_await reply_of(client, in));
      } else {
        EXPECT_TRUE(co_await async::timeout(5s, begun.notified())) << c.what;
      }
      const ClientSlot newcomer = table->enter(other);
      const auto placed = async::spawn(ex, newcomer.placed());
      for (const std::string& bytes : c.then_sends) {
        co_await asio::async_write(client, asio::buffer(bytes), asio::use_awaitable);
        got.push_back(co_await reply_of(client, in));
      }
      if (!c.then_sends.empty()) client.shutdown(asio::socket_base::shutdown_send);
      std::optional<async::JoinHandle<void>> sender;
      if (c.keeps_sending) sender = async::spawn(ex, keep_sending(client));
      for (;;) {
        got.push_back(co_await reply_of(client, in));
        if (c.keeps_sending && got.back() == refused && got.end()[-2] != refused) {
          const auto joined = co_await async::timeout(5s, placed.join());
          EXPECT_TRUE(joined && !session.is_finished()) << c.what;
        }
        if (got.back().starts_with("<")) break;
      }
      if (sender) co_await sender->join();
      // A whole reply line, by its type.
      for (std::string& g : got) {
        if (g == refused) {
          g = "refused";
        } else if (g.starts_with("{\"type\":\"") && g.ends_with("}")) {
          g = g.substr(9, g.find('"', 9) - 9);
        }
      }
      if (c.keeps_sending) got.erase(std::unique(got.begin(), got.end()), got.end());
      EXPECT_EQ(got, c.replies) << c.what;
      EXPECT_TRUE(co_await async::timeout(5s, session.join())) << c.what;
      const auto joined = co_await async::timeout(5s, placed.join());
      EXPECT_TRUE(joined && joined->has_value() && **joined) << c.what;
      EXPECT_FALSE(busy.leaving()) << c.what;
      EXPECT_EQ(*controller.commands, c.commands) << c.what;
    }
  }());
}

// The stop's Shutdown message waits for room in a full command channel; it is not dropped.
TEST(ControllerStop, ShutdownWaitsForRoom) {
  async::Runtime rt;
  Channels parts = channels();
  rt.block_on([&]() -> async::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<async::OneshotReceiver<controller::Ack>> replies;
    for (std::size_t i = 0; i < controller::kCommandCapacity; ++i) {
      auto [reply_tx, reply_rx] = async::oneshot<controller::Ack>();
      controller::Command disconnect(Command::Disconnect{});
      ControllerMessage message(ControllerMessage::Request{std::move(disconnect), std::move(reply_tx)});
      CO_ASSERT_TRUE(parts.handle.commands.try_send(std::move(message)) == async::SendStatus::Ok);
      replies.push_back(std::move(reply_rx));
    }
    auto stop = async::spawn(ex, controller::shutdown(parts.handle.commands));
    co_await async::sleep(std::chrono::milliseconds(50));
    EXPECT_FALSE(stop.is_finished());
    // Room for one more: the Shutdown message is the seventeenth in line.
    for (std::size_t i = 0; i < controller::kCommandCapacity; ++i)
      CO_ASSERT_TRUE(parts.commands.try_recv().has_value());
    auto last = co_await parts.commands.recv();
    CO_ASSERT_TRUE(last.has_value());
    auto* shutdown = std::get_if<ControllerMessage::Shutdown>(&last->kind);
    CO_ASSERT_TRUE(shutdown != nullptr);
    shutdown->reply.send(controller::Ack{});
    const auto ended = co_await async::timeout(std::chrono::seconds(5), stop.join());
    EXPECT_TRUE(ended.has_value());
  }());
}

TEST(ClientSession, RejectedClients) {
  async::Runtime rt;
  rt.block_on([&]() -> async::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // One that writes a line is answered at once.
    SharedStream stream = memory_stream(ex, "{\"cmd\":\"connect\"}\n");
    co_await reject_client(stream);
    EXPECT_EQ(lines_of(stream.s->written()), std::vector<std::string>{kNotAllowed});
    // One that writes nothing is answered when the wait is over.
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    asio::ip::tcp::socket server_side = co_await acceptor.async_accept(asio::use_awaitable);
    auto task = async::spawn(ex, reject_client(std::move(server_side), {}, std::chrono::milliseconds(50)));
    std::string got;
    co_await asio::async_read_until(client, asio::dynamic_buffer(got), '\n', asio::use_awaitable);
    EXPECT_EQ(got, kNotAllowed + "\n");
    co_await task.join();
  }());
}

}  // namespace
}  // namespace qv::server
