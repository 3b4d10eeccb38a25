#include "own_listener.h"

#include <mutex>

#include "box_text.h"
#include "constants.h"
#include "log.h"
#include "server.h"
#include "state.h"
#include "unicode.h"

namespace velmo {

// A known path settles the matter alone: a different program is refused even while serverCmd is
// set. The running server counts only when the path is absent or empty.
bool ourListener(const ListenerFacts& facts, const std::string& engine) {
  // Windows compares file names without regard to case.
  if (facts.program && !facts.program->empty()) return toUpper(*facts.program) == toUpper(engine);
  return facts.serverRuns;
}

std::string otherListenerText(const std::optional<std::string>& program) {
  const std::string which = program && !program->empty()
                                ? "The program using the port: " + boxLine(*program)
                                : std::string("Windows does not say which program it is.");
  return std::string(appName) + " did not start, for your safety.\n\nPort " + port +
         " on this computer is already in use by another program, or by another person's " +
         appName +
         " (someone else signed in to this computer). That program could see everything the "
         "program window shows and everything you type into it.\n\n" +
         which +
         "\n\nClose that program, or ask the other person to choose \"Stop and exit\" in their " +
         appName + ", and then try again. Your books are not affected.";
}

void refuseListener(const std::string& where, const std::optional<std::string>& program) {
  logf("nothing started or opened: another program listens on %s (%s)", where,
       program && !program->empty() ? *program : std::string("program unknown"));
  msg(otherListenerText(program), iconError);
}

bool listenerIsOurs() {
  ListenerFacts facts;
  {
    // The lock covers just this read, so the system query and the refusal below do not hold up
    // others waiting for serverMu.
    std::lock_guard lock(serverMu);
    facts.serverRuns = serverCmd != nullptr;
  }
  facts.program = sys().listenerProgram("127.0.0.1", portNumber);
  if (ourListener(facts, nodeExe)) return true;
  refuseListener(std::string("127.0.0.1:") + port, facts.program);
  return false;
}

}  // namespace velmo
