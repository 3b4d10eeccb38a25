#pragma once
// Updates from the feed built into the launcher: a check shortly after the
// first start of the day and then once a day (a waitable timer in the tray
// loop's waits), or when the user asks; a verified download into the user's
// own update folder; the balloon and the menu item; and, on the user's click,
// a backup of the books, the checks again, and the setup started silently;
// once the new version has answered, its setup is removed. Nothing of it runs
// without a feed, or while a policy value turns it off (read at the start,
// and again before every check and every install).

#include <cstdint>
#include <string>
#include <vector>

#include "updates/update_download.h"
#include "updates/update_folder.h"
#include "updates/update_manifest.h"

namespace velmo {

// From the build (VELMO_UPDATE_FEED, VELMO_UPDATE_KEYS); tests set their own.
extern std::string updateFeed;
extern std::vector<std::string> updateKeys;  // public keys, 130 hex digits each
// How long a check may take to fetch the manifest and its signature, and how
// long the setup's download may take after that (VELMO_UPDATE_CHECK_SECONDS,
// VELMO_UPDATE_DOWNLOAD_SECONDS); a request still under way then fails.
extern std::int64_t updateCheckLimitMs;
extern std::int64_t updateDownloadLimitMs;

inline constexpr std::int64_t kFirstUpdateCheckMs = 10'000;
inline constexpr std::int64_t kUpdateCheckPeriodMs = 3'600'000;
// HKLM, and then HKCU: a DWORD other than 0 turns updates off.
inline constexpr const char* kPolicyKey = "Software\\Policies\\Velmo Books";
inline constexpr const char* kPolicyValue = "DisableUpdates";
// The setup's own option: after the silent install, start the launcher so
// that it opens the program window.
inline constexpr const char* kOpenAfterInstall = "/OPEN";

// A feed is built in, its address is allowed, and no policy turns updates off.
bool updatesOn();

struct UpdateItems {
  int check = -1;    // "Check for updates"
  int install = -1;  // "Install update <version>", hidden until one is ready
};

// Adds the two items when updates are on (before "Stop and exit"); none otherwise.
UpdateItems addUpdateItems();

// Settles the last attempt's outcome and starts the daily checks.
void startUpdates(const UpdateItems& items);

// One check in the calling task: an automatic one only once a day. One check
// runs at a time: a check asked for meanwhile is answered when that one ends
// (and told at once that it is still under way, when it has taken long).
void checkForUpdates(bool automatic);

// The click on "Install update ...": ask, back up, check again, start the setup.
void installUpdate();

// The running version's server has answered: the downloaded setups of it
// and of older versions are removed, in a task of its own.
void updatesAnswered();

}  // namespace velmo
