// The data folder's files are refused, not followed, when a reparse point (a symbolic link here) stands
// anywhere between the folder and the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "qv-base/log.h"
#include "qv-base/log_io.h"
#include "qv-base/logs.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
namespace io = log::io;

// An empty temporary folder of this run.
fs::path fresh_folder(const std::string& name) {
  const fs::path base =
      fs::temp_directory_path() / (name + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  fs::remove_all(base);
  return base;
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
  // The file itself, for a write and for the move over it.
  EXPECT_FALSE(io::write_synced(data / "settings.json", "{}").has_value());
  ASSERT_TRUE(io::write_synced(data / "settings.json.tmp", "{}").has_value());
  EXPECT_FALSE(io::replace_file(data / "settings.json.tmp", data / "settings.json").has_value());
  EXPECT_FALSE(fs::exists(elsewhere / "target.json"));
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
// folder was the service's) is neither appended to nor emptied; the file elsewhere stays as it was.
TEST(WriteRoot, RefusesFilesWithOtherLinks) {
  const fs::path base = fresh_folder("qv-write-links-");
  const fs::path data = base / "Quorvanta";
  fs::create_directories(data / "logs");
  { std::ofstream(base / "precious.txt") << "keep me"; }
  std::error_code ec;
  fs::create_hard_link(base / "precious.txt", data / "logs" / "service.log.2025-03-05", ec);
  if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
  fs::create_hard_link(base / "precious.txt", data / "settings.json");
  io::set_write_root(data, "quorvanta_service::windows");

  log::Capture capture;
  auto log_file = io::AppendFile::open(data / "logs" / "service.log.2025-03-05");
  ASSERT_FALSE(log_file.has_value());
  EXPECT_NE(log_file.error().text.find("has other links; not writing through it"), std::string::npos);
  EXPECT_TRUE(capture.contains(log::Level::Error, "refusing to write through the hard link"));
  EXPECT_FALSE(io::write_synced(data / "settings.json", "{}").has_value());
  {
    std::ifstream in(base / "precious.txt");
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "keep me");
  }
  // A file of its own is written as before.
  fs::remove(data / "settings.json");
  EXPECT_TRUE(io::write_synced(data / "settings.json", "{}").has_value());

  io::set_write_root(base / "no-such-root", "quorvanta_service::windows");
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
