/*
 * Keeps the strict-DNS rules of one tunnel in a dynamic filtering-platform session.
 * StrictDns::create classifies the interfaces, then adds the sublayer, the fixed filters of both
 * families and the per-interface filters in one transaction, and registers on_interface_change.
 * Each notification runs update. update classifies without the state lock; then, under that lock,
 * sync_interface_filters adds or deletes the per-LUID filters. StrictDnsShared is the state that
 * the handle and the callback share. The destructor cancels the notification before it closes the
 * engine and frees that state.
 */
#include "qv-tunnel/windows/strict_dns.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "qv-base/log.h"
#include "qv-base/text.h"
#include "qv-tunnel/windows/wide.h"

namespace qv::strict_dns {

namespace {

constexpr std::string_view kTarget = "qv_platform::windows::strict_dns";
constexpr wchar_t kName[] = L"Quorvanta strict DNS";
// Rows of this medium are never exempted as virtual adapters, so the physical block filter still
// covers them.
constexpr NDIS_PHYSICAL_MEDIUM kMediumBluetooth = static_cast<NDIS_PHYSICAL_MEDIUM>(10);

// True on the thread that runs the interface-change callback, while it runs.
thread_local bool t_in_callback = false;

// One condition, with the storage its value points to.
struct Condition {
  GUID field;
  FWP_MATCH_TYPE match;
  FWP_DATA_TYPE type;
  // Held as 64 bits for every type. add_filter narrows it for FWP_UINT16 and FWP_UINT32 and passes
  // any other type by pointer.
  std::uint64_t value;
};

Condition interface_is(std::uint64_t luid) {
  return {os::kConditionIpLocalInterface, FWP_MATCH_EQUAL, FWP_UINT64, luid};
}
Condition remote_port_53() { return {os::kConditionIpRemotePort, FWP_MATCH_EQUAL, FWP_UINT16, 53}; }

// Copies the conditions into the system's layout, adds one filter to the strict-DNS sublayer and
// returns the engine's id for it.
qv::expected<std::uint64_t, IoError> add_filter(const os::Api& api, HANDLE engine, const GUID& layer,
                                                const wchar_t* name, std::uint8_t weight,
                                                const std::vector<Condition>& conditions, std::uint32_t action,
                                                std::uint32_t flags) {
  if (conditions.size() > UINT32_MAX) return qv::unexpected(IoError(IoErrorKind::Other, "too many filter conditions"));
  // Sized once and never grown, so the pointers taken into it stay valid until FwpmFilterAdd0
  // returns.
  std::vector<std::uint64_t> storage(conditions.size());
  std::vector<FWPM_FILTER_CONDITION0> conds(conditions.size());
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    const Condition& c = conditions[i];
    conds[i].fieldKey = c.field;
    conds[i].matchType = c.match;
    conds[i].conditionValue.type = c.type;
    switch (c.type) {
      case FWP_UINT16:
        conds[i].conditionValue.uint16 = static_cast<UINT16>(c.value);
        break;
      case FWP_UINT32:
        conds[i].conditionValue.uint32 = static_cast<UINT32>(c.value);
        break;
      default:
        storage[i] = c.value;
        conds[i].conditionValue.uint64 = &storage[i];
        break;
    }
  }
  FWPM_FILTER0 filter{};
  filter.displayData.name = const_cast<wchar_t*>(name);
  filter.flags = flags;
  filter.layerKey = layer;
  filter.subLayerKey = kSublayerKey;
  // Within the sublayer, higher weights are evaluated first. The permits (15 tunnel, 14 loopback,
  // 13 virtual adapters) all come before the blocks (1 PPPoE, 0 physical).
  filter.weight.type = FWP_UINT8;
  filter.weight.uint8 = weight;
  filter.numFilterConditions = static_cast<UINT32>(conds.size());
  filter.filterCondition = conds.data();
  filter.action.type = action;
  UINT64 id = 0;
  if (auto r = wfp_result(api.FwpmFilterAdd0(engine, &filter, nullptr, &id), "FwpmFilterAdd0"); !r) {
    return qv::unexpected(std::move(r.error()));
  }
  return id;
}

constexpr const GUID* kLayers[] = {&os::kLayerAleAuthConnectV4, &os::kLayerAleAuthConnectV6};

// Adds, for each family, the tunnel permit, the loopback permit and the physical block. It stops
// at the first failure and leaves what was already added for the caller's transaction abort.
qv::expected<void, IoError> add_fixed_filters(const os::Api& api, HANDLE engine, std::uint64_t luid) {
  std::vector<Condition> physical = {remote_port_53()};
  // Conditions on one field are ORed and conditions on different fields are ANDed, so this means
  // port 53 on any one of the physical types.
  for (ULONG t : kPhysicalTypes) physical.push_back({os::kConditionInterfaceType, FWP_MATCH_EQUAL, FWP_UINT32, t});
  for (const GUID* layer : kLayers) {
    auto r = add_filter(api, engine, *layer, L"Quorvanta strict DNS: permit quorvanta0", 15, {interface_is(luid)},
                        os::kFwpActionPermit, 0);
    if (r) {
      r = add_filter(api, engine, *layer, L"Quorvanta strict DNS: permit loopback", 14,
                     {{os::kConditionFlags, FWP_MATCH_FLAGS_ALL_SET, FWP_UINT32, os::kFwpConditionFlagIsLoopback}},
                     os::kFwpActionPermit, 0);
    }
    if (r) {
      // Clearing the action right keeps a permit in another sublayer from overriding this block.
      r = add_filter(api, engine, *layer, L"Quorvanta strict DNS: block port 53 on physical adapters", 0, physical,
                     os::kFwpActionBlock, os::kFwpmFilterFlagClearActionRight);
    }
    if (!r) return qv::unexpected(std::move(r.error()));
  }
  return {};
}

// Brings one set in line with the wanted LUIDs: filters of LUIDs no longer wanted are deleted (a failed
// deletion is logged and forgotten), missing filters of wanted LUIDs are added (a failed addition is
// tried again at the next update).
qv::expected<void, IoError> sync_filter_set(const os::Api& api, HANDLE engine, FilterSet& set,
                                            const std::vector<std::uint64_t>& wanted, bool permits) {
  for (auto it = set.begin(); it != set.end();) {
    if (std::find(wanted.begin(), wanted.end(), it->first) != wanted.end()) {
      ++it;
      continue;
    }
    // Either id may be missing when its addition failed at an earlier sync.
    for (const auto& id : {it->second.v4, it->second.v6}) {
      if (!id) continue;
      if (DWORD rc = api.FwpmFilterDeleteById0(engine, *id); rc != 0) {
        QV_WARN(kTarget, "deleting strict DNS filter {}: {}", *id, error_text(rc));
      }
    }
    it = set.erase(it);
  }
  // Only the first failure is kept. The loop still goes on, so one failing adapter does not hold
  // up the others.
  qv::expected<void, IoError> first;
  for (std::uint64_t luid : wanted) {
    // operator[] creates an empty entry for a new LUID. A LUID whose IPv4 addition fails keeps
    // only v6, and the next sync adds just v4.
    FilterIds& ids = set[luid];
    for (int i = 0; i < 2; ++i) {
      std::optional<std::uint64_t>& id = i == 0 ? ids.v4 : ids.v6;
      if (id) continue;
      // A permit exempts the whole interface. A PPPoE block covers only port 53 and, like the
      // physical block, clears the action right.
      auto added = permits ? add_filter(api, engine, *kLayers[i], L"Quorvanta strict DNS: permit a virtual adapter", 13,
                                        {interface_is(luid)}, os::kFwpActionPermit, 0)
                           : add_filter(api, engine, *kLayers[i], L"Quorvanta strict DNS: block port 53 on PPPoE", 1,
                                        {interface_is(luid), remote_port_53()}, os::kFwpActionBlock,
                                        os::kFwpmFilterFlagClearActionRight);
      if (added) {
        id = *added;
      } else if (first) {
        first = qv::unexpected(std::move(added.error()));
      }
    }
  }
  return first;
}

}  // namespace

