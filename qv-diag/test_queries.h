// Test helper: a system::Queries table over in-memory maps.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qv-diag/system_facts.h"

namespace qv::testing {

struct FakeComputer {
  std::map<std::pair<std::string, std::string>, std::string> values;  // (key, value name) -> text
  // Keys that key_exists reports, kept apart from values, so a key that has values but is not
  // listed here still reads as absent.
  std::set<std::string> keys;
  std::map<std::string, std::vector<std::string>> subkeys;
  std::map<std::string, std::string> env;
  // Process ids mapped to executable file names.
  std::map<std::uint32_t, std::string> images;
  std::map<std::string, std::string> accounts;

  // The table reads this object, which must outlive it.
  system::Queries queries() const {
    system::Queries q;
    // Each lambda captures this, not copies of the maps, so changes to the fields after queries()
    // is called are seen by the table.
    q.registry_key_exists = [this](std::string_view key) { return keys.contains(std::string(key)); };
    q.read_registry_string = [this](std::string_view key, std::string_view name) -> std::optional<std::string> {
      auto it = values.find({std::string(key), std::string(name)});
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
    q.registry_subkeys = [this](std::string_view key) -> std::vector<std::string> {
      auto it = subkeys.find(std::string(key));
      // A key missing from subkeys yields an empty list, the same answer the header gives for a
      // key that cannot be opened.
      return it == subkeys.end() ? std::vector<std::string>{} : it->second;
    };
    q.environment_variable = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    q.process_image_name = [this](std::uint32_t pid) -> std::optional<std::string> {
      auto it = images.find(pid);
      if (it == images.end()) return std::nullopt;
      return it->second;
    };
    q.account_name = [this](std::string_view sid) -> std::optional<std::string> {
      auto it = accounts.find(std::string(sid));
      if (it == accounts.end()) return std::nullopt;
      return it->second;
    };
    return q;
  }
};

}  // namespace qv::testing
