// The data folder made the service's own under Wine: created, kept or replaced, given the owner and access
// rules asked of Windows (Wine keeps neither, so a fake records the request) and held open; refused when
// that cannot be done (fakes stand in where Wine cannot).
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
  std::map<HANDLE, DWORD> sharing;                            // how each handle was opened to share
  fs::path reparse;                                           // handles of this folder show a reparse point
  bool refuse_security = false;                               // setting the owner and access rules is denied
  std::map<fs::path, std::wstring> owner;                     // the owner read back, as SDDL (a SID or an alias)
  bool owner_sticks = false;                                  // setting an owner does not change what is read back
  bool refuse_move = false;                                   // a rename through a handle is denied
  bool remade = false;                                        // someone makes the name again right after a move aside
  std::vector<std::pair<fs::path, std::wstring>> set;         // what was set, as SDDL, on which folder
  std::vector<std::pair<fs::path, std::wstring>> moved;       // renames: the folder and its new name
  std::vector<std::pair<std::wstring, std::wstring>> events;  // event log: the source and the text
};
Fakes g;

HANDLE WINAPI fake_create_file(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes,
                               DWORD creation, DWORD flags, HANDLE templ) {
  const HANDLE h = CreateFileW(path, access, share, attributes, creation, flags, templ);
  if (h != INVALID_HANDLE_VALUE) {
    g.opened[h] = fs::path(path);
    g.sharing[h] = share;
  }
  return h;
}

BOOL WINAPI fake_information(HANDLE h, LPBY_HANDLE_FILE_INFORMATION info) {
  const BOOL ok = GetFileInformationByHandle(h, info);
  if (ok && !g.reparse.empty() && g.opened[h] == g.reparse) info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  return ok;
}

BOOL WINAPI fake_set(HANDLE h, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd) {
  LPWSTR text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr);
  const bool whole =
      what == (OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION);
  g.set.emplace_back(g.opened[h], std::wstring(whole ? L"" : L"(not all of it) ") + (text ? text : L"?"));
  LocalFree(text);
  if (g.refuse_security) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!g.owner_sticks) g.owner[g.opened[h]] = L"SY";
  return SetKernelObjectSecurity(h, what, sd);
}

DWORD WINAPI fake_get(HANDLE h, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID* owner, PSID* group, PACL* dacl,
                      PACL* sacl, PSECURITY_DESCRIPTOR* sd) {
  const auto known = g.owner.find(g.opened[h]);
  if (known == g.owner.end()) return GetSecurityInfo(h, type, what, owner, group, dacl, sacl, sd);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW((L"O:" + known->second).c_str(), SDDL_REVISION_1, sd,
                                                            nullptr))
    return GetLastError();
  BOOL defaulted = FALSE;
  GetSecurityDescriptorOwner(*sd, owner, &defaulted);
  return ERROR_SUCCESS;
}

BOOL WINAPI fake_rename(HANDLE h, FILE_INFO_BY_HANDLE_CLASS what, LPVOID info, DWORD size) {
  const fs::path path = g.opened[h];
  if (g.refuse_move) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!SetFileInformationByHandle(h, what, info, size)) return FALSE;
  const auto* rename = static_cast<const FILE_RENAME_INFO*>(info);
  const fs::path target(std::wstring(rename->FileName, rename->FileNameLength / sizeof(wchar_t)));
  EXPECT_EQ(target.native(), L"\\??\\" + (path.parent_path() / target.filename()).native());  // beside it
  g.moved.emplace_back(path, target.filename().native());
  // What stood there has gone; a fresh folder at the name is another object.
  g.owner.erase(path);
  if (g.reparse == path) g.reparse.clear();
  if (g.remade) fs::create_directory(path);
  return TRUE;
}

HANDLE WINAPI fake_register(LPCWSTR, LPCWSTR source) {
  g.events.emplace_back(source, L"");
  return reinterpret_cast<HANDLE>(1);
}

