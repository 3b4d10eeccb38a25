#pragma once
// The launcher's start: folders, mode argument, named objects, and the choice
// between a one-shot mode, handing over to the running launcher, or becoming it.

#include <string>

namespace velmo {

// Local\VelmoBooks-<kind>-3001 for kind "quit", "open" or "running".
std::string objName(const std::string& kind);

// The whole life of the process; the caller exits with code 0 afterwards.
void runLauncher();

}  // namespace velmo
