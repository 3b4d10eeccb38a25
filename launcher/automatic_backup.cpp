/*
 * Backs up the books on a timer whenever a backup is due, and tells the user in a balloon when
 * that fails. startAutomaticBackups arms the timer; a tick sets up the next wait and runs
 * checkAutomaticBackup, which gathers facts, asks backupDue, calls makeBackup and then goes on to
 * succeeded and the pruning, or to failed. The history of failures is kept in a small text file,
 * read and rewritten under failingMu, while the checking flag keeps two checks from running at
 * once.
 */
#include "automatic_backup.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "backup.h"
#include "backup_rules.h"
#include "good_backups.h"
#include "log.h"
#include "paths.h"
#include "platform/platform.h"
#include "reparse_tags.h"
#include "state.h"

namespace velmo {

namespace {

// What the launcher remembers of failing automatic backups, across starts:
// when the failures began (0: the last attempt went well), and the local day
// of the last balloon.
struct Failing {
  std::uint64_t since = 0;
  std::int64_t toldOn = 0;
};

std::mutex failingMu;  // one check at a time reads and writes the file
std::atomic<bool> checking{false};

std::string failingFile() {
  return joinPath({dataDir, "automatic-backups.txt"});
}

// Nineteen digits at most: nineteen nines still fit in 64 bits, so the sum below cannot overflow.
std::optional<std::uint64_t> number(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::uint64_t(c - '0');
  }
  return v;
}

// A missing file, an unknown name or a value that is no number leaves the field at 0, which reads
// as no failure and no balloon yet.
Failing loadFailing() {
  Failing f;
  auto text = sys().readFileTail(failingFile(), 4096);
  if (!text) return f;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // A last line without its line feed is ignored, so a write that broke off is not read as a
    // shorter number.
    if (end == rest.npos) break;
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const std::size_t tab = line.find('\t');
    if (tab == line.npos) continue;
    auto value = number(line.substr(tab + 1));
    if (!value) continue;
    if (line.substr(0, tab) == "failing-since") f.since = *value;
    if (line.substr(0, tab) == "told-on-day") f.toldOn = std::int64_t(*value);
  }
  return f;
}

void saveFailing(const Failing& f) {
  // Only the primary launcher writes it; losing it costs a balloon at most.
  sys().removeFile(failingFile());
  // Should the old file still be there, these lines land after its own and win, because
  // loadFailing lets a later line overwrite an earlier one.
  sys().appendFile(failingFile(), "failing-since\t" + std::to_string(f.since) + "\ntold-on-day\t" +
                                      std::to_string(f.toldOn) + "\n");
}

std::string advice(const BackupResult& r) {
  switch (r.problem) {
    case BackupProblem::damagedBooks:
      return "The books in " + booksPath() +
             " are damaged. Use \"Restore a backup\u2026\" in the tray menu.";
    case BackupProblem::diskFull:
      return problemLine(r) + " Free some space on that disk.";
    case BackupProblem::notWritable:
      return problemLine(r) + " Check that the folder is there and can be written.";
    case BackupProblem::link:
      return problemLine(r) + " Move the link away.";
    default:
      return problemLine(r) + " The launcher tries again within the hour.";
  }
}

void failed(const BackupResult& r, std::uint64_t now) {
  std::lock_guard lock(failingMu);
  Failing f = loadFailing();
  // The first failure of a run sets the start and later ones keep it. A start ahead of now, as
  // after the clock was set back, begins anew: the unsigned now - f.since below would wrap to a
  // huge span.
  if (f.since == 0 || f.since > now) f.since = now;
  const LocalTime local = sys().localTimeAt(now);
  const std::int64_t today = dayNumber(local.year, local.month, local.day);
  // One balloon per local calendar day at most; the log gets a line for every failure.
  const bool tell = f.toldOn != today;
  const bool quiet = now - f.since >= kQuietDays * kDayInFileTime;
  logf("automatic backup failed: %s%s",
       r.problem == BackupProblem::damagedBooks ? "the books " + booksPath() + " are damaged"
                                                : problemLine(r),
       tell ? " (told in a balloon)" : "");
  if (tell) {
    f.toldOn = today;
    const std::string text = (quiet ? "No good automatic backup has been made for " +
                                          std::to_string(kQuietDays) + " days. "
                                    : std::string()) +
                             advice(r);
    sys().trayNotify(quiet ? "No automatic backup for a week" : "Automatic backup failed", text,
                     true);
  }
  saveFailing(f);
}

