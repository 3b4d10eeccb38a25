#pragma once
// Making sure a server answers before the program is shown.

#include <memory>
#include <string>

#include "server/error_tail.h"

namespace velmo {

struct ServerProcess;

std::string url();  // http://localhost:3001

// Polls the port every 300 ms on a steady clock until it answers (want true)
// or stops answering (want false); a last probe after the deadline decides.
bool waitPort(bool want, int timeoutMs);

enum class Readiness { answered, ended, timedOut, stopping };
// waitPort(true, timeoutMs) that ends as soon as the server it waits for has
// ended, since that one will never answer, or the launcher begins to end.
// With no server, the port alone.
Readiness awaitServer(const std::shared_ptr<ServerProcess>& server, int timeoutMs);

// The tooltip follows the server's events in the order they happened: each
// of these decides under serverMu, where the server's waiter marks its end.
// "starting...", unless the server has answered or ended already.
void showStarting(const std::shared_ptr<ServerProcess>& server);
// "running at": the server answered. False, and nothing shown, when it has
// ended meanwhile.
bool showRunning(const std::shared_ptr<ServerProcess>& server);
// "not running", unless a newer server has been started since.
void showNotRunning(const std::shared_ptr<ServerProcess>& server);

// True when a server of ours answers; false after a failure box was shown
// (one box for one failed start, however many callers waited for it), or
// quietly while the launcher is ending.
bool ensureServer();

// The last sentences of a box about a start that failed: what to do.
std::string setupAdvice();
// Where to turn when it keeps happening: "use "Save a problem report" ...".
std::string problemReportStep();

}  // namespace velmo
