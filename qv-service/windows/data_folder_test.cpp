// The data folder made the service's own under Wine: created, kept or replaced, given the owner and access
// rules asked of Windows (Wine keeps neither, so a fake records the request) and held open, so that it
// cannot be renamed meanwhile (Wine enforces that); refused when that cannot be done (fakes stand in where
// Wine cannot).
#include "qv-service/windows/data_folder.h"

#include <gtest/gtest.h>
#include <sddl.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <vector>

#include "qv-base/data_files.h"
#include "qv-base/log.h"
#include "qv-controller/settings.h"

namespace qv::windows::data {
namespace {

namespace fs = std::filesystem;

// What the fakes do, and what they were asked.
struct Fakes {
  std::map<HANDLE, fs::path> opened;
  fs::path reparse;                                           // handles of this folder show a reparse point
  bool refuse_security = false;                               // setting the owner and access rules is denied
  std::map<fs::path, std::wstring> owner;                     // the owner read back, as SDDL (a SID or an alias)
  std::map<fs::path, std::wstring> dacl;                      // the access rules read back, as SDDL
  std::set<std::wstring> foreign_files;                       // files of these names read back as another
                                                              // user's while they are not empty
  bool owner_sticks = false;                                  // setting an owner does not change what is read back
  bool refuse_move = false;                                   // a rename through a handle is denied
  bool remade = false;                                        // someone makes the name again right after a move aside
  bool refuse_fresh = false;                                  // a folder can't be made once one was moved aside
  std::vector<std::pair<fs::path, std::wstring>> created;     // folders made, with their rules as SDDL
  std::vector<std::pair<fs::path, std::wstring>> set;         // what was set, as SDDL, on which folder
  std::vector<HANDLE> set_through;                            // the handle each was set through
  std::vector<std::pair<fs::path, std::wstring>> moved;       // renames: the folder and its new name
  std::vector<std::pair<std::wstring, std::wstring>> events;  // event log: the source and the text
};
Fakes g;

const std::wstring kForeign = L"S-1-5-21-1-2-3-1001";
const std::wstring kOwnDacl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x120080;;;BU)";
const std::wstring kFileRules = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x120080;;;BU)";

// Whether rules (SDDL) let nobody but SYSTEM and Administrators open the object with data access (reading,
// listing, passing through, writing, deleting): what a user would need to open it sharing nothing.
bool data_access_for_system_and_administrators_only(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  bool only = GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present && dacl;
  for (DWORD i = 0; only && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    only = GetAce(dacl, i, &ace);
    if (!only || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    const PSID sid = &allowed->SidStart;
    if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) continue;
    only = (allowed->Mask & ~static_cast<ACCESS_MASK>(FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE)) == 0;
  }
  LocalFree(sd);
  return only;
}

std::wstring sddl_of(PSECURITY_DESCRIPTOR sd, SECURITY_INFORMATION what) {
  LPWSTR text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, what, &text, nullptr);
  std::wstring out = text ? text : L"?";
  LocalFree(text);
  return out;
}

BOOL WINAPI fake_create_directory(LPCWSTR path, LPSECURITY_ATTRIBUTES attributes) {
  if (g.refuse_fresh && !g.moved.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  const BOOL ok = CreateDirectoryW(path, attributes);
  if (ok)
    g.created.emplace_back(fs::path(path), attributes ? sddl_of(attributes->lpSecurityDescriptor,
                                                                OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION)
                                                      : L"");
  return ok;
}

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
  const bool whole =
      what == (OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION);
  g.set.emplace_back(g.opened[h], std::wstring(whole ? L"" : L"(not all of it) ") +
                                      sddl_of(sd, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION));
  g.set_through.push_back(h);
  if (g.refuse_security) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!g.owner_sticks) g.owner[g.opened[h]] = L"SY";
  return SetKernelObjectSecurity(h, what, sd);
}

// A file the service opened itself (not through these fakes) that is named as foreign and not empty.
bool foreign_file(HANDLE h) {
  if (g.opened.contains(h)) return false;
  std::wstring path(MAX_PATH, L'\0');
  path.resize(GetFinalPathNameByHandleW(h, path.data(), MAX_PATH, FILE_NAME_NORMALIZED));
  LARGE_INTEGER size{};
  return g.foreign_files.contains(fs::path(path).filename().native()) && GetFileSizeEx(h, &size) && size.QuadPart > 0;
}

