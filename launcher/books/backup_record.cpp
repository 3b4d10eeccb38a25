/*
 * Turns a small set of facts about failures, clean-ups and balloons into lines of text and back.
 * backupRecordText and parseBackupRecord must agree on the keys, so a new field needs a line in
 * both. Changes go through updateBackupRecord, which loads, alters and replaces the file while it
 * holds recordMu. loadBackupRecord takes no lock itself, which is what lets the update call it
 * with the mutex held.
 */
#include "books/backup_record.h"

#include <mutex>
#include <optional>

#include "base/decimal.h"
#include "base/paths.h"
#include "platform/platform.h"
#include "state.h"

namespace velmo {

namespace {

std::mutex recordMu;  // one change at a time reads and writes the file

// A value stays on its line.
std::string oneLine(std::string text) {
  // A newline inside a reason would end its line early, and the rest would be parsed as a line of
  // its own.
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return text;
}

}  // namespace

std::string backupRecordFile() {
  return joinPath({dataDir, "automatic-backups.txt"});
}

std::string backupRecordText(const BackupRecord& r) {
  std::string text = "failing-since\t" + std::to_string(r.failingSince) + "\ntold-on-day\t" +
                     std::to_string(r.toldOnDay) + "\n";
  // A zero time means no failure, so both lines are left out and a reason left beside it is not
  // saved; parsing then gives the defaults back.
  if (r.failedAt != 0) {
    text +=
        "failed-at\t" + std::to_string(r.failedAt) + "\nfailed-why\t" + oneLine(r.failedWhy) + "\n";
  }
  if (r.cleanedAt != 0) {
    text +=
        "cleaned-at\t" + std::to_string(r.cleanedAt) + "\nclean-up\t" + oneLine(r.cleanUp) + "\n";
  }
  if (r.secondFailedAt != 0) {
    text += "second-failed-at\t" + std::to_string(r.secondFailedAt) + "\nsecond-failed-why\t" +
            oneLine(r.secondFailedWhy) + "\nsecond-failure\t" + oneLine(r.secondFailure) + "\n";
  }
  if (r.secondToldOnDay != 0)
    text += "second-told-on-day\t" + std::to_string(r.secondToldOnDay) + "\n";
  if (r.secondStaleToldOnDay != 0) {
    text += "second-stale-told-on-day\t" + std::to_string(r.secondStaleToldOnDay) + "\n";
  }
  return text;
}

BackupRecord parseBackupRecord(std::string_view rest) {
  BackupRecord r;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // Each saved line ends in a newline, so a last line without one is incomplete and is dropped
    // rather than read as a shorter number.
    if (end == rest.npos) break;
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    const std::size_t tab = line.find('\t');
    if (tab == line.npos) continue;
    const std::string_view key = line.substr(0, tab), value = line.substr(tab + 1);
    // The texts are taken before the number test below, which skips the rest of the loop for a
    // value that is not a number.
    if (key == "failed-why") r.failedWhy = value;
    if (key == "clean-up") r.cleanUp = value;
    if (key == "second-failed-why") r.secondFailedWhy = value;
    if (key == "second-failure") r.secondFailure = value;
    auto n = decimalNumber(value);
    if (!n) continue;
    if (key == "failing-since") r.failingSince = *n;
    if (key == "told-on-day") r.toldOnDay = std::int64_t(*n);
    if (key == "failed-at") r.failedAt = *n;
    if (key == "cleaned-at") r.cleanedAt = *n;
    if (key == "second-failed-at") r.secondFailedAt = *n;
    if (key == "second-told-on-day") r.secondToldOnDay = std::int64_t(*n);
    if (key == "second-stale-told-on-day") r.secondStaleToldOnDay = std::int64_t(*n);
  }
  return r;
}

BackupRecord loadBackupRecord() {
  auto text = sys().readFileTail(backupRecordFile(), 64 * 1024);
  return text ? parseBackupRecord(*text) : BackupRecord{};
}

// The change runs with the mutex held, so it must not call updateBackupRecord again.
void updateBackupRecord(const std::function<void(BackupRecord&)>& change) {
  std::lock_guard lock(recordMu);
  const BackupRecord before = loadBackupRecord();
  BackupRecord after = before;
  change(after);
  const std::string text = backupRecordText(after);
  if (text == backupRecordText(before)) return;
  // Losing it costs a balloon or a line of the menu at most.
  sys().removeFile(backupRecordFile());
  // The file was removed first because appending to the old one would keep its lines: a failed-at
  // that is now zero, and so not written, would come back at the next load.
  sys().appendFile(backupRecordFile(), text);
}

}  // namespace velmo
