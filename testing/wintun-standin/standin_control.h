// The test controls of the stand-in wintun.dll, looked up with GetProcAddress from the loaded module.
#pragma once

#include <windows.h>

#include <string>

namespace qv::standin {

// The next `times` calls of `entry` (a Wintun entry point name) fail with `code`.
using FailFn = void (*)(const char* entry, DWORD code, int times);
// How many times `entry` was called since the last reset.
using CallsFn = int (*)(const char* entry);
// Queues one packet on the session's receive ring and signals its read-wait event.
using InjectFn = void (*)(void* session, const BYTE* data, DWORD size);
// Takes the oldest packet sent into the session's send ring: its length, or -1 when there is none.
using TakeSentFn = int (*)(void* session, BYTE* buffer, DWORD capacity);
// How many sent packets the ring holds before WintunAllocateSendPacket fails with 111.
using SetSendCapacityFn = void (*)(void* session, DWORD packets);
// Live adapter handles ("adapters") or sessions ("sessions").
using LiveFn = int (*)(const char* what);
// Forgets call counts and scripted failures.
using ResetFn = void (*)();

struct Controls {
  FailFn fail;
  CallsFn calls;
  InjectFn inject;
  TakeSentFn take_sent;
  SetSendCapacityFn set_send_capacity;
  LiveFn live;
  ResetFn reset;
};

// The controls of the wintun.dll loaded in this process (it must be loaded).
inline Controls controls(const wchar_t* module_name = L"wintun.dll") {
  HMODULE m = GetModuleHandleW(module_name);
  auto get = [m](const char* name) { return reinterpret_cast<void*>(GetProcAddress(m, name)); };
  return Controls{
      reinterpret_cast<FailFn>(get("QvStandinFail")),
      reinterpret_cast<CallsFn>(get("QvStandinCalls")),
      reinterpret_cast<InjectFn>(get("QvStandinInject")),
      reinterpret_cast<TakeSentFn>(get("QvStandinTakeSent")),
      reinterpret_cast<SetSendCapacityFn>(get("QvStandinSetSendCapacity")),
      reinterpret_cast<LiveFn>(get("QvStandinLive")),
      reinterpret_cast<ResetFn>(get("QvStandinReset")),
  };
}

}  // namespace qv::standin
