#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qv-base/log.h"
#include "qv-controller/controller_state.h"
#include "qv-controller/controller_test_util.h"
#include "testing/support/file_faults.h"

#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace qv::controller::testing {
namespace {

using ipc::ErrorCode;
using ipc::ErrorReason;
using ipc::EventKind;

settings::Stored stored(bool auto_connect, bool user_disconnected, std::optional<std::string> chosen,
                        bool strict_dns = true) {
  settings::Stored s;
  s.auto_connect = auto_connect;
  s.user_disconnected = user_disconnected;
  s.chosen_serial = std::move(chosen);
  s.strict_dns = strict_dns;
  return s;
}

enum class Next { Unchanged, Now, None };

struct CommandCase {
  const char* name;
  Command command;
  // Before: a session on phone "A" (device 1) when set, with an open "channel" issue when `issue`.
  bool session = false;
  bool issue = false;
  settings::Stored before = settings::Stored{};
  bool requested = false;
  bool pending = false;  // a connect attempt is scheduled
  bool error = false;    // the last attempt failed
  // After.
  settings::Stored after = settings::Stored{};
  bool session_after = false;
  bool requested_after = false;
  bool error_after = false;
  std::uint32_t failures_after = 3;  // every case starts with 3
  Next next = Next::Unchanged;
  std::vector<EventKind> events{};   // recorded by the command
  std::vector<std::string> calls{};  // made on the backend
};

class Commands : public ControllerTest {
 protected:
  // Hands `message` to the controller as the loop would; true when the task would end.
  bool handle(ControllerMessage message) { return block_on(handle_message(c(), std::move(message))); }
  // Sends `command` and checks that it was acknowledged.
  void command(Command cmd) {
    auto [reply, ack] = async::oneshot<Ack>();
    EXPECT_FALSE(handle(ControllerMessage::Request{std::move(cmd), std::move(reply)}));
    EXPECT_TRUE(ack.try_recv());
  }
  // For the next case of a table: no history, no settings file.
  void forget_files() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  void open_issue() {
    for (int i = 0; i < 2; ++i) c().health.apply_transitions(c().health.sample(monitor::Item::Channel, false, kWall0));
    ASSERT_TRUE(c().health.cause());
  }
};

TEST_F(Commands, Table) {
  const ErrorReason gone(ErrorCode::PhoneGone);
  const CommandCase cases[] = {
      {.name = "connect to another phone ends the session",
       .command = Command::Connect{ipc::PhoneChoice::Serial{"B"}},
       .session = true,
       .before = stored(true, true, "A"),
       .error = true,
       .after = stored(true, false, "B"),
       .requested_after = true,
       .failures_after = 0,
       .next = Next::Now,
       .events = {EventKind::TunnelStopped},
       .calls = {"stop"}},
      {.name = "connect to the session's phone keeps it",
       .command = Command::Connect{ipc::PhoneChoice::Serial{"A"}},
       .session = true,
       .before = stored(true, false, "A"),
       .error = true,
       .after = stored(true, false, "A"),
       .session_after = true,
       .requested_after = true,
       .failures_after = 0,
       .next = Next::Now},
      {.name = "connect automatically keeps the stored choice",
       .command = Command::Connect{ipc::PhoneChoice::Auto{}},
       .before = stored(false, true, "B"),
       .after = stored(false, false, "B"),
       .requested_after = true,
       .failures_after = 0,
       .next = Next::Now},
      {.name = "disconnect without a session",
       .command = Command::Disconnect{},
       .before = stored(true, false, "A"),
       .requested = true,
       .pending = true,
       .error = true,
       .after = stored(true, true, std::nullopt),
       .next = Next::None},
      {.name = "disconnect ends the session",
       .command = Command::Disconnect{},
       .session = true,
       .before = stored(false, false, std::nullopt),
       .requested = true,
       .after = stored(false, true, std::nullopt),
       .next = Next::None,
       .events = {EventKind::TunnelStopped},
       .calls = {"stop"}},
      {.name = "strict DNS off while connected",
       .command = Command::SetSettings{std::nullopt, std::nullopt, false},
       .session = true,
       .after = stored(true, false, std::nullopt, false),
       .session_after = true,
       .calls = {"set_strict_dns off"}},
      {.name = "auto-connect off while connected keeps the wish",
       .command = Command::SetSettings{std::nullopt, false, std::nullopt},
       .session = true,
       .after = stored(false, false, std::nullopt),
       .session_after = true,
       .requested_after = true},
      {.name = "auto-connect off while retrying keeps the wish",
       .command = Command::SetSettings{std::nullopt, false, std::nullopt},
       .pending = true,
       .error = true,
       .after = stored(false, false, std::nullopt),
       .requested_after = true,
       .next = Next::Now},
      {.name = "auto-connect off with only a failure on record",
       .command = Command::SetSettings{std::nullopt, false, std::nullopt},
       .error = true,
       .after = stored(false, false, std::nullopt),
       .requested_after = true,
       .next = Next::Now},
      {.name = "auto-connect off while idle",
       .command = Command::SetSettings{std::nullopt, false, std::nullopt},
       .after = stored(false, false, std::nullopt)},
      {.name = "auto-connect off after a disconnect",
       .command = Command::SetSettings{std::nullopt, false, std::nullopt},
       .before = stored(true, true, std::nullopt),
       .pending = true,
       .after = stored(false, true, std::nullopt)},
      {.name = "nothing given re-arms",
       .command = Command::SetSettings{std::nullopt, std::nullopt, std::nullopt},
       .before = stored(true, false, "A"),
       .error = true,
       .after = stored(true, false, "A"),
       .next = Next::Now},
      {.name = "another phone chosen ends the session",
       .command = Command::SetSettings{ipc::PhoneChoice::Serial{"B"}, std::nullopt, std::nullopt},
       .session = true,
       .after = stored(true, false, "B"),
       .next = Next::Now,
       .events = {EventKind::TunnelStopped},
       .calls = {"stop"}},
      {.name = "automatic choice keeps the session",
       .command = Command::SetSettings{ipc::PhoneChoice::Auto{}, true, std::nullopt},
       .session = true,
       .before = stored(true, false, "A"),
       .after = stored(true, false, std::nullopt),
       .session_after = true},
      {.name = "suspend keeps the session and ends the issue",
       .command = Command::Power{true},
       .session = true,
       .issue = true,
       .error = true,
       .after = stored(true, false, std::nullopt),
       .session_after = true,
       .error_after = true,
       .events = {EventKind::Issue}},
      {.name = "resume while connected does not reconnect",
       .command = Command::Power{false},
       .session = true,
       .after = stored(true, false, std::nullopt),
       .session_after = true},
      {.name = "resume while disconnected connects at once",
       .command = Command::Power{false},
       .error = true,
       .after = stored(true, false, std::nullopt),
       .error_after = true,
       .failures_after = 0,
       .next = Next::Now},
      {.name = "resume when no connection is wanted",
       .command = Command::Power{false},
       .before = stored(true, true, std::nullopt),
       .after = stored(true, true, std::nullopt)},
  };
  for (const CommandCase& cc : cases) {
    SCOPED_TRACE(cc.name);
    forget_files();
    Controller& ctl = make();
    auto script = std::make_shared<BackendScript>();
    ctl.usbmux_listening = true;
    ctl.devices = {phone("A", 1), phone("B", 2)};
    ctl.settings.stored = cc.before;
    ctl.connect_requested = cc.requested;
    ctl.failures = 3;
    const MonoTime earlier = time_->now() - 1s;
    if (cc.pending) ctl.next_connect_attempt = earlier;
    if (cc.error) ctl.last_error = gone;
    ctl.next_usbmuxd_attempt = time_->now() + 1h;
    if (cc.session) {
      ctl.session = fake_session("A", 1, script);
      ctl.health.session_started("s", kWall0 - 60s);
      if (cc.issue) open_issue();
    }
    const std::size_t recorded_before = recorded().size();
    time_->advance(1s);

    command(cc.command);

    EXPECT_EQ(ctl.settings.stored, cc.after);
    EXPECT_EQ(ctl.session.has_value(), cc.session_after);
    EXPECT_EQ(ctl.connect_requested, cc.requested_after);
    EXPECT_EQ(ctl.last_error.has_value(), cc.error_after);
    EXPECT_EQ(ctl.failures, cc.failures_after);
    switch (cc.next) {
      case Next::Unchanged:
        EXPECT_EQ(ctl.next_connect_attempt, cc.pending ? std::optional<MonoTime>(earlier) : std::nullopt);
        break;
      case Next::Now:
        EXPECT_EQ(ctl.next_connect_attempt, time_->now());
        break;
      case Next::None:
        EXPECT_FALSE(ctl.next_connect_attempt);
        break;
    }
    const auto all = recorded();
    std::vector<EventKind> added;
    for (std::size_t i = recorded_before; i < all.size(); ++i) added.push_back(all[i].kind);
    EXPECT_EQ(added, cc.events);
    if (!cc.events.empty() && cc.events.back() == EventKind::TunnelStopped) {
      EXPECT_FALSE(all.back().detail);
    }
    EXPECT_EQ(script->taken(), cc.calls);
    // The status was published before the reply.
    EXPECT_EQ(snapshot(built_->handle), build_status(ctl));
  }
}

// ---- A settings file that could not be read at start ----

class UnreadSettings : public Commands {
 protected:
  std::filesystem::path path() const { return root_ / "data" / "settings.json"; }
  // A folder in the file's place cannot be read as the file.
  Controller& make_unread() {
    std::filesystem::create_directories(path() / "occupied");
    ControllerConfig cfg = config();
    cfg.settings = SettingsSource{SettingsSource::File{path()}};
    Controller& ctl = make(std::move(cfg));
    EXPECT_TRUE(ctl.settings.unread);
    ctl.usbmux_listening = true;
    ctl.devices = {phone("A", 1), phone("B", 2)};
    ctl.next_usbmuxd_attempt = time_->now() + 1h;
    return ctl;
  }
  // The next case of a table: a session on phone A runs on the defaults while the file is unread; the
  // file then reads as `file`. The session's backend script.
  std::shared_ptr<BackendScript> next_case_with_session(const settings::Stored& file) {
    forget_files();
    Controller& ctl = make_unread();
    auto script = std::make_shared<BackendScript>();
    ctl.session = fake_session("A", 1, script);
    ctl.health.session_started("s", kWall0);
    make_readable(file);
    return script;
  }
  void make_readable(const settings::Stored& s) {
    std::filesystem::remove_all(path());
    std::ofstream(path(), std::ios::binary) << settings::encode(s);
  }
  settings::Stored in_file() const {
    std::ifstream in(path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto read = settings::decode(text.str());
    EXPECT_TRUE(read) << text.str();
    return read ? *read : settings::Stored{};
  }
  bool nothing_written() const {
    return std::filesystem::is_directory(path()) &&
           !std::filesystem::exists(std::filesystem::path(path()).replace_extension("json.tmp"));
  }
};

// A settings command that names no phone keeps the one the file chose, whether the file reads before the
// command or only after it; the fields the command did not touch are never written from the defaults.
TEST_F(UnreadSettings, ASettingsCommandKeepsTheChosenPhone) {
  const settings::Stored users = stored(true, false, "B", false);
  for (const bool reads_first : {true, false}) {
    SCOPED_TRACE(reads_first ? "the file reads before the command" : "the file reads after it");
    forget_files();
    Controller& ctl = make_unread();
    if (reads_first) make_readable(users);
    command(Command::SetSettings{std::nullopt, false, std::nullopt});
    if (!reads_first) {
      EXPECT_TRUE(nothing_written());
      make_readable(users);
      command(Command::Power{true});  // any command reads the file again first
    }
    const settings::Stored expected = stored(false, false, "B", false);
    EXPECT_EQ(ctl.settings.stored, expected);
    EXPECT_EQ(in_file(), expected);
    EXPECT_EQ(snapshot(built_->handle).settings, (ipc::SettingsView{false, "B", false}));
  }
}

// Changes that leave the defaults in memory as they were still count once the file reads: strict DNS on
// and a connect win over a file that says strict DNS off and the user disconnected.
TEST_F(UnreadSettings, ChangesEqualToTheDefaultsAreKept) {
  Controller& ctl = make_unread();
  command(Command::SetSettings{std::nullopt, std::nullopt, true});
  command(Command::Connect{ipc::PhoneChoice::Auto{}});
  EXPECT_TRUE(nothing_written());
  make_readable(stored(true, true, "B", false));
  command(Command::Power{true});
  EXPECT_EQ(ctl.settings.stored, stored(true, false, "B", true));
  EXPECT_EQ(in_file(), ctl.settings.stored);
  EXPECT_TRUE(ctl.wants_connection());
  EXPECT_TRUE(ctl.next_connect_attempt);
}

// What the file says, once read, is acted on as the same command would act on it: several fields at once
// included.
TEST_F(UnreadSettings, TheFileReadUnderASessionIsActedOn) {
  struct Case {
    const char* name;
    settings::Stored file;
    bool session_after;
    bool requested_after;
    bool armed;  // a connect is armed for now
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"as the defaults", stored(true, false, std::nullopt), true, false, false, {}},
      {"the session's phone chosen", stored(true, false, "A"), true, false, false, {}},
      {"the user disconnected", stored(true, true, std::nullopt), false, false, false, {"stop"}},
      {"another phone chosen", stored(true, false, "B"), false, false, true, {"stop"}},
      // The session ran on the defaults; the user never asked for it.
      {"auto-connect off", stored(false, false, std::nullopt), false, false, false, {"stop"}},
      {"strict DNS off", stored(true, false, std::nullopt, false), true, false, false, {"set_strict_dns off"}},
      {"all at once", stored(false, true, "B", false), false, false, false, {"set_strict_dns off", "stop"}},
  };
  for (const Case& cc : cases) {
    SCOPED_TRACE(cc.name);
    auto script = next_case_with_session(cc.file);
    Controller& ctl = c();
    time_->advance(1s);

    command(Command::Power{true});

    EXPECT_EQ(ctl.settings.stored, cc.file);
    EXPECT_EQ(ctl.session.has_value(), cc.session_after);
    EXPECT_EQ(ctl.connect_requested, cc.requested_after);
    EXPECT_EQ(ctl.next_connect_attempt, cc.armed ? std::optional<MonoTime>(time_->now()) : std::nullopt);
    EXPECT_EQ(script->taken(), cc.calls);
    if (ctl.session) {
      EXPECT_EQ(ctl.session->strict_dns == ipc::StrictDnsState(ipc::StrictDnsState::On{}), cc.file.strict_dns);
    }
    EXPECT_EQ(snapshot(built_->handle), build_status(ctl));
  }
}

// The connect that the defaults scheduled reads the file first: a user who had disconnected, or who had
// turned auto-connect off and not asked to connect, is not connected.
TEST_F(UnreadSettings, AConnectReadsTheFileFirst) {
  for (const settings::Stored& file : {stored(true, true, std::nullopt), stored(false, false, std::nullopt)}) {
    SCOPED_TRACE(settings::encode(file));
    forget_files();
    Controller& ctl = make_unread();
    ctl.devices = {phone("A", 1)};
    ctl.next_connect_attempt = time_->now();
    make_readable(file);
    auto events = async::channel<SessionEvent>(kSessionEventCapacity).first;
    block_on(connect(ctl, events));
    EXPECT_EQ(ctl.settings.stored, file);
    EXPECT_FALSE(ctl.connect_requested);
    EXPECT_FALSE(ctl.next_connect_attempt);
    EXPECT_FALSE(ctl.connecting);
    EXPECT_EQ(ctl.session_counter, 0u);  // no attempt was made
    EXPECT_FALSE(ctl.last_error);
    EXPECT_EQ(build_status(ctl).state, ipc::PhoneState(ipc::PhoneState::Idle{}));
  }
}

// A command that comes with the file's first read is laid together with what the file says, and the
// controller acts once on the result: the running phone named again keeps its session although the file
// chose another, and strict DNS asked for again is switched once, not off for the file and on again.
TEST_F(UnreadSettings, ACommandAndTheFileReadWithItAreActedOnOnce) {
  struct Case {
    const char* name;
    Command command;
    settings::Stored after;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"connect to the running phone",
       Command::Connect{ipc::PhoneChoice::Serial{"A"}},
       stored(true, false, "A", false),
       {"set_strict_dns off"}},
      {"the running phone chosen",
       Command::SetSettings{ipc::PhoneChoice::Serial{"A"}, std::nullopt, std::nullopt},
       stored(true, false, "A", false),
       {"set_strict_dns off"}},
      {"strict DNS on again",
       Command::SetSettings{ipc::PhoneChoice::Serial{"A"}, std::nullopt, true},
       stored(true, false, "A", true),
       {"set_strict_dns on"}},
  };
  for (const Case& cc : cases) {
    SCOPED_TRACE(cc.name);
    auto script = next_case_with_session(stored(true, false, "B", false));
    Controller& ctl = c();

    command(cc.command);

    ASSERT_TRUE(ctl.session);
    EXPECT_EQ(ctl.settings.stored, cc.after);
    EXPECT_EQ(in_file(), cc.after);
    EXPECT_EQ(script->taken(), cc.calls);
    EXPECT_EQ(recorded_kinds(), (std::vector<EventKind>{EventKind::TunnelStarted}));
  }
}