BOOL WINAPI fake_report(HANDLE, WORD type, WORD, DWORD, PSID, WORD count, DWORD, LPCWSTR* strings, LPVOID) {
  EXPECT_EQ(type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(count, 1);
  g.events.emplace_back(g.events.back().first, strings[0]);
  return TRUE;
}

BOOL WINAPI fake_deregister(HANDLE) { return TRUE; }

FolderApi fakes() {
  FolderApi api = system_folder_api();
  api.create_file = &fake_create_file;
  api.file_information = &fake_information;
  api.set_security = &fake_set;
  api.get_security = &fake_get;
  api.set_file_information = &fake_rename;
  api.register_event_source = &fake_register;
  api.report_event = &fake_report;
  api.deregister_event_source = &fake_deregister;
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

// Missing: made with its logs and health folders, each given the owner and access rules, and held open
// for the run without delete sharing, so that none can be renamed, deleted or replaced meanwhile. (Wine
// does not enforce sharing on folders; on Windows a rename or delete of a held folder fails.)
TEST_F(DataFolder, MissingFolderIsMadeWithItsPartsAndHeld) {
  const DataFolders folders = prepare(data_, fakes());
  EXPECT_FALSE(folders.refused);
  EXPECT_FALSE(folders.logs_refused);
  EXPECT_FALSE(folders.health_refused);
  EXPECT_TRUE(folders.moved_aside.empty());
  EXPECT_TRUE(fs::is_directory(data_ / "logs"));
  EXPECT_TRUE(fs::is_directory(data_ / "health"));
  EXPECT_EQ(set_on(), (std::vector<fs::path>{data_, data_ / "logs", data_ / "health"}));

  std::vector<fs::path> held;
  for (const log::io::Handle& h : folders.held) {
    held.push_back(g.opened[h.get()]);
    EXPECT_EQ(g.sharing[h.get()], DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}) << held.back();
    // Still open, on that folder.
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(h.get(), &info)) << held.back();
    EXPECT_TRUE(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) << held.back();
  }
  EXPECT_EQ(held, (std::vector<fs::path>{data_, data_ / "logs", data_ / "health"}));
}

// A folder of an owner the service trusts is kept, with what it holds, and given the rules; with the
// system's own calls the result is usable (under Wine the owner reads back as the user the tests run as).
TEST_F(DataFolder, TrustedFolderIsKept) {
  for (const wchar_t* owner : {L"SY", L"BA"}) {
    g = Fakes{};
    fs::remove_all(data_);
    fs::create_directories(data_ / "logs");
    std::ofstream(data_ / "logs" / "service.log.2025-03-05") << "kept";
    g.owner[data_] = owner;
    g.owner[data_ / "logs"] = owner;
    const DataFolders folders = prepare(data_, fakes());
    EXPECT_FALSE(folders.refused || folders.logs_refused || folders.health_refused) << owner;
    EXPECT_TRUE(folders.moved_aside.empty()) << owner;
    EXPECT_TRUE(g.moved.empty()) << owner;
    EXPECT_EQ(set_on(), (std::vector<fs::path>{data_, data_ / "logs", data_ / "health"})) << owner;
    EXPECT_TRUE(fs::exists(data_ / "logs" / "service.log.2025-03-05")) << owner;
  }
  g = Fakes{};
  const DataFolders real = prepare(data_);
  EXPECT_FALSE(real.refused || real.logs_refused || real.health_refused)
      << real.refused.value_or("") << real.logs_refused.value_or("") << real.health_refused.value_or("");
  EXPECT_TRUE(real.moved_aside.empty());
}

