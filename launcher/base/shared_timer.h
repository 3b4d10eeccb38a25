#pragma once
// One waitable timer for every check that comes at times of its own (the
// automatic backups', the update checks'): an idle launcher holds one timer,
// set for whichever check is due first, and wakes only then.

#include <cstdint>
#include <functional>
#include <string>

namespace velmo {

// Runs `check` `firstMs` from now and then every `periodMs` (a time missed
// while the computer slept comes once, at its waking), each run in a task of
// its own. `what` names it in the log ("automatic backups"). False when no
// timer could be made: then it never runs.
bool runEvery(const std::string& what, std::int64_t firstMs, std::int64_t periodMs,
              std::function<void()> check);

// Tests only: no timer and no checks, as in a new process.
void forgetSharedTimer();

}  // namespace velmo
