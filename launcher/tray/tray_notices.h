#pragma once
// The tray's own balloons: the server started again by itself, and the one
// that tells a new user where the program lives.

#include <string>

namespace velmo {

// Not the setup's own key (Software\Velmo Books), which it removes once it is empty.
inline constexpr const char* kNoticesKey = "Software\\Velmo Software\\Velmo Books";
// The install folder whose first start was told of, for this person.
inline constexpr const char* kToldWhereValue = "ToldWhereItRuns";
inline constexpr const char* kWhereText =
    "Velmo Books runs here, in the notification area. Right-click its icon for backups, restore "
    "and more.";

// The server was started again after an unexpected end and answers.
void tellRestartInBalloon(const std::string& text);

// The first start of this install for this person (after the setup, or the
// first one of a second person on the computer): one balloon that says where
// the program lives. Counted as told once the shell took it.
void tellWhereItRuns();

}  // namespace velmo
