#include "base/shared_timer.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "base/log.h"
#include "platform/platform.h"

namespace velmo {

namespace {

struct Check {
  std::string what;
  std::int64_t due;  // on the steady clock
  std::int64_t period;
  std::function<void()> run;
};

std::mutex timerMu;
std::vector<Check> checks;
Handle timer = 0;
std::int64_t armedFor = 0;     // the due time the timer is set for
std::uint64_t generation = 0;  // forgetSharedTimer's count: a wait of before it is stale

std::int64_t earliest() {
  std::int64_t first = checks.front().due;
  for (const Check& c : checks) first = std::min(first, c.due);
  return first;
}

void fired(std::uint64_t of, int signalled) {
  std::vector<std::function<void()>> due;
  std::vector<std::string> names;
  Handle waitOn = 0;
  {
    std::lock_guard lock(timerMu);
    if (of != generation) return;
    for (const Check& c : checks) names.push_back(c.what);
    if (signalled == 0) {
      // The checks the timer was set for, and any other whose time has come: a
      // timer may signal a tick before the steady clock reaches its time.
      const std::int64_t now = sys().steadyMs();
      const std::int64_t reached = std::max(now, armedFor);
      for (Check& c : checks) {
        if (c.due > reached) continue;
        due.push_back(c.run);
        c.due += c.period;
        if (c.due <= now) c.due = now + c.period;  // the computer slept past it
      }
      armedFor = earliest();
      if (sys().setTimer(timer, armedFor - now)) waitOn = timer;
    }
  }
  if (signalled != 0) {
    for (const std::string& what : names) logf("%s: the timer's wait failed", what);
    return;
  }
  if (waitOn != 0) {
    sys().whenSignalled({waitOn}, [of](int s) { fired(of, s); });
  } else {
    for (const std::string& what : names) logf("%s: the timer could not be set again", what);
  }
  // Each in a task of its own: a slow update check never holds up a backup.
  for (auto& run : due) sys().startTask(std::move(run));
}

}  // namespace

bool runEvery(const std::string& what, std::int64_t firstMs, std::int64_t periodMs,
              std::function<void()> check) {
  Handle waitOn = 0;
  std::uint64_t of;
  {
    std::lock_guard lock(timerMu);
    const std::int64_t now = sys().steadyMs();
    const std::int64_t due = now + std::max<std::int64_t>(firstMs, 0);
    if (timer == 0) {
      timer = sys().createTimer(due - now, 0);
      if (timer == 0) return false;
      armedFor = due;
      waitOn = timer;
    } else if (due < armedFor && !sys().setTimer(timer, due - now)) {
      return false;
    } else if (due < armedFor) {
      armedFor = due;
    }
    checks.push_back({what, due, std::max<std::int64_t>(periodMs, 1), std::move(check)});
    of = generation;
  }
  // Lives as long as the launcher, waited on again after every signal.
  if (waitOn != 0) sys().whenSignalled({waitOn}, [of](int s) { fired(of, s); });
  return true;
}

void forgetSharedTimer() {
  std::lock_guard lock(timerMu);
  checks.clear();
  timer = 0;
  armedFor = 0;
  ++generation;
}

}  // namespace velmo
