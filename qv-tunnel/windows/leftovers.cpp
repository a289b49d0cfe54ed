/*
 * Loads the Wintun library and clears the adapter's DNS servers only when no adapter of that name
 * opens; an adapter that does open is taken as held by another process, so its handle is closed
 * again and a warning logged. Failures to load, to open or to set DNS are returned.
 */
#include "qv-tunnel/windows/leftovers.h"

#include "qv-base/log.h"
#include "qv-tunnel/windows/ipconfig.h"

namespace qv::leftovers {

qv::expected<void, IoError> clean_up(const os::Api& api) {
  auto library = wintun::load_with_hint();
  if (!library) return qv::unexpected(std::move(library.error()));
  return check_adapter(api, *library);
}

qv::expected<void, IoError> check_adapter(const os::Api& api, const std::shared_ptr<wintun::Wintun>& library) {
  auto adapter = wintun::open_adapter(library, ipconfig::kAdapterName);
  if (!adapter) return qv::unexpected(std::move(adapter.error()));
  // An empty result means no such adapter exists.
  if (adapter->has_value()) {
    adapter->reset();  // closes the handle just opened
    QV_WARN("qv_platform::windows::leftovers", "{} is in use by another process; leaving it and its DNS servers alone",
            ipconfig::kAdapterName);
    return {};
  }
  return ipconfig::set_dns_servers(api, ipconfig::kAdapterGuid, {});
}

}  // namespace qv::leftovers
