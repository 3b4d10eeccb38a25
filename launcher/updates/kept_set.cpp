/*
 * Finds the program files kept from the version before and decides whether they form a usable set.
 * readKeptSet looks at the folder and the record's size, passes the text to parseKeptRecord, and
 * then looks for each file listed. One bad step rejects the whole set, so a caller never gets part
 * of one.
 */
#include "updates/kept_set.h"

#include <algorithm>

#include "base/paths.h"
#include "base/reparse_tags.h"
#include "constants.h"
#include "platform/platform.h"
#include "state.h"
#include "updates/update_manifest.h"

namespace velmo {

// The launcher must stay first: parseKeptRecord takes front() as the file that no record may lack.
std::vector<std::string> programFiles() {
  const std::string name(appName);
  return {name + ".exe", "run.js", "backup.js", "runtime\\node.exe", "Uninstall " + name + ".exe"};
}

std::string keptFolder() {
  return joinPath({appDir, "previous"});
}

std::string keptRecord() {
  return joinPath({keptFolder(), "kept.txt"});
}

std::string asideFolder() {
  return joinPath({keptFolder(), "replaced"});
}

std::optional<KeptSet> parseKeptRecord(std::string_view text, std::string& why) {
  KeptSet set;
  bool versionSeen = false;
  const std::vector<std::string> known = programFiles();
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // Steps over the newline: in "version=10.86\r\nfile=run.js" the first line ends at 14 and the
    // next starts at 15. After a last line without a newline, `at` passes the size and the loop
    // ends.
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
      // Names must match exactly, which keeps out paths such as "..\\other.exe" before they are
      // joined to a folder.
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
  // `why` stays empty here, which tells "no set" from "a set that cannot be used".
  if (!record.ok) return std::nullopt;
  if (isLink(keptFolder()).value_or(true)) {
    why = keptFolder() + " is a link, or cannot be looked at";
    return std::nullopt;
  }
  std::optional<std::string> text;
  // A larger record is not read at all, as its tail alone could lack lines from the start.
  if (!record.directory && record.size <= kKeptRecordLimit) {
    text = p.readFileTail(keptRecord(), kKeptRecordLimit);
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

}  // namespace velmo
