#include "qv-controller/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "qv-base/data_files.h"
#include "qv-base/log.h"
#include "testing/support/file_faults.h"

namespace {

namespace fs = std::filesystem;
using qv::settings::LastVersions;
using qv::settings::Stored;

constexpr std::string_view kDefaultFile =
    "{\n"
    "  \"version\": 1,\n"
    "  \"auto_connect\": true,\n"
    "  \"user_disconnected\": false,\n"
    "  \"chosen_serial\": null,\n"
    "  \"strict_dns\": true,\n"
    "  \"last_versions\": {\n"
    "    \"computer\": null,\n"
    "    \"phone\": null\n"
    "  }\n"
    "}";

// One step of the data folder's writes failing, as qv::testing::FailingStep makes it fail.
struct Fault {
  qv::data_files::Step step;
  qv::testing::Failure failure;
  int nth;  // 0: every time
};

std::vector<std::unique_ptr<qv::testing::FailingStep>> failing(const std::vector<Fault>& faults) {
  std::vector<std::unique_ptr<qv::testing::FailingStep>> out;
  for (const Fault& f : faults) out.push_back(std::make_unique<qv::testing::FailingStep>(f.step, f.failure, f.nth));
  return out;
}

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("qv-settings-test-" + std::to_string(rd()) + std::to_string(rd()));
    path_ = dir_ / "data" / "settings.json";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void write(std::string_view text) {
    fs::create_directories(path_.parent_path());
    std::ofstream(path_, std::ios::binary) << text;
  }
  std::string read() const { return read(path_); }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> warnings(const qv::log::Capture& capture) const {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
      EXPECT_EQ(r.target, "qv_core::settings");
      if (r.level == qv::log::Level::Warn) out.push_back(r.message);
    }
    return out;
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(Settings, MissingFileIsCreatedWithTheDefaultsSilently) {
  qv::log::Capture capture;
  const auto store = qv::settings::load(path_);
  EXPECT_EQ(store.stored, Stored{});
  EXPECT_EQ(read(), kDefaultFile);
  EXPECT_TRUE(warnings(capture).empty());
  EXPECT_FALSE(fs::exists(dir_ / "data" / "settings.json.tmp"));
}

TEST_F(Settings, ReadableFilesAndTheirCanonicalRewrite) {
  Stored chosen;
  chosen.version = 7;
  chosen.auto_connect = false;
  chosen.chosen_serial = "00008110-001A";
  chosen.last_versions = {"1.2.0", "3.4"};
  Stored all_false;
  all_false.auto_connect = false;
  all_false.user_disconnected = true;
  all_false.strict_dns = false;
  struct Case {
    const char* what;
    const char* text;
    Stored expected;
  };
  const Case cases[] = {
      {"empty object", "{}", Stored{}},
      {"unknown keys skipped, also inside last_versions",
       R"({"colour": [1, {"a": 2}], "last_versions": {"tablet": "x"}, "extra": null})", Stored{}},
      {"any order, version kept", R"( {"last_versions": {"phone": "3.4", "computer": "1.2.0"},
          "chosen_serial": "00008110-001A", "auto_connect": false, "version": 7} )",
       chosen},
      {"array form, missing values at its end defaulted", "[1, false, true, null, false]", all_false},
      {"largest version", R"({"version": 4294967295})",
       [] {
         Stored s;
         s.version = 4294967295u;
         return s;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.text);
    qv::log::Capture capture;
    const auto store = qv::settings::load(path_);
    EXPECT_EQ(store.stored, c.expected);
    EXPECT_EQ(read(), qv::settings::encode(c.expected));
    EXPECT_TRUE(warnings(capture).empty());
  }
  const std::string chosen_file = qv::settings::encode(chosen);
  EXPECT_NE(chosen_file.find("\"version\": 7,\n"), std::string::npos);
  EXPECT_NE(chosen_file.find("\"chosen_serial\": \"00008110-001A\",\n"), std::string::npos);
  EXPECT_NE(chosen_file.find("    \"phone\": \"3.4\"\n  }\n}"), std::string::npos);
}

