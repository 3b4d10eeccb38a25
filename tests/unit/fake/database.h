#pragma once
// The database check of the double. A file is checked by its contents unless
// `databases` says otherwise: without the SQLite header it is no database;
// with it, "damaged" anywhere in it makes it damaged, else it is good.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fake/core.h"
#include "fake/files.h"

namespace velmo::testing {

class FakeDatabase : public virtual FakeCore, public virtual FakeFiles {
 public:
  std::map<std::string, DatabaseCheck> databases;
  std::vector<std::pair<std::string, bool>> dbChecks;  // checkDatabase calls: path, quick
  std::function<void(const std::string&)> onCheck;     // runs inside checkDatabase

  DatabaseCheck checkDatabase(const std::string& path, bool quick) override {
    if (onCheck) onCheck(path);
    std::lock_guard l(mu);
    dbChecks.emplace_back(path, quick);
    if (auto it = databases.find(path); it != databases.end()) return it->second;
    auto it = files.find(path);
    if (it == files.end()) return {DatabaseState::unreadable, "The system cannot find the file."};
    static const std::string header("SQLite format 3\0", 16);
    if (it->second.compare(0, 16, header) != 0) return {DatabaseState::notSqlite, ""};
    if (it->second.find("damaged") != std::string::npos) {
      return {DatabaseState::damaged, "database disk image is malformed"};
    }
    return {DatabaseState::good, ""};
  }
};

}  // namespace velmo::testing
