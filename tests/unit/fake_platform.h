#pragma once
// The test double of the platform: records what the logic asked for in public
// fields and answers from values that a test sets. One part per kind of the
// seam's operations (fake/), each with its own fields; a test sets up only the
// part it needs.

#include <string>
#include <vector>

#include "fake/clock.h"
#include "fake/core.h"
#include "fake/crypto.h"
#include "fake/database.h"
#include "fake/dialogs.h"
#include "fake/files.h"
#include "fake/http.h"
#include "fake/objects.h"
#include "fake/processes.h"
#include "fake/registry.h"
#include "fake/shell.h"
#include "fake/sockets.h"
#include "fake/system.h"
#include "fake/tray.h"
#include "platform/platform.h"

namespace velmo::testing {

class FakePlatform final : public virtual FakeProcesses,
                           public virtual FakeObjects,
                           public virtual FakeFiles,
                           public virtual FakeDatabase,
                           public virtual FakeRegistry,
                           public virtual FakeShell,
                           public virtual FakeSockets,
                           public virtual FakeTray,
                           public virtual FakeDialogs,
                           public virtual FakeCrypto,
                           public virtual FakeHttp,
                           public virtual FakeSystem,
                           public virtual FakeClock {
 public:
  std::string log() {
    std::lock_guard l(mu);
    return files["C:\\Program Files\\Velmo Books\\data\\launcher.log"];
  }
};

// A fake outlives every detached task: it is never destroyed, and stays
// reachable so that leak checks do not count it.
inline FakePlatform& freshFake() {
  // Tasks of an earlier fake may still run and use it, so a new one is added beside the old ones
  // and does not replace them here.
  static auto* all = new std::vector<FakePlatform*>;
  auto* fake = new FakePlatform;
  all->push_back(fake);
  setPlatform(*fake);
  return *fake;
}

}  // namespace velmo::testing