TEST_F(Settings, MalformedFilesGiveTheDefaultsAndAreReplaced) {
  struct Case {
    const char* text;
    const char* reason;  // a part of the reader's text
  };
  const Case cases[] = {
      {R"({"auto_connect": null})", "invalid type: null, expected a boolean"},
      {R"({"strict_dns": true, "strict_dns": false})", "duplicate field `strict_dns`"},
      {R"({"last_versions": {"phone": "1", "phone": "2"}})", "duplicate field `phone`"},
      {"", ""},
      {"{} {}", "trailing"},
      {R"({"last_versions": null})", "expected struct LastVersions"},
      {R"({"last_versions": "1.0"})", "expected struct LastVersions"},
      {"\"settings\"", "expected struct Stored"},
      {R"({"version": -1})", "expected u32"},
      {R"({"version": 4294967296})", "expected u32"},
      {R"({"version": 1.0})", "expected u32"},
      {R"({"chosen_serial": 5})", "expected a string"},
      {"[1, true, false, null, true, {}, 0]", "invalid length 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    qv::log::Capture capture;
    const auto store = qv::settings::load(path_);
    EXPECT_EQ(store.stored, Stored{});
    EXPECT_EQ(read(), kDefaultFile);
    EXPECT_EQ(read(fs::path(path_) += ".bad"), c.text);  // kept for the user to mend
    const auto w = warnings(capture);
    ASSERT_EQ(w.size(), 1u);
    const std::string prefix = "settings at " + path_.string() + " unreadable (";
    EXPECT_TRUE(w[0].starts_with(prefix)) << w[0];
    EXPECT_TRUE(w[0].ends_with("); using defaults")) << w[0];
    EXPECT_NE(w[0].find(c.reason), std::string::npos) << w[0];
  }
}

// A file larger than the store takes (here a sparse one of 4 GiB, a few KB on disk) is malformed: it is
// not read into memory but kept aside, and the defaults are written; one of just the bound still reads.
TEST_F(Settings, AFileBeyondTheBoundIsMalformed) {
  std::string at_bound = R"({"auto_connect": false})";
  at_bound.resize(qv::settings::kMaxFileBytes, ' ');
  write(at_bound);
  EXPECT_FALSE(qv::settings::load(path_).stored.auto_connect);

  constexpr std::uintmax_t kHuge = (std::uintmax_t{4} << 30) + 1;
  write("{}");
  fs::resize_file(path_, kHuge);
  qv::log::Capture capture;
  const auto store = qv::settings::load(path_);
  EXPECT_EQ(store.stored, Stored{});
  EXPECT_FALSE(store.unread);
  EXPECT_EQ(read(), kDefaultFile);
  EXPECT_EQ(fs::file_size(fs::path(path_) += ".bad"), kHuge);
  const auto w = warnings(capture);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], "settings at " + path_.string() + " unreadable (" + path_.string() +
                      " is larger than 1048576 bytes); using defaults");
}

