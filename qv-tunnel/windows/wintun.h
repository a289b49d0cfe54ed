// The binding to wintun.dll, loaded at run time and never linked: the library and its 11 entry points,
// the adapter, the packet session and single packets in and out of the session's rings.
//
// `Wintun`, `WintunAdapter` and `WintunSession` are shared by reference counting; the last holder of
// each releases it, in the order session (WintunEndSession), adapter (WintunCloseAdapter), library
// (FreeLibrary), since each holds a reference to the one before.
#pragma once

#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/expected.h"
#include "qv-netstack/io_error.h"
#include "qv-tunnel/windows/os_types.h"

namespace qv::wintun {

using Packet = std::vector<std::uint8_t>;
using AdapterHandle = void*;
using SessionHandle = void*;

// The entry points, in the order they are looked up.
struct EntryPoints {
  AdapterHandle(WINAPI* CreateAdapter)(const wchar_t* name, const wchar_t* tunnel_type, const GUID* guid);
  AdapterHandle(WINAPI* OpenAdapter)(const wchar_t* name);
  void(WINAPI* CloseAdapter)(AdapterHandle adapter);
  void(WINAPI* GetAdapterLUID)(AdapterHandle adapter, NET_LUID* luid);
  SessionHandle(WINAPI* StartSession)(AdapterHandle adapter, DWORD capacity);
  void(WINAPI* EndSession)(SessionHandle session);
  HANDLE(WINAPI* GetReadWaitEvent)(SessionHandle session);
  BYTE*(WINAPI* ReceivePacket)(SessionHandle session, DWORD* size);
  void(WINAPI* ReleaseReceivePacket)(SessionHandle session, const BYTE* packet);
  BYTE*(WINAPI* AllocateSendPacket)(SessionHandle session, DWORD size);
  void(WINAPI* SendPacket)(SessionHandle session, const BYTE* packet);
};

inline constexpr const char* kEntryPointNames[] = {
    "WintunCreateAdapter",        "WintunOpenAdapter",        "WintunCloseAdapter",     "WintunGetAdapterLUID",
    "WintunStartSession",         "WintunEndSession",         "WintunGetReadWaitEvent", "WintunReceivePacket",
    "WintunReleaseReceivePacket", "WintunAllocateSendPacket", "WintunSendPacket",
};
static_assert(sizeof(EntryPoints) == std::size(kEntryPointNames) * sizeof(void*));

// The loaded library; read-only after loading.
class Wintun {
 public:
  Wintun(EntryPoints fns, HMODULE module) : fns_(fns), module_(module) {}
  ~Wintun();  // wintun::free_library: FreeLibrary, a failure ignored
  Wintun(const Wintun&) = delete;
  Wintun& operator=(const Wintun&) = delete;

  const EntryPoints& fns() const { return fns_; }
  HMODULE module() const { return module_; }

 private:
  EntryPoints fns_;
  HMODULE module_;
};

class WintunAdapter {
 public:
  WintunAdapter(std::shared_ptr<Wintun> lib, AdapterHandle handle) : lib_(std::move(lib)), handle_(handle) {}
  ~WintunAdapter();  // wintun::close_adapter, then the library reference goes
  WintunAdapter(const WintunAdapter&) = delete;
  WintunAdapter& operator=(const WintunAdapter&) = delete;

  const std::shared_ptr<Wintun>& library() const { return lib_; }
  AdapterHandle handle() const { return handle_; }
  // WintunGetAdapterLUID.
  std::uint64_t luid() const;

 private:
  std::shared_ptr<Wintun> lib_;
  AdapterHandle handle_;
};

class WintunSession {
 public:
  WintunSession(std::shared_ptr<WintunAdapter> adapter, SessionHandle handle)
      : adapter_(std::move(adapter)), handle_(handle) {}
  ~WintunSession();  // wintun::end_session, then the adapter reference goes
  WintunSession(const WintunSession&) = delete;
  WintunSession& operator=(const WintunSession&) = delete;

  const EntryPoints& fns() const { return adapter_->library()->fns(); }
  SessionHandle handle() const { return handle_; }

 private:
  std::shared_ptr<WintunAdapter> adapter_;
  SessionHandle handle_;
};

inline constexpr DWORD kLoadFlags = 0xA00;  // LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR
inline constexpr DWORD kErrorNotFound = 1168;
inline constexpr DWORD kErrorFileNotFound = 2;
inline constexpr DWORD kErrorNoMoreItems = 259;
inline constexpr DWORD kErrorBufferOverflow = 111;

// Loads `file_name` from the system folder or the program's folder and looks up the entry points.
// InvalidData "wintun.dll has no {name}" for the first one missing (the library is unloaded again).
qv::expected<std::shared_ptr<Wintun>, IoError> load(std::string_view file_name);
// load("wintun.dll"), a failure wrapped in "can't load wintun.dll ({}); it should be in the same
// directory as quorvanta-service.exe" with the same kind.
qv::expected<std::shared_ptr<Wintun>, IoError> load_with_hint();

// WintunOpenAdapter: nothing when no such adapter exists (last error 1168 or 2).
qv::expected<std::optional<std::shared_ptr<WintunAdapter>>, IoError> open_adapter(const std::shared_ptr<Wintun>& lib,
                                                                                  std::string_view name);
// WintunCreateAdapter with a pointer to the GUID in its binary Windows layout.
qv::expected<std::shared_ptr<WintunAdapter>, IoError> create_adapter(const std::shared_ptr<Wintun>& lib,
                                                                     std::string_view name,
                                                                     std::string_view tunnel_type, const GUID& guid);
qv::expected<std::shared_ptr<WintunSession>, IoError> start_session(const std::shared_ptr<WintunAdapter>& adapter,
                                                                    DWORD capacity);
// One packet, copied out of the ring into `into` (its bytes replaced; no allocation when it has room) and
// released at once: true with a packet there, false when the ring is empty (259).
qv::expected<bool, IoError> receive_packet(const WintunSession& session, Packet& into);
// One packet into the send ring; InvalidInput "packet of {} bytes" outside 1..=65535, before any call;
// the OS error (111 when the ring is full) when no slot is given.
qv::expected<void, IoError> send_packet(const WintunSession& session, std::span<const std::uint8_t> packet);

}  // namespace qv::wintun
