// A fake of the operating-system calls the tunnel backend makes through its table (qv-tunnel's
// os::Api): IP Helper writes and tables, DNS settings, interface table and change notification, the
// filtering platform and RAS. It keeps what was set, records every call as a line of text and returns
// scripted errors. One fake per process (the table holds plain function pointers); `reset()` between
// tests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qv-tunnel/windows/os_api.h"

namespace qv::fake {

struct Filter {
  std::string name;
  bool v6;  // on the IPv6 connect layer
  std::uint8_t weight;
  std::uint32_t action;
  std::uint32_t flags;
  std::optional<std::uint64_t> interface_luid;  // the local-interface condition, when there is one
};

struct RasEntry {
  std::wstring entry_name;
  std::wstring device_type;
};

class FakeOs {
 public:
  FakeOs();
  void reset();

  // The next `times` calls of `function` return `code` (0 lets a call succeed).
  void fail(const std::string& function, DWORD code, int times = 1);
  // Every call from now on, until reset.
  void fail_always(const std::string& function, DWORD code);
  // Every recorded call, oldest first: "CreateIpForwardEntry2 0.0.0.0/1", "SetInterfaceDnsSettings v4 1.1.1.1".
  std::vector<std::string> calls();
  int count(const std::string& function);

  // What the system holds now.
  std::vector<std::string> routes();     // "0.0.0.0/1" ...
  std::vector<std::string> addresses();  // "198.18.0.1/32" ...
  std::string dns(bool v6);
  std::vector<Filter> filters();  // committed filters of the open session
  bool engine_open();
  bool notification_registered();

  // Interfaces: every LUID resolves to `default_guid` unless `guids` names it; a LUID of 0 fails.
  std::map<std::uint64_t, GUID> guids;
  std::optional<GUID> default_guid;
  std::optional<std::uint64_t> interface_entry_luid;  // GetIpInterfaceEntry answers with this LUID
  std::vector<MIB_IF_ROW2> if_table;
  // RAS: answered from the entries (603 with the size needed when the buffer is too small), or
  // by `ras_script` when set.
  std::vector<RasEntry> ras_entries;
  std::function<DWORD(os::RasConnW*, DWORD*, DWORD*)> ras_script;
  // Runs inside NotifyIpInterfaceChange's callback thread before the callback (tests hold it there).
  std::function<void()> before_callback;
  // Runs once, inside the next GetIfTable2 call.
  std::function<void()> on_if_table;

  // Runs the registered interface-change callback on a new thread and waits for it.
  void fire_interface_change();
  // Starts it and returns at once; join_callbacks() waits for every one started.
  void fire_interface_change_async();
  void join_callbacks();

  // Internal state, used by the fake functions.
  std::recursive_mutex mu;
  DWORD scripted(const std::string& function, const std::string& detail = {});
  struct Session;
  std::vector<MIB_IPFORWARD_ROW2> route_rows;
  std::vector<MIB_UNICASTIPADDRESS_ROW> address_rows;
  std::string dns_v4, dns_v6;
  struct FilterRow {
    std::uint64_t id;
    Filter filter;
    bool committed;
  };
  std::vector<FilterRow> filter_rows;
  bool open = false;
  bool in_transaction = false;
  std::uint64_t next_filter_id = 1000;
  PIPINTERFACE_CHANGE_CALLBACK callback = nullptr;
  void* callback_context = nullptr;
  std::vector<std::thread*> callback_threads;
  int in_flight = 0;  // callbacks running now
  std::condition_variable_any idle;

 private:
  std::vector<std::string> calls_;
  std::map<std::string, std::deque<DWORD>> errors_;
  std::map<std::string, DWORD> always_;
};

FakeOs& os();
// The table bound to the fake.
const os::Api& api();

// A MIB_IF_ROW2 for the fake's interface table.
MIB_IF_ROW2 if_row(std::uint64_t luid, ULONG type, const std::wstring& alias, bool hardware = false,
                   bool filter = false, NDIS_PHYSICAL_MEDIUM medium = NdisPhysicalMediumUnspecified,
                   IF_OPER_STATUS status = IfOperStatusUp);

// "0.0.0.0" / "::" text of a SOCKADDR_INET.
std::string address_text(const SOCKADDR_INET& a);

}  // namespace qv::fake
