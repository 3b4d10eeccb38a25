/*
 * Carries one good backup into the second place and keeps the record that later decides which
 * copies may be deleted there. The order is fixed: find the place, refuse links, clear leftovers,
 * copy under a temporary name, compare hashes, rename, append a line to the record, then thin the
 * automatic folder. A failure up to the rename comes back as a SecondResult with its problem, and
 * no temporary file of that copy is meant to stay. The newest copy and the thinning are both
 * worked out by reading the record again, so nothing is held in memory between calls.
 */
#include "books/second_copy.h"

#include <algorithm>
#include <set>

#include "base/decimal.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/reparse_tags.h"
#include "books/backup_names.h"
#include "books/backup_rules.h"
#include "books/second_place.h"
#include "platform/platform.h"
#include "server/quitting.h"
#include "state.h"

namespace velmo {

namespace {

// Splits at tabs and keeps empty fields, so the count tells a whole line from a damaged one: two
// tabs in a row still give a field between them, and an empty line gives one field. The views
// point into the caller's text and last no longer than it does.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == line.npos ? line.npos : tab - start));
    if (tab == line.npos) return out;
    start = tab + 1;
  }
}

// Without a backslash rfind gives npos, and npos + 1 is 0: the whole string is the name.
std::string nameOf(const std::string& path) {
  return path.substr(path.rfind('\\') + 1);
}

SecondResult failed(SecondResult r, SecondProblem problem, const std::string& detail) {
  r.problem = problem;
  r.detail = detail;
  return r;
}

// Removes what a copy that failed left; the log says why.
SecondResult undone(SecondResult r, const std::string& temporary, SecondProblem problem,
                    const std::string& detail) {
  sys().removeFile(temporary);
  logf("second copy removed: %s: %s", temporary, detail);
  return failed(std::move(r), problem, detail);
}

// Copies that a launcher ended half-way left behind, of the launcher's own
// temporary names only.
void removeLeftovers(const std::string& folder) {
  const auto entries = sys().listFolder(folder);
  if (!entries) return;
  for (const FolderEntry& e : *entries) {
    // The size test comes first because the next line takes 5 characters off: the tilde in front
    // and ".tmp" behind. For "~X.tmp", 6 long, inner is the one character "X".
    if (e.status.directory || e.name.size() < 5 || e.name[0] != '~') continue;
    const std::string inner = e.name.substr(1, e.name.size() - 5);
    // What is left must parse as a backup's name, so a temporary file of another program stays.
    if (e.name.compare(e.name.size() - 4, 4, ".tmp") != 0 || !parseBackupName(inner)) continue;
    sys().removeFile(joinPath({folder, e.name}));
  }
}

}  // namespace

std::string secondCopiesFile() {
  return joinPath({dataDir, "second-copies.txt"});
}

// The six fields stand in the order parseSecondCopies expects. The closing newline marks the line
// as whole: without it the parser takes the line as still being written.
std::string secondCopyRecordLine(const SecondCopyEntry& e) {
  return e.mark + "\t" + (e.automatic ? "automatic" : "manual") + "\t" + std::to_string(e.size) +
         "\t" + std::to_string(e.lastWrite) + "\t" + std::to_string(e.backupMade) + "\t" + e.name +
         "\n";
}

std::vector<SecondCopyEntry> parseSecondCopies(std::string_view text) {
  std::vector<SecondCopyEntry> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == text.npos) break;  // a line being written is no entry yet
    const auto f = fields(text.substr(start, end - start));
    start = end + 1;
    // A line that does not fit is passed over, and reading goes on: one damaged line costs one
    // entry, and the thinning then leaves that entry's file alone.
    if (f.size() != 6 || f[0].empty() || (f[1] != "automatic" && f[1] != "manual")) continue;
    const auto size = decimalNumber(f[2]), written = decimalNumber(f[3]),
               made = decimalNumber(f[4]);
    if (!size || !written || !made || !parseBackupName(f[5])) continue;
    out.push_back(
        {std::string(f[0]), std::string(f[5]), f[1] == "automatic", *size, *written, *made});
  }
  return out;
}