DWORD WINAPI fake_get(HANDLE h, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID* owner, PSID* group, PACL* dacl,
                      PACL* sacl, PSECURITY_DESCRIPTOR* sd) {
  const fs::path path = g.opened.contains(h) ? g.opened[h] : fs::path();
  const auto known_owner = g.owner.find(path);
  const auto known_dacl = g.dacl.find(path);
  const bool foreign = foreign_file(h);
  if (known_owner == g.owner.end() && known_dacl == g.dacl.end() && !foreign)
    return GetSecurityInfo(h, type, what, owner, group, dacl, sacl, sd);
  const std::wstring sddl = L"O:" +
                            (foreign                        ? kForeign
                             : known_owner != g.owner.end() ? known_owner->second
                                                            : L"SY") +
                            (known_dacl != g.dacl.end() ? known_dacl->second : std::wstring(kOwnDacl));
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, sd, nullptr))
    return GetLastError();
  BOOL defaulted = FALSE, present = FALSE;
  if (owner) GetSecurityDescriptorOwner(*sd, owner, &defaulted);
  if (dacl) GetSecurityDescriptorDacl(*sd, &present, dacl, &defaulted);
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
  api.create_directory = &fake_create_directory;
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

const std::wstring kOwnRules = L"O:SY" + kOwnDacl;
const std::wstring kRulesAlone = L"(not all of it) ";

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
    data_files::set_write_root(base_ / "no-such-root", "t");
    fs::remove_all(base_);
  }
  // The folders whose owner and rules were set (files get their rules alone).
  std::vector<fs::path> set_on() const {
    std::vector<fs::path> out;
    for (const auto& [path, sddl] : g.set) {
      if (sddl.starts_with(kRulesAlone)) continue;
      EXPECT_EQ(sddl, kOwnRules) << path;
      out.push_back(path);
    }
    return out;
  }
  static std::string content(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  fs::path base_, data_;
};

// Missing: made with its logs and health folders, each first with rules for SYSTEM and Administrators
// alone (so no user can open it before the service holds it), then held open for the run and given the
// owner and access rules through that handle. While held, none can be renamed (the attack itself); once
// let go, each can.
TEST_F(DataFolder, MissingFolderIsMadeWithItsPartsAndHeld) {
  const std::vector<fs::path> all = {data_, data_ / "logs", data_ / "health"};
  {
    const DataFolders folders = prepare(data_, fakes());
    EXPECT_FALSE(folders.refused);
    EXPECT_FALSE(folders.logs_refused);
    EXPECT_FALSE(folders.health_refused);
    EXPECT_TRUE(folders.moved_aside.empty());
    EXPECT_TRUE(fs::is_directory(data_ / "logs"));
    EXPECT_TRUE(fs::is_directory(data_ / "health"));
    ASSERT_EQ(g.created.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(g.created[i].first, all[i]);
      EXPECT_EQ(g.created[i].second, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)") << all[i];
    }
    EXPECT_EQ(set_on(), all);

    std::vector<fs::path> held;
    for (const data_files::Handle& h : folders.held) held.push_back(g.opened[h.get()]);
    ASSERT_EQ(held, all);
    ASSERT_EQ(g.set_through.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i)
      EXPECT_EQ(g.set_through[i], folders.held[i].get()) << all[i];  // set through the hold
    for (const fs::path& folder : all) {
      const fs::path renamed = folder.parent_path() / "renamed";
      EXPECT_FALSE(MoveFileExW(folder.c_str(), renamed.c_str(), 0)) << folder;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << folder;
      EXPECT_TRUE(fs::is_directory(folder)) << folder;
    }
  }
  for (const fs::path& folder : all) {
    const fs::path renamed = folder.parent_path() / "renamed";
    EXPECT_TRUE(MoveFileExW(folder.c_str(), renamed.c_str(), 0)) << folder << " " << GetLastError();
    EXPECT_TRUE(MoveFileExW(renamed.c_str(), folder.c_str(), 0)) << folder;
  }
}

