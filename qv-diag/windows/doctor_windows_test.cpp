// The doctor's Windows readers under Wine: the registry classification, the signature check (with the
// system's WinVerifyTrust and with a fake that shows the request), and the owner tables read live.
#include "qv-diag/windows/doctor.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <asio.hpp>
#include <fstream>

#include "qv-diag/windows/host.h"

namespace qv::doctor::windows {
namespace {

namespace fs = std::filesystem;

fs::path temp_folder(const char* name) {
  // The process id in the name keeps concurrent test processes apart, and any leftover folder from
  // an earlier run is removed first.
  fs::path dir = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Sets (or with nullptr, leaves out) the service key's ImagePath; removes the key when destroyed.
class AppleServiceKey {
 public:
  explicit AppleServiceKey(const wchar_t* image_path) {
    HKEY key = nullptr;
    // Creating a key under HKEY_LOCAL_MACHINE needs write access there. created_ records the
    // outcome so each test can assert it before relying on the key.
    created_ = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                               nullptr) == ERROR_SUCCESS;
    if (created_ && image_path) {
      // The byte count includes the terminating null character.
      RegSetValueExW(key, L"ImagePath", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(image_path),
                     static_cast<DWORD>((wcslen(image_path) + 1) * sizeof(wchar_t)));
    }
    if (key) RegCloseKey(key);
  }
  // RegDeleteKeyW removes only the last element of the path, and only when it has no subkeys.
  ~AppleServiceKey() { RegDeleteKeyW(HKEY_LOCAL_MACHINE, path().c_str()); }
  bool created() const { return created_; }

 private:
  static std::wstring path() { return system::windows::widen(kAppleServiceKey); }
  bool created_ = false;
};

// Reads the two registry facts the same way for every case: no key gives nullopt, and a key
// without ImagePath gives an empty string.
std::optional<std::string> classify_here() {
  const system::Queries q = system::windows::system_queries();
  std::optional<std::string> image;
  if (q.key_exists(kAppleServiceKey)) image = q.registry_string(kAppleServiceKey, "ImagePath").value_or("");
  return classify_device_service_path(image, q.subkeys(kPackagesKey));
}

TEST(DoctorWindows, RegistryClassification) {
  // Expects the machine to have no such service key to begin with.
  EXPECT_EQ(classify_here(), std::nullopt);
  {
    AppleServiceKey key(L"C:\\Program Files\\WindowsApps\\AppleInc.AppleDevices_1.0\\AMDS.exe");
    ASSERT_TRUE(key.created());
    EXPECT_EQ(classify_here(), "store");
  }
  {
    AppleServiceKey key(nullptr);  // the key without its value
    ASSERT_TRUE(key.created());
    EXPECT_EQ(classify_here(), "itunes");
  }
  EXPECT_EQ(classify_here(), std::nullopt);
}

TEST(DoctorWindows, SystemQueries) {
  const system::Queries q = system::windows::system_queries();
  // The real registry must hold CurrentBuild, so windows_version yields more than the bare
  // "Windows" fallback.
  EXPECT_TRUE(q.registry_string(system::kCurrentVersionKey, "CurrentBuild"));
  EXPECT_FALSE(q.registry_string(system::kCurrentVersionKey, "NoSuchValue"));
  EXPECT_FALSE(q.subkeys("SOFTWARE\\Microsoft").empty());
  // Only the file name comes back, without its folder.
  EXPECT_EQ(q.image_name(GetCurrentProcessId()), "qv-diag-tests.exe");
  // S-1-5-18 is the well-known LocalSystem SID, so it must resolve, while malformed text must not.
  EXPECT_TRUE(q.account("S-1-5-18"));
  EXPECT_FALSE(q.account("not a SID"));
  EXPECT_NE(system::windows_version(q), "Windows");
}

TEST(DoctorWindows, UnsignedWintunFails) {
  const fs::path dir = temp_folder("qv-diag-wintun");
  EXPECT_FALSE(check_wintun_signature(dir).ok);  // missing
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  // A copy of this test executable is a real program file, but it carries no signature, so the
  // system check must refuse it.
  fs::copy_file(self, dir / "wintun.dll");  // a program without a signature
  EXPECT_EQ(check_wintun_signature(dir), (ipc::Check{ipc::CheckId::Wintun, false, {}}));
  fs::remove(dir / "wintun.dll");
  // A folder under the dll's name must fail as well.
  fs::create_directory(dir / "wintun.dll");
  EXPECT_FALSE(check_wintun_signature(dir).ok);
  fs::remove_all(dir);
}

// What the fake was asked, call by call.
struct Seen {
  GUID action;
  TrustData data;
  TrustFileInfo file;
  std::wstring path;
};
// Shared with fake_verify, which is a plain function pointer and so cannot capture state.
std::vector<Seen> g_seen;
LONG g_answer = 0;

LONG WINAPI fake_verify(HWND window, GUID* action, void* data) {
  EXPECT_EQ(window, nullptr);
  Seen s{};
  s.action = *action;
  // Copies are taken during the call, because the records live on check_wintun_signature's stack
  // and are gone afterwards.
  s.data = *static_cast<TrustData*>(data);
  s.file = *s.data.pFile;
  s.path = s.file.pcwszFilePath;
  g_seen.push_back(s);
  return g_answer;
}

TEST(DoctorWindows, SignatureRequest) {
  const fs::path dir = temp_folder("qv-diag-wintun-fake");
  std::ofstream(dir / "wintun.dll") << "MZ";
  const TrustApi fake{&fake_verify};
  // One zero and one nonzero answer, which must map to ok being true and false.
  for (LONG answer : {0L, static_cast<LONG>(0x800B0100)}) {
    g_seen.clear();
    g_answer = answer;
    EXPECT_EQ(check_wintun_signature(dir, fake).ok, answer == 0);
    // The verify call and the close call both happen whatever the answer.
    ASSERT_EQ(g_seen.size(), 2u);
    for (const Seen& s : g_seen) {
      EXPECT_EQ(memcmp(&s.action, &kGenericVerifyV2, sizeof(GUID)), 0);
      // 88 and 32 are the record sizes that the header's static_asserts pin.
      EXPECT_EQ(s.data.cbStruct, 88u);
      EXPECT_EQ(s.data.pPolicyCallbackData, nullptr);
      EXPECT_EQ(s.data.pSIPClientData, nullptr);
      EXPECT_EQ(s.data.dwUIChoice, 2u);
      EXPECT_EQ(s.data.fdwRevocationChecks, 0u);
      EXPECT_EQ(s.data.dwUnionChoice, 1u);
      EXPECT_EQ(s.data.hWVTStateData, nullptr);
      EXPECT_EQ(s.data.pwszURLReference, nullptr);
      EXPECT_EQ(s.data.dwProvFlags, 0u);
      EXPECT_EQ(s.data.dwUIContext, 0u);
      EXPECT_EQ(s.data.pSignatureSettings, nullptr);
      EXPECT_EQ(s.file.cbStruct, 32u);
      EXPECT_EQ(s.file.hFile, nullptr);
      EXPECT_EQ(s.file.pgKnownSubject, nullptr);
      EXPECT_EQ(s.path, (dir / "wintun.dll").wstring());
    }
    // Verify must come first and close second.
    EXPECT_EQ(g_seen[0].data.dwStateAction, 1u);
    EXPECT_EQ(g_seen[1].data.dwStateAction, 2u);
  }
  // Without a program folder no wintun.dll is looked for, not even one in the working folder.
  const fs::path working = fs::current_path();
  // With dir as the working folder, a wintun.dll sits in the working folder, so a relative lookup
  // would find it.
  fs::current_path(dir);
  g_seen.clear();
  EXPECT_FALSE(check_wintun_signature(fs::path(), fake).ok);
  EXPECT_FALSE(check_wintun_signature(fs::path("."), fake).ok);
  EXPECT_TRUE(g_seen.empty());
  fs::current_path(working);
  // A folder named wintun.dll is never handed to Windows.
  fs::remove(dir / "wintun.dll");
  fs::create_directory(dir / "wintun.dll");
  g_seen.clear();
  g_answer = 0;
  EXPECT_FALSE(check_wintun_signature(dir, fake).ok);
  EXPECT_TRUE(g_seen.empty());
  fs::remove_all(dir);
}

TEST(DoctorWindows, OwnerTablesReadLive) {
  asio::io_context io;
  // Port 0 lets the system pick a port. The sockets stay open while the tables are read, so their
  // rows must appear.
  asio::ip::udp::socket udp(io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::acceptor tcp(io, {asio::ip::address_v6::loopback(), 0});
  const std::array<TableCall, 4> calls = system_table_calls();
  const PortTables tables = read_tables(calls);
  EXPECT_TRUE(tables.errors.empty()) << tables.errors.front();
  bool saw_udp = false, saw_tcp = false;
  for (const Listener& l : tables.entries) {
    saw_udp |= l.protocol == Protocol::Udp && !l.ipv6 && l.port == udp.local_endpoint().port() && l.address[0] == 127;
    saw_tcp |= l.protocol == Protocol::Tcp && l.ipv6 && l.port == tcp.local_endpoint().port() && l.address[15] == 1;
  }
  EXPECT_TRUE(saw_udp);
  EXPECT_TRUE(saw_tcp);
  // The live outcome depends on the machine, so only the id of the full read-and-judge path is
  // checked.
  EXPECT_EQ(read_port_tables().id, ipc::CheckId::Dns);
}

}  // namespace
}  // namespace qv::doctor::windows