// The hex shows the code as given, while os_error reduces it for the text. For example, 0x80070005
// gets the text of 5 and ends in (0x80070005).
std::string error_text(DWORD code) { return fmt::format("{} (0x{:08x})", os::os_error(code).text(), code); }

qv::expected<void, IoError> wfp_result(DWORD code, std::string_view call) {
  if (code == 0) return {};
  return qv::unexpected(IoError(IoErrorKind::Other, fmt::format("{}: {}", call, error_text(code))));
}

// Starts with room for kRasFirstEntries connections. After each buffer-too-small answer it sizes
// the next buffer from the bytes the call reported, for at most kRasMaxCalls calls.
qv::expected<std::vector<RasLink>, IoError> ras_connections(const os::Api& api) {
  std::size_t entries = kRasFirstEntries;
  for (int call = 1; call <= kRasMaxCalls; ++call) {
    std::vector<os::RasConnW> buf(entries);
    for (auto& e : buf) {
      std::memset(&e, 0, sizeof e);
      e.dwSize = os::kRasConnSize;
    }
    DWORD bytes = static_cast<DWORD>(entries * os::kRasConnSize);
    DWORD count = 0;
    DWORD rc = api.RasEnumConnectionsW(buf.data(), &bytes, &count);
    if (rc == 0) {
      std::vector<RasLink> links;
      // The count is capped at the buffer's length so it cannot index past it.
      for (std::size_t i = 0; i < std::min<std::size_t>(count, buf.size()); ++i) {
        std::string type = wintun::from_wide(buf[i].szDeviceType, 17);
        std::transform(type.begin(), type.end(), type.begin(),
                       [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
        links.push_back({wintun::from_wide(buf[i].szEntryName, 257), type == "pppoe"});
      }
      return links;
    }
    if (rc != os::kErrorBufferTooSmall) {
      return qv::unexpected(IoError(IoErrorKind::Other, fmt::format("RasEnumConnectionsW: error {}", rc)));
    }
    // Adds one spare entry in case a connection appears in between. A reported 12492 bytes gives
    // 12492 / 1388 + 1 = 10 entries.
    entries = bytes / os::kRasConnSize + 1;
  }
  return qv::unexpected(IoError(IoErrorKind::Other, "RasEnumConnectionsW: the list kept growing"));
}

// Only PPP interfaces can be blocked, and they are blocked unless a RAS entry that is not PPPoE
// has the same name after text::to_lower. No list, or an empty one, blocks. For example, alias
// MyVPN and a VPN entry myvpn give false.
bool should_block_ppp(ULONG type, std::string_view alias, const std::optional<std::vector<RasLink>>& ras) {
  if (type != kIfTypePpp) return false;
  if (!ras || ras->empty()) return true;
  std::string lower = text::to_lower(alias);
  for (const auto& link : *ras) {
    if (!link.is_pppoe && text::to_lower(link.entry_name) == lower) return false;
  }
  return true;
}

// Makes one pass over the interface table. A row of a physical type is a virtual adapter unless
// its medium is Bluetooth, it is a hardware or filter interface, or it is the tunnel. PPP rows
// that are up are checked against the RAS list, which is fetched only when there is such a row.
qv::expected<InterfaceClasses, IoError> classify(const os::Api& api, std::uint64_t tunnel_luid) {
  PMIB_IF_TABLE2 table = nullptr;
  if (DWORD rc = api.GetIfTable2(&table); rc != 0) {
    return qv::unexpected(IoError(IoErrorKind::Other, fmt::format("GetIfTable2: {}", os::os_error(rc).text())));
  }
  InterfaceClasses classes;
  std::vector<const MIB_IF_ROW2*> ppp;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IF_ROW2& row = table->Table[i];
    bool physical_type =
        std::find(std::begin(kPhysicalTypes), std::end(kPhysicalTypes), row.Type) != std::end(kPhysicalTypes);
    if (physical_type && row.PhysicalMediumType != kMediumBluetooth &&
        !row.InterfaceAndOperStatusFlags.HardwareInterface && !row.InterfaceAndOperStatusFlags.FilterInterface &&
        row.InterfaceLuid.Value != tunnel_luid) {
      classes.virtual_adapters.push_back(row.InterfaceLuid.Value);
    }
    if (row.Type == kIfTypePpp && row.OperStatus == IfOperStatusUp) ppp.push_back(&row);
  }
  if (!ppp.empty()) {
    std::optional<std::vector<RasLink>> ras;
    // On failure ras stays empty, so should_block_ppp blocks every collected link.
    if (auto links = ras_connections(api)) {
      ras = std::move(*links);
    } else {
      QV_WARN(kTarget, "strict DNS: can't list RAS connections ({}); blocking every PPP link", links.error().text());
    }
    for (const MIB_IF_ROW2* row : ppp) {
      if (should_block_ppp(row->Type, wintun::from_wide(row->Alias, 257), ras)) {
        classes.ppp_blocked.push_back(row->InterfaceLuid.Value);
      }
    }
  }
  api.FreeMibTable(table);
  return classes;
}

// Both sets are synced even when the first fails, and the first set's error is then the one
// returned. Once the destructor has taken the engine, nothing is done.
qv::expected<void, IoError> sync_interface_filters(StrictDnsShared& s, const InterfaceClasses& classes) {
  if (!s.engine) return {};
  auto permits = sync_filter_set(*s.api, *s.engine, s.virtual_permits, classes.virtual_adapters, true);
  auto blocks = sync_filter_set(*s.api, *s.engine, s.pppoe_blocks, classes.ppp_blocked, false);
  if (!permits) return permits;
  return blocks;
}

// The state lock is released while classify calls the OS and retaken for the sync. The sync checks
// the engine again because the destructor may have taken it in the meantime.
qv::expected<void, IoError> update(StrictDnsShared& s) {
  std::lock_guard update_lock(s.update);
  std::uint64_t luid;
  {
    std::lock_guard lk(s.state);
    if (!s.engine) return {};
    luid = s.luid;
  }
  auto classes = classify(*s.api, luid);
  if (!classes) return qv::unexpected(std::move(classes.error()));
  std::lock_guard lk(s.state);
  return sync_interface_filters(s, *classes);
}

// The flag lets the destructor tell that it runs inside this callback. Errors are only logged,
// since the callback returns nothing.
void WINAPI on_interface_change(PVOID context, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) {
  t_in_callback = true;
  if (auto r = update(*static_cast<StrictDnsShared*>(context)); !r) {
    QV_WARN(kTarget, "strict DNS: updating the per-interface filters: {}", r.error().text());
  }
  t_in_callback = false;
}

// All adds share one transaction, so a failure before the commit leaves nothing committed. The
// notification is registered only after the commit.
qv::expected<std::unique_ptr<StrictDns>, IoError> StrictDns::create(const os::Api& api, std::uint64_t luid) {
  FWPM_SESSION0 session{};
  session.displayData.name = const_cast<wchar_t*>(kName);
  session.flags = os::kFwpmSessionFlagDynamic;
  session.txnWaitTimeoutInMSec = 0;
  HANDLE engine = nullptr;
  if (auto r =
          wfp_result(api.FwpmEngineOpen0(nullptr, os::kRpcAuthnWinnt, nullptr, &session, &engine), "FwpmEngineOpen0");
      !r) {
    return qv::unexpected(std::move(r.error()));
  }
  // From here on every failure destroys the rules, which closes the engine and drops what was added.
  auto* shared = new StrictDnsShared{&api, {}, engine, luid, {}, {}, {}};
  std::unique_ptr<StrictDns> rules(new StrictDns(shared));

  auto classes = classify(api, luid);
  if (!classes) return qv::unexpected(std::move(classes.error()));
  if (auto r = wfp_result(api.FwpmTransactionBegin0(engine, 0), "FwpmTransactionBegin0"); !r) {
    return qv::unexpected(std::move(r.error()));
  }
  // Aborts the open transaction; the destructor of rules then closes the engine.
  auto abort = [&](IoError e) -> qv::expected<std::unique_ptr<StrictDns>, IoError> {
    api.FwpmTransactionAbort0(engine);
    return qv::unexpected(std::move(e));
  };
  FWPM_SUBLAYER0 sublayer{};
  sublayer.subLayerKey = kSublayerKey;
  sublayer.displayData.name = const_cast<wchar_t*>(kName);
  sublayer.weight = 0xFFFF;
  if (auto r = wfp_result(api.FwpmSubLayerAdd0(engine, &sublayer, nullptr), "FwpmSubLayerAdd0"); !r) {
    return abort(std::move(r.error()));
  }
  if (auto r = add_fixed_filters(api, engine, luid); !r) return abort(std::move(r.error()));
  {
    std::lock_guard lk(shared->state);
    if (auto r = sync_interface_filters(*shared, *classes); !r) return abort(std::move(r.error()));
  }
  // No abort here; closing the dynamic session on the way out still drops everything.
  if (auto r = wfp_result(api.FwpmTransactionCommit0(engine), "FwpmTransactionCommit0"); !r) {
    return qv::unexpected(std::move(r.error()));
  }

  HANDLE notification = nullptr;
  // With initial set to FALSE, no call is made for the current interfaces. A failed registration
  // only stops later updates; the rules stay.
  if (DWORD rc = api.NotifyIpInterfaceChange(AF_UNSPEC, on_interface_change, shared, FALSE, &notification); rc != 0) {
    QV_WARN(kTarget, "strict DNS won't follow new adapters (NotifyIpInterfaceChange: {})", os::os_error(rc).text());
  } else {
    rules->notification_ = notification;
  }
  // Catches the changes between the classification above and the registration.
  if (auto r = update(*shared); !r) {
    QV_WARN(kTarget, "strict DNS: updating the per-interface filters: {}", r.error().text());
  }
  return rules;
}

// The notification is cancelled first, which waits for a running callback; then the engine is
// closed and shared is freed. If cancelling is impossible or fails, a callback may still use
// shared, so shared is leaked. Its engine is cleared anyway, so that callback's update does
// nothing.
StrictDns::~StrictDns() {
  StrictDnsShared* shared = std::exchange(shared_, nullptr);
  if (!shared) return;
  const os::Api& api = *shared->api;
  bool free_shared = true;
  if (notification_) {
    if (t_in_callback) {
      // Cancelling waits for running callbacks to return, this one included: it would never return.
      QV_WARN(kTarget,
              "cancelling the strict DNS interface notification: called from its own callback; leaking its state");
      free_shared = false;
    } else if (DWORD rc = api.CancelMibChangeNotify2(*notification_); rc != 0) {
      QV_WARN(kTarget, "cancelling the strict DNS interface notification: {}; leaking its state",
              os::os_error(rc).text());
      free_shared = false;
    }
  }
  std::optional<HANDLE> engine;
  {
    std::lock_guard lk(shared->state);
    engine = std::exchange(shared->engine, std::nullopt);
  }
  // Closing the dynamic session removes the sublayer and every filter.
  if (engine) {
    if (DWORD rc = api.FwpmEngineClose0(*engine); rc != 0) {
      QV_WARN(kTarget, "closing the strict DNS session: {}", error_text(rc));
    }
  }
  if (free_shared) delete shared;
}

// virtual_permits is a std::map, so the keys come out ascending.
std::vector<std::uint64_t> StrictDns::exempt_adapters() const {
  std::lock_guard lk(shared_->state);
  std::vector<std::uint64_t> out;
  for (const auto& [luid, ids] : shared_->virtual_permits) out.push_back(luid);
  return out;
}

}  // namespace qv::strict_dns
