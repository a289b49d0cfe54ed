// A stand-in wintun.dll for tests under Wine: the 11 entry points with the behaviour the backend relies
// on (adapters by name with a LUID, a session with a receive ring and its read-wait event, 259 when the
// ring is empty, 111 when the send ring is full), plus test controls (standin_control.h).
//
// Bridge mode: with QV_WINTUN_BRIDGE=HOST:PORT set when a session starts, the session's packets travel
// as UDP datagrams to and from HOST:PORT (a helper on Linux that owns a real TUN device): what the
// program sends becomes one datagram each, every datagram received becomes one packet on the receive
// ring. The session announces itself with one empty datagram.
// The system headers depend on this order.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <ifdef.h>
// clang-format on

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#define EXPORT extern "C" __declspec(dllexport)

namespace {

using Bytes = std::vector<BYTE>;

struct AdapterRecord {
  std::wstring name;
  std::uint64_t luid;
  GUID guid;  // as asked for at creation (zero when none was given)
};

struct AdapterHandle {
  std::shared_ptr<AdapterRecord> record;
  bool owner;  // created by this handle: closing it removes the adapter
};

struct Session {
  AdapterHandle* adapter;
  HANDLE event;  // manual reset, set while the receive ring holds packets
  std::deque<Bytes> ring;
  std::set<BYTE*> received;  // handed out, not yet released
  std::set<BYTE*> allocated;
  std::deque<Bytes> sent;
  DWORD send_capacity = 1024;
  // Bridge mode.
  SOCKET sock = INVALID_SOCKET;
  std::thread bridge;
  std::atomic<bool> stop{false};
};

std::mutex g_mu;
std::map<std::wstring, std::shared_ptr<AdapterRecord>> g_adapters;
std::set<AdapterHandle*> g_adapter_handles;
std::set<Session*> g_sessions;
std::map<std::string, int> g_calls;
std::map<std::string, std::pair<DWORD, int>> g_failures;
std::uint64_t g_next_index = 1;

// Counts the call; true (with the last error set) when a scripted failure is due.
bool scripted_failure(const char* entry) {
  ++g_calls[entry];
  auto it = g_failures.find(entry);
  if (it == g_failures.end() || it->second.second <= 0) return false;
  --it->second.second;
  SetLastError(it->second.first);
  return true;
}

void bridge_loop(Session* s) {
  std::vector<char> buf(65536);
  DWORD wait_ms = 50;  // how often the loop looks at the stop flag
  setsockopt(s->sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait_ms), sizeof wait_ms);
  while (!s->stop.load()) {
    int n = recv(s->sock, buf.data(), static_cast<int>(buf.size()), 0);
    if (n <= 0) continue;  // time-outs, empty datagrams and transient errors (an ICMP refusal)
    std::lock_guard lk(g_mu);
    s->ring.emplace_back(buf.begin(), buf.begin() + n);
    SetEvent(s->event);
  }
}

