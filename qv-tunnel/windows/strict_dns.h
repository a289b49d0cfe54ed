// Strict DNS: filtering-platform rules in a dynamic session that block outgoing connections to port 53
// on the physical adapters and on PPPoE links, and permit them on the tunnel adapter, on loopback and on
// virtual adapters. The system removes a dynamic session's rules when it ends, also when the process
// dies. An interface-change callback keeps the per-interface rules in line as adapters come and go.
//
// Locks: the update lock is held for a whole re-classification, the state lock over the engine handle
// and the filter tables; always in that order. The state lock is never held while the interfaces are
// classified.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/expected.h"
#include "qv-netstack/io_error.h"
#include "qv-tunnel/windows/os_api.h"

namespace qv::strict_dns {

inline constexpr ULONG kIfTypePpp = 23;
inline constexpr ULONG kPhysicalTypes[] = {6, 71, 243, 244};  // Ethernet, Wi-Fi, mobile broadband (two)
inline constexpr GUID kSublayerKey = {0xc151ed32, 0x5a98, 0x401f, {0xb5, 0xca, 0x06, 0x70, 0x5d, 0xb3, 0x4e, 0xba}};
inline constexpr std::size_t kRasFirstEntries = 4;
inline constexpr int kRasMaxCalls = 4;

struct InterfaceClasses {
  std::vector<std::uint64_t> virtual_adapters;  // to exempt
  std::vector<std::uint64_t> ppp_blocked;       // to block
};

struct RasLink {
  std::string entry_name;
  bool is_pppoe = false;
};

struct FilterIds {
  std::optional<std::uint64_t> v4;
  std::optional<std::uint64_t> v6;
};
using FilterSet = std::map<std::uint64_t, FilterIds>;

// What the handle and the interface-change callback share; the callback gets its address.
struct StrictDnsShared {
  const os::Api* api;
  std::mutex state;  // over the next four
  std::optional<HANDLE> engine;
  std::uint64_t luid;
  FilterSet virtual_permits;
  FilterSet pppoe_blocks;
  std::mutex update;  // held for one whole `update`
};

class StrictDns {
 public:
  // The rules for the tunnel with this LUID; any failure leaves no rule behind.
  static qv::expected<std::unique_ptr<StrictDns>, IoError> create(const os::Api& api, std::uint64_t luid);
  ~StrictDns();  // removes every rule
  StrictDns(const StrictDns&) = delete;
  StrictDns& operator=(const StrictDns&) = delete;

  // The exempted virtual adapters' LUIDs, ascending.
  std::vector<std::uint64_t> exempt_adapters() const;
  StrictDnsShared* shared() const { return shared_; }

 private:
  explicit StrictDns(StrictDnsShared* shared) : shared_(shared) {}
  StrictDnsShared* shared_;  // freed by the destructor unless the notification could not be cancelled
  std::optional<HANDLE> notification_;
};

qv::expected<InterfaceClasses, IoError> classify(const os::Api& api, std::uint64_t tunnel_luid);
qv::expected<std::vector<RasLink>, IoError> ras_connections(const os::Api& api);
bool should_block_ppp(ULONG type, std::string_view alias, const std::optional<std::vector<RasLink>>& ras);
// Classify again and bring the per-interface filters in line.
qv::expected<void, IoError> update(StrictDnsShared& shared);
// With the state lock held.
qv::expected<void, IoError> sync_interface_filters(StrictDnsShared& shared, const InterfaceClasses& classes);
void WINAPI on_interface_change(PVOID context, PMIB_IPINTERFACE_ROW row, MIB_NOTIFICATION_TYPE kind);

// "{system text} (os error {code}) (0x{code:08x})".
std::string error_text(DWORD code);
qv::expected<void, IoError> wfp_result(DWORD code, std::string_view call);

}  // namespace qv::strict_dns
