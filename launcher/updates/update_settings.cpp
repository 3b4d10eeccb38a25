/*
 * Holds the feed, keys and time limits taken from the build, and answers whether updates may run.
 * The policy is read from the registry at each call and not cached, so a change takes effect
 * without a restart.
 */
#include "updates/update_settings.h"

#include "platform/platform.h"
#include "update_config.h"
#include "updates/update_manifest.h"

namespace velmo {

std::string updateFeed = VELMO_UPDATE_FEED;
std::vector<std::string> updateKeys = {VELMO_UPDATE_KEYS};
std::int64_t updateCheckLimitMs = std::int64_t(VELMO_UPDATE_CHECK_SECONDS) * 1000;
std::int64_t updateDownloadLimitMs = std::int64_t(VELMO_UPDATE_DOWNLOAD_SECONDS) * 1000;

bool updatesOn() {
  return !updateFeed.empty() && allowedAddress(updateFeed) && policyOffBy().empty();
}

std::string policyOffBy() {
  for (bool machine : {true, false}) {
    // A missing value counts as 0. The machine's key comes first and is the one named when both
    // are set.
    if (sys().registryDword(machine, kPolicyKey, kPolicyValue).value_or(0) != 0) {
      return std::string(machine ? "HKEY_LOCAL_MACHINE\\" : "HKEY_CURRENT_USER\\") + kPolicyKey;
    }
  }
  return "";
}

}  // namespace velmo
