// Facts about the computer from small synchronous Windows calls (the registry, account and process
// readers are in qv-diag/windows/host.h). Each call owns what it opens for its own length; none logs, and
// a failure gives no result (nothing, false): the caller decides.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

namespace qv::system {

// The ProgramData known folder; nothing when Windows has none or its path is not valid UTF-16.
std::optional<std::filesystem::path> known_folder_path();

// The computer's name of `format` (ComputerNamePhysicalDnsHostname, ComputerNameNetBIOS); nothing when
// Windows gives none or an empty one.
std::optional<std::string> computer_name(COMPUTER_NAME_FORMAT format);

// Enables SeRestorePrivilege for this process; true when it is now enabled.
bool enable_restore_privilege();

}  // namespace qv::system
