#pragma once
// The boxes of a start that failed and of a server that ended unexpectedly.
// A higher room may have a way out to offer in their place (the damaged
// books' question, going back to the version before an update): the ways out
// handed down at start-up are asked in turn, and the first that told the user
// ends it; otherwise the plain box says what to do.

#include <initializer_list>
#include <memory>
#include <string>

#include "server/current_server.h"

namespace velmo {

struct Trouble {
  enum class Kind {
    notStarted,         // no server could be started: the opening says why
    startFailed,        // a server ended, or did not answer in time, before it answered
    endedUnexpectedly,  // a server that had answered ended without being stopped
  };
  Kind kind;
  std::string opening;  // the box's first part: what happened, with the server's last lines
  unsigned icon;
};

// Tells the user in place of the box and gives true, or gives false.
using WayOut = bool (*)(const Trouble&);

// Once, at start-up: the ways out, in the order they are asked.
void offerWaysOut(std::initializer_list<WayOut> ways);

// No server could be started; `error` says why (as the system said it when
// the engine would not run).
void tellNotStarted(const std::string& error, bool engineFailed);
// A server ended, or did not answer, before it answered; `tail` is its last lines.
void tellCouldNotStart(const std::string& tail);
// For a server that had answered; its waiter has set the tooltip.
void reportUnexpectedExit(const std::shared_ptr<ServerProcess>& server);

// The last sentences of a box about a start that failed: what to do.
std::string setupAdvice();
// Where to turn when it keeps happening: "use "Save a problem report" ...".
std::string problemReportStep();

}  // namespace velmo
