// The computer queries of the doctor, the diagnostics bundle and the service, bound to Windows: the
// registry, the process environment, process image names and account names. Each call owns what it opens
// for its own length; none logs, and a failure gives no result (an empty list, nothing): the caller decides.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv-diag/system_facts.h"

namespace qv::system::windows {

// The queries bound to the local machine's registry (HKEY_LOCAL_MACHINE) and to this computer.
Queries system_queries();

// A REG_SZ or REG_EXPAND_SZ value (the latter with its environment variables expanded): the text before
// its first NUL (possibly empty); nothing when it cannot be read or its size is 0.
std::optional<std::string> read_registry_string(HKEY root, std::string_view subkey, std::string_view value);

// The names of the key's subkeys in enumeration order; empty when the key cannot be opened.
std::vector<std::string> registry_subkeys(HKEY root, std::string_view subkey);

// The account name (without its domain) of a SID in string form; nothing for a malformed or unknown SID.
std::optional<std::string> account_name(std::string_view sid);

// The file name of a process's executable; nothing when the process cannot be opened or read.
std::optional<std::string> process_image_name(std::uint32_t pid);

// The last component of a Windows path (after its last backslash or slash; the whole path without one).
std::string image_file_name(std::string_view path);

// UTF-8 and UTF-16 (ill-formed input becomes U+FFFD).
std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view s);

}  // namespace qv::system::windows
