#pragma once
// Keeps the second place up to date while the launcher runs: each good backup
// is copied there after it, in a task of its own and one copy at a time; a
// place that is absent (a drive unplugged, a share not reachable yet) is
// looked for again every minute or few, and gets the newest good backup once
// it is back, without a click. The menu's second line tells the newest copy;
// a failure there is told in a balloon at most once a day, and so are copies
// that grow old while the place stays away.

#include <cstdint>
#include <optional>
#include <string>

#include "books/second_copy.h"
#include "platform/platform.h"

namespace velmo {

inline constexpr std::int64_t kSecondRetryMs = 60'000;       // while the place is away
inline constexpr std::int64_t kSecondSlowRetryMs = 180'000;  // after ten such looks
inline constexpr std::uint64_t kSecondStaleDays = 7;
// How long a "--backup" process, and an install, wait for the copy there.
inline constexpr std::int64_t kSecondCopyAfterBackupMs = 10 * 60'000;
inline constexpr std::int64_t kSecondCopyBeforeInstallMs = 2 * 60'000;

// The menu's second line, under "Last backup":
// "Second copy: today at 09:12", "Second copy: 3 days ago (E:\ is not
// connected)", "Second copy: none yet", or "Second copy failed: the drive is
// full (last one: 3 days ago)".
std::string secondCopyLine(const std::optional<LocalTime>& newest, const std::string& absent,
                           const std::optional<std::string>& failedWhy, const LocalTime& now);

// Whether the balloon about old copies is due: the newest copy's backup is
// kSecondStaleDays older than the newest good backup, and none was shown today.
bool staleBalloonDue(std::optional<std::uint64_t> newestCopy,
                     std::optional<std::uint64_t> newestGood, std::int64_t toldOnDay,
                     std::int64_t today);
// "The last copy in E:\Velmo Books is 8 days old. Connect the drive, ..."
std::string staleBalloonText(const std::string& place, std::uint64_t days);
// The balloon of a failed copy: what is wrong there and what to do.
std::string failureBalloonText(const SecondResult& result);

// The menu's line item (hidden while no place is set); then the first look.
void startSecondPlace(int lineItem);
// The menu is about to open: the line from the facts known, on today's clock.
void secondLineOnMenuOpen();
// The place was set or cleared: the line shows or hides, and a place set gets
// the newest good backup.
void secondPlaceChanged();

// After a good backup: its copy to the second place, queued behind any under way.
void queueSecondCopy(const std::string& backup, bool automatic);
// The newest good backup, when the place does not have it yet.
void catchUpSecondPlace();
// The hourly look: the balloon about old copies, when due.
void checkSecondPlace();
// Waits, at most this long, until no copy is queued or under way.
bool waitSecondCopies(std::int64_t limitMs);

// Process-wide, reset by tests that run several launchers in one process.
void forgetSecondPlace();

}  // namespace velmo
