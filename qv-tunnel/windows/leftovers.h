// The clean-up at service start: DNS servers that a run which never stopped its tunnel left on the
// adapter's interface are cleared, unless an adapter "quorvanta0" exists (another process holds it).
#pragma once

#include <memory>

#include "qv-base/expected.h"
#include "qv-netstack/io_error.h"
#include "qv-tunnel/windows/os_api.h"
#include "qv-tunnel/windows/wintun.h"

namespace qv::leftovers {

// Loads wintun.dll, checks the adapter, unloads it again; bound to the operating system.
qv::expected<void, IoError> clean_up();
// The same through a table of the caller's.
qv::expected<void, IoError> clean_up(const os::Api& api);
qv::expected<void, IoError> check_adapter(const os::Api& api, const std::shared_ptr<wintun::Wintun>& library);

}  // namespace qv::leftovers
