/*
 * Decides whether the listener on the port is this install's server, and tells the user when it is
 * not. listenerIsOurs gathers the server's process id and the listener's owner, and ourListener
 * judges the two together. On a no, refuseListener writes the log line and shows the box that
 * otherListenerText words.
 */
#include "server/own_listener.h"

#include <mutex>

#include "base/box_text.h"
#include "base/log.h"
#include "base/unicode.h"
#include "constants.h"
#include "server/current_server.h"
#include "state.h"

namespace velmo {

// The order counts: another user's process is refused before its id or path is compared. If the
// server has id 40 and this user's listener id 52, the path decides, so a server that this
// launcher did not start can still be ours.
bool ourListener(const ListenerFacts& facts, const std::string& engine) {
  if (!facts.owner) return facts.serverPid != 0;
  // Whatever its program, another user's process is never this person's server.
  if (facts.owner->account == Account::otherUser) return false;
  if (facts.serverPid != 0 && facts.owner->pid == facts.serverPid) return true;
  // Windows compares file names without regard to case.
  return !facts.owner->program.empty() && toUpper(facts.owner->program) == toUpper(engine);
}

std::string otherListenerText(const std::string& program) {
  const std::string which = !program.empty()
                                ? "The program using the port: " + boxLine(program)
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

void refuseListener(const std::string& where, const std::optional<ListenerOwner>& owner) {
  const std::string program = owner ? owner->program : std::string();
  if (owner) {
    logf("nothing started or opened: another program listens on %s (%s, pid %d)", where,
         program.empty() ? std::string("program unknown") : program, owner->pid);
  } else {
    logf("nothing started or opened: another program listens on %s (program unknown)", where);
  }
  msg(otherListenerText(program), iconError);
}

bool listenerIsOurs() {
  ListenerFacts facts;
  {
    // The lock covers only the copy of the id; asking the system and showing the box come after
    // its release, so other holders of serverMu do not wait for the user.
    std::lock_guard lock(serverMu);
    if (serverCmd) facts.serverPid = serverCmd->pid;
  }
  facts.owner = sys().listenerOwner("127.0.0.1", portNumber);
  if (ourListener(facts, nodeExe)) return true;
  refuseListener(std::string("127.0.0.1:") + port, facts.owner);
  return false;
}

}  // namespace velmo
