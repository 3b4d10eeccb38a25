#pragma once
// A launcher installed in C:\Program Files\Velmo Books, on the test double.

#include <gtest/gtest.h>

#include "base/shared_timer.h"
#include "books/backup_line.h"
#include "books/second_keeper.h"
#include "fake_platform.h"
#include "named_objects.h"
#include "server/loopback_relay.h"
#include "server/quitting.h"
#include "server/restarts.h"
#include "server/server.h"
#include "server/tooltip.h"
#include "startup.h"
#include "state.h"

namespace velmo::testing {

inline constexpr const char* installDir = "C:\\Program Files\\Velmo Books";
inline constexpr const char* dataFolder = "C:\\Program Files\\Velmo Books\\data";
inline constexpr const char* engine = "C:\\Program Files\\Velmo Books\\runtime\\node.exe";
inline constexpr const char* errorFile = "C:\\Program Files\\Velmo Books\\data\\server-errors.log";

// A fresh test double with the install's folders set; usable inside a table too.
struct Install {
  FakePlatform& fake = freshFake();

  Install() {
    connectRooms();  // as the start-up does
    appDir = installDir;
    dataDir = dataFolder;
    nodeExe = engine;
    port = "3001";  // as before any record
    portNumber = 3001;
    accessKey.clear();
    // The names the launcher itself uses, so a start-up in the test finds these.
    quitEvent = fake.createEvent(objName("quit")).handle;
    openEvent = fake.createEvent(objName("open")).handle;
    jobHandle = 0;
    fake.files[engine] = "MZ";
    fake.dirs.insert(dataFolder);
    fake.env["SYSTEMROOT"] = "C:\\Windows";
    {
      std::lock_guard lock(relayMu);
      loopbackHeld = false;
    }
    forgetExit();
    forgetRestarts();
    forgetLook();
    forgetSharedTimer();  // the timer of an earlier test's double
    forgetBackupLine();   // the menu's line of an earlier launcher, and its facts
    forgetSecondPlace();
    std::lock_guard lock(serverMu);
    serverCmd.reset();
    stopping = false;
    restoring = false;  // a restore cancelled on the way out leaves it set
    booksAway = false;
    lastEndQuick = false;
  }

  // Tasks must be done with the process-wide values before the test's process
  // exits and destroys them; tasks blocked for good in a wait are harmless.
  ~Install() {
    fake.waitUntil([&] { return fake.quiescent(); });
  }

  // The process the launcher started last.
  StartedProcess lastStarted() {
    std::lock_guard l(fake.mu);
    return fake.started.back();
  }
  std::size_t startedCount() {
    std::lock_guard l(fake.mu);
    return fake.started.size();
  }
  std::vector<Box> boxes() {
    std::lock_guard l(fake.mu);
    return fake.boxes;
  }
  // The timer of a restart that waits for its delay after an unexpected end;
  // 0 when none came.
  Handle restartTimer(std::int64_t delayMs = 2000) {
    Handle found = 0;
    fake.waitUntil([&] {
      for (auto& [h, t] : fake.timers) {
        if (t.dueMs == delayMs && t.periodMs == 0) found = h;
      }
      return found != 0;
    });
    return found;
  }
  std::vector<std::string> tooltips() {
    std::lock_guard l(fake.mu);
    return fake.tooltips;
  }
};

class LauncherTest : public ::testing::Test, public Install {};

}  // namespace velmo::testing
