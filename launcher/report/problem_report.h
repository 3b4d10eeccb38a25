#pragma once
// "Save a problem report" and "--report": the launcher's logs and a summary of
// its settings and of the computer, in one zip on the Desktop for support.
// It never holds the books or a backup, and never the user's profile folder.

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace velmo {

// The ends of the logs that a report holds.
inline constexpr std::uint64_t kLauncherLogBytes = 1024 * 1024;
inline constexpr std::uint64_t kServerLogBytes = 256 * 1024;

// "Velmo Books problem report 20261221-090507.zip"; from the second of a
// second on with "-2", "-3"... before ".zip".
std::string reportFileName(const LocalTime& t, int number = 1);

// The Desktop, or Documents when there is none.
std::string reportFolder();

// Makes one report and tells the user in a message box where it is.
void saveProblemReport();

}  // namespace velmo
