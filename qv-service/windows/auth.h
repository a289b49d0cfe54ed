// Who a control-pipe client runs as, and how much it may do.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "qv-base/expected.h"
#include "qv-service/access.h"

namespace qv::auth {

inline constexpr std::string_view kTarget = "quorvanta_service::windows::auth";

struct ClientIdentity {
  std::string sid;              // "S-1-5-21-…", "S-1-5-18"
  DWORD process = 0;            // the client's process id
  bool is_system = false;       // LocalSystem
  bool is_admin = false;        // an Administrators member, directly or through the linked elevated token
  bool session_active = false;  // the token's Terminal Services session is WTSActive
};

using server::ClientAccess;

// Full when any of the three flags holds, else read-only.
ClientAccess access_for(const ClientIdentity& identity);

// The identity of the process at the other end of a connected pipe instance, or the Windows error of the
// step that failed. The session state and the administrator test never fail it.
qv::expected<ClientIdentity, DWORD> authorize_pipe_client(HANDLE pipe);

// Whether the token (opened with query and duplicate rights) is a member of Administrators; a primary
// token is tested through an identification-level duplicate.
qv::expected<bool, DWORD> is_admin_token(HANDLE token);

}  // namespace qv::auth
