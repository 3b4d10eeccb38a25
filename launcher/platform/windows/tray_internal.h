#pragma once
// What the tray's window thread holds, for the Windows tests only: the seam
// exposes no way to read the tooltip back or to ask the shell about the icon.

#include <windows.h>

#include <string>
#include <vector>

namespace velmo::trayinternal {

// The window class of the hidden tray window, which other programs look for.
inline constexpr wchar_t kWindowClass[] = L"VelmoBooksTray";
// The hidden window's property that holds the size of the icon's image as loaded last.
inline constexpr wchar_t kIconSizeProp[] = L"VelmoBooksIconSize";
// The message the shell sends to the hidden window for icon events.
inline constexpr UINT kIconCallback = WM_APP + 1;

struct TrayProbe {
  bool answered = false;           // the window belongs to this process and replied
  std::wstring tip;                // the tooltip as handed to the shell
  int iconWidth = 0;               // width of the loaded image; 0 when none
  bool modifyOk = false;           // NIM_MODIFY with the current image and tooltip succeeded now
  int menusClosed = 0;             // menu openings that have ended and handed on their click
  int clicksDelivered = 0;         // clicks a waiting task took
  int clicksDropped = 0;           // clicks nobody waited for
  std::vector<int> checkedInMenu;  // command ids checked in the native menu as last shown
  std::vector<std::wstring> menuTitles;  // the native menu's items as last shown, greyed ones
                                         // with a leading "~", separators as "-"
  int noticesShown = 0;                  // balloons handed to the shell and taken
  std::wstring accessKeys;  // each item's access key as last shown, " " for none, "-" a separator
};

// Asks the window thread of the tray window `window` (of this process).
TrayProbe probeTray(HWND window);

// The small icon's size at that DPI (0: the system's), as the shell asks for it.
int smallIconSizeForDpi(unsigned dpi);
// The ICO file's image that best fits cx by cy, as an icon of that size; null when broken.
HICON loadIco(const std::vector<unsigned char>& ico, int cx, int cy);

}  // namespace velmo::trayinternal
