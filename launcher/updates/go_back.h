#pragma once
// The swap of the way back: the kept files in place of the running version's,
// with every step undone when one fails, and the Apps and features entry set
// back to the kept version; and what this launcher knows of its going back.

#include <atomic>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "updates/kept_set.h"

namespace velmo {

// One question and one swap at a time; the removal after an answer waits for them.
extern std::mutex wayBackMu;
// This launcher went back, to wentBackTo (under wayBackMu).
extern std::atomic<bool> wentBack;
extern std::string wentBackTo;

// Puts the kept files in place of the running version's, with every step
// undone when one fails: an error value saying what failed, and which files
// could not be put back, if any.
Error goBack(const KeptSet& kept);

}  // namespace velmo