// A file that reads again but is malformed is handled as at start: kept beside it as settings.json.bad,
// the defaults in its place with the changes made meanwhile laid over them, all written. When the .bad name
// is taken the move fails: told once, nothing written, and tried again at each read until it succeeds.
// A restart then finds every change.
TEST_F(UnreadSettings, AFileThatReadsMalformedIsMovedAsideAndTheChangesWritten) {
  log::Capture capture(log::LevelFilter::Warn);
  Controller& ctl = make_unread();
  command(Command::SetSettings{std::nullopt, std::nullopt, false});
  std::filesystem::remove_all(path());
  const std::string truncated = R"({"version": 1, "auto_connect": true, "strict_d)";
  std::ofstream(path(), std::ios::binary) << truncated;
  const std::filesystem::path bad = std::filesystem::path(path()) += ".bad";
  std::filesystem::create_directories(bad / "taken");

  command(Command::SetSettings{std::nullopt, false, std::nullopt});
  command(Command::Connect{ipc::PhoneChoice::Serial{"B"}});
  EXPECT_TRUE(ctl.settings.unread);
  EXPECT_TRUE(std::filesystem::is_directory(bad));
  const auto count = [&](std::string_view text) {
    int n = 0;
    for (const auto& r : capture.records()) n += r.message.find(text) != std::string::npos;
    return n;
  };
  EXPECT_EQ(count("can't keep malformed settings as " + bad.string()), 1);
  EXPECT_EQ(count("has not been read; changes wait in memory"), 1);  // the first change that waits

  std::filesystem::remove_all(bad);
  command(Command::Power{true});
  const settings::Stored expected = stored(false, false, "B", false);
  EXPECT_FALSE(ctl.settings.unread);
  EXPECT_EQ(ctl.settings.stored, expected);
  EXPECT_EQ(in_file(), expected);
  std::ifstream kept(bad, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), truncated);
  EXPECT_EQ(settings::load(path()).stored, expected);  // the next start
}

