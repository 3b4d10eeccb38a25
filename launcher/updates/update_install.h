#pragma once
// The install of an update, on the user's click on "Install update ...": the
// question, a backup of the books, the checks again on the file on disk, and
// the setup started silently; a setup that fails is told, and not offered
// again on its own.

namespace velmo {

// The setup's own option: after the silent install, start the launcher so
// that it opens the program window.
inline constexpr const char* kOpenAfterInstall = "/OPEN";

// The click on "Install update ...": ask, back up, check again, start the setup.
void installUpdate();

}  // namespace velmo
