/*
 * Answers registry reads from three separate maps that a test fills, and applies writes to one of
 * them. A string written through setRegistryString is therefore seen by registryString and
 * registryValueType, but not by the DWORD or expanded-string lookups. Each method takes mu for its
 * whole body and returns copies.
 */
#pragma once
// The registry of the double: values by key and name, and the policy DWORDs by
// machine or user, key and name.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "fake/core.h"

namespace velmo::testing {

class FakeRegistry : public virtual FakeCore {
 public:
  std::map<std::string, std::pair<std::uint32_t, std::string>> registry;  // key\name
  // Keys named in a set or delete call; a key stays here after its values are erased, and no read
  // consults this set.
  std::set<std::string> registryKeys;
  std::map<std::string, std::uint32_t> dwords;  // "HKLM\\key\\name" or "HKCU\\..."
  // The strings registryExpandedString gives, as expanded: "HKLM\\key\\name" or "HKCU\\...".
  std::map<std::string, std::string> expandedStrings;

  std::optional<std::uint32_t> registryValueType(const std::string& key,
                                                 const std::string& name) override {
    std::lock_guard l(mu);
    auto it = registry.find(key + "\\" + name);
    if (it == registry.end()) return std::nullopt;
    return it->second.first;
  }
  std::optional<std::string> registryString(const std::string& key,
                                            const std::string& name) override {
    std::lock_guard l(mu);
    auto it = registry.find(key + "\\" + name);
    // Only types 1 and 2 count as strings: an entry {4, "7"} gives nullopt here, though
    // registryValueType still reports 4.
    if (it == registry.end() || (it->second.first != 1 && it->second.first != 2)) {
      return std::nullopt;
    }
    return it->second.second;
  }
  std::optional<std::uint32_t> registryDword(bool machine, const std::string& key,
                                             const std::string& name) override {
    std::lock_guard l(mu);
    // The match is exact, case included: machine true, key "Software\X" and name "Y" find only
    // "HKLM\Software\X\Y".
    auto it = dwords.find(std::string(machine ? "HKLM\\" : "HKCU\\") + key + "\\" + name);
    if (it == dwords.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> registryExpandedString(bool machine, const std::string& key,
                                                    const std::string& name) override {
    std::lock_guard l(mu);
    auto it = expandedStrings.find(std::string(machine ? "HKLM\\" : "HKCU\\") + key + "\\" + name);
    if (it == expandedStrings.end()) return std::nullopt;
    return it->second;
  }
  void setRegistryString(const std::string& key, const std::string& name,
                         const std::string& data) override {
    std::lock_guard l(mu);
    registryKeys.insert(key);
    // Replaces type as well as data, so an entry of type 2 becomes type 1.
    registry[key + "\\" + name] = {1, data};
  }
  void deleteRegistryValue(const std::string& key, const std::string& name) override {
    std::lock_guard l(mu);
    // The key is recorded even when the value does not exist, in which case the erase does
    // nothing.
    registryKeys.insert(key);
    registry.erase(key + "\\" + name);
  }
};

}  // namespace velmo::testing
