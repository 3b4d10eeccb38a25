#pragma once
// Files and folders.

#include <string>

#include "platform/values.h"

namespace velmo {

struct FileStatus {
  bool ok = false;
  bool directory = false;
  std::uint64_t size = 0;
  // The last write, in 100-ns units since 1601-01-01 UTC (the system's file time).
  std::uint64_t lastWrite = 0;
};

struct FolderEntry {
  std::string name;  // the entry's own name, not a path
  FileStatus status;
};

// Making a file under a name that must be new: nothing that exists is opened.
struct NewName {
  Error error;
  bool taken = false;    // something already has that name; it was left as it was
  bool noSpace = false;  // the system said the disk is full
};

struct CopyResult {
  Error error;                   // opening, reading, writing or closing failed
  std::uint64_t sourceSize = 0;  // size of the source when it was opened
  std::uint64_t copied = 0;      // bytes written to the destination
  bool created = false;          // the destination was made (and is left behind on an error)
  bool sourceFailed = false;     // the error was in opening or reading the source
  bool noSpace = false;          // the system said the disk is full
};

// What opening a file as someone else would said, the file closed again at once.
enum class OpenAs {
  sharedReadWrite,  // reading and writing, sharing both: as the server opens its books
  program,          // reading and running: as the system reads a program it starts
};
enum class OpenOutcome {
  opened,
  missing,  // nothing has that name (or its folder is not there)
  inUse,    // a sharing violation: another program holds it open and shares less
  denied,   // access denied, or refused as a virus: what a security program's block looks like
  failed,   // anything else
};
struct OpenCheck {
  OpenOutcome outcome = OpenOutcome::failed;
  Error error;  // the system's text, unless opened
};

}  // namespace velmo
