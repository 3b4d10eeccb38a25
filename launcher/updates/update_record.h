#pragma once
// What the launcher remembers of updates across starts (a small file in the
// per-user update folder), and the rules over it: when a check is due, which
// version is not offered again on its own because its install failed, and
// which manifest is an old one sent again.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmo {

struct UpdateRecord {
  std::int64_t checkedOnDay = -1;  // the local day of the last automatic check
  std::string attempted;           // the version whose setup was started, until settled
  std::string failed;              // the version whose install failed
  std::string failedWhy;           // how it failed, for the log
  std::string newestSeen;          // the newest version a verified manifest offered
};

UpdateRecord parseUpdateRecord(std::string_view text);
std::string updateRecordText(const UpdateRecord& r);

// An automatic check is due once a local day.
bool checkDue(const UpdateRecord& r, std::int64_t today);

// At a start of `running`: an attempt that left an older version running
// failed; one that left it or a newer one running is settled. `logLine` says
// what was found ("" when nothing was attempted).
struct Settled {
  UpdateRecord record;
  std::string logLine;
};
Settled settleAttempt(UpdateRecord r, std::string_view running);

// The setup of `version` ended with `code` while this launcher still runs.
UpdateRecord setupFailed(UpdateRecord r, const std::string& version, std::uint32_t code);

// A verified manifest of `version` is an old one sent again (a replay) when a
// newer one was seen before: it is refused.
bool olderThanSeen(const UpdateRecord& r, std::string_view version);
// Keeps `version` as the newest seen when it is newer; true when it changed.
bool noteSeen(UpdateRecord& r, const std::string& version);

// Whether a verified update of `version` is told to the user on its own (a
// balloon); `why` says why not. The menu item is there either way.
bool offerOnItsOwn(const UpdateRecord& r, const std::string& version, std::string* why);

}  // namespace velmo
