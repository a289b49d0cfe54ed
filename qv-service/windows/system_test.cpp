/*
 * Checks on the real system that ProgramData resolves to a non-empty path and that a NetBIOS name
 * comes back.
 */
#include "qv-service/windows/system.h"

#include <gtest/gtest.h>

namespace qv::system {
namespace {

TEST(SystemQueries, Names) {
  const auto folder = known_folder_path();
  ASSERT_TRUE(folder.has_value());
  EXPECT_FALSE(folder->empty());
  EXPECT_TRUE(computer_name(ComputerNameNetBIOS).has_value());
}

}  // namespace
}  // namespace qv::system