// Changes still waiting at shutdown are written when the file reads by then; when it still does not, a
// WARN names each of them.
TEST_F(UnreadSettings, ChangesWaitingAtShutdownAreWrittenOrNamed) {
  for (const bool reads : {true, false}) {
    SCOPED_TRACE(reads ? "the file reads by then" : "it still does not");
    forget_files();
    log::Capture capture(log::LevelFilter::Info);
    make_unread();
    command(Command::SetSettings{ipc::PhoneChoice::Serial{"B"}, std::nullopt, false});
    if (reads) make_readable(stored(false, false, std::nullopt));

    auto [reply, ack] = async::oneshot<Ack>();
    EXPECT_TRUE(handle(ControllerMessage::Shutdown{std::move(reply)}));
    EXPECT_TRUE(ack.try_recv());

    if (reads) {
      EXPECT_EQ(in_file(), stored(false, false, "B", false));
      EXPECT_TRUE(capture.contains(log::Level::Info, "read again; the changes made meanwhile are written"));
      EXPECT_EQ(snapshot(built_->handle).settings, (ipc::SettingsView{false, "B", false}));
    } else {
      EXPECT_TRUE(nothing_written());
      EXPECT_TRUE(capture.contains(log::Level::Warn, "can't write settings at " + path().string() +
                                                         " before the end (it still can't be read); lost: "
                                                         R"({"chosen_serial":"B","strict_dns":false})"));
    }
  }
}

