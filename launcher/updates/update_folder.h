#pragma once
// The user's own update folder, %LOCALAPPDATA%\Velmo Books\Updates, and what
// lies in it: the record (updates.txt), the verified setups that downloads
// leave ("Velmo Books Setup 10.87.exe"), and download.partial while a download
// runs. A setup stays until the version it installs has answered.

#include <optional>
#include <string>
#include <string_view>

#include "updates/update_record.h"

namespace velmo {

// The folder, or "" when the user's local application data folder is not known.
std::string updateFolder();

std::string setupName(std::string_view version);
// The version in the name of a setup that a download left, or nothing.
std::optional<std::string> setupVersion(std::string_view name);
// Where a download is written until it has passed its checks ("" as updateFolder).
std::string partialDownload();

// The record; the caller serialises its readers and writers.
UpdateRecord loadUpdateRecord();
void saveUpdateRecord(const UpdateRecord& r);

// A download cut off where the system could not remove it (a power cut) is
// removed, and logged.
void removePartialDownload();

// Removes the setups of `running` and of older versions, trying again for a
// while when one is still in use (the setup that has just installed may run
// for a moment after it started the new launcher); logs each.
void removeSetupsUpTo(std::string_view running);

}  // namespace velmo
