#pragma once
// The named events and mutex through which this user's launcher processes
// talk to each other. Another account in the same Windows session (a program
// started with runas, say) can make them first: a taken mutex would keep the
// launcher from ever starting, a taken event would let that account quit it at
// will. Such objects are never used.

#include <string>

#include "platform/platform.h"

namespace velmo {

// True, after a log line and a box, when the object of that kind ("quit",
// "open", "running") belongs to another account; the caller then ends.
bool refusedForeign(const NamedObject& object, const std::string& kind);
std::string foreignObjectText(const std::string& name);

// Whether a primary launcher of this user runs: its "running" mutex exists
// and is this user's.
bool primaryRuns();

}  // namespace velmo
