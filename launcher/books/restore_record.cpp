/*
 * Keeps the record that lets an interrupted restore be finished or undone, and does that at the
 * next start. The record is a short text in the data folder, written once for the copy stage and
 * again, with the list of files to move, before the first of them moves. What really happened is
 * then read from which files stand where, not from the record alone. A failed restore and a start
 * after a crash share the same way back, which can be run again after a partial success.
 */
#include "books/restore_record.h"

#include <algorithm>
#include <cstdio>

#include "base/log.h"
#include "base/paths.h"
#include "books/backup_rules.h"
#include "constants.h"
#include "named_objects.h"
#include "state.h"

namespace velmo {

namespace {

constexpr std::uint64_t kRecordLimit = 64 * 1024;

std::string partialRecordPath() {
  return joinPath({dataDir, "restore-under-way.partial"});
}

std::string replacedPath(const RestoreRecord& r) {
  return joinPath({dataDir, r.replaced});
}

bool listed(const RestoreRecord& r, const std::string& name) {
  return std::find(r.moved.begin(), r.moved.end(), name) != r.moved.end();
}

bool booksFileName(const std::string& name) {
  for (const char* known : kBooksFiles) {
    if (name == known) return true;
  }
  return false;
}

// A folder name of ours in the data folder, and nothing that leads out of it.
bool replacedName(const std::string& name) {
  // The name is joined to the data folder, and files are moved out of the result and the folder
  // removed, so a damaged record must not point elsewhere. "replaced-20250101-030000-2" passes;
  // "replaced-1\..\x" does not.
  return name.rfind("replaced-", 0) == 0 && name.find_first_of("\\/:") == std::string::npos &&
         name.find("..") == std::string::npos;
}

std::optional<LocalTime> parseStamp(const std::string& text) {
  LocalTime t;
  char end = 0;
  // The last %c catches anything after the seconds: "2025-01-01 03:00:00" fills six fields, the
  // same text with an "x" behind it fills seven, and a shortened one fewer than six. Both of the
  // latter are refused.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &t.year, &t.month, &t.day, &t.hour,
                  &t.minute, &t.second, &end) != 6) {
    return std::nullopt;
  }
  return t;
}

std::string interrupted(const RestoreRecord& r) {
  return "A restore of the backup of " + dateText(r.made) + " was interrupted.";
}

}  // namespace

std::string restoreRecordPath() {
  return joinPath({dataDir, "restore-under-way.txt"});
}

std::string incomingBooksPath() {
  return joinPath({dataDir, "app.db.restoring"});
}

// The closing "end" line is what lets the parser tell a whole record from one cut off between two
// lines.
std::string formatRestoreRecord(const RestoreRecord& r) {
  std::string text = "backup=" + r.backup + "\nmade=" + timeStamp(r.made) +
                     "\nreplaced=" + r.replaced + "\nstage=" + (r.moving ? "move" : "copy") + "\n";
  for (const std::string& name : r.moved) text += "moved=" + name + "\n";
  return text + "end\n";
}

// Strict where a wrong value could move or delete the wrong file: a bad stamp, folder, stage or
// file name voids the whole record. Lines with an unknown key are passed over, and a missing
// backup path is accepted, since settling a restore uses it just for the log.
std::optional<RestoreRecord> parseRestoreRecord(const std::string& text) {
  RestoreRecord r;
  bool made = false, ended = false, staged = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t eol = text.find('\n', at);
    if (eol == std::string::npos || ended) return std::nullopt;  // cut off, or more after the end
    const std::string line = text.substr(at, eol - at);
    at = eol + 1;
    if (line == "end") {
      ended = true;
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) return std::nullopt;
    // Split at the first "=", so a path that holds one stays whole: "backup=C:\a=b.db" gives the
    // value "C:\a=b.db".
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "backup") {
      r.backup = value;
    } else if (key == "made") {
      auto stamp = parseStamp(value);
      if (!stamp) return std::nullopt;
      r.made = *stamp;
      made = true;
    } else if (key == "replaced") {
      if (!replacedName(value)) return std::nullopt;
      r.replaced = value;
    } else if (key == "stage") {
      if (value != "copy" && value != "move") return std::nullopt;
      r.moving = value == "move";
      staged = true;
    } else if (key == "moved") {
      // These names decide what is moved back into the data folder, so nothing but the known books
      // files may appear, each at most once.
      if (!booksFileName(value) || listed(r, value)) return std::nullopt;
      r.moved.push_back(value);
    }
  }
  if (!ended || !made || !staged || r.replaced.empty()) return std::nullopt;
  // Files are listed when the stage becomes "move". A list in the copy stage contradicts itself,
  // and putBooksBack would leave those files where they are.
  if (!r.moving && !r.moved.empty()) return std::nullopt;
  return r;
}

