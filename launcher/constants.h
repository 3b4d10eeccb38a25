/*
 * Fixed values shared across the launcher.
 */
#pragma once

#include "version.h"

namespace velmo {

inline constexpr const char* appName = "Velmo Books";
// The port as text, for the environment and messages; it must equal portNumber, which the
// connection test uses.
inline constexpr const char* port = "3001";
inline constexpr int portNumber = 3001;
inline constexpr const char* version = VELMO_VERSION;  // from VERSION
inline constexpr const char* supportAddress = "support@velmobooks.com";

// Message box icons.
inline constexpr unsigned iconError = 0x10;
inline constexpr unsigned iconWarning = 0x30;
inline constexpr unsigned iconInformation = 0x40;

}  // namespace velmo