TEST_F(Settings, UpdatesWriteOnlyWhatChanged) {
  auto store = qv::settings::load(path_);
  using namespace qv::settings::change;

  qv::settings::update(store, Connect{"SERIAL-1"});
  EXPECT_EQ(store.stored.chosen_serial, "SERIAL-1");
  EXPECT_EQ(qv::settings::load(path_).stored, store.stored);

  // An automatic choice keeps the chosen phone; the user is no longer disconnected.
  qv::settings::update(store, Disconnect{});
  EXPECT_TRUE(store.stored.user_disconnected);
  EXPECT_FALSE(store.stored.chosen_serial);
  qv::settings::update(store, Connect{"SERIAL-2"});
  qv::settings::update(store, Connect{std::nullopt});
  EXPECT_EQ(store.stored.chosen_serial, "SERIAL-2");
  EXPECT_FALSE(store.stored.user_disconnected);

  // A settings command without a phone keeps the chosen one; an automatic choice clears it.
  qv::settings::update(store, SetSettings{false, std::nullopt});
  EXPECT_FALSE(store.stored.auto_connect);
  EXPECT_EQ(store.stored.chosen_serial, "SERIAL-2");
  qv::settings::update(store, SetSettings{std::nullopt, qv::ipc::PhoneChoice::Auto{}});
  EXPECT_FALSE(store.stored.chosen_serial);
  qv::settings::update(store, SetSettings{std::nullopt, qv::ipc::PhoneChoice::Serial{"SERIAL-3"}});
  EXPECT_FALSE(store.stored.auto_connect);
  EXPECT_EQ(store.stored.chosen_serial, "SERIAL-3");
  qv::settings::update(store, StrictDns{false});
  qv::settings::update(store, LastVersionsSeen{{"1.0.0", "2.0"}});
  EXPECT_EQ(qv::settings::load(path_).stored, store.stored);

  // A change to what already is writes nothing: the file, removed meanwhile, stays away.
  qv::settings::update(store, Disconnect{});
  fs::remove(path_);
  qv::settings::update(store, Disconnect{});
  qv::settings::update(store, StrictDns{false});
  qv::settings::update(store, LastVersionsSeen{{"1.0.0", "2.0"}});
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(Settings, InMemoryStoreNeverTouchesTheDisk) {
  qv::settings::SettingsStore store;
  qv::settings::update(store, qv::settings::change::Connect{"SERIAL-1"});
  EXPECT_EQ(store.stored.chosen_serial, "SERIAL-1");
  EXPECT_TRUE(qv::settings::save(store));
  EXPECT_FALSE(fs::exists(dir_));
}

// In the service's data folder, which is made only at start, a folder that has gone is the write's error;
// it is not made again by path.
TEST_F(Settings, AGoneDataFolderIsNotMadeAgain) {
  auto store = qv::settings::load(path_);
  qv::data_files::set_write_root(path_.parent_path(), "t");
  fs::remove_all(path_.parent_path());
  {
    qv::log::Capture capture;
    qv::settings::update(store, qv::settings::change::StrictDns{false});
    const auto w = warnings(capture);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(w[0].starts_with("can't write settings: can't create ")) << w[0];
  }
  qv::data_files::set_write_root(dir_ / "no-such-root", "t");
  EXPECT_FALSE(fs::exists(path_.parent_path()));
  EXPECT_FALSE(store.stored.strict_dns);  // still in force in memory
}

// A failed write leaves the new values in force; the next change that alters the record writes them all.
TEST_F(Settings, FailedWriteKeepsTheValuesInMemory) {
  auto store = qv::settings::load(path_);
  // A folder where the file belongs: the temporary file is written, the rename fails.
  fs::remove(path_);
  fs::create_directories(path_ / "occupied");
  {
    qv::log::Capture capture;
    qv::settings::update(store, qv::settings::change::StrictDns{false});
    const auto w = warnings(capture);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(w[0].starts_with("can't write settings: can't replace ")) << w[0];
  }
  EXPECT_FALSE(store.stored.strict_dns);

  fs::remove_all(path_);
  qv::settings::update(store, qv::settings::change::Disconnect{});
  const auto reloaded = qv::settings::load(path_).stored;
  EXPECT_FALSE(reloaded.strict_dns);
  EXPECT_TRUE(reloaded.user_disconnected);
}

// A file that cannot be read (here a folder in its place) may still hold the user's choices: the defaults
// run in memory and nothing is written, at start or by a change, until it can be read again; found gone
// then, the record in memory is written whole.
TEST_F(Settings, UnreadableFileGivesTheDefaultsAndIsLeftAlone) {
  const fs::path temporary = fs::path(path_).replace_extension("json.tmp");
  fs::create_directories(path_ / "occupied");
  qv::log::Capture capture;
  auto store = qv::settings::load(path_);
  EXPECT_EQ(store.stored, Stored{});
  EXPECT_TRUE(store.unread);
  const auto w = warnings(capture);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(w[0].starts_with("can't read settings at " + path_.string() + " (")) << w[0];
  EXPECT_TRUE(w[0].ends_with("); using defaults")) << w[0];
  EXPECT_FALSE(fs::exists(temporary));

  qv::settings::update(store, qv::settings::change::Disconnect{});
  EXPECT_TRUE(store.stored.user_disconnected);  // in force in memory
  EXPECT_FALSE(qv::settings::read_again(store));
  EXPECT_TRUE(store.unread);
  EXPECT_FALSE(fs::exists(temporary));  // no write was tried
  EXPECT_TRUE(fs::exists(path_ / "occupied"));

  fs::remove_all(path_);
  EXPECT_FALSE(qv::settings::read_again(store));  // nothing read: the record stays as it is
  EXPECT_FALSE(store.unread);
  qv::settings::write_waiting(store);
  EXPECT_TRUE(qv::settings::load(path_).stored.user_disconnected);
}

// While the file cannot be read (a link that points at itself) nothing is written over it, whoever makes
// the change. Every change made meanwhile, also one that leaves the record in memory as it was, goes onto
// what the file holds once it reads; what no change touched stays as the file says.
TEST_F(Settings, ChangesWhileUnreadGoOntoTheFileOnceItReads) {
  using namespace qv::settings::change;
  fs::create_directories(path_.parent_path());
  std::error_code ec;
  fs::create_symlink(path_.filename(), path_, ec);
  if (ec) GTEST_SKIP() << "no symbolic link here: " << ec.message();
  auto store = qv::settings::load(path_);
  ASSERT_TRUE(store.unread);

  const LastVersions seen{"1.0.0", "2.3.0"};
  qv::settings::update(store, StrictDns{true});        // as the defaults say
  qv::settings::update(store, Connect{std::nullopt});  // likewise: not disconnected, the choice kept
  qv::settings::update(store, SetSettings{false, std::nullopt});
  qv::settings::update(store, LastVersionsSeen{seen});
  Stored in_memory;
  in_memory.auto_connect = false;
  in_memory.last_versions = seen;
  EXPECT_EQ(store.stored, in_memory);
  EXPECT_FALSE(qv::settings::read_again(store));
  EXPECT_TRUE(fs::is_symlink(path_));  // nothing written
  EXPECT_FALSE(fs::exists(fs::path(path_).replace_extension("json.tmp")));

  // The file has become readable and differs from the defaults in every field.
  fs::remove(path_);
  Stored users;
  users.version = 3;
  users.user_disconnected = true;
  users.chosen_serial = "00008110-001A";
  users.strict_dns = false;
  users.last_versions = {"0.9.0", "1.0"};
  write(qv::settings::encode(users));
  EXPECT_TRUE(qv::settings::read_again(store));
  Stored expected = users;
  expected.auto_connect = false;       // set meanwhile
  expected.user_disconnected = false;  // the connect, although it changed nothing in memory
  expected.strict_dns = true;          // likewise
  expected.last_versions = seen;       // the versions seen
  EXPECT_EQ(store.stored, expected);   // the chosen phone and the version as the file says
  EXPECT_FALSE(store.unread);
  qv::settings::write_waiting(store);
  EXPECT_EQ(read(), qv::settings::encode(expected));

  // Read, the store writes every change again.
  qv::settings::update(store, Disconnect{});
  EXPECT_TRUE(qv::settings::load(path_).stored.user_disconnected);
}

// In the data folder, what stands at one of the store's names and is not the service's own plain file (a
// link, a folder, a FIFO) switches nothing off for the run: it gives up the name with one WARN (a link's
// target untouched, a folder kept aside), nothing it holds is taken, and the store goes on with a fresh
// file that later changes reach.
TEST_F(Settings, WhatIsNotTheServicesOwnAtItsNamesIsReplaced) {
  const fs::path data = path_.parent_path();
  const fs::path tmp = fs::path(path_).replace_extension("json.tmp");
  const fs::path bad = fs::path(path_) += ".bad";
  const fs::path target = dir_ / "elsewhere.json";
  struct Case {
    const char* what;
    std::function<bool()> arrange;  // false: not possible here
    std::string warning;            // after "replaced {name}: "
    fs::path name;
  };
  Stored off;
  off.auto_connect = false;
  const std::string users_file = qv::settings::encode(off);
  const std::vector<Case> cases = {
      {"a hard link",
       [&] {
         std::error_code ec;
         fs::create_hard_link(target, path_, ec);
         return !ec;
       },
       "it has other links", path_},
      {"a symbolic link",
       [&] {
         std::error_code ec;
         fs::create_symlink(target, path_, ec);
         return !ec && qv::data_files::is_reparse_point(path_);
       },
       "it is a reparse point", path_},
      {"a folder", [&] { return fs::create_directories(path_ / "inside"); }, "it is a folder", path_},
#ifndef _WIN32
      {"a FIFO", [&] { return ::mkfifo(path_.c_str(), 0600) == 0; }, "it is not a plain file", path_},
#endif
      {"a folder at the temporary name",
       [&] {
         write("{}");
         return fs::create_directories(tmp / "inside");
       },
       "it is a folder", tmp},
      {"a folder at the name kept for a malformed file",
       [&] {
         write("{");
         return fs::create_directories(bad / "inside");
       },
       "it is a folder", bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(data);
    { std::ofstream(target, std::ios::binary) << users_file; }
    if (!c.arrange()) continue;  // no symbolic links under Wine
    qv::data_files::set_write_root(data, std::string(qv::settings::kLogTarget));
    qv::log::Capture capture;
    auto store = qv::settings::load(path_);
    EXPECT_FALSE(store.unread);
    EXPECT_EQ(store.stored, Stored{});
    const auto w = warnings(capture);
    ASSERT_EQ(w.size(), c.name == bad ? 2u : 1u);  // a malformed file is told too
    EXPECT_TRUE(w.back().starts_with("replaced " + c.name.string() + ": " + c.warning)) << w.back();
    EXPECT_EQ(read(target), users_file);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path_)));
    EXPECT_EQ(read(), kDefaultFile);
    // A folder is kept aside, whole.
    std::size_t kept = 0;
    for (const auto& e : fs::directory_iterator(data)) kept += fs::exists(e.path() / "inside");
    EXPECT_EQ(kept, c.warning == "it is a folder" ? 1u : 0u);

    qv::settings::update(store, qv::settings::change::StrictDns{false});
    EXPECT_FALSE(qv::settings::load(path_).stored.strict_dns);
    qv::data_files::set_write_root(dir_ / "no-such-root", "t");
  }
}

