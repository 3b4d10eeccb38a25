#include "server/restarts.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include "base/log.h"
#include "server/error_tail.h"
#include "server/failure_boxes.h"
#include "server/quitting.h"
#include "server/readiness.h"
#include "state.h"

namespace velmo {

std::atomic<bool> updating{false};

namespace {

// Taken after serverMu, never before it; before logMu.
std::mutex restartsMu;
std::deque<std::int64_t> restartTimes;  // on the steady clock, oldest first
bool held = false;

void (*tellRestarted)(const std::string&) = nullptr;  // set once at start-up

// A restore and the way back hold restoreMu throughout; a restore also marks
// itself before it stops the server.
bool booksReplaced() {
  if (updating.load()) return true;
  {
    std::lock_guard lock(serverMu);
    if (restoring) return true;
  }
  std::unique_lock restore(restoreMu, std::try_to_lock);
  return !restore.owns_lock();
}

bool booksFailQuickCheck() {
  DatabaseCheck books;
  {
    // Not while a restore replaces them.
    std::shared_lock lock(booksMu);
    books = sys().checkDatabase(booksPath(), true);
  }
  // Unreadable is no damage: a write cut off by the end is rolled back as the
  // next server opens the books.
  if (books.state != DatabaseState::damaged) return false;
  logf("the books %s failed the quick check: %s", booksPath(), books.detail);
  return true;
}

std::string lastLine(const std::string& tail) {
  const std::size_t cut = tail.find_last_of('\n');
  return cut == std::string::npos ? tail : tail.substr(cut + 1);
}

void restartNow() {
  if (exiting()) return;  // the way out stops servers; it starts none
  if (booksReplaced()) {
    logf("server not restarted: the books are being replaced");
    return;
  }
  if (currentServer()) {
    logf("server not restarted: one was started meanwhile");
    return;
  }
  // A start that fails tells of it in its own box, and is not tried again.
  if (!ensureServer()) return;
  logf("the server answers again after a restart (told in a balloon)");
  if (tellRestarted) tellRestarted(kRestartedText);
}

void restartAfter(int delayMs) {
  const Handle timer = sys().createTimer(delayMs, 0);
  if (timer == 0) {
    sys().sleepMs(delayMs);
    restartNow();
    return;
  }
  sys().whenSignalled({timer}, [timer](int) {
    sys().closeHandle(timer);
    restartNow();
  });
}

}  // namespace

EndVerdict afterUnexpectedEnd(const EndFacts& f) {
  if (f.booksReplaced) return {AfterEnd::quiet};
  if (f.booksDamaged) return {AfterEnd::damaged};
  if (f.quickEnd && f.lastQuickEnd) return {AfterEnd::cannotStart};
  if (f.held || f.recentRestarts >= kRestartLimit) return {AfterEnd::limit};
  return {AfterEnd::restart, kRestartDelaysMs[std::max(0, f.recentRestarts)]};
}

void onUnexpectedEnd(const std::shared_ptr<ServerProcess>& server, const Error& ended) {
  EndFacts facts;
  facts.booksReplaced = booksReplaced();
  facts.booksDamaged = !facts.booksReplaced && booksFailQuickCheck();
  {
    std::lock_guard lock(serverMu);
    facts.quickEnd = server->endedMs - server->startedMs < kQuickEndMs;
    facts.lastQuickEnd = server->afterQuickEnd;
  }
  const std::int64_t now = sys().steadyMs();
  EndVerdict verdict;
  {
    std::lock_guard lock(restartsMu);
    while (!restartTimes.empty() && now - restartTimes.front() >= kRestartWindowMs) {
      restartTimes.pop_front();
    }
    facts.held = held;
    facts.recentRestarts = int(restartTimes.size());
    verdict = afterUnexpectedEnd(facts);
    if (verdict.what == AfterEnd::limit) held = true;
    if (verdict.what == AfterEnd::restart) restartTimes.push_back(now);
  }
  switch (verdict.what) {
    case AfterEnd::quiet:
      logf("server not restarted: the books are being replaced");
      return;
    case AfterEnd::damaged:
      logf("server not restarted: the books are damaged");
      reportUnexpectedExit(server);
      return;
    case AfterEnd::cannotStart:
      logf("server not restarted: it ended within %d s of its start twice in a row",
           int(kQuickEndMs / 1000));
      tellCouldNotStart(serverTail(server));
      return;
    case AfterEnd::limit:
      logf("server not restarted: it was restarted %d times within %d minutes", kRestartLimit,
           int(kRestartWindowMs / 60000));
      reportUnexpectedExit(server);
      return;
    case AfterEnd::restart:
      break;
  }
  logf("server restarts in %d s after an unexpected end: %s; its last line: %s",
       verdict.delayMs / 1000, ended.value_or("exit status 0"), lastLine(serverTail(server)));
  restartAfter(verdict.delayMs);
}

void allowRestarts() {
  std::lock_guard lock(restartsMu);
  if (!held) return;
  held = false;
  restartTimes.clear();
}

void whenRestartedTell(void (*tell)(const std::string& text)) {
  tellRestarted = tell;
}

void forgetRestarts() {
  std::lock_guard lock(restartsMu);
  restartTimes.clear();
  held = false;
  updating = false;
}

}  // namespace velmo
