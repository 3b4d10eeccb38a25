#pragma once
// Making sure a server answers before the program is shown.

#include <memory>

#include "server/current_server.h"

namespace velmo {

// Polls the port every 300 ms on a steady clock until it answers (want true)
// or stops answering (want false); a last probe after the deadline decides.
bool waitPort(bool want, int timeoutMs);

enum class Readiness { answered, ended, timedOut, stopping };
// waitPort(true, timeoutMs) that ends as soon as the server it waits for has
// ended, since that one will never answer, or the launcher begins to end.
// With no server, the port alone.
Readiness awaitServer(const std::shared_ptr<ServerProcess>& server, int timeoutMs);

// True when a server of ours answers; false after a failure box was shown
// (one box for one failed start, however many callers waited for it), or
// quietly while the launcher is ending.
bool ensureServer();

// Once, at start-up: what a higher room does each time ensureServer finds a
// server of ours answering (what this version no longer needs goes then).
void whenServerAnswers(void (*then)());

}  // namespace velmo