std::vector<SecondCopyEntry> loadSecondCopies() {
  const auto text = sys().readFileTail(secondCopiesFile(), 4u << 20);
  if (!text) return {};
  // A record cut at its start begins within a line: that part is no entry.
  std::string_view rest(*text);
  // A text of exactly 4 MiB may have been cut, so everything up to and including the first newline
  // goes. With no newline at all, npos + 1 is 0 and nothing is removed, but the parser finds no
  // whole line then either.
  if (text->size() == (4u << 20)) rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));
  return parseSecondCopies(rest);
}

std::optional<SecondCopyEntry> newestSecondCopy(const std::string& place) {
  if (place.empty()) return std::nullopt;
  const std::string mark = secondPlaceMark(place);
  std::optional<SecondCopyEntry> newest;
  for (const SecondCopyEntry& c : loadSecondCopies()) {
    // Between copies of the same backup time the later line wins: the record is appended to, so
    // that is the copy made last.
    if (c.mark == mark && (!newest || c.backupMade >= newest->backupMade)) newest = c;
  }
  return newest;
}

std::string secondTemporaryName(const std::string& name) {
  return "~" + name + ".tmp";
}

// The place is looked for afresh at each call, since a drive can come back elsewhere. The result
// is filled as facts become known, so a failure carries what was learnt until then: r.folder stays
// empty while the place is not found.
SecondResult copyToSecondPlace(const std::string& backup, bool automatic) {
  SecondResult r;
  const SecondPlace place = secondPlaceSetting();
  r.place = place.folder;
  if (place.folder.empty()) return failed(r, SecondProblem::notSet, "");
  const PlaceNow now = locateSecondPlace(place.folder);
  if (now.folder.empty()) {
    r.absent = now.absent;
    return failed(r, SecondProblem::absent, now.absent + " is not connected");
  }
  if (now.moved) {
    logf("second place: %s found again at %s", place.folder, now.folder);
    // Only a place that does not come from policy is followed; either way this copy goes to where
    // the place was found.
    if (!place.policy) followSecondPlace(place.folder, now.folder);
  }
  if (const std::string why = refusedSecondPlace(now.folder); !why.empty()) {
    r.folder = now.folder;
    return failed(r, SecondProblem::refused, now.folder + ": " + why);
  }
  r.folder = automatic ? joinPath({now.folder, "Automatic"}) : now.folder;
  // A failed makeDirs does not matter when the folder stands there all the same.
  if (automatic && !sys().makeDirs(r.folder) && !sys().statFile(r.folder).directory) {
    return failed(r, SecondProblem::notWritable, "the folder " + r.folder + " could not be made");
  }
  // Never through a link: fails closed when it cannot be told.
  if (isLink(r.folder).value_or(true)) {
    return failed(r, SecondProblem::refused, r.folder + " is a link, or cannot be looked at");
  }
  // Comes after the link check, so that nothing is deleted through a link, and before the copy,
  // whose own temporary name would match too.
  removeLeftovers(r.folder);
  const std::string name = nameOf(backup);
  const std::string temporary = joinPath({r.folder, secondTemporaryName(name)});
  const CopyResult copy = sys().copyFile(backup, temporary);
  if (copy.error) {
    // Only a file this call created is removed; one that stood there before under that name is
    // left.
    if (copy.created) sys().removeFile(temporary);
    return failed(r, copy.noSpace ? SecondProblem::noSpace : SecondProblem::notWritable,
                  *copy.error);
  }
  if (copy.copied != copy.sourceSize) {
    return undone(r, temporary, SecondProblem::notWritable,
                  "only " + std::to_string(copy.copied) + " of " + std::to_string(copy.sourceSize) +
                      " bytes were written");
  }
  // Asked before the two hashes, which read both files from end to end and would hold up the stop.
  if (exiting()) return undone(r, temporary, SecondProblem::cancelled, "Velmo Books is stopping");
  // Read back from the place, compared with the checked backup.
  const auto wanted = sys().sha256File(backup), got = sys().sha256File(temporary);
  if (!wanted || !got) {
    return undone(r, temporary, SecondProblem::notRead, "the copy could not be read back");
  }
  if (*wanted != *got) {
    return undone(r, temporary, SecondProblem::differs,
                  "the copy read back is not the same as the backup");
  }
  // Looked at once more on the file itself before the rename; an answer that cannot be had counts
  // as a link.
  if (isLink(temporary).value_or(true)) {
    return undone(r, temporary, SecondProblem::refused, "the copy's name is a link");
  }
  // The backup's own name, or the next free one of its second.
  const auto stamp = parseBackupName(name);
  FreeName placed;
  // The backup's own name is tried first. Only a taken name leads on to a free one for the same
  // stamp; any other error ends the copy.
  NewName same = sys().renameToNew(temporary, joinPath({r.folder, name}));
  if (!same.error) {
    placed.path = joinPath({r.folder, name});
  } else if (stamp && same.taken) {
    placed = takeFreeName(r.folder, stamp->stamp, [&](const std::string& path) {
      return sys().renameToNew(temporary, path);
    });
  } else {
    placed.error = same.error;
  }
  if (placed.path.empty()) {
    return undone(r, temporary, SecondProblem::notWritable,
                  placed.error.value_or("the copy could not be renamed"));
  }
  r.path = placed.path;
  // Size and last write are read from the finished file after the rename: thinSecondAutomatic
  // later compares exactly these with the folder, and any difference keeps the file from being
  // deleted.
  const FileStatus made = sys().statFile(r.path), source = sys().statFile(backup);
  SecondCopyEntry entry{secondPlaceMark(place.folder),
                        nameOf(r.path),
                        automatic,
                        made.size,
                        made.lastWrite,
                        source.lastWrite};
  // The copy is good even when its line cannot be written, so the result stays a success. Without
  // the line, the thinning will not touch the file.
  if (!sys().appendFile(secondCopiesFile(), secondCopyRecordLine(entry))) {
    logf("second copy not recorded: %s", secondCopiesFile());
  }
  logf("second copy saved: %s", r.path);
  if (automatic) thinSecondAutomatic(r.folder, entry.mark, entry.name);
  return r;
}

