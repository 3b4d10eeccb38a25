/*
 * Prepares the NAME=value entries for a process about to be started. serverEnvironment filters the
 * inherited entries, appends the launcher's own settings and hands the list to
 * normaliseEnvironment, which removes duplicate names, fills in SYSTEMROOT and sorts.
 */
#include "base/environment.h"

#include <algorithm>
#include <set>

#include "base/unicode.h"
#include "constants.h"
#include "state.h"

namespace velmo {

namespace {

// The name of an entry; a leading "=" belongs to it ("=C:=C:\work").
std::string_view nameOf(std::string_view entry) {
  // Searching from the second character skips a leading "=", so "=C:=C:\work" has the name "=C:".
  std::size_t eq = entry.find('=', entry.empty() ? 0 : 1);
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::vector<std::string> normaliseEnvironment(std::vector<std::string> entries,
                                              const std::optional<std::string>& systemRoot) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  // Walked backwards, the first entry met for a name is the last one given; the reverse below
  // restores the order.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->empty()) continue;
    if (seen.insert(toUpper(nameOf(*it))).second) kept.push_back(std::move(*it));
  }
  std::reverse(kept.begin(), kept.end());
  // seen holds upper-cased names, so an inherited SystemRoot counts as present and is not added
  // twice.
  if (!seen.count("SYSTEMROOT") && systemRoot) kept.push_back("SYSTEMROOT=" + *systemRoot);
  std::stable_sort(kept.begin(), kept.end(), [](const std::string& a, const std::string& b) {
    return asciiUpper(nameOf(a)) < asciiUpper(nameOf(b));
  });
  return kept;
}

std::vector<std::string> serverEnvironment(const std::vector<std::string>& own,
                                           const std::string& dataDir,
                                           const std::optional<std::string>& systemRoot) {
  std::vector<std::string> env;
  for (const auto& entry : own) {
    std::string upper = toUpper(entry);
    // The prefixes include the equals sign, so a longer name such as PORTAL is kept.
    if (startsWith(upper, "PORT=") || startsWith(upper, "HOST=") ||
        startsWith(upper, "DATA_DIR=") || startsWith(upper, "NODE_OPTIONS=") ||
        startsWith(upper, std::string(accessKeySetting) + "=")) {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back(std::string("PORT=") + port);
  env.push_back("HOST=127.0.0.1");
  env.push_back("DATA_DIR=" + dataDir);
  env.push_back(std::string("VELMO_LAUNCHER=") + version);
  env.push_back(std::string(accessKeySetting) + "=" + accessKey);
  return normaliseEnvironment(std::move(env), systemRoot);
}

}  // namespace velmo
