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
// This person's loopback port ("3001"; the same as a number), chosen and
// recorded at the start, before the named objects that carry it are made.
extern std::string port;
extern int portNumber;
// The key the server asks of every request, as text; never logged or shown.
extern std::string accessKey;

// dataDir\app.db: the books.
std::string booksPath();

}  // namespace velmo
