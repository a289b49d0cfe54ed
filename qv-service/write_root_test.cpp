// The data folder's files: a reparse point (a symbolic link here) between the folder and a file is refused,
// not followed; what stands at a file's name and is not the service's own is read through by nothing, and
// replaced, not written through, by the writes that make, append to or move over the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "qv-base/data_files.h"
#include "qv-base/log.h"
#include "qv-base/logs.h"
#include "testing/support/file_faults.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
namespace io = data_files;

// An empty temporary folder of this run.
fs::path fresh_folder(const std::string& name) {
  const fs::path base =
      fs::temp_directory_path() / (name + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  fs::remove_all(base);
  return base;
}

std::string content(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(WriteRoot, RefusesReparsePointsUnderTheDataFolder) {
  const fs::path base = fresh_folder("qv-write-root-");
  const fs::path data = base / "Quorvanta";
  const fs::path elsewhere = base / "elsewhere";
  fs::create_directories(data);
  fs::create_directories(elsewhere);
  std::error_code ec;
  fs::create_directory_symlink(elsewhere, data / "logs", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  fs::create_symlink(elsewhere / "target.json", data / "settings.json");
  fs::create_directory_symlink(data, base / "linked-data");
  io::set_write_root(data, "quorvanta_service::windows");

  log::Capture capture;
  // A folder on the way.
  auto log_file = io::AppendFile::open(data / "logs" / "service.log.2025-03-05");
  ASSERT_FALSE(log_file.has_value());
  EXPECT_NE(log_file.error().text.find("is a reparse point; not following it"), std::string::npos);
  EXPECT_TRUE(capture.contains(log::Level::Error, "refusing to follow the reparse point"));
  EXPECT_FALSE(fs::exists(elsewhere / "service.log.2025-03-05"));
  // The file itself: a read is refused as not the service's own; the move over it replaces the link.
  { std::ofstream(elsewhere / "target.json") << "elsewhere"; }
  const auto read = io::read_all(data / "settings.json", 1000);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().not_own);
  EXPECT_EQ(read.error().text, "it is a reparse point");
  ASSERT_TRUE(io::write_new(data / "settings.json.tmp", "{}").has_value());
  const auto moved = io::replace_file(data / "settings.json.tmp", data / "settings.json");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(*moved, "replaced " + (data / "settings.json").string() + ": it is a reparse point");
  EXPECT_FALSE(io::is_reparse_point(data / "settings.json"));
  EXPECT_EQ(content(data / "settings.json"), "{}");
  EXPECT_EQ(content(elsewhere / "target.json"), "elsewhere");
  // Plain files under the folder, and anything outside it, are written as before.
  fs::create_directories(data / "health");
  EXPECT_TRUE(io::AppendFile::open(data / "health" / "2025-03-05.jsonl").has_value());
  EXPECT_TRUE(io::AppendFile::open(base / "linked-data" / "x").has_value());

  // The data folder itself a link: everything under it is refused.
  io::set_write_root(base / "linked-data", "quorvanta_service::windows");
  EXPECT_TRUE(io::is_reparse_point(base / "linked-data"));
  EXPECT_FALSE(io::AppendFile::open(base / "linked-data" / "y").has_value());

  io::set_write_root(base / "no-such-root", "quorvanta_service::windows");
  fs::remove_all(base);
}

// A file under the data folder that is also a name of a file elsewhere (a hard link planted before the
// folder was the service's), or a link, is not read through; appended to or made, it loses its name to a
// fresh file of the service's own. The file elsewhere stays as it was.
TEST(WriteRoot, LinksAreNotReadAndAreReplacedWhenWritten) {
  const fs::path base = fresh_folder("qv-write-links-");
  const fs::path data = base / "Quorvanta";
  const fs::path log = data / "logs" / "service.log.2025-03-05";
  fs::create_directories(data / "logs");
  { std::ofstream(base / "precious.txt") << "keep me"; }
  std::error_code ec;
  fs::create_hard_link(base / "precious.txt", log, ec);
  if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
  fs::create_hard_link(base / "precious.txt", data / "settings.json");
  fs::create_hard_link(base / "precious.txt", data / "settings.json.tmp");
  io::set_write_root(data, "quorvanta_service::windows");

  log::Capture capture;
  const auto read = io::read_all(data / "settings.json", 1000);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().not_own);
  EXPECT_EQ(read.error().text, "it has other links");

  {
    auto log_file = io::AppendFile::open(log);
    ASSERT_TRUE(log_file.has_value()) << log_file.error().text;
    EXPECT_TRUE(log_file->append("a line of the service's\n").has_value());
  }
  EXPECT_TRUE(capture.contains(log::Level::Warn, "replaced " + log.string() + ": it has other links"));
  EXPECT_TRUE(io::write_new(data / "settings.json.tmp", "{}").has_value());
  EXPECT_EQ(content(base / "precious.txt"), "keep me");
  EXPECT_EQ(content(data / "settings.json"), "keep me");  // a link still
  EXPECT_EQ(content(log), "a line of the service's\n");
  EXPECT_EQ(content(data / "settings.json.tmp"), "{}");

  // A symbolic link at a log file's name likewise (under Wine a handle never shows one, so not there).
  fs::create_symlink(base / "precious.txt", data / "logs" / "service.log.2025-03-06", ec);
  if (!ec && io::is_reparse_point(data / "logs" / "service.log.2025-03-06")) {
    ASSERT_TRUE(io::AppendFile::open(data / "logs" / "service.log.2025-03-06").has_value());
    EXPECT_FALSE(io::is_reparse_point(data / "logs" / "service.log.2025-03-06"));
    EXPECT_EQ(content(base / "precious.txt"), "keep me");
  }

  io::set_write_root(base / "no-such-root", "quorvanta_service::windows");
  fs::remove_all(base);
}

#ifndef _WIN32
// The temporary file of a write is made new, never opened: one planted at its name, and still held open by
// whoever planted it, is not the file written (and so not the one later moved into place).
TEST(WriteRoot, AStaleFileIsNotOpenedButMadeNew) {
  const fs::path base = fresh_folder("qv-write-new-");
  fs::create_directories(base);
  const fs::path tmp = base / "settings.json.tmp";
  { std::ofstream(tmp) << "planted"; }
  const int planted = ::open(tmp.c_str(), O_RDWR);
  ASSERT_GE(planted, 0);
  io::set_write_root(base, "quorvanta_service::windows");
  ASSERT_TRUE(io::write_new(tmp, "{}").has_value());
  struct stat held {
  }, made{};
  ASSERT_EQ(::fstat(planted, &held), 0);
  ASSERT_EQ(::stat(tmp.c_str(), &made), 0);
  EXPECT_NE(held.st_ino, made.st_ino);
  EXPECT_EQ(content(tmp), "{}");
  char kept[8] = {};
  EXPECT_EQ(::pread(planted, kept, 7, 0), 7);
  EXPECT_STREQ(kept, "planted");
  ::close(planted);
  io::set_write_root(base / "no-such-root", "quorvanta_service::windows");
  fs::remove_all(base);
}
#endif

// The writes that replace what stands at a name and is not the service's own move it aside, make their
// file, then let it go (delete it, or keep it aside): a history day beyond what its readers take, kept
// aside for a fresh one; a log file with another link, which loses the name to a fresh one (read-only, it
// stays aside on Windows, which deletes no read-only file: the attribute is the other name's too); a
// folder at settings.json, kept aside for the move of the new file. Whichever step fails, the name holds
// what stood there or the new file, what was moved aside is found again at its name or beside it, and the
// file behind the other link is left as it was.
TEST(WriteRoot, AReplacementThatFailsAtAnyStepLeavesWhatStoodThereOrTheNewFile) {
  using io::Step;
  using ::qv::testing::Failure;
  const fs::path base = fresh_folder("qv-write-steps-");
  const fs::path data = base / "Quorvanta";
  const fs::path day = data / "health" / "2025-03-05.jsonl";
  const fs::path log_file = data / "logs" / "service.log.2025-03-05";
  const fs::path settings = data / "settings.json";
  const fs::path precious = base / "precious.txt";
  const auto link_precious = [&](bool read_only) {
    { std::ofstream(precious) << "keep me"; }
    if (read_only)
      fs::permissions(precious, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove);
    fs::create_hard_link(precious, log_file);
  };
  const auto append_log = [&] {
    auto f = io::AppendFile::open(log_file);
    return f && f->append("new\n");
  };
  struct Operation {
    const char* what;
    fs::path name;
    std::function<void()> arrange;
    std::function<bool()> act;  // whether it succeeded
    std::function<bool()> old_there;
    std::string new_content;
  };
  const std::vector<Operation> operations = {
      {"a history day beyond its bound", day, [&] { std::ofstream(day) << "0123456789"; },
       [&] {
         auto f = io::AppendFile::open(day, 8);
         return f && f->append("new\n");
       },
       [&] { return content(day) == "0123456789"; }, "new\n"},
      {"a log file with another link", log_file, [&] { link_precious(false); }, append_log,
       [&] { return content(log_file) == "keep me"; }, "new\n"},
      {"a read-only log file with another link", log_file, [&] { link_precious(true); }, append_log,
       [&] { return content(log_file) == "keep me"; }, "new\n"},
      {"a folder at settings.json", settings,
       [&] {
         fs::create_directories(settings);
         std::ofstream(settings / "inside") << "x";
       },
       [&] {
         return io::write_new(data / "settings.json.tmp", "new").has_value() &&
                io::replace_file(data / "settings.json.tmp", settings).has_value();
       },
       [&] { return fs::exists(settings / "inside"); }, "new"},
  };
  struct Case {
    const char* operation;
    std::vector<std::pair<Step, int>> faults;  // the step and the time it fails (0: every time)
    bool old_stays;
    const char* aside;  // what is left beside the name: "" or "old" (kept or undeletable)
  };
  const std::vector<Case> cases = {
      {"a history day beyond its bound", {}, false, "old"},
      {"a history day beyond its bound", {{Step::MoveAside, 0}}, true, ""},
      {"a history day beyond its bound", {{Step::Create, 0}}, true, ""},
      {"a log file with another link", {}, false, ""},
      {"a log file with another link", {{Step::MoveAside, 0}}, true, ""},
      {"a log file with another link", {{Step::Create, 0}}, true, ""},
      {"a log file with another link", {{Step::Delete, 0}}, false, "old"},
      {"a read-only log file with another link", {}, false, ::qv::testing::HeldFile::kPossible ? "old" : ""},
      {"a folder at settings.json", {}, false, "old"},
      {"a folder at settings.json", {{Step::MoveAside, 0}}, true, ""},
      {"a folder at settings.json", {{Step::Move, 0}}, true, ""},
      {"a folder at settings.json", {{Step::Move, 0}, {Step::PutBack, 0}}, false, "old"},
  };
  for (const Case& c : cases) {
    const Operation& op = *std::find_if(operations.begin(), operations.end(),
                                        [&](const Operation& o) { return std::string(o.what) == c.operation; });
    std::string trace = c.operation;
    for (const auto& [step, nth] : c.faults) trace += ", step " + std::to_string(static_cast<int>(step));
    SCOPED_TRACE(trace);
    fs::remove_all(base);
    fs::create_directories(data / "health");
    fs::create_directories(data / "logs");
    op.arrange();
    std::error_code ec;
    const fs::perms precious_perms = fs::status(precious, ec).permissions();
    io::set_write_root(data, "quorvanta_service::windows");
    bool done;
    {
      std::vector<std::unique_ptr<::qv::testing::FailingStep>> faults;
      for (const auto& [step, nth] : c.faults)
        faults.push_back(std::make_unique<::qv::testing::FailingStep>(step, Failure::Refused, nth));
      log::Capture capture;
      done = op.act();
      for (const auto& f : faults) EXPECT_GT(f->taken(), 0);
    }
    EXPECT_EQ(done, c.faults.empty() || (std::string(c.aside) == "old" && c.faults.size() == 1));
    const bool gone = !fs::exists(fs::symlink_status(op.name));
    if (c.old_stays) {
      EXPECT_TRUE(op.old_there());
    } else if (!gone) {
      EXPECT_EQ(content(op.name), op.new_content);
    }
    EXPECT_EQ(gone, c.faults.size() == 2);  // the move and putting back both failed
    // Beside the name: what was kept, or could not be deleted or put back.
    int beside = 0;
    for (const auto& e : fs::directory_iterator(op.name.parent_path()))
      beside += e.path().filename().string().starts_with(op.name.filename().string() + ".untrusted-");
    EXPECT_EQ(beside, std::string(c.aside).empty() ? 0 : 1);
    if (fs::exists(precious)) {
      EXPECT_EQ(content(precious), "keep me");
      EXPECT_EQ(fs::status(precious).permissions(), precious_perms);
      fs::permissions(precious, fs::perms::owner_write, fs::perm_options::add);  // so that it can go
    }
    io::set_write_root(base / "no-such-root", "quorvanta_service::windows");
  }
  fs::remove_all(base);
}

// Logging into a data folder that is a link creates nothing where the link leads: the folder is looked at
// before it is made. A refused folder is not touched at all, and the records go to standard error.
TEST(WriteRoot, LogFolderIsNotMadeThroughALink) {
  const fs::path base = fresh_folder("qv-write-logs-");
  fs::create_directories(base / "elsewhere");
  std::error_code ec;
  fs::create_directory_symlink(base / "elsewhere", base / "Quorvanta", ec);
  if (ec || !io::is_reparse_point(base / "Quorvanta")) GTEST_SKIP() << "no symbolic links here";
  io::set_write_root(base / "Quorvanta", "quorvanta_service::windows");
  log::Capture capture;
  logs::Logging logging = logs::build(base / "Quorvanta" / "logs", false, log::Filter::info(), false);
  ASSERT_TRUE(logging.fallback);
  EXPECT_FALSE(fs::exists(base / "elsewhere" / "logs"));

  io::set_write_root(base / "no-such-root", "quorvanta_service::windows");
  logs::Config refused;
  refused.refused = "not the service's own";
  logging = logs::build(base / "plain" / "logs", false, log::Filter::info(), false, refused);
  EXPECT_EQ(logging.fallback, "not the service's own");
  EXPECT_FALSE(fs::exists(base / "plain"));
  fs::remove_all(base);
}

}  // namespace
}  // namespace qv
