#pragma once
// File Explorer, opened on a file's folder with the file selected.

#include <string>

namespace velmo {

// Never waited for; nothing happens when explorer.exe is not on the PATH.
void selectInExplorer(const std::string& path);

}  // namespace velmo