// While changes wait, the tick reads the file again every 2 s, not on every tick, and writes them once it
// reads: no command has to come first.
TEST_F(UnreadSettings, TheTickWritesWaitingChangesOnceTheFileReads) {
  log::Capture capture(log::LevelFilter::Debug);
  Controller& ctl = make_unread();
  auto events = async::channel<SessionEvent>(kSessionEventCapacity).first;
  block_on(on_tick(ctl, events));
  EXPECT_FALSE(capture.contains(log::Level::Debug, "still can't be read"));  // nothing waits yet
  command(Command::SetSettings{std::nullopt, std::nullopt, false});
  capture.clear();
  for (int i = 0; i < 17; ++i) {  // 4 s of ticks
    block_on(on_tick(ctl, events));
    time_->advance(kTickPeriod);
  }
  int reads = 0;
  for (const auto& r : capture.records()) reads += r.message.find("still can't be read") != std::string::npos;
  EXPECT_EQ(reads, 3);  // at 0, 2 and 4 s
  EXPECT_TRUE(nothing_written());

  make_readable(stored(true, true, "A"));
  time_->advance(2s);
  block_on(on_tick(ctl, events));
  EXPECT_EQ(in_file(), stored(true, true, "A", false));
  EXPECT_FALSE(settings::changes_wait(ctl.settings));
}

