#pragma once
// A server that had answered and then ended without being stopped is started
// again by itself, within limits: after 2 s, 10 s, then 30 s, and at most 3
// times within 10 minutes. Then the unexpected-exit box comes, and no more
// restarts until the user opens the program again. Never while the books are
// being replaced (a restore, an update, the way back), never on books that
// fail the quick check (their question comes at once), and never for a server
// that ended within a few seconds of its start twice in a row: that one
// cannot start, and its box says so.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"
#include "server/current_server.h"

namespace velmo {

inline constexpr int kRestartLimit = 3;
inline constexpr std::int64_t kRestartWindowMs = 10 * 60 * 1000;
// The delay before the first, second and third restart within the window.
inline constexpr int kRestartDelaysMs[kRestartLimit] = {2000, 10'000, 30'000};

inline constexpr const char* kRestartedText =
    "Velmo Books stopped unexpectedly and was started again. Your books are not affected.";

// Set while an update's setup runs: it stops this launcher itself.
extern std::atomic<bool> updating;

// What is known when a server that had answered ended unexpectedly.
struct EndFacts {
  bool booksReplaced = false;  // a restore, an update or the way back is under way
  bool booksDamaged = false;   // the books fail SQLite's quick check
  bool quickEnd = false;       // this server ended within kQuickEndMs of its start
  bool lastQuickEnd = false;   // ... and so did the try before it
  bool held = false;           // the limit was reached and the user has not opened it since
  int recentRestarts = 0;      // restarts within the last kRestartWindowMs
};

enum class AfterEnd {
  quiet,        // what replaces the books starts the server itself
  damaged,      // the damaged books' question, at once
  cannotStart,  // the could-not-start box
  limit,        // the unexpected-exit box, and no restarts until "Open"
  restart,      // started again after delayMs
};

struct EndVerdict {
  AfterEnd what;
  int delayMs = 0;
};

EndVerdict afterUnexpectedEnd(const EndFacts& facts);

// The waiter's part, once a server that had answered ended unexpectedly and
// the tooltip says so: decides, tells, or starts it again after the delay.
void onUnexpectedEnd(const std::shared_ptr<ServerProcess>& server, const Error& ended);

// The user opens the program: restarts held back by the limit may come again.
void allowRestarts();

// Once, at start-up: what tells the user that the server was started again
// (a balloon, which a higher room queues with the others).
void whenRestartedTell(void (*tell)(const std::string& text));

// Process-wide, reset by tests that run several launchers in one process.
void forgetRestarts();

}  // namespace velmo
