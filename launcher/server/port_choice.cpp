#include "server/port_choice.h"

#include <mutex>

#include "base/log.h"
#include "base/paths.h"
#include "constants.h"
#include "named_objects.h"
#include "server/own_listener.h"
#include "server/quitting.h"
#include "state.h"

namespace velmo {

namespace {

// A launcher that has just ended lets go of [::1] a moment after its
// "running" mutex: its own port is not taken from it for that.
constexpr int kLetGoMs = 3'000;
constexpr int kPollMs = 200;

std::mutex noticeMu;
std::optional<std::string> notice;  // under noticeMu

std::optional<int> firstFree(int except, const std::function<bool(int)>& free) {
  if (except != defaultPort && free(defaultPort)) return defaultPort;
  for (int p = firstOtherPort; p <= lastOtherPort; ++p) {
    if (p != except && free(p)) return p;
  }
  return std::nullopt;
}

bool bindable(BindOutcome outcome, bool ipv6) {
  return outcome == BindOutcome::free || (ipv6 && outcome == BindOutcome::noSuchAddress);
}

// This install's server holds it (where the system names the listener): the
// same person, signed in a second time, shares it.
bool heldByOurs(int at) {
  ListenerFacts facts;
  facts.owner = sys().listenerOwner("127.0.0.1", at);
  return facts.owner && ourListener(facts, nodeExe);
}

}  // namespace

PortChoice choosePort(std::optional<int> recorded, bool hadAddress,
                      const std::function<bool(int)>& free) {
  if (recorded) {
    if (free(*recorded)) return {*recorded, false, false};
    if (auto other = firstFree(*recorded, free)) return {*other, true, true};
    return {*recorded, false, false};
  }
  if (auto first = firstFree(0, free)) return {*first, true, hadAddress && *first != defaultPort};
  return {defaultPort, false, false};
}

bool portFree(int at) {
  Platform& p = sys();
  if (p.tcpConnect("127.0.0.1", at, 200) || p.tcpConnect("::1", at, 200)) return false;
  return bindable(p.tryBind("127.0.0.1", at), false) && bindable(p.tryBind("::1", at), true);
}

std::string portRecordPath() {
  return joinPath({dataDir, "port.txt"});
}

std::optional<int> readPortRecord() {
  std::optional<std::string> text = sys().readFileTail(portRecordPath(), 64);
  if (!text) return std::nullopt;
  std::string digits;
  for (char c : *text) {
    if (c == '\r' || c == '\n') break;
    digits += c;
  }
  const bool number = !digits.empty() && digits.size() <= 5 &&
                      digits.find_first_not_of("0123456789") == std::string::npos;
  const int value = number ? std::stoi(digits) : 0;
  if (value < defaultPort || value > lastOtherPort) {
    logf("port record not understood, a port is chosen anew: %s", portRecordPath());
    return std::nullopt;
  }
  return value;
}

bool writePortRecord(int at) {
  Platform& p = sys();
  const std::string path = portRecordPath(), partial = path + ".partial";
  p.removeFile(partial);
  NewName written = p.writeNewFile(partial, std::to_string(at) + "\n");
  if (!written.error) {
    p.removeFile(path);
    written = p.renameToNew(partial, path);
  }
  if (written.error) {
    p.removeFile(partial);
    logf("port %d could not be recorded (the next start chooses again): %v", at, written.error);
    return false;
  }
  return true;
}

void usePort(int at) {
  portNumber = at;
  port = std::to_string(at);
}

void useRecordedPort() {
  usePort(readPortRecord().value_or(defaultPort));
}

std::string portMovedText(int from, int to) {
  return std::string(appName) + " now uses the address http://localhost:" + std::to_string(to) +
         ", because another program or another person on this computer uses " +
         std::to_string(from) + ". Bookmarks of the old address no longer open it.";
}

void settlePort() {
  const std::optional<int> recorded = readPortRecord();
  usePort(recorded.value_or(defaultPort));
  // A launcher of this person runs on it, or is ending: the start hands over.
  if (primaryRuns() || primaryEnding()) return;
  Platform& p = sys();
  auto freeNow = [](int at) { return portFree(at); };
  // A move sticks (it is recorded): a port held only for a moment more, by a
  // launcher or server that is just ending, is waited for rather than left.
  const int first = recorded.value_or(defaultPort);
  if (!freeNow(first) && !heldByOurs(first)) {
    const std::int64_t until = p.steadyMs() + kLetGoMs;
    while (p.steadyMs() < until && !freeNow(first)) p.sleepMs(kPollMs);
  }
  const bool hadAddress = !recorded && p.statFile(booksPath()).ok;
  const int before = portNumber;
  const PortChoice chosen = choosePort(recorded, hadAddress, [&](int at) {
    return freeNow(at) || (recorded && at == *recorded && heldByOurs(at));
  });
  usePort(chosen.port);
  if (chosen.record) writePortRecord(chosen.port);
  if (!chosen.moved) return;
  logf("port %d is taken by another program or person: moved to %d", before, chosen.port);
  std::lock_guard lock(noticeMu);
  notice = portMovedText(before, chosen.port);
}

std::optional<std::string> takePortMoveNotice() {
  std::lock_guard lock(noticeMu);
  std::optional<std::string> told = std::move(notice);
  notice.reset();
  return told;
}

}  // namespace velmo
