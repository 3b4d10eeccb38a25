#pragma once
// The rules of automatic backups, over plain values: when one is due, which
// of them to keep, and how the menu tells the time of the last one.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace velmo {

// One of the names backupFileName makes, read back.
struct BackupName {
  LocalTime stamp;
  int number = 1;  // 1, or the 2, 3... of a later backup in the same second
};
std::optional<BackupName> parseBackupName(std::string_view name);
// Older first: by stamp, then by number.
bool earlier(const BackupName& a, const BackupName& b);

inline constexpr std::uint64_t kHourInFileTime = 3600ull * 10'000'000;
inline constexpr std::uint64_t kDueAge = 20 * kHourInFileTime;

// What the due rule looks at, on the system's clock (FileStatus::lastWrite).
struct DueFacts {
  bool booksThere = false;
  std::uint64_t booksWritten = 0;  // app.db's last write now
  // The newest good automatic backup: when it was made, and app.db's last
  // write when its copy began.
  std::optional<std::uint64_t> backupMade, booksWrittenThen;
  std::uint64_t now = 0;
};

// Due when the newest good automatic backup is 20 hours old or older (or
// there is none) and the books have been written since it was made.
bool backupDue(const DueFacts& facts);

// Of the launcher's names in the Automatic folder, those to delete: the
// newest of each of the last 14 days, of each of the last 8 weeks (from
// Monday), of each of the last 12 months and of each year stay, and so do
// those in `keep`, those dated after `now`, and every name not the launcher's.
std::set<std::string> backupsToDelete(const std::vector<std::string>& names, const LocalTime& now,
                                      const std::set<std::string>& keep);

// One clean-up of the Automatic folder by the retention rule, of the
// launcher's own names there.
struct CleanUp {
  std::size_t removed = 0;
  std::size_t kept = 0;   // there after it, those that could not be deleted too
  std::size_t stuck = 0;  // could not be deleted
  std::optional<BackupName> oldestKept;
  std::string oldestName;
};
// A clean-up that removes more than this at once is told in a balloon.
inline constexpr std::size_t kRemovedUntold = 20;
// Its log line: "automatic backups cleaned up: 450 removed, 30 kept, the
// oldest kept velmo-books-20250101-030000.db", and "; 2 could not be deleted".
std::string cleanUpLine(const CleanUp& cleanUp);
// Its balloon's text.
std::string cleanUpBalloonText(const CleanUp& cleanUp);

// "today at 09:12", "yesterday at 18:40", "3 days ago"; a moment after `now`
// counts as today.
std::string whenText(const LocalTime& at, const LocalTime& now);
// "Last backup: today at 09:12", or "No backup yet".
std::string lastBackupLine(const std::optional<LocalTime>& at, const LocalTime& now);
// As above; when the newest attempt failed after the newest good backup `at`,
// "Last backup failed: the disk is full (last good one: yesterday at 18:40)",
// or without the part in brackets when there is no good one.
std::string lastBackupLine(const std::optional<LocalTime>& at,
                           const std::optional<std::string>& failedWhy, const LocalTime& now);
// The line before its facts were first read.
inline constexpr const char* kBackupLineUnknown = "Last backup: not known yet";
// "21 December 2026 at 09:12"
std::string dateText(const LocalTime& at);

// Days since 1970-01-01 of a date of the Gregorian calendar.
std::int64_t dayNumber(int year, int month, int day);

}  // namespace velmo