// ---- Settings writes ----

// Makes every write of the settings file fail while it lives: natively the disk is full; on Windows a
// stale temporary file is held open by another program, so that it cannot be made new.
class WriteFault {
 public:
  explicit WriteFault(const std::filesystem::path& settings)
      : held_(std::filesystem::path(settings).replace_extension("json.tmp")) {
    if constexpr (::qv::testing::FullDisk::kPossible) full_.emplace();
    if constexpr (::qv::testing::HeldFile::kPossible) {
      EXPECT_TRUE(held_.held());
    }
  }

 private:
  ::qv::testing::HeldFile held_;
  std::optional<::qv::testing::FullDisk> full_;
};

class SettingsWrites : public UnreadSettings {
 protected:
  // The controller on a settings file that reads (written at start).
  Controller& make_read() {
    std::filesystem::create_directories(path().parent_path());
    ControllerConfig cfg = config();
    cfg.settings = SettingsSource{SettingsSource::File{path()}};
    return make(std::move(cfg));
  }
  void tick() {
    auto events = async::channel<SessionEvent>(kSessionEventCapacity).first;
    block_on(on_tick(c(), events));
  }
  void shut_down() {
    auto [reply, ack] = async::oneshot<Ack>();
    EXPECT_TRUE(handle(ControllerMessage::Shutdown{std::move(reply)}));
    EXPECT_TRUE(ack.try_recv());
  }
  static int count(const log::Capture& capture, std::optional<log::Level> level, std::string_view text) {
    int n = 0;
    for (const auto& r : capture.records())
      n += (!level || r.level == *level) && r.message.find(text) != std::string::npos;
    return n;
  }
};

