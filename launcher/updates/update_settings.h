#pragma once
// What the build and the administrator say of updates: the feed and its keys
// built into the launcher, the time limits of its requests, and the policy
// value that turns updates off. Nothing of updates runs without a feed, or
// while the policy turns it off (read at the start, and again before every
// check and every install).

#include <cstdint>
#include <string>
#include <vector>

namespace velmo {

// From the build (VELMO_UPDATE_FEED, VELMO_UPDATE_KEYS); tests set their own.
extern std::string updateFeed;
extern std::vector<std::string> updateKeys;  // public keys, 130 hex digits each
// How long a check may take to fetch the manifest and its signature, and how
// long the setup's download may take after that (VELMO_UPDATE_CHECK_SECONDS,
// VELMO_UPDATE_DOWNLOAD_SECONDS); a request still under way then fails.
extern std::int64_t updateCheckLimitMs;
extern std::int64_t updateDownloadLimitMs;

// HKLM, and then HKCU: a DWORD other than 0 turns updates off.
inline constexpr const char* kPolicyKey = "Software\\Policies\\Velmo Books";
inline constexpr const char* kPolicyValue = "DisableUpdates";

// A feed is built in, its address is allowed, and no policy turns updates off.
bool updatesOn();

// The policy key whose value turns updates off, or "" when none does.
std::string policyOffBy();

}  // namespace velmo
