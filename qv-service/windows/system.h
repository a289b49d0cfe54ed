// Facts about the computer from small synchronous Windows calls. Each call owns what it opens for its
// own length; none logs, and a failure gives no result (an empty list, false): the caller decides.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::system {

// The ProgramData known folder; nothing when Windows has none or its path is not valid UTF-16.
std::optional<std::filesystem::path> known_folder_path();

// The computer's name of `format` (ComputerNamePhysicalDnsHostname, ComputerNameNetBIOS); nothing when
// Windows gives none or an empty one.
std::optional<std::string> computer_name(COMPUTER_NAME_FORMAT format);

// A REG_SZ value: the text before its first NUL (possibly empty); nothing when it cannot be read or its
// size is 0.
std::optional<std::string> read_registry_string(HKEY root, std::string_view subkey, std::string_view value);

// The names of the key's subkeys in enumeration order; empty when the key cannot be opened.
std::vector<std::string> registry_subkeys(HKEY root, std::string_view subkey);

// The account name (without its domain) of a SID in string form; nothing for a malformed or unknown SID.
std::optional<std::string> account_name(std::string_view sid);

// The file name of a process's executable; nothing when the process cannot be opened or read.
std::optional<std::string> process_image_name(std::uint32_t pid);

// Enables SeRestorePrivilege for this process; true when it is now enabled.
bool enable_restore_privilege();

// The last component of a Windows path (after its last backslash; the whole path without one).
std::string image_file_name(std::string_view path);

}  // namespace qv::system