// A change whose write fails stays in force and waits: the tick tries the write again every 2 s, however
// many commands come (told once at WARN, then at DEBUG) and, once it succeeds, says so at INFO; still
// unwritten at shutdown, the change is named as lost. The same holds when the write that fails is the tick's first
// after a file that could not be read at start: the changes made meanwhile are not dropped.
TEST_F(SettingsWrites, AChangeWhoseWriteFailsWaitsAndIsTriedAgain) {
  constexpr std::string_view kTriedAgain = "changes wait in memory and are tried again";
  const settings::Stored expected = stored(false, true, std::nullopt, false);
  for (const bool unread : {false, true}) {
    for (const bool fault_goes : {true, false}) {
      SCOPED_TRACE(std::string(unread ? "unread at start" : "read at start") +
                   (fault_goes ? ", the fault goes" : ", the fault stays"));
      forget_files();
      log::Capture capture(log::LevelFilter::Debug);
      std::optional<WriteFault> fault;
      settings::Stored on_disk;
      if (unread) {
        make_unread();
        command(Command::SetSettings{ipc::PhoneChoice::Serial{"B"}, false, false});
        command(Command::Disconnect{});
        on_disk = stored(true, false, "A");
        make_readable(on_disk);
        fault.emplace(path());
      } else {
        make_read();
        fault.emplace(path());
        command(Command::SetSettings{ipc::PhoneChoice::Serial{"B"}, false, false});
        command(Command::Disconnect{});
      }
      const int tried_by_commands = count(capture, std::nullopt, kTriedAgain);
      for (int i = 0; i < 17; ++i) {  // 4 s of ticks, and a command that changes nothing at each
        tick();
        command(Command::Power{i % 2 == 0});
        time_->advance(kTickPeriod);
      }
      EXPECT_EQ(count(capture, std::nullopt, kTriedAgain) - tried_by_commands, 3);  // at 0, 2 and 4 s
      EXPECT_EQ(count(capture, log::Level::Warn, kTriedAgain), 1);
      EXPECT_EQ(c().settings.stored, expected);  // in force meanwhile
      EXPECT_EQ(in_file(), on_disk);
      EXPECT_TRUE(settings::changes_wait(c().settings));

      if (fault_goes) {
        fault.reset();
        time_->advance(2s);
        tick();
        EXPECT_EQ(in_file(), expected);
        EXPECT_FALSE(settings::changes_wait(c().settings));
        EXPECT_EQ(count(capture, log::Level::Info, "written; the changes that waited are saved"), 1);
        shut_down();
        EXPECT_EQ(count(capture, log::Level::Warn, "before the end"), 0);
      } else {
        shut_down();
        fault.reset();
        EXPECT_EQ(in_file(), on_disk);
        const auto records = capture.records();
        ASSERT_FALSE(records.empty());
        const std::string& last = records.back().message;
        EXPECT_EQ(records.back().level, log::Level::Warn);
        EXPECT_TRUE(last.starts_with("can't write settings at " + path().string() + " before the end (can't ")) << last;
        // Only what the file says otherwise: read at start, it holds no chosen phone already.
        EXPECT_TRUE(last.ends_with(
            unread
                ? R"(); lost: {"auto_connect":false,"user_disconnected":true,"chosen_serial":null,"strict_dns":false})"
                : R"(); lost: {"auto_connect":false,"user_disconnected":true,"strict_dns":false})"))
            << last;
      }
      EXPECT_EQ(count(capture, log::Level::Warn, kTriedAgain), 1);
    }
  }
}