// A save that fails at any one of its steps, as the system fails them, leaves the user's settings in the
// file as they were or as changed, never neither, and the next start reads that. On Windows a move is
// refused over a file that is read-only or that another program holds open (attributes only, which anyone
// may): it gives up its name for the move, is put back should the move fail, and the refusal is named.
// POSIX refuses no move for either, so there those rows end as the plain ones do.
TEST_F(Settings, ASaveThatFailsAtAnyStepLeavesTheOldFileOrTheNew) {
  using qv::data_files::Step;
  using qv::testing::Failure;
  enum class Ends { Old, New, Gone };  // Gone: neither at once, and the whole record waits to be written
  struct Case {
    const char* what;
    bool read_only_and_held;  // Windows only
    std::vector<Fault> faults;
    Ends native, windows;
    std::vector<std::string> told;  // parts of one WARN, or with Gone of the ERROR
  };
  const std::string p = path_.string();
  const std::string tmp = fs::path(path_).replace_extension("json.tmp").string();
  const bool windows = qv::testing::HeldFile::kPossible;
  const std::vector<Case> cases = {
      {"read-only and held", true, {}, Ends::New, Ends::New, {"replaced " + p + ": it is read-only ("}},
      {"making the temporary file",
       false,
       {{Step::Create, Failure::Full, 0}},
       Ends::Old,
       Ends::Old,
       {"can't write " + tmp + ": "}},
      {"writing it", false, {{Step::Write, Failure::Full, 0}}, Ends::Old, Ends::Old, {"can't write " + tmp + ": "}},
      {"flushing it", false, {{Step::Flush, Failure::Full, 0}}, Ends::Old, Ends::Old, {"can't write " + tmp + ": "}},
      {"the move, disk full", false, {{Step::Move, Failure::Full, 0}}, Ends::Old, Ends::Old, {"can't replace " + p}},
      {"the move, held once",
       false,
       {{Step::Move, Failure::Held, 1}},
       Ends::Old,
       Ends::New,
       {windows ? "replaced " + p + ": it is held open by another program (" : "can't replace " + p}},
      {"the move, refused every time",
       false,
       {{Step::Move, Failure::Refused, 0}},
       Ends::Old,
       Ends::Old,
       {"can't replace " + p + ": ", windows ? "), and the move failed again (" : ""}},
      {"read-only and held, moving it aside",
       true,
       {{Step::MoveAside, Failure::Refused, 0}},
       Ends::Old,
       Ends::Old,
       {"can't replace " + p + ": it is read-only (", "), and it can't be moved aside ("}},
      {"read-only and held, the move once it is aside",
       true,
       {{Step::Move, Failure::Full, 2}},
       Ends::Old,
       Ends::Old,
       {"can't replace " + p + ": it is read-only (", "), and the move failed again ("}},
      {"read-only and held, deleting it once replaced",
       true,
       {{Step::Delete, Failure::Refused, 0}},
       Ends::New,
       Ends::New,
       {"replaced " + p + ": it is read-only (", ") (kept as " + p + ".replaced-"}},
      {"read-only and held, the move and putting it back",
       true,
       {{Step::Move, Failure::Full, 2}, {Step::PutBack, Failure::Refused, 0}},
       Ends::Old,
       Ends::Gone,
       {p + " is left at " + p + ".replaced-"}},
  };
  Stored users;
  users.auto_connect = false;
  users.chosen_serial = "A";
  Stored changed = users;
  changed.strict_dns = false;
  const std::string old_file = qv::settings::encode(users), new_file = qv::settings::encode(changed);
  for (const Case& c : cases) {
    if (c.read_only_and_held && !qv::testing::HeldFile::kPossible) continue;
    SCOPED_TRACE(c.what);
    const Ends ends = windows ? c.windows : c.native;
    fs::remove_all(dir_);
    write(old_file);
    qv::data_files::set_write_root(path_.parent_path(), std::string(qv::settings::kLogTarget));
    auto store = qv::settings::load(path_);
    std::optional<qv::testing::HeldFile> held;
#ifdef _WIN32
    if (c.read_only_and_held) {
      ASSERT_TRUE(SetFileAttributesW(path_.c_str(), FILE_ATTRIBUTE_READONLY));
      held.emplace(path_, qv::testing::HeldFile::Access::AttributesOnly);
      ASSERT_TRUE(held->held());
    }
#endif
    qv::log::Capture capture(qv::log::LevelFilter::Debug);
    {
      const auto faults = failing(c.faults);
      qv::settings::update(store, qv::settings::change::StrictDns{false});
      for (const auto& f : faults) EXPECT_GT(f->taken(), 0);  // each step was reached
    }
    EXPECT_EQ(store.stored, changed);  // in force whatever the disk says
    const auto level = ends == Ends::Gone ? qv::log::Level::Error : qv::log::Level::Warn;
    bool told = false;
    for (const auto& r : capture.records()) {
      bool all = r.level == level;
      for (const std::string& part : c.told) all = all && r.message.find(part) != std::string::npos;
      told = told || all;
    }
    EXPECT_TRUE(told) << c.told.front();
    if (ends == Ends::Gone) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
      EXPECT_TRUE(qv::settings::changes_wait(store));
      qv::settings::write_waiting(store);  // the tick's next try, the fault gone
    } else {
      EXPECT_EQ(read(), ends == Ends::Old ? old_file : new_file);
      EXPECT_EQ(qv::settings::changes_wait(store), ends == Ends::Old);
    }
    // The next start, with the file still held: what the file says.
    EXPECT_EQ(qv::settings::load(path_).stored, ends == Ends::Old ? users : changed);
    held.reset();
    // Nothing moved aside is left, but what could not be deleted.
    for (const auto& e : fs::directory_iterator(path_.parent_path())) {
      const std::string name = e.path().filename().string();
      fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
      if (name.starts_with("settings.json.replaced-"))  // kept, or left where putting it back failed
        EXPECT_TRUE(c.told.back().find("(kept as") != std::string::npos || ends == Ends::Gone) << name;
      else
        EXPECT_TRUE(name == "settings.json" || name == "settings.json.tmp") << name;
    }
    qv::data_files::set_write_root(dir_ / "no-such-root", "t");
  }
}

