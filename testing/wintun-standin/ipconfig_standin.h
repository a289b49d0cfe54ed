// The IP configuration of the stand-in wintun.dll's adapters, for the service under Wine. Wine has no
// IP Helper writes (they kill the process), no interface rows for an adapter it does not know and no
// SetInterfaceDnsSettings, so this table answers those calls for the stand-in's adapters itself and
// binds every other call of the backend's table (interface table, change notification, filtering
// platform, RAS) to the system.
//
// With QV_IPCONFIG_BRIDGE=HOST:PORT set, each change is also handed, as one line over a TCP connection,
// to a helper on Linux that applies it to the TUN device standing for the adapter, and its answer is
// the call's result:
//
//   interface v4|v6 MTU         address add|delete ADDRESS/LENGTH
//   route add|delete PREFIX     dns v4|v6 [SERVER,SERVER...]
//
// answered by "ok" or "error CODE" (a Windows error code). Without it the changes are kept only here.
#pragma once

#include "qv-tunnel/windows/os_api.h"

namespace qv::standin {

// The table described above.
const os::Api& ipconfig_api();

}  // namespace qv::standin
