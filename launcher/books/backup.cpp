#include "books/backup.h"

#include <algorithm>

#include "base/command_line.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/reparse_tags.h"
#include "books/backup_copy.h"
#include "books/good_backups.h"
#include "constants.h"
#include "server/quitting.h"
#include "server/server.h"
#include "state.h"

namespace velmo {

std::string backupFolder() {
  std::string documents;
  if (auto known = sys().documentsFolder()) {
    documents = *known;
  } else {
    documents = joinPath({sys().getEnv("USERPROFILE").value_or(""), "Documents"});
  }
  return joinPath({documents, std::string(appName) + " Backups"});
}

namespace {

const char* kStopping = "Velmo Books is stopping";

// The bundle's script makes a consistent copy while the server may be writing.
// It holds the books' lock meanwhile: one that hangs is ended after its time,
// and at once when the launcher begins to end (`cancelled` then says so).
Error runBackupScript(const std::string& source, const std::string& destination, bool& cancelled) {
  ProcessSpec request;
  request.program = nodeExe;
  request.commandLine =
      buildCommandLine(nodeExe, {joinPath({appDir, "backup.js"}), source, destination});
  request.workDir = appDir;
  request.environment = normaliseEnvironment(sys().environmentBlock(), sys().getEnv("SYSTEMROOT"));
  request.hidden = true;
  Started started = sys().startProcess(request);
  if (started.error) return started.error;
  holdHelper(started.process);
  std::optional<ExitResult> end = sys().waitProcessFor(started.process, kBackupScriptMs);
  Error ended;
  if (!end) {
    sys().terminateProcess(started.process, 1);
    sys().waitProcessFor(started.process, 10'000);
    ended = "it had not ended after " + std::to_string(kBackupScriptMs / 60'000) +
            " minutes and was ended";
  } else {
    ended = exitError(*end);
  }
  releaseHelper(started.process);
  sys().closeHandle(started.process);
  cancelled = exiting();
  return ended;
}

// A name of ours that turns out to be a link was put there by someone else:
// it is refused and left as it is.
bool linkAt(const std::string& path) {
  if (isLink(path).value_or(false)) {
    logf("backup refused: %s is a link or junction", path);
    return true;
  }
  return false;
}

struct Copy {
  std::string path;  // where the books now stand, or empty
  BackupProblem problem = BackupProblem::none;
};

BackupProblem placingProblem(bool noSpace) {
  return noSpace ? BackupProblem::diskFull : BackupProblem::notWritable;
}

// `reserved` is the name made for this backup: the script replaces it only
// with a complete copy; the plain copy goes to a temporary name first, so
// that a copy that breaks off never has a backup's name.
Copy makeCopy(const std::string& source, const std::string& reserved, const std::string& folder,
              const LocalTime& stamp) {
  bool cancelled = false;
  Error script = runBackupScript(source, reserved, cancelled);
  if (cancelled) {
    // Whatever the script left under the name was never checked: it goes.
    sys().removeFile(reserved);
    return {"", BackupProblem::cancelled};
  }
  if (!script) {
    if (holdsData(sys().statFile(reserved))) return {reserved};
    sys().removeFile(reserved);
    return {"", BackupProblem::failed};
  }
  logf("backup.js failed: %v, copying file", script);
  const std::string temporary = reserved + ".partial";
  const StableCopy copied = copyStable(source, temporary);
  // The reservation makes way for the copy, or for nothing.
  sys().removeFile(reserved);
  switch (copied) {
    case StableCopy::done:
      break;
    case StableCopy::unsettled:
      return {"", BackupProblem::inUse};
    case StableCopy::sourceFailed:
      // Held open by another program, or gone meanwhile.
      return {"", sys().statFile(source).ok ? BackupProblem::inUse : BackupProblem::failed};
    case StableCopy::noSpace:
      return {"", BackupProblem::diskFull};
    case StableCopy::writeFailed:
      return {"", BackupProblem::notWritable};
    case StableCopy::incomplete:
      return {"", BackupProblem::failed};
  }
  if (linkAt(temporary)) return {"", BackupProblem::link};
  // Renamed, never replacing: another backup may have taken the name meanwhile.
  FreeName placed = takeFreeName(
      folder, stamp, [&](const std::string& path) { return sys().renameToNew(temporary, path); });
  if (placed.path.empty()) {
    sys().removeFile(temporary);
    return {"", placingProblem(placed.noSpace)};
  }
  return {placed.path};
}

// SQLite's verdict on the copy; a copy that does not pass is removed.
BackupProblem checkCopy(const std::string& copy, const std::string& source) {
  const DatabaseCheck check = sys().checkDatabase(copy, false);
  // Books that are not SQLite belong to the application alone: copied unchecked.
  if (check.state == DatabaseState::good || check.state == DatabaseState::notSqlite) {
    return BackupProblem::none;
  }
  sys().removeFile(copy);
  if (check.state == DatabaseState::unreadable) {
    logf("backup removed: %s could not be checked: %s", copy, check.detail);
    return BackupProblem::notChecked;
  }
  logf("backup removed: %s failed the check: %s", copy, check.detail);
  const DatabaseCheck books = sys().checkDatabase(source, false);
  if (books.state != DatabaseState::damaged) return BackupProblem::copyDamaged;
  logf("the books %s failed the check: %s", source, books.detail);
  return BackupProblem::damagedBooks;
}

// The backup folder, and the Automatic folder in it, must be folders of their own.
BackupProblem folderProblem(const std::string& folder) {
  for (const std::string& f : {backupFolder(), folder}) {
    const std::optional<bool> link = isLink(f);
    if (!link) return BackupProblem::notWritable;  // not there, and could not be made
    if (*link) {
      logf("backup refused: %s is a link or junction", f);
      return BackupProblem::link;
    }
  }
  return BackupProblem::none;
}

}  // namespace

BackupResult makeBackup(const std::string& folder, bool automatic) {
  BackupResult result;
  result.folder = folder;
  const std::string source = booksPath();
  std::shared_lock books(booksMu);
  // Once the exit has waited for the backups under way, none may begin.
  if (exiting()) {
    result.problem = BackupProblem::cancelled;
    return result;
  }
  const FileStatus before = sys().statFile(source);
  if (!before.ok) {
    result.problem = BackupProblem::noBooks;
    return result;
  }
  const std::uint64_t booksWritten = booksLastWrite();
  sys().makeDirs(folder);
  if ((result.problem = folderProblem(folder)) != BackupProblem::none) return result;
  // The name is made as an empty file first: no other backup, in this process
  // or another, can then choose it, and nothing that exists is written to.
  const LocalTime stamp = sys().localTime();
  FreeName reserved = takeFreeName(
      folder, stamp, [](const std::string& path) { return sys().createNewFile(path); });
  if (reserved.error) {
    logf("backup failed: %v", reserved.error);
    result.problem = placingProblem(reserved.noSpace);
    return result;
  }
  if (linkAt(reserved.path)) {
    result.problem = BackupProblem::link;
    return result;
  }
  Copy copy = makeCopy(source, reserved.path, folder, stamp);
  if (copy.path.empty()) {
    result.problem = copy.problem;
    if (copy.problem == BackupProblem::cancelled) {
      logf("backup cancelled: %s; nothing was saved in %s", kStopping, folder);
    }
    return result;
  }
  if (linkAt(copy.path)) {
    result.problem = BackupProblem::link;
    return result;
  }
  if ((result.problem = checkCopy(copy.path, source)) != BackupProblem::none) return result;
  if (exiting()) {
    // A copy made as the launcher ends is not kept unrecorded under a backup's name.
    sys().removeFile(copy.path);
    logf("backup cancelled: %s; nothing was saved in %s", kStopping, folder);
    result.problem = BackupProblem::cancelled;
    return result;
  }
  if (!recordGoodBackup(copy.path, booksWritten, automatic)) {
    logf("backup not recorded as checked: %s", goodBackupsFile());
  }
  result.path = copy.path;
  return result;
}

std::string problemLine(const BackupResult& r) {
  const char* why = "the books could not be copied";
  switch (r.problem) {
    case BackupProblem::none:
      return "";
    case BackupProblem::noBooks:
      why = "there are no books to copy";
      break;
    case BackupProblem::link:
      why = "the folder, or a name in it, is a link or junction to another place";
      break;
    case BackupProblem::diskFull:
      why = "the disk is full";
      break;
    case BackupProblem::notWritable:
      why = "the folder cannot be written";
      break;
    case BackupProblem::inUse:
      why = "the books are in use and could not be copied at rest";
      break;
    case BackupProblem::damagedBooks:
      why = "the books are damaged";
      break;
    case BackupProblem::copyDamaged:
      why = "the copy did not pass the check of the database and was removed";
      break;
    case BackupProblem::notChecked:
      why = "the copy could not be checked and was removed";
      break;
    case BackupProblem::cancelled:
      why = "Velmo Books stopped before the backup was done";
      break;
    case BackupProblem::failed:
      break;
  }
  return "Nothing was saved in " + r.folder + ": " + why + ".";
}

std::string shortReason(BackupProblem problem) {
  switch (problem) {
    case BackupProblem::none:
    case BackupProblem::noBooks:
      return "";
    case BackupProblem::link:
      return "the folder is a link";
    case BackupProblem::diskFull:
      return "the disk is full";
    case BackupProblem::notWritable:
      return "the folder cannot be written";
    case BackupProblem::inUse:
      return "the books were in use";
    case BackupProblem::damagedBooks:
      return "the books are damaged";
    case BackupProblem::copyDamaged:
      return "the copy did not pass the check";
    case BackupProblem::notChecked:
      return "the copy could not be checked";
    case BackupProblem::cancelled:
      return "Velmo Books stopped before it was done";
    case BackupProblem::failed:
      break;
  }
  return "the books could not be copied";
}

std::string driveOf(const std::string& folder) {
  if (folder.size() >= 2 && folder[1] == ':') return folder.substr(0, 2);
  if (folder.rfind("\\\\", 0) == 0) {
    // \\server\share: the part up to the separator after the share.
    const std::size_t server = folder.find('\\', 2);
    if (server != std::string::npos) return folder.substr(0, folder.find('\\', server + 1));
  }
  return folder;
}

std::string fullDiskAdvice(const std::string& folder) {
  return "Free some space on " + driveOf(folder) +
         ", or choose \"Back up now\" again once there is room.";
}

std::uint64_t booksLastWrite() {
  const FileStatus books = sys().statFile(booksPath());
  // Books kept in WAL mode take their new entries into the log for a while.
  const FileStatus log = sys().statFile(booksPath() + "-wal");
  return std::max(books.ok ? books.lastWrite : 0, log.ok && !log.directory ? log.lastWrite : 0);
}

}  // namespace velmo