// A save killed between two of its steps leaves the user's settings at one of its names: the file, the
// temporary file (whole once written and flushed), or the name a file that refused the move was put aside
// at. The next start runs on what the file holds; with no file, on the save that was in flight when its
// temporary file is whole, else on the newest record put aside, says which it took back, and never on the
// defaults while the user's settings sit beside them. What it took back or what the file supersedes is not
// left behind; what does not read as settings is. A start that can put neither what it took back at the
// name nor its own write there keeps the record waiting, as a change whose write failed, and deletes no
// record beside the name: the next start (or the tick's next try) runs on it, also when a run whose clock
// was fast named an older record for a later time. Should the writes fail to the end of the run, the end
// names as lost only what the next start will not read: what that record, or the file, lacks. What saves
// moved aside from the temporary name and did not delete goes.
TEST_F(Settings, AStartAfterASaveWasKilledBetweenItsStepsKeepsTheUsersSettings) {
  using qv::data_files::Step;
  using qv::testing::Failure;
  enum class Content { Older, Old, New, Torn, Malformed };
  struct File {
    std::string name;  // after "settings.json"
    Content content;
  };
  // After a start with faults: what writes the record. End: the faults last to the end of the run, and
  // with `change` a change made meanwhile is written nowhere either.
  enum class Then { Nothing, NextStart, Tick, End };
  struct Case {
    const char* what;
    std::vector<File> files;  // made in this order, each a little later than the one before
    Content runs_on;
    std::string restored;  // the name the WARN names, when the file was gone
    std::vector<std::string> left;
    std::vector<Fault> faults = {};  // at the start
    Then then = Then::Nothing;
    bool change = false;  // with End
  };
  const std::string aside1 = ".replaced-20250307T100000Z-00112233445566ff";
  const std::string aside2 = ".replaced-20250307T100005Z-0011223344556600";
  const std::string aside2_same_second = ".replaced-20250307T100000Z-0011223344556600";
  // Left by a run whose clock was fast, by up to a year: the clock has gone back since.
  const int next_year =
      static_cast<int>(
          std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())}.year()) +
      1;
  const std::string ahead = ".replaced-" + std::to_string(next_year) + "0101T000000Z-00112233445566aa";
  // Left by a clock at the last time a name can say, after the file was written.
  const std::string last = ".replaced-99991231T235959Z-00112233445566aa";
  const std::string stale1 = ".tmp.untrusted-20250307T100000Z-00112233445566ff";
  const std::string stale2 = ".tmp.untrusted-20250307T100005Z-0011223344556600";
  const std::vector<Case> cases = {
      {"the temporary file torn", {{"", Content::Old}, {".tmp", Content::Torn}}, Content::Old, "", {""}},
      {"the temporary file whole", {{"", Content::Old}, {".tmp", Content::New}}, Content::Old, "", {""}},
      {"moved aside", {{aside1, Content::Old}, {".tmp", Content::New}}, Content::New, ".tmp", {""}},
      {"moved aside, the temporary file torn",
       {{aside1, Content::Old}, {".tmp", Content::Torn}},
       Content::Old,
       aside1,
       {""}},
      {"moved aside, no temporary file", {{aside1, Content::Old}}, Content::Old, aside1, {""}},
      {"moved again, the old file not yet deleted",
       {{aside1, Content::Old}, {"", Content::New}},
       Content::New,
       "",
       {""}},
      {"the temporary file alone", {{".tmp", Content::New}}, Content::New, ".tmp", {""}},
      {"moved aside twice",
       {{aside1, Content::Older}, {aside2, Content::Old}, {".tmp", Content::Torn}},
       Content::Old,
       aside2,
       {""}},
      {"moved aside twice in one second",
       {{aside1, Content::Older}, {aside2_same_second, Content::Old}},
       Content::Old,
       aside2_same_second,
       {""}},
      {"the newer one moved aside malformed",
       {{aside1, Content::Old}, {aside2, Content::Malformed}},
       Content::Old,
       aside1,
       {"", aside2}},
      {"the temporary file alone, not moved back and not made again",
       {{".tmp", Content::New}},
       Content::New,
       ".tmp",
       {""},
       {{Step::Move, Failure::Refused, 1}, {Step::Create, Failure::Full, 0}},
       Then::NextStart},
      {"the temporary file alone, no move going through",
       {{".tmp", Content::New}},
       Content::New,
       ".tmp",
       {""},
       {{Step::Move, Failure::Refused, 0}},
       Then::NextStart},
      {"moved aside, the temporary file whole, not moved back and not written again",
       {{aside1, Content::Old}, {".tmp", Content::New}},
       Content::New,
       ".tmp",
       {""},
       {{Step::Move, Failure::Refused, 1}, {Step::Write, Failure::Full, 0}},
       Then::NextStart},
      {"moved aside, not moved back and not made again",
       {{aside1, Content::Old}},
       Content::Old,
       aside1,
       {""},
       {{Step::Move, Failure::Held, 1}, {Step::Create, Failure::Full, 0}},
       Then::NextStart},
      {"the temporary file alone, not moved back and not made again, then the tick",
       {{".tmp", Content::New}},
       Content::New,
       ".tmp",
       {""},
       {{Step::Move, Failure::Refused, 1}, {Step::Create, Failure::Full, 0}},
       Then::Tick},
      {"the temporary file alone, no move going through to the end",
       {{".tmp", Content::New}},
       Content::New,
       ".tmp",
       {""},
       {{Step::Move, Failure::Refused, 0}},
       Then::End},
      {"moved aside, not moved back and not made again to the end, a change meanwhile",
       {{aside1, Content::Old}},
       Content::Old,
       aside1,
       {""},
       {{Step::Move, Failure::Held, 1}, {Step::Create, Failure::Full, 0}},
       Then::End,
       true},
      // The save in flight is kept aside by a start whose writes fail, beside one the fast clock named.
      {"the temporary file, one moved aside by a fast clock, not moved back and not made again",
       {{ahead, Content::Old}, {".tmp", Content::New}},
       Content::New,
       ".tmp",
       {""},
       {{Step::Move, Failure::Refused, 1}, {Step::Create, Failure::Full, 0}},
       Then::NextStart},
      {"the temporary file, one moved aside by a fast clock, not moved back and not written again",
       {{ahead, Content::Old}, {".tmp", Content::New}},
       Content::New,
       ".tmp",
       {""},
       {{Step::Move, Failure::Held, 1}, {Step::Write, Failure::Full, 0}},
       Then::NextStart},
      // No name can come after that one: the save in flight stays where it is rather than tie with it.
      {"the temporary file, then one moved aside at the last time a name can say, not moved back",
       {{".tmp", Content::New}, {last, Content::Old}},
       Content::New,
       ".tmp",
       {""},
       {{Step::Move, Failure::Refused, 1}},
       Then::NextStart},
      // What stood at the temporary name and could not be deleted once moved aside goes at the next start.
      {"stale temporary files left aside",
       {{"", Content::Old}, {stale1, Content::Torn}, {stale2, Content::New}},
       Content::Old,
       "",
       {""}},
      {"a stale temporary file whose delete fails",
       {{"", Content::Old}, {".tmp", Content::Torn}},
       Content::Old,
       "",
       {""},
       {{Step::Delete, Failure::Refused, 1}}},
      // A change that sets a field to what the file holds loses nothing there.
      {"the file there, no move going through to the end, a change meanwhile",
       {{"", Content::Old}},
       Content::Old,
       "",
       {""},
       {{Step::Move, Failure::Refused, 0}},
       Then::End,
       true},
  };
  Stored older;
  older.auto_connect = false;
  Stored old = older;
  old.chosen_serial = "A";
  Stored changed = old;
  changed.strict_dns = false;
  const auto record = [&](Content c) { return c == Content::Older ? older : c == Content::Old ? old : changed; };
  const fs::path data = path_.parent_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(data);
    const auto t0 = fs::file_time_type::clock::now() - std::chrono::minutes(10);
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      const File& f = c.files[i];
      const fs::path name = fs::path(path_) += f.name;
      const std::string whole = qv::settings::encode(record(f.content));
      std::ofstream(name, std::ios::binary) << (f.content == Content::Torn        ? whole.substr(0, whole.size() / 2)
                                                : f.content == Content::Malformed ? std::string("{")
                                                                                  : whole);
      fs::last_write_time(name, t0 + std::chrono::seconds(i));
      // What refused the move on Windows: a file made read-only (or held open, which the kill ended).
      if (f.name.starts_with(".replaced-")) fs::permissions(name, fs::perms::owner_write, fs::perm_options::remove);
    }
    qv::data_files::set_write_root(data, std::string(qv::settings::kLogTarget));
    std::optional<qv::log::Capture> capture(std::in_place);
    auto faults = failing(c.faults);
    auto store = qv::settings::load(path_);
    for (const auto& f : faults) EXPECT_GT(f->taken(), 0);  // each step was reached
    if (c.then != Then::End) faults.clear();
    EXPECT_FALSE(store.unread);
    EXPECT_EQ(store.stored, record(c.runs_on));
    std::vector<std::string> w = warnings(*capture);
    capture.reset();
    if (c.then != Then::Nothing) {
      // With the file there, the start's own write wrote nothing of the user's: nothing waits.
      const bool gone = !c.restored.empty();
      EXPECT_EQ(fs::exists(path_), !gone);
      EXPECT_EQ(qv::settings::changes_wait(store), gone);
      EXPECT_EQ(std::erase_if(w, [](const std::string& m) { return m.starts_with("can't write settings: "); }), 1u);
      if (c.then == Then::Tick) {
        qv::settings::write_waiting(store);
        EXPECT_FALSE(qv::settings::changes_wait(store));
      }
      if (c.then == Then::End) {
        qv::log::Capture end;
        if (c.change) qv::settings::update(store, qv::settings::change::Connect{"B"});
        qv::settings::read_at_exit(store);
        faults.clear();
        const std::vector<std::string> told = warnings(end);
        const std::string last = told.empty() ? "" : told.back();
        const std::string kept = (fs::path(path_) += c.restored).string();
        EXPECT_TRUE(last.starts_with("can't write settings at " + path_.string() + " before the end (")) << last;
        EXPECT_TRUE(c.change ? last.ends_with(R"(; lost: {"chosen_serial":"B"})")
                             : last.ends_with("; the next start takes them back from " + kept))
            << last;
      }
      store = qv::settings::load(path_);  // the record waited for this run, or was killed with it
      EXPECT_EQ(store.stored, record(c.runs_on));
    }
    EXPECT_EQ(read(), qv::settings::encode(record(c.runs_on)));
    // Windows refuses the start's own write over a read-only file taken back, which that write tells.
    std::erase_if(
        w, [&](const std::string& m) { return m.starts_with("replaced " + path_.string() + ": it is read-only"); });
    if (c.restored.empty()) {
      EXPECT_TRUE(w.empty()) << w.front();
    } else {
      EXPECT_EQ(w.size(), 1u);
      if (!w.empty()) {
        EXPECT_NE(w[0].find((fs::path(path_) += c.restored).string()), std::string::npos) << w[0];
      }
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(data)) {
      left.push_back(e.path().filename().string().substr(13));
      fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
    qv::data_files::set_write_root(dir_ / "no-such-root", "t");
  }
}

