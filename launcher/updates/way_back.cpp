#include "updates/way_back.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/command_line.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/reparse_tags.h"
#include "books/restore.h"
#include "constants.h"
#include "server/error_tail.h"
#include "server/quitting.h"
#include "server/readiness.h"
#include "server/server.h"
#include "state.h"
#include "updates/update_manifest.h"
#include "updates/updates.h"

namespace velmo {

namespace {

constexpr std::uint64_t kRecordLimit = 64 * 1024;
// The launcher that went back still holds its own file for a moment after
// it has started the previous one.
constexpr int kRemoveTries = 20;
constexpr int kRemovePauseMs = 500;

// One question and one swap at a time; the removal after an answer waits for them.
std::mutex wayBackMu;
std::atomic<bool> lookedAtKept{false};
std::atomic<bool> wentBack{false};
std::string wentBackTo;  // the version gone back to, under wayBackMu

struct Moved {
  std::string from, to;
};

// What the setup installs, and so all that a kept set may hold.
std::vector<std::string> programFiles() {
  const std::string name(appName);
  return {name + ".exe", "run.js", "backup.js", "runtime\\node.exe", "Uninstall " + name + ".exe"};
}

std::string asideFolder() {
  return joinPath({keptFolder(), "replaced"});
}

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

void removeKeptFolder() {
  std::lock_guard lock(wayBackMu);
  if (wentBack) return;
  Platform& p = sys();
  const std::string folder = keptFolder();
  // Never through a link to somewhere else.
  if (isLink(folder).value_or(true)) {
    logf("left %s: it is a link, or cannot be looked at", folder);
    return;
  }
  std::string kept;
  if (p.statFile(keptRecord()).ok) {
    std::string why;
    if (auto text = p.readFileTail(keptRecord(), kRecordLimit)) {
      if (auto set = parseKeptRecord(*text, why)) kept = set->version;
    }
    // The record first: a set that is half removed is never offered.
    if (!p.removeFile(keptRecord())) {
      logf("could not remove %s: the kept files stay", keptRecord());
      return;
    }
  }
  std::vector<std::string> left;
  for (const std::string& base : {folder, asideFolder()}) {
    std::vector<std::string> names = programFiles();
    names.push_back("kept.txt");
    for (const auto& name : names) {
      const std::string path = joinPath({base, name});
      const FileStatus s = p.statFile(path);
      if (s.ok && !s.directory) left.push_back(path);
    }
  }
  for (int attempt = 1;; ++attempt) {
    left.erase(
        std::remove_if(left.begin(), left.end(),
                       [&](const std::string& f) { return p.removeFile(f) || !p.statFile(f).ok; }),
        left.end());
    if (left.empty() || attempt >= kRemoveTries) break;
    p.sleepMs(kRemovePauseMs);
  }
  for (const std::string& dir : {joinPath({asideFolder(), "runtime"}), asideFolder(),
                                 joinPath({folder, "runtime"}), folder}) {
    p.removeFolder(dir);
  }
  if (p.statFile(folder).ok) {
    logf("could not remove all of %s: %s", folder,
         left.empty() ? std::string("it holds other files") : left.front() + " stays");
  } else if (!kept.empty()) {
    logf("removed the kept program files of %s from %s: this version answered", kept, folder);
  } else {
    logf("removed what was left in %s", folder);
  }
}

}  // namespace

std::string keptFolder() {
  return joinPath({appDir, "previous"});
}

std::string keptRecord() {
  return joinPath({keptFolder(), "kept.txt"});
}

std::optional<KeptSet> parseKeptRecord(std::string_view text, std::string& why) {
  KeptSet set;
  bool versionSeen = false;
  const std::vector<std::string> known = programFiles();
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string value(line.substr(eq + 1));
    if (key == "version") {
      if (versionSeen || !validVersion(value)) {
        why = "the record's version is not one version: " + std::string(line);
        return std::nullopt;
      }
      versionSeen = true;
      set.version = value;
    } else if (key == "file") {
      if (std::find(known.begin(), known.end(), value) == known.end()) {
        why = "the record lists a file that is not the program's: " + value;
        return std::nullopt;
      }
      if (std::find(set.files.begin(), set.files.end(), value) != set.files.end()) {
        why = "the record lists " + value + " twice";
        return std::nullopt;
      }
      set.files.push_back(value);
    }
  }
  if (!versionSeen) {
    why = "the record names no version";
    return std::nullopt;
  }
  if (std::find(set.files.begin(), set.files.end(), known.front()) == set.files.end()) {
    why = "the record lists no launcher";
    return std::nullopt;
  }
  return set;
}

