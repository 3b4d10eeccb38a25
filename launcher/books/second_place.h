#pragma once
// The second place for backups: a folder of the user's choosing (a USB drive,
// a network share, another synced folder), or one an administrator sets for
// everyone, where each good backup is kept as a checked copy too. Also the
// small marker file of the launcher's own there, by which a removable drive
// is found again when its letter changes.

#include <optional>
#include <string>

namespace velmo {

// HKCU\Software\Velmo Books: the user's choice, and the marker's id with the
// folder it was made for ("id<TAB>folder").
inline constexpr const char* kSettingsKey = "Software\\Velmo Books";
inline constexpr const char* kSecondPlaceValue = "SecondBackupFolder";
inline constexpr const char* kSecondMarkValue = "SecondBackupMark";
// HKLM, and then HKCU: a REG_SZ or REG_EXPAND_SZ that sets the place for everyone.
inline constexpr const char* kBackupPolicyKey = "Software\\Policies\\Velmo Books";
inline constexpr const char* kSecondPlacePolicy = "SecondBackupFolder";
// The marker in the place.
inline constexpr const char* kMarkerName = "velmo-books-second-place.txt";

struct SecondPlace {
  std::string folder;   // empty: none is set
  bool policy = false;  // set by an administrator: the user cannot change it
};

// The policy's place if one is set (HKLM first), else the user's choice.
SecondPlace secondPlaceSetting();

// Why a folder cannot be the second place, as the box says it; empty when it can.
std::string refusedSecondPlace(const std::string& folder);

// The id of the marker for the place set as `folder`: made (and kept in
// HKCU) once for each folder set, so that a place set anew is never taken for
// the one before.
std::string secondPlaceMark(const std::string& folder);

// Keeps the user's choice; an empty folder stops keeping backups there.
void setSecondPlace(const std::string& folder);

// The user's place was found again at `to`: the choice follows it, marker and all.
void followSecondPlace(const std::string& from, const std::string& to);

// Where the place is now.
struct PlaceNow {
  std::string folder;  // where the copies go now; empty when it is absent
  bool moved = false;  // found under another drive letter
  // What is absent, for the menu's line: the drive "E:\", the share
  // "\\server\share", or the folder itself when its drive is there.
  std::string absent;
};

// Looks for the place: the folder itself when it is there and its marker is
// ours (or it has none yet: then it gets one), else the same folder on the
// other drives, by the marker. A drive with another marker under that name is
// another drive, not the place.
// `mark`: false only looks, as the problem report does.
PlaceNow locateSecondPlace(const std::string& folder, bool mark = true);

// The marker's text for an id, and the id read from a marker's text.
std::string markerText(const std::string& id);
std::optional<std::string> markerId(const std::string& text);

}  // namespace velmo
