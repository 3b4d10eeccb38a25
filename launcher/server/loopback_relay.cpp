#include "server/loopback_relay.h"

#include <string>

#include "base/log.h"
#include "base/unicode.h"
#include "constants.h"
#include "platform/platform.h"
#include "server/current_server.h"
#include "server/own_listener.h"
#include "state.h"

namespace velmo {

std::mutex relayMu;
bool loopbackHeld = false;

bool heldByThisLauncherElsewhere(const std::optional<ListenerOwner>& holder,
                                 const std::string& launcher) {
  return holder && holder->account == Account::thisUser && !holder->program.empty() &&
         toUpper(holder->program) == toUpper(launcher);
}

bool relayServes(const RelayFacts& facts) {
  if (facts.serverPid == 0 || !facts.answered) return false;
  // Wine never names an owner: then the server's state alone decides.
  return !facts.owner || facts.owner->pid == facts.serverPid;
}

namespace {

// What the system last said of the listener, for the server it was asked
// about. Asking costs a millisecond on Windows and tens under Wine, and a
// browser opens a connection for nearly every request; a second is short
// beside the life of a listener, which ends only with its server.
constexpr std::int64_t kOwnerCheckMs = 1000;
// The server is known by its record and its process id: a record's memory
// may serve a later server, and Wine gives ids again at once, but not both
// within the second.
std::mutex ownerMu;
const ServerProcess* checkedServer = nullptr;
std::uint32_t checkedPid = 0;
std::int64_t checkedAt = 0;
bool checkedOurs = false;

}  // namespace

bool relayAdmits() {
  RelayFacts facts;
  const ServerProcess* server = nullptr;
  {
    std::lock_guard lock(serverMu);
    if (serverCmd && !stopping && !serverCmd->stopMeant && !serverCmd->ended) {
      server = serverCmd.get();
      facts.serverPid = serverCmd->pid;
      facts.answered = serverCmd->answered;
    }
  }
  // Asked only while ours runs: after its end a foreign listener may have the port.
  if (!relayServes(facts)) return false;
  const std::int64_t now = sys().steadyMs();
  {
    std::lock_guard lock(ownerMu);
    if (checkedServer == server && checkedPid == facts.serverPid &&
        now - checkedAt < kOwnerCheckMs) {
      return checkedOurs;
    }
  }
  facts.owner = sys().listenerOwner("127.0.0.1", portNumber);
  const bool ours = relayServes(facts);
  std::lock_guard lock(ownerMu);
  checkedServer = server;
  checkedPid = facts.serverPid;
  checkedAt = now;
  checkedOurs = ours;
  return ours;
}

bool loopbackRelayed() {
  RelayResult taken;
  {
    // One caller takes it; the others see it held.
    std::lock_guard lock(relayMu);
    if (loopbackHeld) return true;
    taken = sys().relay("::1", "127.0.0.1", portNumber, relayAdmits, RelayLimits{});
    loopbackHeld = taken.outcome == RelayOutcome::listening;
  }
  const std::string where = std::string("[::1]:") + port;
  switch (taken.outcome) {
    case RelayOutcome::listening:
    case RelayOutcome::noSuchAddress:  // then nothing can listen there either
      return true;
    case RelayOutcome::addressInUse: {
      const std::optional<ListenerOwner> holder = sys().listenerOwner("::1", portNumber);
      if (heldByThisLauncherElsewhere(holder, sys().exePath())) return true;
      refuseListener(where, holder);
      return false;
    }
    case RelayOutcome::failed:
      break;
  }
  // Unchecked is unsafe: the window could go to whatever listens there.
  logf("nothing started or opened: %s could not be held: %v", where, taken.error);
  msg(std::string(appName) +
          " did not start, for your safety.\n\nIt could not reserve the address " + where +
          " on this computer for itself (" + taken.error.value_or("no reason given") +
          "), so another program could take it and see everything the program window shows.\n\n"
          "Restart the computer and then try again. Your books are not affected.",
      iconError);
  return false;
}

}  // namespace velmo
