#pragma once
// The launcher's own copy of the books, for when the bundle's script fails:
// one stable moment of a database that the server may be writing, or nothing.

#include <string>

#include "platform/platform.h"

namespace velmo {

inline constexpr int kCopyTries = 5;
inline constexpr int kCopySpacingMs = 1000;

// A file that is there and not empty.
bool holdsData(const FileStatus& status);

// Copies the books into the new file `to`. True when the copy is complete,
// closed, not empty, and nobody wrote to the books while it was made; else
// `to` is gone again (if this made it), and the books' being written is logged.
bool copyStable(const std::string& books, const std::string& to);

}  // namespace velmo