// The end names as lost only what the next start will not read: what the record differs in from the
// defaults that start makes when the file is malformed, or gone with nothing beside it; not a field the
// defaults hold already, and every field they lack, changed in this run or not.
TEST_F(Settings, TheEndNamesWhatTheNextStartWillNotRead) {
  using qv::data_files::Step;
  using qv::testing::Failure;
  struct Case {
    const char* what;
    std::optional<std::string> at_end;  // put at the name before the end; nothing: the file removed
  };
  const std::vector<Case> cases = {{"the file malformed", "{"}, {"the file gone, nothing beside it", std::nullopt}};
  Stored users;
  users.auto_connect = false;
  users.chosen_serial = "A";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    write(qv::settings::encode(users));
    qv::data_files::set_write_root(path_.parent_path(), std::string(qv::settings::kLogTarget));
    auto store = qv::settings::load(path_);
    {
      const auto faults = failing({{Step::Create, Failure::Full, 0}});  // no temporary file either
      qv::settings::update(store, qv::settings::change::Connect{"B"});  // user_disconnected stays false
      if (c.at_end)
        write(*c.at_end);
      else
        fs::remove(path_);
      qv::log::Capture end;
      qv::settings::read_at_exit(store);
      const std::vector<std::string> told = warnings(end);
      const std::string last = told.empty() ? "" : told.back();
      EXPECT_TRUE(last.ends_with(R"(; lost: {"auto_connect":false,"chosen_serial":"B"})")) << last;
    }
    qv::data_files::set_write_root(dir_ / "no-such-root", "t");
  }
}

