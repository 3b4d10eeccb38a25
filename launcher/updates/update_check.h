#pragma once
// The update check: shortly after the first start of the day and then once a
// day (a waitable timer in the tray loop's waits), or when the user asks; the
// manifest fetched and checked, the setup downloaded and verified into the
// user's own update folder, and a balloon when it is ready.

#include <cstdint>

#include "updates/update_menu.h"

namespace velmo {

inline constexpr std::int64_t kFirstUpdateCheckMs = 10'000;
inline constexpr std::int64_t kUpdateCheckPeriodMs = 3'600'000;

// Settles the last attempt's outcome and starts the daily checks.
void startUpdates(const UpdateItems& items);

// One check in the calling task: an automatic one only once a day. One check
// runs at a time: a check asked for meanwhile is answered when that one ends
// (and told at once that it is still under way, when it has taken long).
void checkForUpdates(bool automatic);

}  // namespace velmo
