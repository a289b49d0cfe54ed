/*
 * Gives each query of a Queries table a fallback for when its function is unset (false, none or an
 * empty list). It then builds the reported facts only through those wrapper methods: the Windows
 * version from three CurrentVersion values, the processor architecture from the environment, and
 * the BIOS model with the architecture appended. Because of the fallbacks, a table with only some
 * functions bound still yields text.
 */
#include "qv-diag/system_facts.h"

#include <charconv>

#include "qv-base/text.h"

namespace qv::system {

// An empty std::function tests false, so the call is skipped instead of throwing
// std::bad_function_call.
bool Queries::key_exists(std::string_view key) const { return registry_key_exists && registry_key_exists(key); }

std::optional<std::string> Queries::registry_string(std::string_view key, std::string_view value) const {
  if (!read_registry_string) return std::nullopt;
  return read_registry_string(key, value);
}

std::vector<std::string> Queries::subkeys(std::string_view key) const {
  if (!registry_subkeys) return {};
  return registry_subkeys(key);
}

std::optional<std::string> Queries::env(std::string_view name) const {
  if (!environment_variable) return std::nullopt;
  return environment_variable(name);
}

std::optional<std::string> Queries::image_name(std::uint32_t pid) const {
  if (!process_image_name) return std::nullopt;
  return process_image_name(pid);
}

std::optional<std::string> Queries::account(std::string_view sid) const {
  if (!account_name) return std::nullopt;
  return account_name(sid);
}

namespace {

// An unsigned 32-bit decimal with an optional leading "+", digits only.
std::optional<std::uint32_t> parse_build(std::string_view s) {
  // Only one leading plus is dropped, so "+" alone becomes empty and is refused. "++5" is refused
  // too, because from_chars rejects the remaining sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // from_chars fails on values above 4294967295. Requiring the end at the last byte refuses
  // trailing or leading text such as "22000a" or " 22000".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string windows_version_text(const std::optional<std::string>& product_name,
                                 const std::optional<std::string>& current_build,
                                 const std::optional<std::string>& display_version) {
  constexpr std::string_view kTen = "Windows 10";
  const std::string build = current_build.value_or("");
  std::string name = product_name.value_or("Windows");
  const auto number = parse_build(build);
  // Example: ProductName "Windows 10 Pro" with build "22631" becomes "Windows 11 Pro". An
  // unparsable build such as "22631.1" keeps the stored name, yet the raw text still goes into the
  // parentheses below.
  if (number && *number >= 22000 && name.starts_with(kTen)) name = "Windows 11" + name.substr(kTen.size());
  if (display_version && !display_version->empty()) name += " " + *display_version;
  if (!build.empty()) name += " (build " + build + ")";
  return name;
}

std::string windows_version(const Queries& q) {
  return windows_version_text(q.registry_string(kCurrentVersionKey, "ProductName"),
                              q.registry_string(kCurrentVersionKey, "CurrentBuild"),
                              q.registry_string(kCurrentVersionKey, "DisplayVersion"));
}

std::string processor_architecture(const Queries& q) {
  auto arch = q.env("PROCESSOR_ARCHITECTURE");
  // Text that is not valid UTF-8 is treated like an unset variable.
  if (!arch || !text::is_valid_utf8(*arch)) return "unknown";
  return *arch;
}

std::string bios_product_name(const Queries& q) {
  const std::string arch = processor_architecture(q);
  const auto value = q.registry_string(kBiosKey, "SystemProductName");
  // Trimming comes before the emptiness test, so an all-blank name gives the architecture alone,
  // e.g. "AMD64".
  const std::string_view name = value ? text::trim(*value) : std::string_view{};
  if (name.empty()) return arch;
  return std::string(name) + " (" + arch + ")";
}

}  // namespace qv::system
