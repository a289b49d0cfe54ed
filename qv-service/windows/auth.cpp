/*
 * Identifies the process behind a control-pipe connection and grants access from it.
 * authorize_pipe_client goes from pipe to process id, process and token, then reads the user SID
 * as text, LocalSystem, the session's connect state and Administrators membership. Membership is
 * tested on the token itself, on an identification duplicate when Windows refuses a primary token,
 * and, for a limited UAC token, on its linked elevated one.
 */
#include "qv-service/windows/auth.h"

#include <sddl.h>
#include <wtsapi32.h>

#include <cstring>
#include <vector>

#include "qv-base/log.h"
#include "qv-service/utf16.h"
#include "qv-service/windows/win_error.h"

namespace qv::auth {

namespace {

// Matched against HRESULT_FROM_WIN32 of CheckTokenMembership's error, to spot a token that needs
// an impersonation-level copy.
constexpr HRESULT kNoImpersonationToken = static_cast<HRESULT>(0x8007051D);

// Closes a handle when dropped.
struct OwnedHandle {
  HANDLE h = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : h(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// False when the query fails, as well as for any state but WTSActive.
bool session_active(DWORD session) {
  LPWSTR buf = nullptr;
  DWORD bytes = 0;
  if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, WTSConnectState, &buf, &bytes)) return false;
  bool active = false;
  if (buf != nullptr && bytes >= sizeof(DWORD)) {
    DWORD state;
    // Copied out rather than cast, because the buffer is typed as wide characters.
    std::memcpy(&state, buf, sizeof state);
    active = state == WTSActive;
  }
  if (buf != nullptr) WTSFreeMemory(buf);
  return active;
}

qv::expected<bool, DWORD> admin_through_linked_token(HANDLE token) {
  TOKEN_ELEVATION_TYPE type;
  DWORD got = 0;
  if (!GetTokenInformation(token, TokenElevationType, &type, sizeof type, &got)) return qv::unexpected(GetLastError());
  // Only a limited UAC token has an elevated linked token worth testing.
  if (type != TokenElevationTypeLimited) return false;
  TOKEN_LINKED_TOKEN linked{};
  if (!GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &got))
    return qv::unexpected(GetLastError());
  // The linked token is a handle the caller must close; owned closes it after the test.
  OwnedHandle owned(linked.LinkedToken);
  return is_admin_token(linked.LinkedToken);
}

}  // namespace

ClientAccess access_for(const ClientIdentity& identity) {
  return identity.is_system || identity.is_admin || identity.session_active ? ClientAccess::Full
                                                                            : ClientAccess::ReadOnly;
}

qv::expected<bool, DWORD> is_admin_token(HANDLE token) {
  alignas(8) unsigned char sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size)) return qv::unexpected(GetLastError());
  BOOL member = FALSE;
  // A primary token fails here with the error checked below and is retried through a duplicate.
  if (CheckTokenMembership(token, sid, &member)) return member != FALSE;
  const DWORD error = GetLastError();
  if (HRESULT_FROM_WIN32(error) != kNoImpersonationToken) return qv::unexpected(error);
  HANDLE duplicate = nullptr;
  if (!DuplicateToken(token, SecurityIdentification, &duplicate)) return qv::unexpected(GetLastError());
  OwnedHandle owned(duplicate);
  if (!CheckTokenMembership(duplicate, sid, &member)) return qv::unexpected(GetLastError());
  return member != FALSE;
}

qv::expected<ClientIdentity, DWORD> authorize_pipe_client(HANDLE pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeClientProcessId(pipe, &pid)) return qv::unexpected(GetLastError());
  OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (process.h == nullptr) return qv::unexpected(GetLastError());
  HANDLE raw_token = nullptr;
  // TOKEN_DUPLICATE serves is_admin_token's retry on a duplicate.
  if (!OpenProcessToken(process.h, TOKEN_QUERY | TOKEN_DUPLICATE, &raw_token)) return qv::unexpected(GetLastError());
  OwnedHandle token(raw_token);

  DWORD size = 0;
  // Fails by design; this call only reports the needed size.
  GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  // Padded to a multiple of 8 bytes (at least 8) and aligned to 8.
  std::vector<std::uint64_t> user_buf(std::max<DWORD>((size + 7) / 8, 1));
  if (!GetTokenInformation(token.h, TokenUser, user_buf.data(), static_cast<DWORD>(user_buf.size() * 8), &size)) {
    return qv::unexpected(GetLastError());
  }
  const auto* user = reinterpret_cast<const TOKEN_USER*>(user_buf.data());
  LPWSTR sid_text = nullptr;
  if (!ConvertSidToStringSidW(user->User.Sid, &sid_text)) return qv::unexpected(GetLastError());
  // wcslen counts wide units, which is the same length the char16_t view needs.
  auto sid = utf16::to_utf8_strict(std::u16string_view(reinterpret_cast<const char16_t*>(sid_text), wcslen(sid_text)));
  LocalFree(sid_text);
  if (!sid) return qv::unexpected(static_cast<DWORD>(ERROR_INVALID_DATA));

  ClientIdentity identity;
  identity.sid = std::move(*sid);
  identity.process = pid;
  identity.is_system = IsWellKnownSid(user->User.Sid, WinLocalSystemSid) != FALSE;
  DWORD session = 0;
  if (!GetTokenInformation(token.h, TokenSessionId, &session, sizeof session, &size)) {
    return qv::unexpected(GetLastError());
  }
  identity.session_active = session_active(session);

  auto admin = is_admin_token(token.h);
  // The linked token is asked only when the token itself is not an administrator; an error from
  // the first test skips it.
  if (admin && !*admin) admin = admin_through_linked_token(token.h);
  if (admin) {
    identity.is_admin = *admin;
  } else {
    // Unknown membership leaves is_admin false and is logged instead of failing the identity.
    QV_WARN(kTarget, "can't tell whether a control pipe client is an administrator")
        .field("error", win_error::text(admin.error()))
        .field("sid", identity.sid);
  }
  return identity;
}

}  // namespace qv::auth
