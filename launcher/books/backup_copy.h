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

// How a plain copy went.
enum class StableCopy {
  done,          // complete, closed, not empty, and nobody wrote to the books meanwhile
  unsettled,     // the books were being written at every try
  sourceFailed,  // the books could not be opened or read (or are empty)
  noSpace,       // the disk is full
  writeFailed,   // the copy could not be written
  incomplete,    // the copy came out short or empty, without an error
};

// Copies the books into the new file `to`. Unless done, `to` is gone again
// (if this made it), and the books' being written is logged.
StableCopy copyStable(const std::string& books, const std::string& to);

}  // namespace velmo