// A user may hold the file open before every change (on Windows each save then gives up its name): one
// WARN for a run of such saves, DEBUG for the rest, until a save goes through without it. Where nobody can
// hold a file so, a folder planted at the name before each save stands in for it.
TEST_F(Settings, ARunOfSavesThatGiveUpTheNameIsToldOnce) {
  fs::create_directories(path_.parent_path());
  qv::data_files::set_write_root(path_.parent_path(), std::string(qv::settings::kLogTarget));
  auto store = qv::settings::load(path_);
  const std::string replaced = "replaced " + path_.string() + ": ";
  qv::log::Capture capture(qv::log::LevelFilter::Debug);
  const auto save_in_the_way = [&](bool strict) {
    if constexpr (qv::testing::HeldFile::kPossible) {
      const qv::testing::HeldFile held(path_, qv::testing::HeldFile::Access::AttributesOnly);
      ASSERT_TRUE(held.held());
      qv::settings::update(store, qv::settings::change::StrictDns{strict});
    } else {
      fs::remove(path_);
      fs::create_directories(path_ / "planted");
      qv::settings::update(store, qv::settings::change::StrictDns{strict});
    }
    EXPECT_EQ(qv::settings::load(path_).stored.strict_dns, strict);
    EXPECT_TRUE(fs::is_regular_file(path_));
  };
  const auto told = [&](qv::log::Level level) {
    int n = 0;
    for (const auto& r : capture.records()) n += r.level == level && r.message.starts_with(replaced);
    return n;
  };
  for (int i = 0; i < 5; ++i) save_in_the_way(i % 2 == 1);  // each a change
  EXPECT_EQ(told(qv::log::Level::Warn), 1);
  EXPECT_EQ(told(qv::log::Level::Debug), 4);
  qv::settings::update(store, qv::settings::change::StrictDns{true});  // nothing in the way
  save_in_the_way(false);
  EXPECT_EQ(told(qv::log::Level::Warn), 2);
  qv::data_files::set_write_root(dir_ / "no-such-root", "t");
}

}  // namespace
