#pragma once
// A dated copy of the books in the user's Documents, shown in File Explorer.

#include <string>

#include "backup_names.h"
#include "platform/platform.h"

namespace velmo {

// Documents\Velmo Books Backups
std::string backupFolder();

// Makes one backup and tells the user in a message box how it went.
void backup();

// Opens a File Explorer window on the file's folder with the file selected.
void selectInExplorer(const std::string& path);

}  // namespace velmo
