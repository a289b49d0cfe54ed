// The computer queries the doctor and the diagnostics bundle make (registry, environment, process and
// account names), as a table of functions: the Windows build binds the operating system
// (qv-diag/windows/host.h), tests bind fakes. And the facts built from them: the Windows version, the
// processor architecture and the computer's model.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::system {

// Every query reports failure only as no result; an unset function counts as "nothing found".
struct Queries {
  // Under HKEY_LOCAL_MACHINE: whether the key opens with KEY_READ.
  std::function<bool(std::string_view key)> registry_key_exists;
  // Under HKEY_LOCAL_MACHINE: a string value, or none when the key or value is missing or unreadable.
  std::function<std::optional<std::string>(std::string_view key, std::string_view value)> read_registry_string;
  // Under HKEY_LOCAL_MACHINE: the names of the key's subkeys; empty when it cannot be opened.
  std::function<std::vector<std::string>(std::string_view key)> registry_subkeys;
  // A process environment variable; none when unset or not valid Unicode.
  std::function<std::optional<std::string>(std::string_view name)> environment_variable;
  // The file name of a process's executable, or none when it cannot be opened or named.
  std::function<std::optional<std::string>(std::uint32_t pid)> process_image_name;
  // The account name of a SID text, or none.
  std::function<std::optional<std::string>(std::string_view sid)> account_name;

  bool key_exists(std::string_view key) const;
  std::optional<std::string> registry_string(std::string_view key, std::string_view value) const;
  std::vector<std::string> subkeys(std::string_view key) const;
  std::optional<std::string> env(std::string_view name) const;
  std::optional<std::string> image_name(std::uint32_t pid) const;
  std::optional<std::string> account(std::string_view sid) const;
};

inline constexpr std::string_view kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
inline constexpr std::string_view kBiosKey = "HARDWARE\\DESCRIPTION\\System\\BIOS";

// "Windows 11 Pro 23H2 (build 22000)": ProductName (or "Windows"), renamed to Windows 11 from build 22000
// on, then DisplayVersion and the build as read.
std::string windows_version(const Queries& q);
// The same rule from the three values themselves.
std::string windows_version_text(const std::optional<std::string>& product_name,
                                 const std::optional<std::string>& current_build,
                                 const std::optional<std::string>& display_version);

// PROCESSOR_ARCHITECTURE ("AMD64"), or "unknown".
std::string processor_architecture(const Queries& q);

// "Model 7 (AMD64)": the BIOS SystemProductName, trimmed, with the architecture; the architecture alone
// without a name.
std::string bios_product_name(const Queries& q);

}  // namespace qv::system