// Anything else at a folder's name (another user's folder with files planted in it, a reparse point, a
// file) is moved aside whole, not followed, and a fresh folder made in its place with the rules.
TEST_F(DataFolder, UntrustedFolderIsReplaced) {
  struct Case {
    const char* what;
    fs::path (*where)(const fs::path& data);  // which folder is not the service's
    void (*arrange)(const fs::path& folder);
    std::string why;
  };
  const auto data = [](const fs::path& d) { return d; };
  const auto logs = [](const fs::path& d) { return d / "logs"; };
  const std::vector<Case> cases = {
      {"another user's data folder", data,
       [](const fs::path& f) {
         fs::create_directories(f / "logs");
         std::ofstream(f / "settings.json.tmp") << "planted";
         g.owner[f] = L"S-1-5-21-1-2-3-1001";
       },
       "it is owned by S-1-5-21-1-2-3-1001"},
      {"another user's logs folder", logs,
       [](const fs::path& f) {
         fs::create_directories(f);
         std::ofstream(f / "service.log.2099-01-01") << "planted";
         g.owner[f] = L"S-1-5-21-1-2-3-1001";
       },
       "it is owned by S-1-5-21-1-2-3-1001"},
      {"a reparse point for the data folder", data,
       [](const fs::path& f) {
         fs::create_directories(f);
         g.reparse = f;
       },
       "it is a reparse point"},
      {"a file where logs belong", logs,
       [](const fs::path& f) {
         fs::create_directories(f.parent_path());
         std::ofstream(f) << "planted";
       },
       "it is not a folder"},
  };
  for (const Case& c : cases) {
    g = Fakes{};
    fs::remove_all(base_);
    fs::create_directories(base_);
    const fs::path folder = c.where(data_);
    c.arrange(folder);
    const DataFolders folders = prepare(data_, fakes());
    EXPECT_FALSE(folders.refused || folders.logs_refused || folders.health_refused) << c.what;
    ASSERT_EQ(g.moved.size(), 1u) << c.what;
    EXPECT_EQ(g.moved[0].first, folder) << c.what;
    const std::wstring aside = g.moved[0].second;
    EXPECT_TRUE(aside.starts_with(folder.filename().wstring() + L".untrusted-")) << c.what;
    EXPECT_TRUE(fs::exists(folder.parent_path() / aside)) << c.what;  // moved whole, nothing lost
    ASSERT_EQ(folders.moved_aside.size(), 1u) << c.what;
    EXPECT_EQ(folders.moved_aside[0],
              "moved " + folder.string() + " aside to " + fs::path(aside).string() + ": " + c.why)
        << c.what;
    // A fresh folder of the service's, with nothing of what stood there.
    EXPECT_TRUE(fs::is_directory(folder)) << c.what;
    EXPECT_TRUE(fs::is_empty(folder) || folder == data_) << c.what;
    EXPECT_FALSE(fs::exists(data_ / "settings.json.tmp")) << c.what;
    EXPECT_EQ(set_on(), (std::vector<fs::path>{data_, data_ / "logs", data_ / "health"})) << c.what;

    log::Capture capture;
    report(folders, false, fakes());
    EXPECT_TRUE(capture.contains(log::Level::Warn, folders.moved_aside[0])) << c.what;
  }
}

// Each refusal: what is refused, why, one ERROR line for it, the same line in the event log in service
// mode, and nothing made inside a refused data folder.
TEST_F(DataFolder, Refusals) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& data)> arrange;
    bool data_refused;
    bool logs_refused;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"another user's folder that can't be moved",
       [](const fs::path& d) {
         fs::create_directories(d);
         g.owner[d] = L"S-1-5-21-1-2-3-1001";
         g.refuse_move = true;
       },
       true, true, "it is owned by S-1-5-21-1-2-3-1001, and it can't be moved aside ("},
      {"a reparse point for logs that can't be moved",
       [](const fs::path& d) {
         fs::create_directories(d / "logs");
         g.reparse = d / "logs";
         g.refuse_move = true;
       },
       false, true, "it is a reparse point, and it can't be moved aside ("},
      {"the name made again after the move",
       [](const fs::path& d) {
         fs::create_directories(d);
         g.owner[d] = L"S-1-5-21-1-2-3-1001";
         g.remade = true;
       },
       true, true, "it was made again while being replaced"},
      {"rules that cannot be set", [](const fs::path&) { g.refuse_security = true; }, true, true,
       "can't set its owner and access rules ("},
      {"an owner that reads back as another user",
       [](const fs::path& d) {
         g.owner[d] = L"S-1-5-21-1-2-3-1001";
         g.owner_sticks = true;
       },
       true, true, "it is owned by S-1-5-21-1-2-3-1001"},
  };
  for (const Case& c : cases) {
    g = Fakes{};
    fs::remove_all(base_);
    fs::create_directories(base_);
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
      EXPECT_TRUE(folders.held.empty()) << c.what;
    }

    log::Capture capture;
    report(folders, true, fakes());
    std::vector<std::string> errors;
    for (const auto& r : capture.records())
      if (r.level == log::Level::Error) errors.push_back(r.message);
    ASSERT_EQ(errors.size(), 1u) << c.what;
    const fs::path refused = c.data_refused ? data_ : data_ / "logs";
    EXPECT_EQ(errors[0], "not writing into " + refused.string() + ": " + reason) << c.what;
    // The event log gets the same text, under the service's name.
    ASSERT_EQ(g.events.size(), 2u) << c.what;
    EXPECT_EQ(g.events[1].first, L"Quorvanta") << c.what;
    EXPECT_EQ(fs::path(g.events[1].second).string(), errors[0]) << c.what;
    // Console mode has standard error: no event.
    g.events.clear();
    report(folders, false, fakes());
    EXPECT_TRUE(g.events.empty()) << c.what;
  }
}

}  // namespace
}  // namespace qv::windows::data
