#pragma once
// The named events and mutex through which this user's launcher processes
// talk to each other. Another account in the same Windows session (a program
// started with runas, say) can make them first: a taken mutex would keep the
// launcher from ever starting, a taken event would let that account quit it at
// will. So can a program of the same user at a lower integrity level (a
// browser's sandbox, say). Such objects are never used.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace velmo {

// Local\VelmoBooks-<kind>-3001 for kind "quit", "open", "running", "ending" or "restore".
std::string objName(const std::string& kind);

// Whether an existing object's label puts it below the launcher's own level
// (`own`), so that a lower process may have made it. Windows reads an object
// without a label as medium; a label or a level that cannot be read counts
// as below.
bool labelBelow(const IntegrityLabel& label, std::optional<std::uint32_t> own);

// The seam's createEvent, createMutex and openMutex, less what the launcher
// may not use: an existing object whose label is below the launcher's level
// is closed again, and comes back foreign and belowLauncher.
NamedObject makeEvent(const std::string& name);
NamedObject makeMutex(const std::string& name);
NamedObject findMutex(const std::string& name);

// True, after a log line and a box, when the object of that kind ("quit",
// "open", "running") belongs to another account, or is below the launcher's
// level; the caller then ends.
bool refusedForeign(const NamedObject& object, const std::string& kind);
std::string foreignObjectText(const std::string& name);

// Whether a primary launcher of this user runs: its "running" mutex exists
// and is this user's.
bool primaryRuns();

}  // namespace velmo