// A folder of an owner the service trusts, with rules under which nobody else can have put anything in it,
// is kept, with what it holds, and given the rules; with the system's own calls the result is usable
// (under Wine the owner reads back as the user the tests run as). What it holds is not trusted for that: a
// day file of another user's (one made while the folder was not the service's) is replaced, not appended
// to after its lines, nor are another user's settings read.
TEST_F(DataFolder, TrustedFolderIsKept) {
  for (const wchar_t* owner : {L"SY", L"BA"}) {
    g = Fakes{};
    fs::remove_all(data_);
    fs::create_directories(data_ / "logs");
    std::ofstream(data_ / "logs" / "service.log.2025-03-05", std::ios::binary) << "kept\n";
    g.owner[data_] = owner;
    g.owner[data_ / "logs"] = owner;
    const DataFolders folders = prepare(data_, fakes());
    EXPECT_FALSE(folders.refused || folders.logs_refused || folders.health_refused) << owner;
    EXPECT_TRUE(folders.moved_aside.empty()) << owner;
    EXPECT_TRUE(g.moved.empty()) << owner;
    EXPECT_EQ(set_on(), (std::vector<fs::path>{data_, data_ / "logs", data_ / "health"})) << owner;
    EXPECT_TRUE(fs::exists(data_ / "logs" / "service.log.2025-03-05")) << owner;
  }

  // Only the holds are still open: a handle value the fakes saw may come back for another file.
  g.opened.clear();
  const fs::path forged = data_ / "logs" / "service.log.2025-03-06";
  std::ofstream(forged) << "2025-03-06T00:00:00Z ERROR forged\n";
  g.foreign_files = {forged.filename().native()};
  log::Capture capture;
  auto file = data_files::AppendFile::open(forged);
  ASSERT_TRUE(file) << file.error().text;
  ASSERT_TRUE(file->append("own\n"));
  EXPECT_EQ(content(forged), "own\n");
  EXPECT_TRUE(
      capture.contains(log::Level::Warn, "replaced " + forged.string() + ": it is owned by S-1-5-21-1-2-3-1001"));
  file = data_files::AppendFile::open(data_ / "logs" / "service.log.2025-03-05");  // the service's own: kept
  ASSERT_TRUE(file && file->append("+\n"));
  EXPECT_EQ(content(data_ / "logs" / "service.log.2025-03-05"), "kept\n+\n");
  // Reads check the owner as appends do: another user's settings are not taken but replaced.
  const fs::path settings_file = data_ / "settings.json";
  std::ofstream(settings_file) << R"({"auto_connect": false})";
  g.foreign_files.insert(settings_file.filename().native());
  EXPECT_TRUE(settings::load(settings_file).stored.auto_connect);
  EXPECT_TRUE(capture.contains(log::Level::Warn,
                               "replaced " + settings_file.string() + ": it is owned by S-1-5-21-1-2-3-1001"));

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
      // As an installer or an administrator's mkdir makes it: any user may have added files.
      {"an administrator's data folder with ProgramData's rules", data,
       [](const fs::path& f) {
         fs::create_directories(f);
         std::ofstream(f / "settings.json.tmp") << "planted";
         g.owner[f] = L"BA";
         g.dacl[f] =
             L"D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIIOID;GA;;;CO)(A;OICIID;0x1200a9;;;BU)"
             L"(A;CIID;0x100116;;;BU)";
       },
       "its access rules let S-1-3-0 write in it"},
      {"rules that let users add files", data,
       [](const fs::path& f) {
         fs::create_directories(f);
         g.dacl[f] = L"D:P(D;;FA;;;WD)(A;OICI;FA;;;SY)(A;CI;0x100116;;;BU)";
       },
       "its access rules let S-1-5-32-545 write in it"},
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
  std::set<std::wstring> asides;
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
    // The time, and a random part nobody can make first.
    EXPECT_TRUE(std::regex_match(fs::path(aside).string(),
                                 std::regex(folder.filename().string() + R"(\.untrusted-\d{8}T\d{6}Z-[0-9a-f]{16})")))
        << c.what << ": " << fs::path(aside).string();
    asides.insert(aside.substr(aside.size() - 16));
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
    report(folders, std::nullopt, false, fakes());
    EXPECT_TRUE(capture.contains(log::Level::Warn, folders.moved_aside[0])) << c.what;
  }
  EXPECT_EQ(asides.size(), cases.size());
}

