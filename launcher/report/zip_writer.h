#pragma once
// A standard zip archive, made in memory: what Windows' own Explorer and every
// zip tool open. Each entry is deflated (stored when deflating saves nothing),
// and names are UTF-8 with the flag that says so.

#include <string>
#include <vector>

#include "platform/platform.h"

namespace velmo {

struct ZipEntry {
  std::string name;  // UTF-8, "/" between folders
  std::string data;
  LocalTime modified;  // local time, as zip tools show it
};

struct ZipResult {
  std::string bytes;
  Error error;
};

ZipResult makeZip(const std::vector<ZipEntry>& entries);

}  // namespace velmo
