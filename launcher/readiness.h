#pragma once
// Making sure a server answers before the program is shown.

#include <string>

#include "error_tail.h"

namespace velmo {

std::string url();  // http://localhost:3001

// Polls the port every 300 ms on a steady clock until it answers (want true)
// or stops answering (want false); a last probe after the deadline decides.
bool waitPort(bool want, int timeoutMs);

// True when a server of ours answers; false after a failure box was shown.
bool ensureServer();

}  // namespace velmo
