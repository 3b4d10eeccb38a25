/*
 * Maps versions to file names in the update folder and back, and cleans up what downloads and
 * installs leave there. Paths are built from updateFolder on each call, and its "" passes through
 * the path helpers, so callers test for empty before touching the disk. Setups are recognised by
 * name alone: setupVersion must accept exactly what setupName writes, or the cleanup would miss
 * them. The record file has no lock here; the install holds updateMu around each load and save.
 */
#include "updates/update_folder.h"

#include <utility>
#include <vector>

#include "base/log.h"
#include "base/paths.h"
#include "base/reparse_tags.h"
#include "constants.h"
#include "platform/platform.h"
#include "updates/update_manifest.h"

namespace velmo {

namespace {

// A running program cannot be deleted: a setup that has just installed may
// still run for a moment.
constexpr int kRemoveTries = 30;
// The pause falls between tries, so 30 tries sleep 29 times, about 29 seconds at most, in the
// calling thread.
constexpr int kRemovePauseMs = 1'000;

std::string recordFile() {
  const std::string folder = updateFolder();
  return folder.empty() ? "" : joinPath({folder, "updates.txt"});
}

}  // namespace

// A relative path is refused too, as it would depend on the current directory.
std::string updateFolder() {
  const auto local = sys().localAppDataFolder();
  if (!local || !isAbsolutePath(*local)) return "";
  return joinPath({*local, appName, "Updates"});
}

std::string setupName(std::string_view version) {
  return std::string(appName) + " Setup " + std::string(version) + ".exe";
}

// With the name "Velmo Books Setup 10.87.exe" this gives "10.87". The length test demands at least
// one character between head and tail, which also keeps the two from overlapping and the later
// subtraction from going below zero.
std::optional<std::string> setupVersion(std::string_view name) {
  const std::string head = std::string(appName) + " Setup ";
  const std::string_view tail = ".exe";
  if (name.size() <= head.size() + tail.size() || name.substr(0, head.size()) != head ||
      name.substr(name.size() - tail.size()) != tail) {
    return std::nullopt;
  }
  const std::string_view v = name.substr(head.size(), name.size() - head.size() - tail.size());
  if (!validVersion(v)) return std::nullopt;
  return std::string(v);
}

std::string partialDownload() {
  const std::string folder = updateFolder();
  return folder.empty() ? "" : joinPath({folder, "download.partial"});
}

// A missing or unreadable file is parsed as empty text; at most the last 4096 bytes are read.
UpdateRecord loadUpdateRecord() {
  const std::string file = recordFile();
  if (file.empty()) return {};
  return parseUpdateRecord(sys().readFileTail(file, 4096).value_or(""));
}

void saveUpdateRecord(const UpdateRecord& r) {
  const std::string file = recordFile();
  if (file.empty()) return;
  sys().makeDirs(updateFolder());
  // Losing it costs at most a check more, or a balloon more.
  sys().removeFile(file);
  // The old file was removed just above, so this append replaces the record instead of adding a
  // second one.
  if (!sys().appendFile(file, updateRecordText(r))) {
    logf("updates: %s could not be written", file);
  }
}

// Call it only when no download is running: the name is shared, and a download in progress would
// lose its file.
void removePartialDownload() {
  const std::string partial = partialDownload();
  if (partial.empty() || !sys().statFile(partial).ok) return;
  if (sys().removeFile(partial)) {
    logf("updates: removed %s, left by a download that was cut off", partial);
  } else {
    logf("updates: could not remove %s, left by a download that was cut off", partial);
  }
}

void removeSetupsUpTo(std::string_view running) {
  Platform& p = sys();
  const std::string folder = updateFolder();
  // Never through a link to somewhere else.
  if (folder.empty() || isLink(folder).value_or(true)) return;
  const auto entries = p.listFolder(folder);
  if (!entries) return;
  std::vector<std::pair<std::string, std::string>> left;  // version, path
  for (const FolderEntry& e : *entries) {
    const auto v = e.status.directory ? std::nullopt : setupVersion(e.name);
    // Versions compare by number: with 10.87 running, 10.9 and 10.87 go and 10.100 stays. If
    // `running` is no valid version the fallback 1 keeps every setup.
    if (v && compareVersions(*v, running).value_or(1) <= 0) {
      left.emplace_back(*v, joinPath({folder, e.name}));
    }
  }
  for (int attempt = 1; !left.empty(); ++attempt) {
    for (auto it = left.begin(); it != left.end();) {
      // A setup that is already gone counts as done; only one still on disk stays in the list for
      // the next try.
      if (!p.removeFile(it->second) && p.statFile(it->second).ok) {
        ++it;
        continue;
      }
      logf("updates: removed the setup of %s from %s: %s has answered", it->first, folder, running);
      it = left.erase(it);
    }
    // Leaves before the pause once the tries are used up, so no time is spent waiting for nothing.
    if (left.empty() || attempt >= kRemoveTries) break;
    p.sleepMs(kRemovePauseMs);
  }
  for (const auto& entry : left) {
    logf("updates: could not remove %s; it is tried again at the next start", entry.second);
  }
}

}  // namespace velmo
