#include "books/backup_copy.h"

#include "base/log.h"
#include "platform/platform.h"

namespace velmo {

namespace {

// The books and the two files in which SQLite keeps a write that is under
// way (the rollback journal) or committed but not yet in the books (the
// write-ahead log).
struct Look {
  FileStatus books, journal, wal;
};

Look look(const std::string& books) {
  return {sys().statFile(books), sys().statFile(books + "-journal"),
          sys().statFile(books + "-wal")};
}

// Why a copy made between the two looks is not one moment of the books;
// empty when it is.
std::string unsettled(const Look& before, const Look& after) {
  if (holdsData(before.journal) || holdsData(after.journal)) {
    return "app.db-journal held a write in progress";
  }
  if (holdsData(before.wal) || holdsData(after.wal)) {
    return "app.db-wal held writes not yet in app.db";
  }
  const FileStatus &a = before.books, &b = after.books;
  if (a.ok != b.ok || a.size != b.size || a.lastWrite != b.lastWrite) {
    return "app.db changed while it was copied";
  }
  return "";
}

}  // namespace

bool holdsData(const FileStatus& s) {
  return s.ok && s.size > 0;
}

StableCopy copyStable(const std::string& books, const std::string& to) {
  std::string why;
  for (int attempt = 1; attempt <= kCopyTries; ++attempt) {
    // A write transaction is short: the next try a moment later finds the
    // books at rest unless the writer never pauses.
    if (attempt > 1) sys().sleepMs(kCopySpacingMs);
    const Look before = look(books);
    const CopyResult copy = sys().copyFile(books, to);
    const Look after = look(books);
    why = copy.error ? "" : unsettled(before, after);
    if (!copy.error && why.empty() && copy.copied == before.books.size && copy.copied > 0) {
      return StableCopy::done;
    }
    if (copy.created) sys().removeFile(to);
    // A copy that failed, came out short or empty would fail the same way again.
    if (why.empty()) {
      if (copy.noSpace) return StableCopy::noSpace;
      if (copy.sourceFailed) return StableCopy::sourceFailed;
      return copy.error ? StableCopy::writeFailed : StableCopy::incomplete;
    }
  }
  logf("backup copy failed after %d tries: %s", kCopyTries, why);
  return StableCopy::unsettled;
}

}  // namespace velmo
