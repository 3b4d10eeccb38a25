// Temporary stand-ins for the tray methods until tray.cpp exists; delete then.

#include "platform/windows/windows_platform.h"

namespace velmo {

// Tray methods that do nothing or report failure. The empty TrayState completes the type the
// header only forward-declares, which destroying the unique_ptr tray_ requires.
struct TrayState {};

WindowsPlatform::WindowsPlatform() = default;
WindowsPlatform::~WindowsPlatform() = default;

// Fails at once and runs neither callback, so work started from the first one never begins.
Error WindowsPlatform::runTray(std::function<void()>, std::function<void()>) {
  return std::string("no tray in this build");
}
void WindowsPlatform::traySetIcon(const std::vector<unsigned char>&) {}
void WindowsPlatform::traySetTitle(const std::string&) {}
void WindowsPlatform::traySetTooltip(const std::string&) {}
// No item is made; -1 stays clear of the ids in tray_state.h, which start at 1.
int WindowsPlatform::trayAddItem(const std::string&, const std::string&) { return -1; }
int WindowsPlatform::trayAddCheckItem(const std::string&, const std::string&, bool) { return -1; }
void WindowsPlatform::trayAddSeparator() {}
bool WindowsPlatform::trayChecked(int) { return false; }
void WindowsPlatform::traySetChecked(int, bool) {}
int WindowsPlatform::trayWaitClick(const std::vector<int>&) { return -1; }
void WindowsPlatform::trayQuit() {}

}  // namespace velmo