#ifdef __linux__
// Counts the times a file is put in place: every write ends by moving its temporary file over it.
class Placements {
 public:
  explicit Placements(const std::filesystem::path& file) : name_(file.filename().string()) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    // The move's other half too: the system merges an event into an equal one queued just before it.
    EXPECT_GE(inotify_add_watch(fd_, file.parent_path().c_str(), IN_MOVED_FROM | IN_MOVED_TO), 0);
  }
  ~Placements() { ::close(fd_); }
  Placements(const Placements&) = delete;
  Placements& operator=(const Placements&) = delete;
  // The placements so far (the system queues each as the rename returns).
  int count() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t len = ::read(fd_, buf, sizeof buf);
      if (len <= 0) break;
      for (std::size_t at = 0; at < static_cast<std::size_t>(len);) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if ((e->mask & IN_MOVED_TO) && e->len > 0 && name_ == e->name) ++count_;
        at += sizeof(inotify_event) + e->len;
      }
    }
    return count_;
  }

 private:
  std::string name_;
  int fd_ = -1;
  int count_ = 0;
};

// One command, one write of the settings file, so that a crash never leaves part of a command on disk:
// also when the command sets strict DNS beside other settings, and when it comes as the file reads again
// after it could not be read (what the file holds, the changes made meanwhile and the command's own go
// in one write).
TEST_F(SettingsWrites, OneCommandOneWrite) {
  struct Case {
    const char* name;
    bool unread;  // the file could not be read at start, and reads when the command comes
    Command command;
    int writes;
  };
  const Case cases[] = {
      {"phone, auto-connect and strict DNS", false, Command::SetSettings{ipc::PhoneChoice::Serial{"B"}, false, false},
       1},
      {"strict DNS alone", false, Command::SetSettings{std::nullopt, std::nullopt, false}, 1},
      {"connect", false, Command::Connect{ipc::PhoneChoice::Serial{"B"}}, 1},
      {"disconnect", false, Command::Disconnect{}, 1},
      {"nothing changed", false, Command::Power{true}, 0},
      {"phone, auto-connect and strict DNS as the file reads", true,
       Command::SetSettings{ipc::PhoneChoice::Serial{"B"}, false, false}, 1},
      {"nothing changed as the file reads", true, Command::Power{true}, 1},
  };
  for (const Case& cc : cases) {
    SCOPED_TRACE(cc.name);
    forget_files();
    if (cc.unread) {
      make_unread();
      command(Command::SetSettings{std::nullopt, std::nullopt, false});
      make_readable(stored(true, true, "A"));
    } else {
      make_read();
    }
    Placements placements(path());
    command(cc.command);
    EXPECT_EQ(placements.count(), cc.writes);
    EXPECT_EQ(in_file(), c().settings.stored);
  }
}
#endif

