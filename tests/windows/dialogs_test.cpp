// Boxes and dialogs, for real.

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/windows/handle.h"
#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"

namespace {

// The texts of a box's Static children; under Wine their control IDs differ
// from Windows, so they are found by class.
std::string boxText(HWND box) {
  std::string text;
  EnumChildWindows(
      box,
      [](HWND child, LPARAM out) -> BOOL {
        wchar_t name[32], buffer[512];
        GetClassNameW(child, name, 32);
        int n = GetWindowTextW(child, buffer, 512);
        if (lstrcmpiW(name, L"Static") == 0 && n > 0) {
          *reinterpret_cast<std::string*>(out) += velmo::narrow(buffer, std::size_t(n));
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&text));
  return text;
}

TEST(Dialogs, MessageBoxShowsTheText) {
  velmo::WindowsPlatform win;
  const std::string caption = "VelmoBooksTest-" + std::to_string(GetCurrentProcessId());
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"The books could not be opened.\n\nB\xc3\xbc"
       "cher",
       "The books could not be opened.\n\nB\xc3\xbc"
       "cher"},
      {std::string("cut\0here", 8), ""},  // a NUL: no text rather than half of it
  };
  for (const auto& c : cases) {
    std::string shown = "<no box>";
    DWORD self = GetCurrentThreadId();
    velmo::OwnedHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    win.startTask([&] {
      struct Done {
        HANDLE event;
        ~Done() { SetEvent(event); }
      } signal{done.get()};
      // Looks for the box for a while, reads and closes it; without one the
      // quit message ends the box loop, so the test cannot hang.
      for (int i = 0; i < 300; ++i, Sleep(100)) {
        HWND box = FindWindowW(L"#32770", velmo::widen(caption).c_str());
        if (box == nullptr) continue;
        shown = boxText(box);
        SendMessageW(box, WM_COMMAND, IDOK, 0);
        return;
      }
      PostThreadMessageW(self, WM_QUIT, 0, 0);
    });
    win.messageBox(c.text, caption, MB_OK | MB_ICONERROR | 0x50000);
    WaitForSingleObject(done.get(), INFINITE);  // the task uses this loop's locals
    EXPECT_EQ(shown, c.shown);
  }
}

}  // namespace
