/*
 * Keeps the tray items in step with the verified setup and the policy. One mutex guards the item
 * ids, the ready update and the last policy reading, so a visibility change and the value behind
 * it happen together. addUpdateItems only makes the items; takeUpdateItems stores them and clears
 * the rest, so it comes before makeReady and offByPolicy.
 */
#include "updates/update_menu.h"

#include "base/log.h"
#include "platform/platform.h"
#include "updates/update_settings.h"

namespace velmo {

std::mutex updateMu;

namespace {

UpdateItems items;
std::optional<ReadyUpdate> ready;
std::optional<bool> policyWasOff;  // what the last read of the policy found

}  // namespace

UpdateItems addUpdateItems() {
  UpdateItems made;
  if (!updatesOn()) return made;
  Platform& p = sys();
  made.check = p.trayAddItem("Check for updates", "Look for a newer version now");
  made.install = p.trayAddItem("Install update", "Back up the books and install the new version");
  p.traySetItemVisible(made.install, false);
  return made;
}

void takeUpdateItems(const UpdateItems& made) {
  std::lock_guard lock(updateMu);
  items = made;
  ready.reset();
  policyWasOff.reset();
}

void notePolicyOn() {
  std::lock_guard lock(updateMu);
  policyWasOff = false;
}

void makeReady(const ReadyUpdate& r) {
  std::lock_guard lock(updateMu);
  ready = r;
  sys().traySetItemTitle(items.install, "Install update " + r.manifest.version);
  sys().traySetItemVisible(items.install, true);
}

void forgetReady(const std::string& path) {
  std::lock_guard lock(updateMu);
  // The path must match, so that a late call about one setup does not hide another that became
  // ready since.
  if (ready && ready->path == path) {
    ready.reset();
    sys().traySetItemVisible(items.install, false);
  }
}

std::optional<ReadyUpdate> readyUpdate() {
  std::lock_guard lock(updateMu);
  return ready;
}

bool offByPolicy() {
  const std::string by = policyOffBy();
  const bool off = !by.empty();
  std::lock_guard lock(updateMu);
  if (items.check >= 0) {
    sys().traySetItemVisible(items.check, !off);
    sys().traySetItemVisible(items.install, !off && ready.has_value());
  }
  // Empty until a first reading, which is therefore stored without a log line; after notePolicyOn
  // the first "off" is logged.
  if (policyWasOff && *policyWasOff != off) {
    if (off) {
      logf("updates: turned off by policy (%s\\%s is not 0)", by, kPolicyValue);
    } else {
      logf("updates: on again: no policy value turns them off now");
    }
  }
  policyWasOff = off;
  return off;
}

}  // namespace velmo
