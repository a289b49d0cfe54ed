// The data folder made the service's own under Wine: created or taken over with the owner and access rules
// asked of Windows (Wine keeps neither, so a fake records the request), and refused when it is a reparse
// point, not a folder, or cannot be given those rules or that owner (fakes stand in where Wine cannot).
#include "qv-service/windows/data_folder.h"

#include <gtest/gtest.h>
#include <sddl.h>

#include <fstream>
#include <functional>
#include <map>
#include <vector>

#include "qv-base/log.h"
#include "qv-base/log_io.h"

namespace qv::windows::data {
namespace {

namespace fs = std::filesystem;

// What the fakes do, and what they were asked.
struct Fakes {
  std::map<HANDLE, fs::path> opened;
  fs::path reparse;                  // handles of this folder show a reparse point
  bool refuse_security = false;      // setting the owner and access rules is denied
  std::optional<std::wstring> owner;  // the owner read back, as SDDL (a SID or an alias)
  std::vector<std::pair<fs::path, std::wstring>> set;  // what was set, as SDDL, on which folder
};
Fakes g;

HANDLE WINAPI fake_create_file(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes,
                               DWORD creation, DWORD flags, HANDLE templ) {
  const HANDLE h = CreateFileW(path, access, share, attributes, creation, flags, templ);
  if (h != INVALID_HANDLE_VALUE) g.opened[h] = fs::path(path);
  return h;
}

BOOL WINAPI fake_information(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info) {
  const BOOL ok = GetFileInformationByHandle(h, info);
  if (ok && !g.reparse.empty() && g.opened[h] == g.reparse) info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  return ok;
}

BOOL WINAPI fake_set(HANDLE h, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd) {
  LPWSTR text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text,
                                                       nullptr);
  const bool whole = what == (OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                              PROTECTED_DACL_SECURITY_INFORMATION);
  g.set.emplace_back(g.opened[h], std::wstring(whole ? L"" : L"(not all of it) ") + (text ? text : L"?"));
  LocalFree(text);
  if (g.refuse_security) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return SetKernelObjectSecurity(h, what, sd);
}

DWORD WINAPI fake_get(HANDLE h, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID* owner, PSID* group, PACL* dacl,
                      PACL* sacl, PSECURITY_DESCRIPTOR* sd) {
  if (!g.owner) return GetSecurityInfo(h, type, what, owner, group, dacl, sacl, sd);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW((L"O:" + *g.owner).c_str(), SDDL_REVISION_1, sd,
                                                            nullptr))
    return GetLastError();
  BOOL defaulted = FALSE;
  GetSecurityDescriptorOwner(*sd, owner, &defaulted);
  return ERROR_SUCCESS;
}

FolderApi fakes() {
  FolderApi api = system_folder_api();
  api.create_file = &fake_create_file;
  api.file_information = &fake_information;
  api.set_security = &fake_set;
  api.get_security = &fake_get;
  return api;
}

const std::wstring kOwnRules = L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    g = Fakes{};
    base_ = fs::temp_directory_path() / ("qv-data-folder-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(base_);
    fs::create_directories(base_);
    data_ = base_ / "Quorvanta";
  }
  void TearDown() override {
    log::io::set_write_root(base_ / "no-such-root", "t");
    fs::remove_all(base_);
  }
  std::vector<fs::path> set_on() const {
    std::vector<fs::path> out;
    for (const auto& [path, sddl] : g.set) {
      EXPECT_EQ(sddl, kOwnRules) << path;
      out.push_back(path);
    }
    return out;
  }
  fs::path base_, data_;
};

// Missing: made with its logs and health folders, each given the owner and access rules.
TEST_F(DataFolder, MissingFolderIsMadeWithItsParts) {
  const DataFolders folders = prepare(data_, fakes());
  EXPECT_FALSE(folders.refused);
  EXPECT_FALSE(folders.logs_refused);
  EXPECT_FALSE(folders.health_refused);
  EXPECT_TRUE(fs::is_directory(data_ / "logs"));
  EXPECT_TRUE(fs::is_directory(data_ / "health"));
  EXPECT_EQ(set_on(), (std::vector<fs::path>{data_, data_ / "logs", data_ / "health"}));
}

// Already there (someone may have made it first): taken over all the same, and with the system's own
// calls the result is usable (under Wine the owner reads back as the user the tests run as).
TEST_F(DataFolder, ExistingFolderIsTakenOver) {
  fs::create_directories(data_ / "logs");
  EXPECT_EQ(set_on(), std::vector<fs::path>{});
  const DataFolders folders = prepare(data_, fakes());
  EXPECT_FALSE(folders.refused || folders.logs_refused || folders.health_refused);
  EXPECT_EQ(set_on(), (std::vector<fs::path>{data_, data_ / "logs", data_ / "health"}));
  g = Fakes{};
  const DataFolders real = prepare(data_);
  EXPECT_FALSE(real.refused || real.logs_refused || real.health_refused)
      << real.refused.value_or("") << real.logs_refused.value_or("") << real.health_refused.value_or("");
  // An owner of the service's trust: SYSTEM or Administrators.
  for (const wchar_t* owner : {L"SY", L"BA"}) {
    g = Fakes{};
    g.owner = owner;
    EXPECT_FALSE(prepare(data_, fakes()).refused);
  }
}

// Each refusal: what is refused, why, one ERROR line for it, and nothing made inside a refused data folder.
TEST_F(DataFolder, Refusals) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& data)> arrange;
    bool data_refused;
    bool logs_refused;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"the data folder a reparse point", [](const fs::path& d) { g.reparse = d; }, true, true,
       "it is a reparse point"},
      {"logs a reparse point", [](const fs::path& d) { g.reparse = d / "logs"; }, false, true,
       "it is a reparse point"},
      {"a file where the folder belongs", [](const fs::path& d) { std::ofstream(d) << "x"; }, true, true,
       "it is not a folder"},
      {"rules that cannot be set", [](const fs::path&) { g.refuse_security = true; }, true, true,
       "can't set its owner and access rules ("},
      {"another user's folder", [](const fs::path&) { g.owner = L"S-1-5-21-1-2-3-1001"; }, true, true,
       "it is owned by S-1-5-21-1-2-3-1001"},
  };
  for (const Case& c : cases) {
    g = Fakes{};
    fs::remove_all(data_);
    c.arrange(data_);
    const DataFolders folders = prepare(data_, fakes());
    EXPECT_EQ(folders.refused.has_value(), c.data_refused) << c.what;
    EXPECT_EQ(folders.logs_refused.has_value(), c.logs_refused) << c.what;
    EXPECT_FALSE(folders.health_refused.has_value() && !c.data_refused) << c.what;
    const std::string& reason = c.data_refused ? *folders.refused : *folders.logs_refused;
    EXPECT_TRUE(reason.starts_with(c.reason)) << c.what << ": " << reason;
    if (c.data_refused) {
      EXPECT_FALSE(fs::exists(data_ / "logs")) << c.what;
      EXPECT_FALSE(fs::exists(data_ / "health")) << c.what;
    }

    log::Capture capture;
    report(folders);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << c.what;
    EXPECT_EQ(records[0].level, log::Level::Error);
    const fs::path refused = c.data_refused ? data_ : data_ / "logs";
    EXPECT_EQ(records[0].message, "not writing into " + refused.string() + ": " + reason) << c.what;
  }
}

}  // namespace
}  // namespace qv::windows::data
