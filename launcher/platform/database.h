#pragma once
// SQLite's own check of a database file.

#include <string>

#include "platform/values.h"

namespace velmo {

enum class DatabaseState {
  notSqlite,   // does not begin with "SQLite format 3" and a NUL: nothing to check
  good,        // SQLite's own check found nothing wrong
  damaged,     // the check found damage, or SQLite calls it no database
  unreadable,  // the check could not be made (the file cannot be opened or read, a lock, a
               // write that was cut off and must be rolled back first)
};

struct DatabaseCheck {
  DatabaseState state = DatabaseState::unreadable;
  std::string detail;  // what SQLite or the system said; empty for a good one
};

}  // namespace velmo
