/*
 * Settles which folder takes the second copy of each backup, and where that folder is at the
 * moment. The setting comes from a policy or from the user's registry value, and a further
 * registry value pairs an id with the folder it was made for. locateSecondPlace compares that id
 * with the one in the marker file on the disk; the outcome decides whether the folder is used,
 * looked for under other drive letters or reported absent. Nothing is cached here: each call reads
 * the registry and the disk anew.
 */
#include "books/second_place.h"

#include <cstdio>

#include "base/log.h"
#include "base/paths.h"
#include "base/reparse_tags.h"
#include "base/unicode.h"
#include "books/backup.h"
#include "platform/platform.h"
#include "state.h"

namespace velmo {

namespace {

bool isShare(const std::string& folder) {
  return folder.rfind("\\\\", 0) == 0;
}

bool hasDriveLetter(const std::string& folder) {
  return folder.size() >= 3 && folder[1] == ':' && folder[2] == '\\';
}

// `folder` is `base` or lies below it, without regard to case.
bool within(const std::string& folder, const std::string& base) {
  if (base.empty()) return false;
  if (samePath(folder, base)) return true;
  std::string b = toLower(cleanPath(base));
  // The closing backslash keeps a mere shared prefix from matching: with the base C:\Data,
  // C:\Data\x is within it and C:\Database is not.
  if (b.back() != '\\') b += '\\';
  return toLower(cleanPath(folder)).rfind(b, 0) == 0;
}

std::string hex(std::uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

// Just one pair of id and folder is kept, so asking about a different folder overwrites the former
// id. A new id is 32 hex digits made from the system time and the steady clock; it holds no tab,
// so the first tab ends it.
std::string secondPlaceMark(const std::string& folder) {
  const std::string kept = sys().registryString(kSettingsKey, kSecondMarkValue).value_or("");
  const std::size_t tab = kept.find('\t');
  if (tab != kept.npos && tab > 0 && samePath(kept.substr(tab + 1), folder)) {
    return kept.substr(0, tab);
  }
  const std::string id = hex(sys().systemTimeNow()) + hex(std::uint64_t(sys().steadyMs()));
  sys().setRegistryString(kSettingsKey, kSecondMarkValue, id + "\t" + folder);
  return id;
}

namespace {

enum class Marker { ours, none, other, absent };

Marker markerAt(const std::string& folder, const std::string& id) {
  const FileStatus there = sys().statFile(folder);
  if (!there.ok || !there.directory) return Marker::absent;
  const std::string path = joinPath({folder, kMarkerName});
  const auto text = sys().readFileTail(path, 4096);
  // A marker that exists but cannot be read counts as another's, so that locateSecondPlace does
  // not try to write its own there.
  if (!text) return sys().statFile(path).ok ? Marker::other : Marker::none;
  return markerId(*text) == id ? Marker::ours : Marker::other;
}

}  // namespace

SecondPlace secondPlaceSetting() {
  for (bool machine : {true, false}) {
    const auto set = sys().registryExpandedString(machine, kBackupPolicyKey, kSecondPlacePolicy);
    if (set && !trimSpace(*set).empty()) return {cleanPath(trimSpace(*set)), true};
  }
  const auto chosen = sys().registryString(kSettingsKey, kSecondPlaceValue);
  if (chosen && !trimSpace(*chosen).empty()) return {cleanPath(trimSpace(*chosen)), false};
  return {};
}

std::string refusedSecondPlace(const std::string& folder) {
  if (!isAbsolutePath(folder)) return "it is not a full path";
  if (within(folder, dataDir)) {
    return "it is inside the data folder " + dataDir + ", beside the books themselves";
  }
  if (within(folder, appDir)) {
    return "it is inside the folder of Velmo Books " + appDir + ", beside the books themselves";
  }
  const std::string primary = backupFolder();
  if (samePath(folder, primary)) return "it is the backup folder itself";
  if (within(folder, primary)) return "it is inside the backup folder " + primary;
  const std::optional<bool> link = isLink(folder);
  if (!link) return "it cannot be looked at";
  if (*link) return "it is a link or junction to another place";
  return "";
}

void setSecondPlace(const std::string& folder) {
  if (folder.empty()) {
    sys().deleteRegistryValue(kSettingsKey, kSecondPlaceValue);
    // Without its mark, the same folder chosen again later gets a new id.
    sys().deleteRegistryValue(kSettingsKey, kSecondMarkValue);
    return;
  }
  sys().setRegistryString(kSettingsKey, kSecondPlaceValue, folder);
}

void followSecondPlace(const std::string& from, const std::string& to) {
  // Read before the values change: the marker found at the new place carries this id, and a fresh
  // one would make that marker look like another's.
  const std::string id = secondPlaceMark(from);
  sys().setRegistryString(kSettingsKey, kSecondPlaceValue, to);
  sys().setRegistryString(kSettingsKey, kSecondMarkValue, id + "\t" + to);
}

std::string markerText(const std::string& id) {
  return "Velmo Books keeps copies of its backups in this folder. This file lets it find the "
         "folder again when the drive's letter changes.\r\nid=" +
         id + "\r\n";
}

std::optional<std::string> markerId(const std::string& text) {
  // The line break before id= ties the match to the start of a line. Text ending in
  // "\r\nid=ab12\r\n" gives ab12; an empty id gives nothing, which markerAt takes as another's
  // marker.
  const std::size_t at = text.find("\nid=");
  if (at == text.npos) return std::nullopt;
  const std::size_t start = at + 4;
  std::size_t end = text.find_first_of("\r\n", start);
  if (end == text.npos) end = text.size();
  if (end == start) return std::nullopt;
  return text.substr(start, end - start);
}

PlaceNow locateSecondPlace(const std::string& folder, bool mark) {
  PlaceNow now;
  const std::string id = secondPlaceMark(folder);
  const Marker here = markerAt(folder, id);
  if (here == Marker::ours) {
    now.folder = folder;
    return now;
  }
  if (here == Marker::none) {
    // Marked now, so that the drive is known wherever it is plugged in next.
    if (mark) {
      // A failed write is only logged, and the folder is used all the same.
      if (Error e = sys().writeNewFile(joinPath({folder, kMarkerName}), markerText(id)).error) {
        logf("second place: no marker could be written in %s: %v", folder, e);
      }
    }
    now.folder = folder;
    return now;
  }
  if (isShare(folder)) {
    // A share keeps its name: another marker there is another person's, and
    // a share not reachable yet is tried again later.
    if (here == Marker::other) {
      now.folder = folder;
    } else {
      now.absent = driveOf(folder);
    }
    return now;
  }
  if (hasDriveLetter(folder)) {
    const std::string below = folder.substr(2);
    for (const std::string& root : sys().driveRoots()) {
      if (root.size() < 2 || toLower(root.substr(0, 2)) == toLower(folder.substr(0, 2))) continue;
      // With E:\Books set and a root F:\, this looks at F:\Books. Only our own id counts here: a
      // folder without a marker is passed over, since nothing ties it to the place.
      const std::string there = cleanPath(root.substr(0, 2) + below);
      if (markerAt(there, id) == Marker::ours) {
        now.folder = there;
        now.moved = true;
        return now;
      }
    }
    const FileStatus drive = sys().statFile(folder.substr(0, 3));
    now.absent = (drive.ok && here == Marker::absent) ? folder : folder.substr(0, 3);
    return now;
  }
  now.absent = folder;
  return now;
}

}  // namespace velmo
