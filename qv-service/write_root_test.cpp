// The data folder's files are refused, not followed, when a reparse point (a symbolic link here) stands
// anywhere between the folder and the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "qv-base/log.h"
#include "qv-base/log_io.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
namespace io = log::io;

TEST(WriteRoot, RefusesReparsePointsUnderTheDataFolder) {
  const fs::path base = fs::temp_directory_path() /
                        ("qv-write-root-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  fs::remove_all(base);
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

}  // namespace
}  // namespace qv
