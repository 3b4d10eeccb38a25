#pragma once
// The environment handed to started processes.

#include <optional>
#include <string>
#include <vector>

namespace velmo {

// Of entries whose names are equal without regard to case only the last stays,
// at its own position; SYSTEMROOT is added when missing (with systemRoot); the
// block is sorted by name with ASCII letters upper-cased, as CreateProcessW expects.
std::vector<std::string> normaliseEnvironment(std::vector<std::string> entries,
                                              const std::optional<std::string>& systemRoot);

// The launcher's environment without PORT, HOST, DATA_DIR, NODE_OPTIONS and
// VELMO_ACCESS_KEY in any case, then the server's own five settings (the
// process-wide port and access key among them), normalised.
std::vector<std::string> serverEnvironment(const std::vector<std::string>& own,
                                           const std::string& dataDir,
                                           const std::optional<std::string>& systemRoot);

}  // namespace velmo
