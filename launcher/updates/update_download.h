#pragma once
// The setup's download into the user's update folder, and the checks of a
// downloaded setup against its manifest: its size, its SHA-256 and, when this
// launcher is signed, the setup's signature and signer.

#include <cstdint>
#include <functional>
#include <string>

#include "updates/update_manifest.h"

namespace velmo {

// Downloads the manifest's setup (within limitMs, `onStart` called as the
// download begins) under a temporary name and keeps it under its own name
// only once it passed every check: its path, or "" with the reason logged.
// A verified setup already there is taken as it is.
std::string downloadSetup(const Manifest& m, const std::string& userAgent, std::int64_t limitMs,
                          const std::function<void()>& onStart);

// Why the file does not match the manifest, or "" when it does: its size, its
// SHA-256 and, when this launcher is signed, the setup's signature and signer.
std::string setupProblem(const std::string& path, const Manifest& m);

}  // namespace velmo