// The user's connect forgives the failures before it, also those of the session it keeps: should that session
// then end quickly, the back-off starts again from the connect rather than from the failures it started with.
TEST_F(Commands, AConnectToTheSessionsPhoneForgivesTheFailuresItStartedWith) {
  Controller& ctl = make();
  ctl.usbmux_listening = true;
  ctl.devices = {phone("A", 1)};
  ctl.failures = 4;
  keep_session(ctl, fake_session("A", 1, std::make_shared<BackendScript>()));
  const std::uint64_t number = ++ctl.session_counter;
  command(Command::Connect{ipc::PhoneChoice::Serial{"A"}});
  ASSERT_TRUE(ctl.session);
  time_->advance(1s);
  const SessionEventSender events = async::channel<SessionEvent>(kSessionEventCapacity).first;
  block_on(handle_session_event(ctl, SessionEvent::TaskEnded{number}, events));
  EXPECT_FALSE(ctl.session);
  EXPECT_EQ(ctl.failures, 1u);
  EXPECT_EQ(ctl.next_connect_attempt, time_->now() + 2s);
}

TEST_F(Commands, PowerLogsTheJudgeReset) {
  log::Capture capture(log::LevelFilter::Info);
  make();
  command(Command::Power{true});
  command(Command::Power{false});
  std::vector<std::string> lines;
  for (const auto& r : capture.records()) {
    if (r.target == kLogTarget) lines.push_back(r.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"health judge reset on suspend", "health judge reset on resume"}));
  EXPECT_EQ(c().next_usbmuxd_attempt, time_->now());
}

TEST_F(Commands, StrictDnsSwitchedOnButUnavailableIsRecorded) {
  Controller& ctl = make();
  auto script = std::make_shared<BackendScript>();
  script->strict_dns_on = ipc::StrictDnsState::Off{"no filtering engine"};
  ctl.session = fake_session("A", 1, script);
  ctl.session->strict_dns = ipc::StrictDnsState::Disabled{};
  ctl.settings.stored.strict_dns = false;
  command(Command::SetSettings{std::nullopt, std::nullopt, true});
  EXPECT_TRUE(ctl.settings.stored.strict_dns);
  ASSERT_TRUE(ctl.session);
  EXPECT_TRUE(ctl.session->backend);  // handed back after the switch
  EXPECT_EQ(ctl.session->strict_dns, ipc::StrictDnsState(ipc::StrictDnsState::Off{"no filtering engine"}));
  EXPECT_EQ(recorded_kinds().back(), EventKind::StrictDnsUnavailable);
  EXPECT_EQ(snapshot(built_->handle).strict_dns, ctl.session->strict_dns);
}

TEST_F(Commands, AFailedStrictDnsSwitchTearsTheTunnelDown) {
  log::Capture capture(log::LevelFilter::Error);
  Controller& ctl = make();
  auto script = std::make_shared<BackendScript>();
  script->throw_on_switch = true;
  ctl.session = fake_session("A", 1, script);
  ctl.health.session_started("s", kWall0);
  command(Command::SetSettings{std::nullopt, std::nullopt, false});
  EXPECT_FALSE(ctl.session);
  EXPECT_TRUE(
      capture.contains(log::Level::Error, "switching strict DNS: task failed: backend lost; tearing the tunnel down"));
  // The backend was lost with the job, so it was never stopped.
  EXPECT_EQ(script->taken(), std::vector<std::string>{"set_strict_dns off"});
  EXPECT_EQ(recorded_kinds().back(), EventKind::TunnelStopped);
  EXPECT_EQ(ctl.next_connect_attempt, time_->now());  // with auto-connect on, the next tick reconnects
}

TEST_F(Commands, ShutdownRecordsTheStopBeforeItAnswers) {
  Controller& ctl = make();
  auto script = std::make_shared<BackendScript>();
  ctl.usbmux_listening = true;
  ctl.devices = {phone("A", 1)};
  ctl.session = fake_session("A", 1, script);
  ctl.health.session_started("s", kWall0);
  publish_status(ctl);
  auto [reply, ack] = async::oneshot<Ack>();
  bool answered_after_stop = false;
  script->on_stop = [&, ack = &ack] { answered_after_stop = !ack->try_recv(); };
  EXPECT_TRUE(handle(ControllerMessage::Shutdown{std::move(reply)}));
  EXPECT_TRUE(answered_after_stop);
  EXPECT_TRUE(ack.try_recv());
  EXPECT_EQ(recorded_kinds().back(), EventKind::TunnelStopped);
  EXPECT_EQ(script->taken(), std::vector<std::string>{"stop"});
  // The last publication is the one after the teardown.
  EXPECT_EQ(snapshot(built_->handle).state, ipc::PhoneState(ipc::PhoneState::Connecting{}));
}

}  // namespace
}  // namespace qv::controller::testing
