#pragma once
// Start with Windows: the per-user Run value that starts the launcher with
// --background at sign-in.

namespace velmo {

inline constexpr const char* runKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

bool autoStartOn();
void setAutoStart(bool on);

}  // namespace velmo
