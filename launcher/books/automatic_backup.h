#pragma once
// Backups made by the launcher itself while it runs: a check shortly after
// the server first answers and then every hour (one waitable timer in the
// tray loop's waits), a backup when one is due, the retention rule after each
// good one (one log line each time, and a balloon when it removes many), and
// a balloon, at most once a day, when one fails. Never a box of its own: a
// click on the balloon about damaged books asks the question of the
// could-not-start box.

#include <cstdint>
#include <string>

namespace velmo {

inline constexpr std::int64_t kFirstCheckMs = 15'000;
inline constexpr std::int64_t kCheckPeriodMs = 3'600'000;
inline constexpr std::uint64_t kDayInFileTime = 86'400ull * 10'000'000;
inline constexpr std::uint64_t kQuietDays = 7;  // no good backup this long: the balloon says so

// Documents\Velmo Books Backups\Automatic
std::string automaticFolder();

// Starts the checks: the first one soon when the server answers, else in an hour.
void startAutomaticBackups(bool serverAnswered);

// One check, in the calling task: a backup when due, then the retention rule.
void checkAutomaticBackup();

// Deletes what the retention rule does not keep of the launcher's backups in
// the Automatic folder; `made` is the backup just made.
void pruneAutomaticBackups(const std::string& made);

}  // namespace velmo
