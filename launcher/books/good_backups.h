#pragma once
// The record of backups that passed the check (good-backups.txt in the data
// folder, one line per backup, only ever appended to), so that the newest
// good backup is known without checking every file again. A file removed or
// changed by hand no longer counts: each entry holds the size and last write
// the file had when it passed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

struct GoodBackup {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t lastWrite = 0;     // of the backup file: when it was made
  std::uint64_t booksWritten = 0;  // app.db's last write when its copy began
  bool automatic = false;
};

std::string goodBackupsFile();

// The line of the record for an entry, and the entries of a record's text
// (lines that do not read as one are left out).
std::string goodBackupLine(const GoodBackup& entry);
std::vector<GoodBackup> parseGoodBackups(std::string_view text);

// Adds a backup that just passed the check; false when it could not be recorded.
bool recordGoodBackup(const std::string& path, std::uint64_t booksWritten, bool automatic);

// The last one recorded that is still there as it was when it passed; only
// automatic ones when asked.
std::optional<GoodBackup> newestGoodBackup(bool automaticOnly = false);

}  // namespace velmo
