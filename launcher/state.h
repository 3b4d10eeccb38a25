#pragma once
// Process-wide values written once during start-up, before any task exists,
// and only read afterwards: no lock guards them.

#include <string>

#include "platform/platform.h"

namespace velmo {

extern std::string appDir;   // folder of the running executable
extern std::string dataDir;  // appDir\data: the books and every log file
extern std::string nodeExe;  // appDir\runtime\node.exe
extern Handle quitEvent;     // 0 when creation failed
extern Handle openEvent;
extern Handle jobHandle;  // 0 when no job could be made

// dataDir\app.db: the books.
std::string booksPath();

}  // namespace velmo