Error writeRestoreRecord(const RestoreRecord& record) {
  Platform& p = sys();
  const std::string partial = partialRecordPath();
  // Frees the name of a partial record left by an earlier attempt.
  p.removeFile(partial);
  if (NewName written = p.writeNewFile(partial, formatRestoreRecord(record)); written.error) {
    return written.error;
  }
  // Between these two a crash leaves no record, and the partial one, while
  // nothing has moved since the record before: a start then has nothing to do.
  p.removeFile(restoreRecordPath());
  if (NewName renamed = p.renameToNew(partial, restoreRecordPath()); renamed.error) {
    p.removeFile(partial);
    return renamed.error;
  }
  return std::nullopt;
}

// A record that cannot be removed is just logged. The next start reads it again and finds from the
// files that the restore was finished, or that nothing is left to put back.
void removeRestoreRecord() {
  const std::string path = restoreRecordPath();
  if (sys().statFile(path).ok && !sys().removeFile(path)) {
    logf("restore: could not remove %s", path);
  }
}

bool backupPlaced(const RestoreRecord& r) {
  Platform& p = sys();
  // The copy leaves its temporary name by becoming app.db. While that name still exists the books
  // have not been replaced, even if some have already moved; once it is gone and app.db is there,
  // the rename may have happened.
  if (!r.moving || p.statFile(incomingBooksPath()).ok || !p.statFile(booksPath()).ok) return false;
  // Books that had an app.db: it stands in their folder once the copy took its place.
  return !listed(r, "app.db") || p.statFile(joinPath({replacedPath(r), "app.db"})).ok;
}

std::vector<std::string> putBooksBack(const RestoreRecord& r) {
  Platform& p = sys();
  // Here the copy could not be taken away from app.db, so the old file has no place to return to.
  // Nothing is touched and app.db is reported as stuck.
  if (backupPlaced(r)) return {"app.db"};
  if (!r.moving) {
    // Nothing of the books moved: only the copy goes.
    p.removeFile(incomingBooksPath());
    return {};
  }
  const std::string replaced = replacedPath(r);
  // A file beside app.db that the books did not have, or whose own one is in
  // their folder, was made by a server on the copy of the backup: an old
  // write-ahead log or journal must never meet the books it is not of.
  for (const char* name : kBooksFiles) {
    // An app.db found here is the books' own, as backupPlaced has just ruled out the copy.
    if (std::string(name) == "app.db") continue;
    const std::string here = joinPath({dataDir, name});
    if (!p.statFile(here).ok) continue;
    // Listed but not in the folder means this is the books' own file, not moved yet or back
    // already. If a crash came after the first of two moves, the second file is kept here by this
    // test.
    if (listed(r, name) && !p.statFile(joinPath({replaced, name})).ok) continue;
    if (p.removeFile(here)) {
      logf("restore: removed %s, made beside the copy of the backup", here);
    } else {
      logf("restore: could not remove %s, made beside the copy of the backup", here);
    }
  }
  std::vector<std::string> stuck;
  // The last file moved goes back first. One failure does not end the loop: the others are still
  // tried, and the names that stuck go to the caller, which keeps the record for another attempt.
  for (auto it = r.moved.rbegin(); it != r.moved.rend(); ++it) {
    const std::string from = joinPath({replaced, *it}), to = joinPath({dataDir, *it});
    if (!p.statFile(from).ok) continue;  // not moved yet, or back already
    if (NewName back = p.renameToNew(from, to); back.error) {
      logf("restore: could not put back %s: %v", from, back.error);
      stuck.push_back(*it);
    }
  }
  // Only ever a copy of a backup.
  p.removeFile(incomingBooksPath());
  if (stuck.empty()) p.removeFolder(replaced);  // empty now; one that holds anything stays
  return stuck;
}

