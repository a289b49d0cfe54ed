// The data folder's files: a reparse point (a symbolic link here) between the folder and a file is refused,
// not followed; what stands at a file's name and is not the service's own is read through by nothing, and
// replaced, not written through, by the writes that make, append to or move over the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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
  EXPECT_TRUE(io::replace_file(data / "settings.json.tmp", data / "settings.json").has_value());
  EXPECT_TRUE(
      capture.contains(log::Level::Warn, "replaced " + (data / "settings.json").string() + ": it is a reparse point"));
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