// Leaves toldOn as it is, so a new failure on the same day brings no second balloon. With no
// failure on record the file is not rewritten.
void succeeded() {
  std::lock_guard lock(failingMu);
  Failing f = loadFailing();
  if (f.since == 0) return;
  f.since = 0;
  saveFailing(f);
}

void onTimer(Handle timer, int signalled) {
  // A failed wait is not set up again: this timer brings no further checks.
  if (signalled != 0) {
    logf("automatic backups: the timer's wait failed");
    return;
  }
  // Set up before the check, so that the next wait does not depend on how long the check takes.
  sys().whenSignalled({timer}, [timer](int s) { onTimer(timer, s); });
  checkAutomaticBackup();
}

}  // namespace

std::string automaticFolder() {
  return joinPath({backupFolder(), "Automatic"});
}

// If the server answered, the first check comes after kFirstCheckMs, otherwise only after a full
// period.
void startAutomaticBackups(bool serverAnswered) {
  const Handle timer =
      sys().createTimer(serverAnswered ? kFirstCheckMs : kCheckPeriodMs, kCheckPeriodMs);
  if (timer == 0) {
    logf("automatic backups: no timer could be made");
    return;
  }
  // Lives as long as the launcher.
  sys().whenSignalled({timer}, [timer](int s) { onTimer(timer, s); });
}

void checkAutomaticBackup() {
  // A check that runs long (huge books, a slow disk) is not joined by the next.
  if (checking.exchange(true)) return;
  const FileStatus books = sys().statFile(booksPath());
  const auto newest = newestGoodBackup(true);
  DueFacts facts;
  facts.booksThere = books.ok && !books.directory;
  facts.booksWritten = books.lastWrite;
  if (newest) {
    facts.backupMade = newest->lastWrite;
    facts.booksWrittenThen = newest->booksWritten;
  }
  facts.now = sys().systemTimeNow();
  if (backupDue(facts)) {
    const BackupResult r = makeBackup(automaticFolder(), true);
    // Having no books counts as neither success nor failure, so the recorded failures stay
    // untouched.
    if (r.problem == BackupProblem::none) {
      logf("automatic backup saved: %s", r.path);
      succeeded();
      // Pruned only once a new backup is saved, so a failed attempt does not lead to older ones
      // being deleted here.
      pruneAutomaticBackups(r.path);
    } else if (r.problem != BackupProblem::noBooks) {
      failed(r, facts.now);
    }
  }
  // No return lies between the exchange and this reset; one added there would leave the flag set
  // and end all later checks.
  checking = false;
}

void pruneAutomaticBackups(const std::string& made) {
  const std::string folder = automaticFolder();
  // Never deletes through a folder that is not ours.
  if (isLink(folder).value_or(true)) return;
  const auto entries = sys().listFolder(folder);
  if (!entries) {
    logf("automatic backups: %s could not be listed; nothing deleted", folder);
    return;
  }
  std::vector<std::string> names;
  for (const FolderEntry& e : *entries) {
    if (!e.status.directory) names.push_back(e.name);
  }
  std::set<std::string> keep;
  // The file just made and the newest good backup are spared if they lie directly in this folder.
  // The set holds bare names, so the folder and one separator are cut off: with folder C:\B,
  // C:\B\x.db becomes x.db.
  for (const std::string& path : {made, newestGoodBackup().value_or(GoodBackup{}).path}) {
    if (!path.empty() && samePath(dirOf(path), folder)) keep.insert(path.substr(folder.size() + 1));
  }
  for (const std::string& name : backupsToDelete(names, sys().localTime(), keep)) {
    const std::string path = joinPath({folder, name});
    if (!sys().removeFile(path)) {
      logf("automatic backups: %s could not be deleted; tried again next time", path);
    }
  }
}

}  // namespace velmo