// Nobody but SYSTEM and Administrators gets data access to a folder or to a file in it: the rules set on
// each leave anyone else at most what takes no part in sharing, so no user can open one sharing nothing and
// keep the service out of it (the hold at the next start, a save, an append, a read). Files made before
// their folder had these rules are given them through a handle; a hard link (whose rules are a file's
// elsewhere) and another account's file are left to be replaced where they are used.
TEST_F(DataFolder, RulesGiveDataAccessToSystemAndAdministratorsOnly) {
  fs::create_directories(data_ / "logs");
  fs::create_directories(data_ / "health");
  for (const fs::path& folder : {data_, data_ / "logs", data_ / "health"}) g.owner[folder] = L"SY";
  const std::wstring before = L"D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)";  // users may read
  const fs::path settings = data_ / "settings.json", log = data_ / "logs" / "service.log.2025-03-05",
                 day = data_ / "health" / "2025-03-05.jsonl", done = data_ / "settings.json.bad",
                 linked = data_ / "logs" / "service.log.2025-03-04", foreign = data_ / "health" / "2025-03-04.jsonl";
  for (const fs::path& f : {settings, log, day, done, foreign}) {
    std::ofstream(f) << "x";
    g.dacl[f] = before;
  }
  g.dacl[done] = kFileRules;  // already so: left as it is
  g.owner[foreign] = kForeign;
  std::ofstream(base_ / "elsewhere.txt") << "x";
  ASSERT_TRUE(CreateHardLinkW(linked.c_str(), (base_ / "elsewhere.txt").c_str(), nullptr));
  g.dacl[linked] = before;

  const DataFolders folders = prepare(data_, fakes());
  ASSERT_FALSE(folders.refused || folders.logs_refused || folders.health_refused);
  std::vector<fs::path> files;
  for (const auto& [path, sddl] : g.set) {
    const bool file = sddl.starts_with(kRulesAlone);  // the rules alone, not the owner
    const std::wstring rules = file ? sddl.substr(kRulesAlone.size()) : sddl;
    EXPECT_TRUE(data_access_for_system_and_administrators_only(rules)) << path << " " << fs::path(rules).string();
    if (file) {
      EXPECT_EQ(rules, kFileRules) << path;
      files.push_back(path);
    }
  }
  EXPECT_EQ(set_on(), (std::vector<fs::path>{data_, data_ / "logs", data_ / "health"}));
  EXPECT_EQ(std::set<fs::path>(files.begin(), files.end()), (std::set<fs::path>{settings, log, day}));
  // A file made in a folder later inherits the folder's rules, which say the same for files.
  EXPECT_TRUE(data_access_for_system_and_administrators_only(kOwnDacl));
}

// The access the rules leave users, from their rule for BU.
ACCESS_MASK users_access(std::string_view sddl) {
  const std::string text(sddl);
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(R"(\(A;[A-Z]*;(0x[0-9a-fA-F]+);;;BU\))"))) return ~ACCESS_MASK{0};
  return static_cast<ACCESS_MASK>(std::stoul(m[1].str(), nullptr, 16));
}

