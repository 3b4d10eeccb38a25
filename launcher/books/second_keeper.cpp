/*
 * Decides when a backup is copied to the second place and shows in the tray how that stands.
 * Requests go through queueSecondCopy into a queue that one task empties; work hands each job to
 * copyToSecondPlace and the result to note, which updates the backup record, the menu line, the
 * icon and, for an absent place, a retry timer. The timer leads back to catchUpSecondPlace, which
 * queues the newest good backup if the place lacks it. One mutex guards the shared state and is
 * held only for short reads and writes, not while copying or calling the tray.
 */
#include "books/second_keeper.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "books/backup.h"
#include "books/backup_record.h"
#include "books/backup_rules.h"
#include "books/balloons.h"
#include "books/good_backups.h"
#include "books/second_place.h"
#include "server/quitting.h"
#include "server/tooltip.h"

namespace velmo {

namespace {

// A day in file time units, so that it compares directly with lastWrite, backupMade and
// systemTimeNow.
constexpr std::uint64_t kDay = 86'400ull * kFileTimePerSecond;

// A snapshot for the menu line, so that opening the menu reads no record: factsNow gathers it,
// learn stores it, show turns it into text.
struct LineFacts {
  std::optional<std::uint64_t> newest;   // the newest copy's backup, when it was made
  std::string absent;                    // what is not connected
  std::optional<std::string> failedWhy;  // the newest copy failed
};

std::mutex mu;  // guards everything below
// -1 until startSecondPlace hands over the menu item; show does nothing before that.
int lineItem = -1;
bool placeSet = false;
// Empty until the first learn; the line says "not known yet" meanwhile.
std::optional<LineFacts> known;
// The backup's path, and whether it is an automatic one.
std::deque<std::pair<std::string, bool>> queued;
// True from just before a worker starts until it finds nothing more to do; waitSecondCopies
// watches it.
bool copying = false;
std::string current;  // the backup whose copy is under way
bool retryArmed = false;
// Absences counted since the last finished copy or change of place; armRetry picks its delay by
// them.
int absentLooks = 0;

std::int64_t today() {
  const LocalTime t = sys().localTime();
  return dayNumber(t.year, t.month, t.day);
}

// Copies the state under the lock and calls the tray after letting go of it, so a slow tray call
// holds up no other thread.
void show() {
  int item;
  bool set;
  std::optional<LineFacts> facts;
  {
    std::lock_guard lock(mu);
    item = lineItem;
    set = placeSet;
    facts = known;
  }
  if (item < 0) return;
  sys().traySetItemVisible(item, set);
  if (!set) return;
  std::string text = "Second copy: not known yet";
  if (facts) {
    const auto newest =
        facts->newest ? std::optional(sys().localTimeAt(*facts->newest)) : std::nullopt;
    text = secondCopyLine(newest, facts->absent, facts->failedWhy, sys().localTime());
  }
  sys().traySetItemTitle(item, text);
}

// The icon's trouble look while the place's newest copy is a week behind the
// newest good backup; a copy that lands or a place let go clears it.
void showStaleLook(const std::string& place) {
  const auto copy = place.empty() ? std::nullopt : newestSecondCopy(place);
  const auto good = place.empty() ? std::nullopt : newestGoodBackup();
  // The times are unsigned: without the first comparison, a copy newer than the last good backup
  // would wrap to a huge difference and look stale.
  showSecondPlaceStale(copy && good && good->lastWrite >= copy->backupMade &&
                       good->lastWrite - copy->backupMade >= kSecondStaleDays * kDay);
}

void learn(const LineFacts& facts, bool set) {
  {
    std::lock_guard lock(mu);
    known = facts;
    placeSet = set;
  }
  show();
}

LineFacts factsNow(const std::string& place, const std::string& absent) {
  LineFacts facts;
  if (const auto c = newestSecondCopy(place)) facts.newest = c->backupMade;
  facts.absent = absent;
  const BackupRecord record = loadBackupRecord();
  // An absent place outranks a failure recorded earlier: the line then speaks only of what is not
  // connected.
  if (absent.empty() && record.secondFailedAt != 0) facts.failedWhy = record.secondFailedWhy;
  return facts;
}

void armRetry(bool absent);

void tellFailure(const SecondResult& r) {
  const std::int64_t day = today();
  bool tell = false;
  updateBackupRecord([&](BackupRecord& f) {
    f.secondFailedAt = sys().systemTimeNow();
    f.secondFailedWhy = secondShortReason(r.problem);
    f.secondFailure = r.detail;
    // The failure is recorded each time, but a balloon is queued only if none was shown today. The
    // day is written by b.shown, not here, so a balloon that never appeared does not use up the
    // day.
    tell = f.secondToldOnDay != day;
  });
  logf("second copy failed: %s%s", r.detail, tell ? " (told in a balloon)" : "");
  if (!tell) return;
  Balloon b;
  b.title = "Second copy failed";
  b.text = failureBalloonText(r);
  b.warning = true;
  b.shown = [day] { updateBackupRecord([day](BackupRecord& f) { f.secondToldOnDay = day; }); };
  queueBalloon(std::move(b));
}

void note(const SecondResult& r) {
  switch (r.problem) {
    case SecondProblem::notSet:
      learn({}, false);
      showSecondPlaceStale(false);
      return;
    // The launcher is ending: this counts neither as failure nor as success, and the record and
    // the line stay as they were.
    case SecondProblem::cancelled:
      return;
    case SecondProblem::none: {
      // Cleared before factsNow reads the record below, or the line would go on telling of the old
      // failure.
      updateBackupRecord([](BackupRecord& f) {
        f.secondFailedAt = 0;
        f.secondFailedWhy.clear();
        f.secondFailure.clear();
      });
      {
        std::lock_guard lock(mu);
        absentLooks = 0;
      }
      showStaleLook(r.place);
      break;
    }
    case SecondProblem::absent: {
      bool first;
      {
        std::lock_guard lock(mu);
        // Tests the value before the increment: only the step from 0 to 1 is the first absence.
        first = absentLooks++ == 0;
      }
      // Nothing is shown while the place is away; the log says so once.
      if (first) logf("second place: %s is not connected; looked for again later", r.absent);
      armRetry(true);
      break;
    }
    default:
      tellFailure(r);
  }
  learn(factsNow(r.place, r.problem == SecondProblem::absent ? r.absent : ""), true);
}

void work() {
  for (;;) {
    std::pair<std::string, bool> job;
    {
      std::lock_guard lock(mu);
      current.clear();
      // Finding the queue empty and clearing `copying` happen under one lock. Otherwise a job
      // queued in between would see a worker still running, start none, and be left lying. When
      // the launcher is ending, the jobs still waiting are dropped.
      if (queued.empty() || exiting()) {
        queued.clear();
        copying = false;
        return;
      }
      job = std::move(queued.front());
      queued.pop_front();
      current = job.first;
    }
    // `current` stays set until the next turn, so the same backup cannot be queued again while its
    // result is being noted.
    note(copyToSecondPlace(job.first, job.second));
  }
}

void onRetry(Handle timer, int) {
  sys().closeHandle(timer);
  {
    std::lock_guard lock(mu);
    // Cleared before the new look, which may find the place absent again and must then be able to
    // arm the next timer.
    retryArmed = false;
  }
  if (!exiting()) catchUpSecondPlace();
}

void armRetry(bool) {
  std::int64_t due;
  {
    std::lock_guard lock(mu);
    // One timer at a time: an absence noted while one runs adds to the count but not a second
    // wait.
    if (retryArmed) return;
    retryArmed = true;
    // note has already counted this absence: numbers 1 to 10 wait kSecondRetryMs, the 11th and
    // later ones kSecondSlowRetryMs.
    due = absentLooks > 10 ? kSecondSlowRetryMs : kSecondRetryMs;
  }
  const Handle timer = sys().createTimer(due, 0);
  if (timer == 0) {
    std::lock_guard lock(mu);
    // No timer came of it; with the flag left set, later absences could not arm one either.
    retryArmed = false;
    return;
  }
  sys().whenSignalled({timer}, [timer](int s) { onRetry(timer, s); });
}

}  // namespace

// Absence comes before failure. With no copy yet and "E:" away, the line is "Second copy: none yet
// (E: is not connected)"; with a full drive and no copy, "Second copy failed: the drive is full".
std::string secondCopyLine(const std::optional<LocalTime>& newest, const std::string& absent,
                           const std::optional<std::string>& failedWhy, const LocalTime& now) {
  const std::string when = newest ? whenText(*newest, now) : "none yet";
  if (!absent.empty()) return "Second copy: " + when + " (" + absent + " is not connected)";
  if (failedWhy) {
    return "Second copy failed: " + *failedWhy +
           (newest ? " (last one: " + when + ")" : std::string());
  }
  return "Second copy: " + when;
}

// Both times must be known, so a place that never had a copy is not called old. The limit itself
// counts: if it is 7 days, a copy of day 10's backup is due once the newest good backup is of day
// 17, not of day 16. Without a newer good backup no balloon comes, however old the copy is.
bool staleBalloonDue(std::optional<std::uint64_t> newestCopy,
                     std::optional<std::uint64_t> newestGood, std::int64_t toldOnDay,
                     std::int64_t day) {
  if (!newestCopy || !newestGood || toldOnDay == day) return false;
  return *newestGood >= *newestCopy && *newestGood - *newestCopy >= kSecondStaleDays * kDay;
}

std::string staleBalloonText(const std::string& place, std::uint64_t days) {
  return "The last copy in " + place + " is " + std::to_string(days) +
         " days old. Connect the drive, and Velmo Books copies the newest backup there.";
}

std::string failureBalloonText(const SecondResult& r) {
  // r.folder is empty when the copy failed before the place was found; the place as set is named
  // then.
  const std::string where = r.folder.empty() ? r.place : r.folder;
  std::string text = "The backup was saved, but no copy of it could be kept in " + where + ": " +
                     secondShortReason(r.problem) + ". ";
  switch (r.problem) {
    case SecondProblem::noSpace:
      return text + "Free some space on " + driveOf(where) +
             ", and Velmo Books copies the newest backup there.";
    case SecondProblem::notWritable:
      return text +
             "Check that the drive is not write-protected and that the folder can be written; "
             "Velmo Books tries again within the hour.";
    case SecondProblem::refused:
      return text + "Choose another folder with \"Also keep backups in\u2026\" in the tray menu.";
    default:
      return text + "Velmo Books tries again within the hour.";
  }
}

void startSecondPlace(int item) {
  {
    std::lock_guard lock(mu);
    // Stored first, because secondPlaceChanged shows the line at once.
    lineItem = item;
  }
  secondPlaceChanged();
}

void secondLineOnMenuOpen() {
  show();
}

void secondPlaceChanged() {
  const SecondPlace place = secondPlaceSetting();
  {
    std::lock_guard lock(mu);
    placeSet = !place.folder.empty();
    absentLooks = 0;
    // With no place set the old facts go, so a place set later starts from "not known yet".
    if (!placeSet) known.reset();
  }
  show();
  if (place.folder.empty()) {
    showSecondPlaceStale(false);
    return;
  }
  // The records are read in a task, so the caller does not wait for the files. `place` is captured
  // by value because this function may have returned by then.
  sys().startTask([place] {
    learn(factsNow(place.folder, ""), true);
    catchUpSecondPlace();
  });
}

void queueSecondCopy(const std::string& backup, bool automatic) {
  if (backup.empty() || secondPlaceSetting().folder.empty()) return;
  {
    std::lock_guard lock(mu);
    // A backup already on its way there is not copied twice.
    if (current == backup) return;
    for (const auto& job : queued) {
      if (job.first == backup) return;
    }
    queued.emplace_back(backup, automatic);
    // The worker already running takes the new job on one of its next turns.
    if (copying) return;
    // Set under the lock before the task starts, so a second caller cannot start another worker.
    copying = true;
  }
  sys().startTask(work);
}

void catchUpSecondPlace() {
  const SecondPlace place = secondPlaceSetting();
  if (place.folder.empty()) return;
  const auto good = newestGoodBackup();
  if (!good) return;
  const auto copy = newestSecondCopy(place.folder);
  // Equal times mean this backup is already there; only a strictly newer good one is queued.
  if (copy && copy->backupMade >= good->lastWrite) return;
  queueSecondCopy(good->path, good->automatic);
}

void checkSecondPlace() {
  const SecondPlace place = secondPlaceSetting();
  if (place.folder.empty()) {
    showSecondPlaceStale(false);
    return;
  }
  const auto copy = newestSecondCopy(place.folder);
  const auto good = newestGoodBackup();
  const std::int64_t day = today();
  const BackupRecord record = loadBackupRecord();
  showStaleLook(place.folder);
  if (staleBalloonDue(copy ? std::optional(copy->backupMade) : std::nullopt,
                      good ? std::optional(good->lastWrite) : std::nullopt,
                      record.secondStaleToldOnDay, day)) {
    const std::uint64_t now = sys().systemTimeNow();
    // Counted up to now, while staleness is measured against the newest good backup: 9 and a half
    // days give 9. A clock set back behind the backup gives 0 instead of a wrapped number.
    const std::uint64_t days = now > copy->backupMade ? (now - copy->backupMade) / kDay : 0;
    Balloon b;
    b.title = "The second copy is old";
    b.text = staleBalloonText(place.folder, days);
    b.warning = true;
    b.shown = [day] {
      updateBackupRecord([day](BackupRecord& f) { f.secondStaleToldOnDay = day; });
    };
    queueBalloon(std::move(b));
  }
  // Tried at each check, balloon or not; when the place already holds the newest good backup,
  // nothing is queued.
  catchUpSecondPlace();
}

// Looks every 100 ms and lets go of the lock in between, so that the worker can finish. The state
// is tested before the time, so even a limit of 0 gives a true answer when nothing is being
// copied.
bool waitSecondCopies(std::int64_t limitMs) {
  const std::int64_t end = sys().steadyMs() + limitMs;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (!copying) return true;
    }
    if (sys().steadyMs() >= end) return false;
    sys().sleepMs(100);
  }
}

// Puts back the starting values in memory only; the backup record and the record of second copies
// are not touched.
void forgetSecondPlace() {
  std::lock_guard lock(mu);
  lineItem = -1;
  placeSet = false;
  known.reset();
  queued.clear();
  current.clear();
  copying = false;
  retryArmed = false;
  absentLooks = 0;
}

}  // namespace velmo
