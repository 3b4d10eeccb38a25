#pragma once
// Shows the program: an Edge or Chrome application window, or the default browser.

#include <string>

namespace velmo {

// The full path of Edge or Chrome, Edge first, or "" when neither is installed.
std::string findAppBrowser();
void openWindow();
// Hands an address or a folder to the Windows shell.
void shellOpen(const std::string& target);

}  // namespace velmo
