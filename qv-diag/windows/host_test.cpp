/*
 * Runs the Windows host readers against the live system. Registry reads use a scratch key under
 * HKEY_CURRENT_USER, which the fixture deletes before and after each test so that a key left by an
 * interrupted run cannot change results. The value cases cover plain, expanded, NUL-led, empty,
 * odd-sized and non-string data. The subkey case checks contents but not order. The last test
 * needs no fixture and checks SID lookup, the current process's image name and path splitting.
 */
#include "qv-diag/windows/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace qv::system::windows {
namespace {

// The same path twice: kKey for the raw Win32 calls and kSub for the UTF-8 functions under test.
constexpr wchar_t kKey[] = L"Software\\QuorvantaHostTest";
constexpr std::string_view kSub = "Software\\QuorvantaHostTest";

// A scratch key of the current user, removed again.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears anything left by an earlier run. The result is ignored because the key is usually
    // absent.
    RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
    // An ASSERT failure in SetUp skips the test body, so no test runs without its scratch key.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_, nullptr),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    RegCloseKey(key_);
    RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
  }
  // Writes raw bytes with a chosen type, so values can be stored that a well-formed string would
  // never produce, such as an odd length.
  void set_bytes(const wchar_t* name, const void* data, DWORD bytes, DWORD type = REG_SZ) {
    ASSERT_EQ(RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data), bytes), ERROR_SUCCESS);
  }
  HKEY key_ = nullptr;
};

TEST_F(Registry, Strings) {
  const wchar_t plain[] = L"Apple Mobile Device Service";
  // sizeof includes the terminating NUL, as stored REG_SZ data normally does.
  set_bytes(L"plain", plain, sizeof plain);
  ASSERT_TRUE(SetEnvironmentVariableW(L"QV_HOST_TEST_DIR", L"C:\\Program Files\\Apple"));
  const wchar_t expand[] = L"%QV_HOST_TEST_DIR%\\AppleMobileDeviceService.exe";  // read expanded
  // Expansion uses this process's environment, which is why the variable is set before the read.
  set_bytes(L"expand", expand, sizeof expand, REG_EXPAND_SZ);
  const wchar_t nul_first[] = L"\0abc";
  set_bytes(L"nul_first", nul_first, sizeof nul_first);
  // Zero bytes of data give nothing, unlike nul_first, which gives an empty string.
  set_bytes(L"empty", L"", 0);
  // The reader rounds five bytes up to three units, so the first two characters read as a and b
  // and only the third depends on the missing byte.
  const char odd[] = {'a', 0, 'b', 0, 'c'};  // five bytes: the last unit is half there
  set_bytes(L"odd", odd, sizeof odd);
  const DWORD number = 7;
  // A REG_DWORD falls outside the RRF_RT_REG_SZ filter, so the read gives nothing.
  set_bytes(L"number", &number, sizeof number, REG_DWORD);

  EXPECT_EQ(read_registry_string(HKEY_CURRENT_USER, kSub, "plain"), "Apple Mobile Device Service");
  EXPECT_EQ(read_registry_string(HKEY_CURRENT_USER, kSub, "expand"),
            "C:\\Program Files\\Apple\\AppleMobileDeviceService.exe");
  EXPECT_EQ(read_registry_string(HKEY_CURRENT_USER, kSub, "nul_first"), "");
  EXPECT_EQ(read_registry_string(HKEY_CURRENT_USER, kSub, "empty"), std::nullopt);
  const auto odd_value = read_registry_string(HKEY_CURRENT_USER, kSub, "odd");
  ASSERT_TRUE(odd_value.has_value());
  // Only the first two characters are compared, since the third unit is half padding.
  EXPECT_EQ(odd_value->substr(0, 2), "ab");
  EXPECT_EQ(read_registry_string(HKEY_CURRENT_USER, kSub, "number"), std::nullopt);
  EXPECT_EQ(read_registry_string(HKEY_CURRENT_USER, kSub, "missing"), std::nullopt);
  EXPECT_EQ(read_registry_string(HKEY_CURRENT_USER, "Software\\QuorvantaNoSuchKey", "plain"), std::nullopt);
}

TEST_F(Registry, Subkeys) {
  for (const wchar_t* name : {L"one", L"two"}) {
    HKEY child = nullptr;
    ASSERT_EQ(RegCreateKeyExW(key_, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr), ERROR_SUCCESS);
    RegCloseKey(child);
  }
  auto names = registry_subkeys(HKEY_CURRENT_USER, kSub);
  // Enumeration order is not promised, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two"}));
  // A key with no children gives an empty list, the same result as a missing key below.
  EXPECT_TRUE(registry_subkeys(HKEY_CURRENT_USER, std::string(kSub) + "\\one").empty());
  EXPECT_TRUE(registry_subkeys(HKEY_CURRENT_USER, "Software\\QuorvantaNoSuchKey").empty());
}

TEST(HostQueries, AccountAndImageNames) {
  // S-1-5-18 is the well-known local system SID.
  EXPECT_EQ(account_name("S-1-5-18"), "SYSTEM");
  EXPECT_EQ(account_name("S-1-5-not-a-sid"), std::nullopt);
  // Well-formed but assigned to no account, so the lookup fails rather than the parse.
  EXPECT_EQ(account_name("S-1-5-21-1-2-3-987654"), std::nullopt);

  // Only the file name of the running executable comes back, not its full path.
  EXPECT_EQ(process_image_name(GetCurrentProcessId()), "qv-diag-tests.exe");
  EXPECT_EQ(process_image_name(0xFFFFFFF0u), std::nullopt);
  EXPECT_EQ(image_file_name("C:\\Windows\\System32\\svchost.exe"), "svchost.exe");
  EXPECT_EQ(image_file_name("C:/Windows/System32/svchost.exe"), "svchost.exe");
  // An empty name is still a result and is distinct from std::nullopt.
  EXPECT_EQ(image_file_name("C:\\Windows\\"), "");  // the process's name then: empty, not none
  EXPECT_EQ(image_file_name("svchost.exe"), "svchost.exe");
}

}  // namespace
}  // namespace qv::system::windows
