#include "server/quitting.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "named_objects.h"

namespace velmo {

std::shared_mutex booksMu;
std::mutex restoreMu;

namespace {

std::atomic<bool> ending{false};
std::mutex quitMu;  // guards what follows; taken before serverMu and logMu, never after
Handle endingMark = 0;
std::vector<Handle> helpers;

// Polls a lock on the platform's clock, so that a wait has a bound that tests can reach.
template <typename Lock>
bool lockWithin(Lock& lock, std::int64_t deadline) {
  while (!lock.try_lock()) {
    if (sys().steadyMs() >= deadline) return false;
    sys().sleepMs(50);
  }
  return true;
}

}  // namespace

void beginExit() {
  std::lock_guard lock(quitMu);
  if (ending.exchange(true)) return;
  // Another account's object under the name, or a lower process's, is never
  // ours to hold, and a start never takes it for this launcher's mark either.
  const NamedObject mark = makeMutex(objName("ending"));
  endingMark = mark.foreign ? 0 : mark.handle;
  // Under the lock: a helper's handle is closed only after it was let go.
  for (Handle h : helpers) sys().terminateProcess(h, 1);
}

void quitLauncher() {
  beginExit();
  sys().trayQuit();
}

bool exiting() {
  return ending.load();
}

bool primaryEnding() {
  const NamedObject mark = findMutex(objName("ending"));
  sys().closeHandle(mark.handle);
  return mark.handle != 0;
}

void closeEndingMark() {
  std::lock_guard lock(quitMu);
  sys().closeHandle(endingMark);
  endingMark = 0;
}

bool holdHelper(Handle process) {
  std::lock_guard lock(quitMu);
  if (ending) {
    sys().terminateProcess(process, 1);
    return false;
  }
  helpers.push_back(process);
  return true;
}

void releaseHelper(Handle process) {
  std::lock_guard lock(quitMu);
  helpers.erase(std::remove(helpers.begin(), helpers.end(), process), helpers.end());
}

bool awaitBooksWork(int timeoutMs) {
  const std::int64_t deadline = sys().steadyMs() + timeoutMs;
  // A restore and a way back hold restoreMu throughout; backups and restores the books.
  std::unique_lock restore(restoreMu, std::defer_lock);
  if (!lockWithin(restore, deadline)) return false;
  std::unique_lock books(booksMu, std::defer_lock);
  return lockWithin(books, deadline);
}

void forgetExit() {
  std::lock_guard lock(quitMu);
  ending = false;
  endingMark = 0;
  helpers.clear();
}

}  // namespace velmo
