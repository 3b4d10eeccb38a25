#pragma once
// What the launcher remembers of its backups across starts, besides the
// record of the good ones: since when automatic backups fail and the day the
// user was last told, the newest failed attempt with its reason, and the last
// clean-up of the Automatic folder. automatic-backups.txt in the data folder,
// one "key<TAB>value" line each, written by the primary launcher only.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velmo {

struct BackupRecord {
  std::uint64_t failingSince = 0;  // automatic backups fail since then; 0: the last went well
  std::int64_t toldOnDay = 0;      // the local day of the last balloon about them
  // The newest attempt, by hand or automatic, failed then (0: it went well), and why.
  std::uint64_t failedAt = 0;
  std::string failedWhy;
  // The last clean-up of the Automatic folder: when, and its log line.
  std::uint64_t cleanedAt = 0;
  std::string cleanUp;
  // The second place: its newest copy failed then (0: it went well), and why
  // in a few words, and in full for the problem report; the local days of the
  // last balloons about a failure there and about its copies growing old.
  std::uint64_t secondFailedAt = 0;
  std::string secondFailedWhy, secondFailure;
  std::int64_t secondToldOnDay = 0, secondStaleToldOnDay = 0;
};

std::string backupRecordFile();
std::string backupRecordText(const BackupRecord& record);
// Lines that do not read as one of the keys are left out.
BackupRecord parseBackupRecord(std::string_view text);

BackupRecord loadBackupRecord();
// Loads the record, changes it and saves it when it changed, under one lock.
void updateBackupRecord(const std::function<void(BackupRecord&)>& change);

}  // namespace velmo