bool start_bridge(Session* s, const char* target) {
  std::string t(target);
  auto colon = t.rfind(':');
  if (colon == std::string::npos) return false;
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<u_short>(std::atoi(t.c_str() + colon + 1)));
  if (inet_pton(AF_INET, t.substr(0, colon).c_str(), &to.sin_addr) != 1) return false;
  s->sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s->sock == INVALID_SOCKET) return false;
  int size = 4 << 20;
  setsockopt(s->sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  setsockopt(s->sock, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
  if (connect(s->sock, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return false;
  send(s->sock, "", 0, 0);
  s->bridge = std::thread(bridge_loop, s);
  return true;
}

Session* find_session(void* h) {
  auto* s = static_cast<Session*>(h);
  return g_sessions.count(s) ? s : nullptr;
}

}  // namespace

EXPORT void* WINAPI WintunCreateAdapter(const wchar_t* name, const wchar_t* /*tunnel_type*/, const GUID* guid) {
  std::lock_guard lk(g_mu);
  if (scripted_failure("WintunCreateAdapter")) return nullptr;
  if (g_adapters.count(name)) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return nullptr;
  }
  // A LUID of the virtual interface type (53) with an index of our own.
  auto record = std::make_shared<AdapterRecord>(
      AdapterRecord{name, (53ull << 48) | (g_next_index++ << 24), guid ? *guid : GUID{}});
  g_adapters[name] = record;
  auto* h = new AdapterHandle{record, true};
  g_adapter_handles.insert(h);
  return h;
}

EXPORT void* WINAPI WintunOpenAdapter(const wchar_t* name) {
  std::lock_guard lk(g_mu);
  if (scripted_failure("WintunOpenAdapter")) return nullptr;
  auto it = g_adapters.find(name);
  if (it == g_adapters.end()) {
    SetLastError(ERROR_NOT_FOUND);
    return nullptr;
  }
  auto* h = new AdapterHandle{it->second, false};
  g_adapter_handles.insert(h);
  return h;
}

EXPORT void WINAPI WintunCloseAdapter(void* adapter) {
  std::lock_guard lk(g_mu);
  ++g_calls["WintunCloseAdapter"];
  auto* h = static_cast<AdapterHandle*>(adapter);
  if (!g_adapter_handles.erase(h)) return;
  if (h->owner) g_adapters.erase(h->record->name);
  delete h;
}

EXPORT void WINAPI WintunGetAdapterLUID(void* adapter, NET_LUID* luid) {
  std::lock_guard lk(g_mu);
  ++g_calls["WintunGetAdapterLUID"];
  luid->Value = static_cast<AdapterHandle*>(adapter)->record->luid;
}

EXPORT void* WINAPI WintunStartSession(void* adapter, DWORD capacity) {
  Session* s = nullptr;
  {
    std::lock_guard lk(g_mu);
    if (scripted_failure("WintunStartSession")) return nullptr;
    if (capacity < 0x20000 || capacity > 0x4000000 || (capacity & (capacity - 1)) != 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    s = new Session;
    s->adapter = static_cast<AdapterHandle*>(adapter);
    s->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_sessions.insert(s);
  }
  if (const char* target = std::getenv("QV_WINTUN_BRIDGE"); target && *target) {
    if (!start_bridge(s, target)) {
      std::lock_guard lk(g_mu);
      g_sessions.erase(s);
      CloseHandle(s->event);
      delete s;
      SetLastError(ERROR_NETWORK_UNREACHABLE);
      return nullptr;
    }
  }
  return s;
}

EXPORT void WINAPI WintunEndSession(void* session) {
  Session* s;
  {
    std::lock_guard lk(g_mu);
    ++g_calls["WintunEndSession"];
    s = find_session(session);
    if (!s) return;
    g_sessions.erase(s);
  }
  s->stop = true;
  if (s->bridge.joinable()) s->bridge.join();
  if (s->sock != INVALID_SOCKET) closesocket(s->sock);
  for (BYTE* p : s->received) delete[] p;
  for (BYTE* p : s->allocated) delete[] p;
  CloseHandle(s->event);
  delete s;
}

EXPORT HANDLE WINAPI WintunGetReadWaitEvent(void* session) {
  std::lock_guard lk(g_mu);
  ++g_calls["WintunGetReadWaitEvent"];
  Session* s = find_session(session);
  return s ? s->event : nullptr;
}

EXPORT BYTE* WINAPI WintunReceivePacket(void* session, DWORD* size) {
  std::lock_guard lk(g_mu);
  if (scripted_failure("WintunReceivePacket")) return nullptr;
  Session* s = find_session(session);
  if (!s) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (s->ring.empty()) {
    ResetEvent(s->event);
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  Bytes packet = std::move(s->ring.front());
  s->ring.pop_front();
  if (s->ring.empty()) ResetEvent(s->event);
  BYTE* p = new BYTE[packet.size() + 1];
  std::memcpy(p, packet.data(), packet.size());
  s->received.insert(p);
  *size = static_cast<DWORD>(packet.size());
  return p;
}

EXPORT void WINAPI WintunReleaseReceivePacket(void* session, const BYTE* packet) {
  std::lock_guard lk(g_mu);
  ++g_calls["WintunReleaseReceivePacket"];
  Session* s = find_session(session);
  if (!s) return;
  auto it = s->received.find(const_cast<BYTE*>(packet));
  if (it == s->received.end()) return;
  delete[] * it;
  s->received.erase(it);
}

EXPORT BYTE* WINAPI WintunAllocateSendPacket(void* session, DWORD size) {
  std::lock_guard lk(g_mu);
  if (scripted_failure("WintunAllocateSendPacket")) return nullptr;
  Session* s = find_session(session);
  if (!s) {
    SetLastError(ERROR_HANDLE_EOF);
    return nullptr;
  }
  if (size == 0 || size > 0xFFFF) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (s->sock == INVALID_SOCKET && s->sent.size() + s->allocated.size() >= s->send_capacity) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  // The size is kept in front of the slot so that WintunSendPacket knows it.
  BYTE* p = new BYTE[size + sizeof(DWORD)];
  std::memcpy(p, &size, sizeof size);
  s->allocated.insert(p);
  return p + sizeof(DWORD);
}

#ifndef QV_STANDIN_WITHOUT_SEND
EXPORT void WINAPI WintunSendPacket(void* session, const BYTE* packet) {
  std::lock_guard lk(g_mu);
  ++g_calls["WintunSendPacket"];
  Session* s = find_session(session);
  if (!s) return;
  BYTE* p = const_cast<BYTE*>(packet) - sizeof(DWORD);
  if (!s->allocated.erase(p)) return;
  DWORD size;
  std::memcpy(&size, p, sizeof size);
  if (s->sock != INVALID_SOCKET) {
    send(s->sock, reinterpret_cast<const char*>(packet), static_cast<int>(size), 0);
  } else {
    s->sent.emplace_back(packet, packet + size);
  }
  delete[] p;
}
#endif

// ---- Test controls ----

// The GUID of the live adapter with `luid`; FALSE when no adapter has it.
EXPORT BOOL QvStandinAdapterGuid(std::uint64_t luid, GUID* guid) {
  std::lock_guard lk(g_mu);
  for (const auto& [name, record] : g_adapters) {
    if (record->luid == luid) {
      *guid = record->guid;
      return TRUE;
    }
  }
  return FALSE;
}

EXPORT void QvStandinFail(const char* entry, DWORD code, int times) {
  std::lock_guard lk(g_mu);
  g_failures[entry] = {code, times};
}

EXPORT int QvStandinCalls(const char* entry) {
  std::lock_guard lk(g_mu);
  auto it = g_calls.find(entry);
  return it == g_calls.end() ? 0 : it->second;
}

EXPORT void QvStandinInject(void* session, const BYTE* data, DWORD size) {
  std::lock_guard lk(g_mu);
  Session* s = find_session(session);
  if (!s) return;
  s->ring.emplace_back(data, data + size);
  SetEvent(s->event);
}

EXPORT int QvStandinTakeSent(void* session, BYTE* buffer, DWORD capacity) {
  std::lock_guard lk(g_mu);
  Session* s = find_session(session);
  if (!s || s->sent.empty()) return -1;
  Bytes p = std::move(s->sent.front());
  s->sent.pop_front();
  DWORD n = static_cast<DWORD>(p.size()) < capacity ? static_cast<DWORD>(p.size()) : capacity;
  std::memcpy(buffer, p.data(), n);
  return static_cast<int>(p.size());
}

EXPORT void QvStandinSetSendCapacity(void* session, DWORD packets) {
  std::lock_guard lk(g_mu);
  if (Session* s = find_session(session)) s->send_capacity = packets;
}

EXPORT int QvStandinLive(const char* what) {
  std::lock_guard lk(g_mu);
  if (std::strcmp(what, "adapters") == 0) return static_cast<int>(g_adapter_handles.size());
  if (std::strcmp(what, "sessions") == 0) return static_cast<int>(g_sessions.size());
  return -1;
}

EXPORT void QvStandinReset() {
  std::lock_guard lk(g_mu);
  g_calls.clear();
  g_failures.clear();
}
