#pragma once
// Names of backups: dated, and never one that something already has.

#include <functional>
#include <string>

#include "platform/platform.h"

namespace velmo {

// velmo-books-YYYYMMDD-HHMMSS.db; from the second name of a second on, with
// "-2", "-3"... before ".db".
std::string backupFileName(const LocalTime& now, int number = 1);

struct FreeName {
  std::string path;  // empty when none was had
  Error error;
  bool noSpace = false;  // the system said the disk is full
};

// Offers the names of the stamp's series in the folder to `take` (which makes
// a file under the name only if the name is new) until it gets one.
FreeName takeFreeName(const std::string& folder, const LocalTime& stamp,
                      const std::function<NewName(const std::string&)>& take);

}  // namespace velmo