// Must run before anything opens the books; false means the launcher may not start. Without a
// record there is at most a leftover copy to delete. With one, the restore is either finished,
// when the copy already stands as app.db, or undone.
bool settleInterruptedRestore() {
  Platform& p = sys();
  // Only ever written before the first move: nothing had moved.
  p.removeFile(partialRecordPath());
  const std::string path = restoreRecordPath();
  if (!p.statFile(path).ok) {
    const std::string incoming = incomingBooksPath();
    if (p.statFile(incoming).ok) {
      if (p.removeFile(incoming)) {
        logf("removed %s, left by a restore that was cut short", incoming);
      } else {
        logf("could not remove %s, left by a restore that was cut short", incoming);
      }
    }
    return true;
  }
  const auto text = p.readFileTail(path, kRecordLimit);
  const auto record = text ? parseRestoreRecord(*text) : std::nullopt;
  // The unreadable record is left in place, so later starts stop here as well until someone has
  // dealt with it.
  if (!record) {
    logf("not started: %s cannot be read; the books are left as they are", path);
    msg("A restore of a backup was interrupted, and its record " + path + " cannot be read. " +
            appName +
            " does not start, so that nothing changes the books meanwhile. Please write to " +
            supportAddress + " before you change anything in " + dataDir + ".",
        iconError);
    return false;
  }
  const RestoreRecord& r = *record;
  const std::string replaced = replacedPath(r);
  if (backupPlaced(r)) {
    // All the moves were done before the interruption, so dropping the record is all that
    // finishing takes. This holds even if no server had answered on the backup yet.
    removeRestoreRecord();
    logf("a restore of %s that was cut short is finished; the books before are in %s", r.backup,
         replaced);
    msg(interrupted(r) + " " + appName + " has finished it. The books you had are kept in " +
            replaced + ".",
        iconInformation);
    return true;
  }
  const std::vector<std::string> stuck = putBooksBack(r);
  if (!stuck.empty()) {
    std::string names;
    // Joined for the log and the box, with a comma between two names and none before the first.
    for (const std::string& n : stuck) names += (names.empty() ? "" : ", ") + n;
    logf("not started: a restore of %s was cut short, and %s could not be put back from %s",
         r.backup, names, replaced);
    msg("A restore of the backup of " + dateText(r.made) + " was interrupted, and " + appName +
            " could not put back the books as they were before it: " + names +
            " could not be moved back from " + replaced + ". " + appName +
            " does not start until they are back. Please write to " + supportAddress +
            " before you change anything.",
        iconError);
    // The record stays, so the next start tries again with the files still in the folder.
    return false;
  }
  // Removed after the files are back, not before: a crash in between would otherwise lose the list
  // of what to move.
  removeRestoreRecord();
  logf("a restore of %s that was cut short is undone; the books are as they were", r.backup);
  msg(interrupted(r) + " " + appName + " has put back the books as they were before it.",
      iconInformation);
  return true;
}

// Looks at whether the record exists, not at what it says, so an unreadable one refuses a backup
// too. True tells the caller to make none, and the user has been told why.
bool restoreUnsettled() {
  if (!sys().statFile(restoreRecordPath()).ok) return false;
  logf("backup refused: a restore is under way or was cut short (%s)", restoreRecordPath());
  // The record looks the same in both cases; a running primary launcher is taken to mean that the
  // restore is still going on, and none that it was cut short.
  if (primaryRuns()) {
    msg(std::string(appName) +
            " is restoring a backup right now. Nothing was backed up: back up again once the "
            "restore is done.",
        iconWarning);
  } else {
    msg("A restore of a backup was interrupted, and the books may not all be in place. Nothing "
        "was backed up: start " +
            std::string(appName) +
            " first, which finishes or undoes that restore, and then back up again.",
        iconWarning);
  }
  return true;
}

}  // namespace velmo
