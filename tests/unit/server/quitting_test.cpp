// The way out has a bound: a backup script is ended after its time and at
// once on the way out, a backup or restore under way gives up and undoes what
// it did, a restore waits for the books only so long, and the exit waits for
// all of that only so long. No server starts once the exit has begun.

#include "server/quitting.h"

#include <atomic>
#include <shared_mutex>

#include "books/backup.h"
#include "books/backup_fixture.h"
#include "books/restore.h"
#include "books/restore_ui.h"
#include "server/readiness.h"
#include "server/server.h"
#include "server/stopping.h"

namespace velmo::testing {
namespace {

const std::string chosen = std::string(backups) + "\\velmo-books-20261220-181500.db";
const std::string oldBooks("SQLite format 3\0 the books as they were", 39);
const std::string backupBooks("SQLite format 3\0 the books of the backup", 40);
const char* cancelledLine =
    "backup cancelled: Velmo Books is stopping; nothing was saved in "
    "C:\\Users\\ana\\Documents\\Velmo Books Backups\n";

struct Exit : BackupInstall {
  // The backup scripts started, their handles.
  std::vector<Handle> scriptHandles() {
    std::vector<Handle> out;
    for (const auto& s : scripts()) out.push_back(s.handle);
    return out;
  }
  bool terminated(Handle h) {
    std::lock_guard l(fake.mu);
    for (const auto& [process, code] : fake.terminatedProcesses) {
      if (process == h) return true;
    }
    return false;
  }
};

TEST(Exit, AHungBackupScriptIsEndedAndTheBackupUndone) {
  // The exit begins while the script runs (a person chose "Stop and exit"),
  // and when the script has just been started.
  for (bool atItsStart : {false, true}) {
    Exit t;
    if (atItsStart) {
      t.fake.onStart = [](const ProcessSpec&) {
        beginExit();
        return Started{};
      };
    }
    std::atomic<bool> done{false};
    std::thread menu([&] {
      backup();
      done = true;
    });
    ASSERT_TRUE(t.fake.waitUntil([&] { return !t.scripts().empty(); })) << atItsStart;
    // Time passes for the exit's wait only once the backup has given up, as
    // it does at once when its script ends.
    t.fake.onSleep = [&] {
      for (int i = 0; i < 50 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    if (!atItsStart) {
      ASSERT_TRUE(t.fake.waitUntil([&] { return t.fake.waiting > 0; }));
      onExit();
    }
    const Handle script = t.scriptHandles()[0];
    // A script the exit left running would hold the backup for good.
    const bool gaveUp = t.fake.waitUntil([&] { return done.load(); }, 10);
    if (!gaveUp) t.fake.endProcess(script, 1);
    menu.join();
    ASSERT_TRUE(gaveUp) << atItsStart;
    if (atItsStart) onExit();
    EXPECT_TRUE(t.terminated(script)) << atItsStart;
    EXPECT_TRUE(t.backupFiles().empty()) << atItsStart << ": nothing with a backup's name";
    EXPECT_TRUE(t.boxes().empty()) << atItsStart << ": no box as the launcher ends";
    const std::string log = t.fake.log();
    EXPECT_NE(log.find(cancelledLine), std::string::npos) << log;
    EXPECT_EQ(log.find("copying file"), std::string::npos) << "no plain copy on the way out";
    EXPECT_NE(log.find("launcher stopped\n"), std::string::npos);
    EXPECT_EQ(log.find("still under way"), std::string::npos) << log;
    EXPECT_EQ(t.scripts().size(), 1u);
  }
}

TEST(Exit, ABackupScriptHas15MinutesAndThenThePlainCopyIsMade) {
  Exit t;
  t.fake.timesOut = [](Handle) { return true; };  // never ends
  const std::int64_t start = t.fake.clock;
  backup();
  ASSERT_EQ(t.scripts().size(), 1u);
  EXPECT_TRUE(t.terminated(t.scriptHandles()[0]));
  ASSERT_FALSE(t.fake.waitLimits.empty());
  EXPECT_EQ(t.fake.waitLimits[0], 15 * 60'000);
  EXPECT_GE(t.fake.clock - start, 15 * 60'000);
  EXPECT_NE(t.fake.log().find("backup.js failed: it had not ended after 15 minutes and was "
                              "ended, copying file\n"),
            std::string::npos)
      << t.fake.log();
  ASSERT_EQ(t.boxes().size(), 1u);
  EXPECT_EQ(t.boxes()[0].text, savedText(destination));
  EXPECT_EQ(t.backupFiles(),
            (std::map<std::string, std::string>{{destination, "SQLite format 3"}}));
}

TEST(Exit, NoBackupBeginsOnceTheExitHasBegun) {
  Exit t;
  beginExit();
  const BackupResult r = makeBackup(backupFolder(), true);
  EXPECT_EQ(int(r.problem), int(BackupProblem::cancelled));
  EXPECT_TRUE(t.scripts().empty());
  EXPECT_TRUE(t.backupFiles().empty());
  EXPECT_EQ(problemLine(r), std::string("Nothing was saved in ") + backups +
                                ": Velmo Books stopped before the backup was done.");
}

struct RestoreExit : Exit {
  RestoreExit() {
    fake.files[books] = oldBooks;
    fake.files[chosen] = backupBooks;
    fake.portAnswers = [this] {
      std::lock_guard l(fake.mu);
      for (auto it = fake.started.rbegin(); it != fake.started.rend(); ++it) {
        if (it->request.program == engine) return !fake.exits.count(it->handle);
      }
      return false;
    };
    EXPECT_EQ(startServer(), std::nullopt);
  }
  std::size_t engineStarts() { return scripts().size(); }
};

TEST(Exit, ARestoreWaitsForTheBackupsOnlySoLongAndNeverOnTheWayOut) {
  // A backup under way holds the books, for longer than a restore waits.
  for (bool exitMeanwhile : {false, true}) {
    RestoreExit t;
    std::shared_lock backupUnderWay(booksMu);
    std::int64_t start = t.fake.clock;
    if (exitMeanwhile) {
      t.fake.onSleep = [&] {
        if (t.fake.clock - start >= 2'000) beginExit();
      };
    }
    RestoreResult r;
    std::thread restore([&] { r = restoreBooks(chosen, t.fake.now); });
    restore.join();
    backupUnderWay.unlock();
    const std::string what = exitMeanwhile ? "the exit" : "the bound";
    EXPECT_EQ(int(r.outcome), int(RestoreOutcome::nothingChanged)) << what;
    EXPECT_EQ(r.cancelled, exitMeanwhile) << what;
    EXPECT_GE(t.fake.clock - start, exitMeanwhile ? 2'000 : 5 * 60'000) << what;
    EXPECT_LE(t.fake.clock - start, exitMeanwhile ? 2'100 : 5 * 60'000 + 100) << what;
    EXPECT_EQ(t.fake.files[books], oldBooks) << what;
    EXPECT_EQ(t.engineStarts(), 1u) << what << ": the server was never stopped";
    EXPECT_TRUE(t.fake.terminatedProcesses.empty()) << what;
    EXPECT_FALSE(tellRestoreResult(r));
    if (exitMeanwhile) {
      EXPECT_TRUE(t.boxes().empty()) << "no box as the launcher ends";
      EXPECT_NE(t.fake.log().find("restore of " + chosen + " not begun: Velmo Books is stopping\n"),
                std::string::npos)
          << t.fake.log();
    } else {
      ASSERT_EQ(t.boxes().size(), 1u);
      EXPECT_EQ(t.boxes()[0].text,
                "The backup could not be restored: a backup of the books was still under way "
                "after 5 minutes.\n\nNothing was changed: Velmo Books runs on the books as they "
                "were.");
    }
  }
}

TEST(Exit, ARestoreUnderWayIsUndoneAndNoServerStarts) {
  // The exit begins during the copy, its check, or the last rename, after the
  // stop: what was done is undone.
  const char* steps[] = {"the copy", "the check", "the copy's rename to app.db"};
  for (const char* step : steps) {
    RestoreExit t;
    if (std::string(step) == "the copy's rename to app.db") {
      t.fake.onRename = [](const std::string&, const std::string& to) -> Error {
        if (to == books) beginExit();
        return std::nullopt;
      };
    } else if (std::string(step) == "the copy") {
      t.fake.onCopy = [&t](const std::string& from, const std::string& to) {
        beginExit();
        std::lock_guard l(t.fake.mu);
        t.fake.files[to] = t.fake.files[from];
        return CopyResult{std::nullopt, 40, 40, true};
      };
    } else {
      t.fake.onCheck = [](const std::string&) { beginExit(); };
    }
    const RestoreResult r = restoreBooks(chosen, t.fake.now);
    EXPECT_TRUE(r.cancelled) << step;
    EXPECT_EQ(int(r.outcome), int(RestoreOutcome::nothingChanged)) << step;
    // Before the stop, the server runs on the books as they were; after it, none starts.
    const bool stopped = std::string(step) == "the copy's rename to app.db";
    EXPECT_EQ(r.serverUp, !stopped) << step;
    EXPECT_EQ(t.fake.terminatedProcesses.empty(), !stopped) << step;
    EXPECT_EQ(t.fake.files[books], oldBooks) << step << ": the books are back";
    EXPECT_EQ(t.fake.files.count(std::string(dataFolder) + "\\app.db.restoring"), 0u) << step;
    EXPECT_EQ(t.engineStarts(), 1u) << step << ": no server started on the way out";
    EXPECT_NE(
        t.fake.log().find("restore of " + chosen + " cancelled: Velmo Books is stopping; undone\n"),
        std::string::npos)
        << t.fake.log();
    EXPECT_FALSE(tellRestoreResult(r));
    EXPECT_TRUE(t.boxes().empty()) << step;
  }
}

TEST(Exit, TheExitWaitsForWorkOnTheBooksOnlySoLong) {
  Exit t;
  // A restore (or way back) that never lets go.
  std::mutex held;
  held.lock();
  std::atomic<bool> holding{false};
  std::thread stuck([&] {
    std::lock_guard restore(restoreMu);
    holding = true;
    std::lock_guard wait(held);
  });
  ASSERT_TRUE(t.fake.waitUntil([&] { return holding.load(); }));
  const std::int64_t start = t.fake.clock;
  onExit();
  EXPECT_GE(t.fake.clock - start, 15'000);
  EXPECT_LE(t.fake.clock - start, 15'100);
  EXPECT_NE(t.fake.log().find("stopping while work on the books is still under way after 15 s\n"
                              "2026-12-21 09:05:07 launcher stopped\n"),
            std::string::npos)
      << t.fake.log();
  held.unlock();
  stuck.join();
}

TEST(Exit, NoServerStartsAndNoFailureIsToldOnceTheExitHasBegun) {
  Exit t;
  beginExit();
  EXPECT_FALSE(ensureServer());
  EXPECT_TRUE(t.fake.started.empty());
  EXPECT_TRUE(t.boxes().empty());
  EXPECT_TRUE(t.tooltips().empty());
  EXPECT_EQ(startServer(), std::string("Velmo Books is stopping"));

  // A start that was waiting for its server when the exit began tells nothing.
  Exit waiting;
  int probes = 0;
  waiting.fake.onProbe = [&] {
    if (++probes == 3) beginExit();
  };
  EXPECT_FALSE(ensureServer());
  EXPECT_TRUE(waiting.boxes().empty()) << waiting.fake.log();
  EXPECT_EQ(waiting.fake.log().find("could not start"), std::string::npos);
}

}  // namespace
}  // namespace velmo::testing
