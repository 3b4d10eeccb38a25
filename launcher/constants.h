#pragma once

#include "version.h"

namespace velmo {

inline constexpr const char* appName = "Velmo Books";
// The loopback port a person's first start takes when it is free, and the
// range tried after it; the port in use is the process-wide `port` (state.h).
inline constexpr int defaultPort = 3001;
inline constexpr int firstOtherPort = 3002;
inline constexpr int lastOtherPort = 3099;
// The server's setting that carries the access key, beside PORT and HOST.
inline constexpr const char* accessKeySetting = "VELMO_ACCESS_KEY";
inline constexpr const char* version = VELMO_VERSION;  // from VERSION
inline constexpr const char* supportAddress = "support@velmobooks.com";

// Message box icons.
inline constexpr unsigned iconError = 0x10;
inline constexpr unsigned iconWarning = 0x30;
inline constexpr unsigned iconInformation = 0x40;

}  // namespace velmo