void thinSecondAutomatic(const std::string& folder, const std::string& mark,
                         const std::string& made) {
  if (isLink(folder).value_or(true)) return;
  const auto entries = sys().listFolder(folder);
  if (!entries) {
    logf("second place: %s could not be listed; nothing deleted", folder);
    return;
  }
  // Ours: a name of the launcher's, recorded as copied there, and unchanged since.
  std::set<std::string> ours;
  const auto copies = loadSecondCopies();
  for (const FolderEntry& e : *entries) {
    if (e.status.directory) continue;
    for (const SecondCopyEntry& c : copies) {
      // Mark, kind, name, size and last write must all agree. A file recorded with 4096 bytes that
      // now has 5000 was changed since, and stays.
      if (c.mark == mark && c.automatic && samePath(c.name, e.name) && c.size == e.status.size &&
          c.lastWrite == e.status.lastWrite) {
        ours.insert(e.name);
      }
    }
  }
  const std::vector<std::string> names(ours.begin(), ours.end());
  std::size_t removed = 0, stuck = 0;
  // Only the names in `ours` reach the retention rule, so other files in the folder are neither
  // deleted nor counted among the backups it weighs.
  for (const std::string& name : backupsToDelete(names, sys().localTime(), {made})) {
    if (sys().removeFile(joinPath({folder, name}))) {
      ++removed;
    } else {
      // One file that cannot be deleted does not stop the rest. It is still in the folder and in
      // the record, so the next automatic copy brings it up again.
      ++stuck;
    }
  }
  if (removed + stuck > 0) {
    logf("second place: automatic copies cleaned up in %s: %d removed%s", folder, int(removed),
         stuck ? "; " + std::to_string(stuck) + " could not be deleted" : std::string());
  }
}

// Empty for the three outcomes that are no failure to tell. The switch has no default, so a
// compiler that warns about unhandled enumerators points here when one is added; the last return
// serves a value outside the enum.
std::string secondShortReason(SecondProblem problem) {
  switch (problem) {
    case SecondProblem::none:
    case SecondProblem::notSet:
    case SecondProblem::cancelled:
      return "";
    case SecondProblem::absent:
      return "not connected";
    case SecondProblem::refused:
      return "the folder cannot be used";
    case SecondProblem::noSpace:
      return "the drive is full";
    case SecondProblem::notWritable:
      return "the folder cannot be written";
    case SecondProblem::notRead:
      return "the copy could not be read back";
    case SecondProblem::differs:
      return "the copy read back was not the same";
  }
  return "";
}

}  // namespace velmo