// The lock-out itself, as far as Wine shows it (it enforces sharing, not access rules): a user opens the
// folders and settings.json sharing nothing, with all the access the rules leave users, or with none (which
// anyone may). Then neither the hold at the next start nor a save is kept out: a file held open cannot be
// replaced, so its name is given up, told. With read and list access, what users had before, both are.
TEST_F(DataFolder, WhatUsersMayOpenKeepsTheServiceOutOfNothing) {
  const ACCESS_MASK users = users_access(kFolderDacl);
  ASSERT_EQ(users, users_access(kFileDacl));
  ASSERT_EQ(users, static_cast<ACCESS_MASK>(FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE));
  struct Case {
    const char* what;
    ACCESS_MASK access;
    bool locked_out;
  };
  const Case cases[] = {{"what the rules leave users", users, false},
                        {"no access at all", 0, false},
                        {"read and list, as users had before", 0x1200a9, true}};
  for (const Case& c : cases) {
    g = Fakes{};
    fs::remove_all(data_);
    ASSERT_FALSE(prepare(data_, fakes()).refused) << c.what;  // a first start made them
    const fs::path settings_file = data_ / "settings.json", temporary = data_ / "settings.json.tmp";
    std::ofstream(settings_file) << R"({"auto_connect": false})";
    std::vector<HANDLE> held;
    for (const fs::path& target : {data_, data_ / "logs", settings_file}) {
      const HANDLE h =
          CreateFileW(target.c_str(), c.access, 0, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
      ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.what << " " << target << " " << GetLastError();
      held.push_back(h);
    }
    {
      const DataFolders next = prepare(data_, fakes());  // the next start, while the user holds them
      EXPECT_EQ(next.refused.has_value() || next.logs_refused.has_value(), c.locked_out)
          << c.what << ": " << next.refused.value_or("") << next.logs_refused.value_or("");
    }
    ASSERT_TRUE(data_files::write_new(temporary, R"({"auto_connect": true})").has_value()) << c.what;
    const auto moved = data_files::replace_file(temporary, settings_file);
    const bool saved = moved.has_value();
    EXPECT_EQ(saved, !c.locked_out) << c.what;
    if (saved) {
      EXPECT_TRUE(moved->value_or("").starts_with("replaced " + settings_file.string() + ": it is held open"))
          << c.what << ": " << moved->value_or("");
    }
    for (const HANDLE h : held) CloseHandle(h);
    if (saved) {
      EXPECT_EQ(content(settings_file), R"({"auto_connect": true})") << c.what;
    }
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
      {"a fresh folder that can't be made once it was moved aside: it is put back",
       [](const fs::path& d) {
         fs::create_directories(d);
         std::ofstream(d / "kept.txt") << "kept";
         g.owner[d] = L"S-1-5-21-1-2-3-1001";
         g.refuse_fresh = true;
       },
       true, true, "it is owned by S-1-5-21-1-2-3-1001, and a fresh one can't be made ("},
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
    if (g.refuse_fresh) {
      EXPECT_EQ(content(data_ / "kept.txt"), "kept") << c.what;
      EXPECT_TRUE(folders.moved_aside.empty()) << c.what;
    }
    if (c.data_refused) {
      EXPECT_FALSE(fs::exists(data_ / "logs")) << c.what;
      EXPECT_FALSE(fs::exists(data_ / "health")) << c.what;
      EXPECT_TRUE(folders.held.empty()) << c.what;
    }

    log::Capture capture;
    report(folders, std::nullopt, true, fakes());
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
    report(folders, std::nullopt, false, fakes());
    EXPECT_TRUE(g.events.empty()) << c.what;
  }
}

// Log files that cannot be opened although their folder is the service's (logging has said so in its WARN,
// on a standard error a service does not have) are told to the event log in service mode; a refused logs
// folder has been told once already.
TEST_F(DataFolder, LoggingThatCannotStartIsToldToTheEventLog) {
  const std::string not_logging = "not logging to " + (data_ / "logs").string() + ": failed to create log file: x";
  DataFolders folders;
  folders.root = data_;
  log::Capture capture;
  report(folders, not_logging, true, fakes());
  ASSERT_EQ(g.events.size(), 2u);
  EXPECT_EQ(fs::path(g.events[1].second).string(), not_logging);
  EXPECT_TRUE(capture.records().empty());

  g.events.clear();
  report(folders, not_logging, false, fakes());
  EXPECT_TRUE(g.events.empty());

  folders.logs_refused = "it is owned by S-1-5-21-1-2-3-1001";
  report(folders, not_logging, true, fakes());
  ASSERT_EQ(g.events.size(), 2u);
  EXPECT_EQ(fs::path(g.events[1].second).string(),
            "not writing into " + (data_ / "logs").string() + ": it is owned by S-1-5-21-1-2-3-1001");
}

}  // namespace
}  // namespace qv::windows::data