std::optional<KeptSet> readKeptSet(std::string& why) {
  why.clear();
  Platform& p = sys();
  const FileStatus record = p.statFile(keptRecord());
  if (!record.ok) return std::nullopt;
  if (isLink(keptFolder()).value_or(true)) {
    why = keptFolder() + " is a link, or cannot be looked at";
    return std::nullopt;
  }
  std::optional<std::string> text;
  if (!record.directory && record.size <= kRecordLimit) {
    text = p.readFileTail(keptRecord(), kRecordLimit);
  }
  if (!text) {
    why = keptRecord() + " cannot be read";
    return std::nullopt;
  }
  auto set = parseKeptRecord(*text, why);
  if (!set) return std::nullopt;
  for (const auto& f : set->files) {
    const FileStatus s = p.statFile(joinPath({keptFolder(), f}));
    if (!s.ok || s.directory) {
      why = f + " is missing from " + keptFolder();
      return std::nullopt;
    }
  }
  return set;
}

bool offerWayBack(const std::string& opening) {
  // Another task that asks, or a launcher that went back already, says the rest.
  std::unique_lock lock(wayBackMu, std::try_to_lock);
  if (!lock.owns_lock() || wentBack) return false;
  {
    std::lock_guard server(serverMu);
    if (restoring) return false;  // the books are being restored: that is why nothing started
  }
  std::string why;
  const auto kept = readKeptSet(why);
  if (!kept) {
    if (!why.empty()) logf("no way back to the version before: %s", why);
    return false;
  }
  const std::string previous = std::string(appName) + " " + kept->version;
  if (!sys().askYesNo(opening + "\n\nThis is its first start since an update. Go back to " +
                          previous +
                          ", the version that ran before it? Your books stay as they are.\n\nIf "
                          "it does not start either, " +
                          problemReportStep(),
                      appName, iconError | 0x50000)) {
    logf("going back to %s: not chosen", kept->version);
    return true;
  }
  if (Error e = goBack(*kept)) {
    if (exiting()) return true;
    msg(std::string(appName) + " could not go back to " + kept->version + ": " + *e, iconError);
    return true;
  }
  quitLauncher();
  return true;
}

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

void serverAnswered() {
  if (lookedAtKept.exchange(true)) return;
  updatesAnswered();
  if (!sys().statFile(keptFolder()).ok) return;
  sys().startTask(removeKeptFolder);
}

void startWentBackLauncher(bool background) {
  std::string to;
  {
    std::lock_guard lock(wayBackMu);
    if (!wentBack) return;
    to = wentBackTo;
  }
  ProcessSpec request;
  request.program = sys().exePath();
  request.commandLine =
      buildCommandLine(request.program, background ? std::vector<std::string>{"--background"}
                                                   : std::vector<std::string>{});
  request.workDir = appDir;
  logf("starting the launcher of %s", to);
  const Started started = sys().startProcess(request);
  if (started.error) {
    logf("could not start %s: %v", request.program, started.error);
    msg(std::string(appName) + " " + to + " is back in " + appDir +
            ", but it could not be started (" + *started.error + "). Start it from the Start menu.",
        iconError);
    return;
  }
  sys().closeHandle(started.process);
}

void forgetWayBack() {
  std::lock_guard lock(wayBackMu);
  lookedAtKept = false;
  wentBack = false;
  wentBackTo.clear();
}

}  // namespace velmo
