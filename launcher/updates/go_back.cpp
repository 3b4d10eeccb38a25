#include "updates/go_back.h"

#include <vector>

#include "base/log.h"
#include "base/paths.h"
#include "base/reparse_tags.h"
#include "books/restore.h"
#include "constants.h"
#include "server/current_server.h"
#include "server/quitting.h"
#include "state.h"

namespace velmo {

std::mutex wayBackMu;
std::atomic<bool> wentBack{false};
std::string wentBackTo;

namespace {

struct Moved {
  std::string from, to;
};

// The Apps and features entry names the version that is installed: the kept
// one again, where the entry is this folder's.
void restoreEntryVersion(const std::string& kept) {
  const std::string key =
      std::string("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + appName;
  const auto where = sys().registryString(key, "InstallLocation");
  if (!where || !samePath(cleanPath(*where), appDir) ||
      !sys().registryString(key, "DisplayVersion")) {
    logf("the Apps and features entry is not this folder's: its version stays");
    return;
  }
  sys().setRegistryString(key, "DisplayVersion", kept);
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

Error goBack(const KeptSet& kept) {
  // The exit handler waits for a swap under way.
  std::lock_guard restore(restoreMu);
  // Once the exit has waited for the swaps under way, none may begin.
  if (exiting()) return std::string("it is stopping");
  Platform& p = sys();
  const std::string folder = keptFolder(), aside = asideFolder();
  std::vector<Moved> moved;

  const auto undo = [&](const std::string& why) -> Error {
    logf("going back to %s failed: %s", kept.version, why);
    std::vector<std::string> stuck;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      if (NewName back = p.renameToNew(it->to, it->from); back.error) {
        logf("could not put back %s: %v", it->from, back.error);
        stuck.push_back(it->from);
      }
    }
    {
      std::lock_guard server(serverMu);
      restoring = false;
      stopping = false;
    }
    if (stuck.empty()) return why + ". Nothing was changed, and your books stay as they are.";
    return why + ", and these files could not be put back: " + joined(stuck) +
           ". Your books stay as they are. Please run the latest setup again.";
  };

  logf("going back to %s", kept.version);
  if (!stopForRestore()) return undo("the server did not stop");
  if (!p.makeDirs(joinPath({aside, "runtime"})) || isLink(aside).value_or(true)) {
    return undo("the folder " + aside + " could not be made");
  }
  // The running launcher's own file can be renamed, though not replaced.
  for (const auto& f : kept.files) {
    const std::string from = joinPath({appDir, f}), to = joinPath({aside, f});
    if (!p.statFile(from).ok) continue;
    if (NewName m = p.renameToNew(from, to); m.error) {
      return undo(f + " could not be moved aside (" + *m.error + ")");
    }
    moved.push_back({from, to});
  }
  for (const auto& f : kept.files) {
    const std::string from = joinPath({folder, f}), to = joinPath({appDir, f});
    p.makeDirs(dirOf(to));  // runtime\, should the running version have none
    if (NewName m = p.renameToNew(from, to); m.error) {
      return undo("the kept " + f + " could not be put in place (" + *m.error + ")");
    }
    moved.push_back({from, to});
  }
  // Last: the set is spent, and no launcher offers it again.
  const std::string spent = joinPath({aside, "kept.txt"});
  if (NewName m = p.renameToNew(keptRecord(), spent); m.error) {
    return undo("the record " + keptRecord() + " could not be moved (" + *m.error + ")");
  }
  moved.push_back({keptRecord(), spent});

  restoreEntryVersion(kept.version);
  // What stepped aside goes now; the running launcher's own file only after the next good start.
  for (const auto& m : moved) {
    if (m.to.rfind(aside + "\\", 0) == 0) p.removeFile(m.to);
  }
  wentBack = true;
  wentBackTo = kept.version;
  logf("went back to %s", kept.version);
  return std::nullopt;
}

}  // namespace velmo
