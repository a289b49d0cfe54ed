/*
 * Drives wintun.dll through a table of entry points resolved at load time. load fills an
 * EntryPoints table, which a shared Wintun keeps together with the module. Each WintunAdapter
 * holds a shared Wintun and each WintunSession holds a shared adapter, so the library stays loaded
 * until the last adapter or session built on it is destroyed. The calls follow an order: load,
 * then open_adapter or create_adapter, then start_session, and only then receive_packet and
 * send_packet. Failures come back as IoError, mostly built from the Windows last error.
 */
#include "qv-tunnel/windows/wintun.h"

#include <fmt/format.h>

#include <cstring>

#include "qv-tunnel/windows/os_api.h"
#include "qv-tunnel/windows/wide.h"

namespace qv::wintun {

Wintun::~Wintun() { FreeLibrary(module_); }

WintunAdapter::~WintunAdapter() { lib_->fns().CloseAdapter(handle_); }

std::uint64_t WintunAdapter::luid() const {
  NET_LUID luid{};
  lib_->fns().GetAdapterLUID(handle_, &luid);
  return luid.Value;
}

WintunSession::~WintunSession() { fns().EndSession(handle_); }

qv::expected<std::shared_ptr<Wintun>, IoError> load(std::string_view file_name) {
  auto wide = to_wide(file_name);
  if (!wide) return qv::unexpected(std::move(wide.error()));
  HMODULE module = LoadLibraryExW(wide->c_str(), nullptr, kLoadFlags);
  if (!module) return qv::unexpected(os::last_os_error());
  EntryPoints fns{};
  // The struct is filled as an array of pointers, slot i taking kEntryPointNames[i]. The
  // static_assert in the header keeps both the same length, and the field order must match the
  // names.
  auto* slots = reinterpret_cast<void**>(&fns);
  for (std::size_t i = 0; i < std::size(kEntryPointNames); ++i) {
    FARPROC p = GetProcAddress(module, kEntryPointNames[i]);
    if (!p) {
      // The module is unloaded before returning, so a failed load leaves no module behind.
      FreeLibrary(module);
      return qv::unexpected(
          IoError(IoErrorKind::InvalidData, fmt::format("wintun.dll has no {}", kEntryPointNames[i])));
    }
    slots[i] = reinterpret_cast<void*>(p);
  }
  return std::make_shared<Wintun>(fns, module);
}

qv::expected<std::shared_ptr<Wintun>, IoError> load_with_hint() {
  auto lib = load("wintun.dll");
  if (!lib) {
    return qv::unexpected(
        IoError(lib.error().kind(),
                fmt::format("can't load wintun.dll ({}); it should be in the same directory as quorvanta-service.exe",
                            lib.error().text())));
  }
  return lib;
}

qv::expected<std::optional<std::shared_ptr<WintunAdapter>>, IoError> open_adapter(const std::shared_ptr<Wintun>& lib,
                                                                                  std::string_view name) {
  auto wide = to_wide(name);
  if (!wide) return qv::unexpected(std::move(wide.error()));
  // A null handle is the only failure signal, and GetLastError is read at once so that no other
  // call can overwrite it.
  AdapterHandle h = lib->fns().OpenAdapter(wide->c_str());
  if (!h) {
    DWORD code = GetLastError();
    if (code == kErrorNotFound || code == kErrorFileNotFound) return std::nullopt;
    return qv::unexpected(os::os_error(code));
  }
  return std::make_shared<WintunAdapter>(lib, h);
}

qv::expected<std::shared_ptr<WintunAdapter>, IoError> create_adapter(const std::shared_ptr<Wintun>& lib,
                                                                     std::string_view name,
                                                                     std::string_view tunnel_type, const GUID& guid) {
  auto wide_name = to_wide(name);
  if (!wide_name) return qv::unexpected(std::move(wide_name.error()));
  auto wide_type = to_wide(tunnel_type);
  if (!wide_type) return qv::unexpected(std::move(wide_type.error()));
  AdapterHandle h = lib->fns().CreateAdapter(wide_name->c_str(), wide_type->c_str(), &guid);
  if (!h) return qv::unexpected(os::last_os_error());
  return std::make_shared<WintunAdapter>(lib, h);
}

qv::expected<std::shared_ptr<WintunSession>, IoError> start_session(const std::shared_ptr<WintunAdapter>& adapter,
                                                                    DWORD capacity) {
  SessionHandle h = adapter->library()->fns().StartSession(adapter->handle(), capacity);
  if (!h) return qv::unexpected(os::last_os_error());
  return std::make_shared<WintunSession>(adapter, h);
}

qv::expected<bool, IoError> receive_packet(const WintunSession& session, Packet& into) {
  DWORD size = 0;
  // The returned pointer points into the session's receive ring, not into a buffer of ours.
  BYTE* p = session.fns().ReceivePacket(session.handle(), &size);
  if (!p) {
    DWORD code = GetLastError();
    if (code == kErrorNoMoreItems) return false;
    return qv::unexpected(os::os_error(code));
  }
  // The bytes are copied before the release, which hands them back to the ring.
  into.assign(p, p + size);
  session.fns().ReleaseReceivePacket(session.handle(), p);
  return true;
}

qv::expected<void, IoError> send_packet(const WintunSession& session, std::span<const std::uint8_t> packet) {
  // 65535 is the largest size this check lets through, so the cast to DWORD below cannot lose
  // bits.
  if (packet.empty() || packet.size() > 65535) {
    return qv::unexpected(IoError(IoErrorKind::InvalidInput, fmt::format("packet of {} bytes", packet.size())));
  }
  BYTE* slot = session.fns().AllocateSendPacket(session.handle(), static_cast<DWORD>(packet.size()));
  if (!slot) return qv::unexpected(os::last_os_error());
  std::memcpy(slot, packet.data(), packet.size());
  // SendPacket queues the filled slot and returns nothing, so success is assumed once a slot was
  // given.
  session.fns().SendPacket(session.handle(), slot);
  return {};
}

}  // namespace qv::wintun
