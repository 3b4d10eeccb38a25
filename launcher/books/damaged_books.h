#pragma once
// When the server could not start or ended unexpectedly, the books may be
// the reason: if SQLite's check finds them damaged (a write cut off by a
// crash is no damage), the box says so and offers the newest good backup.

#include <string>

namespace velmo {

// Checks the books; when they are damaged, shows `opening` (the box's first
// part, with the error tail) and what to do: asks whether to restore the
// newest good backup, naming its date, and restores it on Yes. True when it
// told the user; the caller then shows no box of its own.
bool offerRestoreOfDamagedBooks(const std::string& opening, unsigned icon);

// For books found damaged just now: the same question after `opening`; false,
// with nothing shown, when there is no good backup. Outside the primary
// launcher Yes starts one with "--restore" (which asks as every restore does).
bool offerNewestGoodBackup(const std::string& opening, unsigned icon, bool primary = true);

}  // namespace velmo
