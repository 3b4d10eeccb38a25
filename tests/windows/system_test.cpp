// The running process, its environment and the clock.

#include <windows.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/windows/handle.h"
#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"

namespace {

std::string systemGetEnv(const std::wstring& name) {
  wchar_t buffer[8192];
  DWORD n = GetEnvironmentVariableW(name.c_str(), buffer, 8192);
  return n < 8192 ? velmo::narrow(buffer, n) : "<too long>";
}

// The texts that logs and boxes quote. A failure the system gave no code for
// must never read as its text for code 0 ("Success." under Wine).
TEST(System, SystemMessagesAreTheSystemsWordsOrSayThereWereNone) {
  // "Access is denied." on Windows, "Access denied." under Wine.
  EXPECT_EQ(velmo::systemMessage(ERROR_ACCESS_DENIED).rfind("Access ", 0), 0u);
  EXPECT_EQ(velmo::systemMessage(0), "the system gave no reason");
}

// "%1 is not a valid Win32 application." on Windows, "Bad EXE format for %1."
// under Wine: a box never shows the bare insert.
TEST(System, SystemMessagesFillTheirInsertsWithTheNameOrWords) {
  const std::string path = "C:\\Velmo Books\\runtime\\node.exe";
  const std::string named = velmo::systemMessage(ERROR_BAD_EXE_FORMAT, path);
  EXPECT_EQ(named.find('%'), std::string::npos) << named;
  EXPECT_NE(named.find(path), std::string::npos) << named;
  const std::string plain = velmo::systemMessage(ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(plain.find('%'), std::string::npos) << plain;
  EXPECT_NE(plain.find("the file"), std::string::npos) << plain;
  struct Case {
    const char* text;
    const char* insert;
    const char* want;
  };
  const Case cases[] = {
      {"%1 is not a valid Win32 application.", "C:\\a.exe",
       "C:\\a.exe is not a valid Win32 application."},
      {"%1 is not a valid Win32 application.", "", "The file is not a valid Win32 application."},
      {"Bad EXE format for %1.", "", "Bad EXE format for the file."},
      {"Both %1 and %2!s! and %12.", "x", "Both x and x and x."},
      {"100% sure, %0 stays, and a lone % too %", "x", "100% sure, %0 stays, and a lone % too %"},
      {"an unclosed %1!s", "x", "an unclosed x!s"},
  };
  for (const auto& c : cases) EXPECT_EQ(velmo::fillInserts(c.text, c.insert), c.want) << c.text;
}

TEST(System, EnvironmentBlockHoldsTheVariables) {
  velmo::WindowsPlatform win;
  ASSERT_TRUE(SetEnvironmentVariableW(L"VELMO_TEST_ENV", L"B\u00fccher = books"));
  // A per-drive folder entry, the kind cmd.exe leaves: kept exactly.
  ASSERT_TRUE(SetEnvironmentVariableW(L"=Q:", L"Q:\\velmo"));
  std::vector<std::string> block = win.environmentBlock();

  auto has = [&](const std::string& entry) {
    return std::find(block.begin(), block.end(), entry) != block.end();
  };
  EXPECT_TRUE(
      has("VELMO_TEST_ENV=B\xc3\xbc"
          "cher = books"));
  EXPECT_TRUE(has("=Q:=Q:\\velmo"));
  for (const auto& entry : block) {
    std::size_t eq = entry.find('=', 1);
    ASSERT_NE(eq, std::string::npos) << entry;
    if (entry[0] == '=') continue;
    EXPECT_EQ(entry.substr(eq + 1), systemGetEnv(velmo::widen(entry.substr(0, eq)))) << entry;
  }
  SetEnvironmentVariableW(L"VELMO_TEST_ENV", nullptr);
  SetEnvironmentVariableW(L"=Q:", nullptr);
}

TEST(System, GetEnvTellsUnsetFromEmpty) {
  velmo::WindowsPlatform win;
  std::string longValue(5000, 'v');  // past the first buffer
  struct Case {
    const wchar_t* name;
    std::optional<std::string> value;
  } cases[] = {
      {L"VELMO_TEST_UNSET", std::nullopt},
      {L"VELMO_TEST_EMPTY", ""},
      {L"VELMO_TEST_LONG", longValue},
      {L"VELMO_TEST_\u00dc", "\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    if (c.value) SetEnvironmentVariableW(c.name, velmo::widen(*c.value).c_str());
    EXPECT_EQ(win.getEnv(velmo::narrow(c.name, wcslen(c.name))), c.value);
    SetEnvironmentVariableW(c.name, nullptr);
  }
}

std::uint64_t seconds(const SYSTEMTIME& t) {
  FILETIME f{};
  SystemTimeToFileTime(&t, &f);
  return ((std::uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 10000000;
}

TEST(System, LocalTimeMatchesTheSystem) {
  velmo::WindowsPlatform win;
  SYSTEMTIME before{}, after{};
  GetLocalTime(&before);
  velmo::LocalTime now = win.localTime();
  GetLocalTime(&after);
  SYSTEMTIME t{};
  t.wYear = WORD(now.year);
  t.wMonth = WORD(now.month);
  t.wDay = WORD(now.day);
  t.wHour = WORD(now.hour);
  t.wMinute = WORD(now.minute);
  t.wSecond = WORD(now.second);
  EXPECT_LE(seconds(before), seconds(t));
  EXPECT_LE(seconds(t), seconds(after));
}

TEST(System, WallClockAndItsLocalTime) {
  velmo::WindowsPlatform win;
  FILETIME before{}, after{};
  GetSystemTimeAsFileTime(&before);
  const std::uint64_t now = win.systemTimeNow();
  GetSystemTimeAsFileTime(&after);
  auto scalar = [](FILETIME f) {
    return (std::uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime;
  };
  EXPECT_LE(scalar(before), now);
  EXPECT_LE(now, scalar(after));

  // The local time of a moment is what the system makes of it in its zone.
  for (std::uint64_t at :
       {now, now - 200 * 86400 * velmo::kFileTimePerSecond, 133'500'000'000'000'000ull}) {
    FILETIME f{DWORD(at), DWORD(at >> 32)};
    SYSTEMTIME utc{}, local{};
    ASSERT_TRUE(FileTimeToSystemTime(&f, &utc));
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
    velmo::LocalTime got = win.localTimeAt(at);
    EXPECT_EQ(std::vector<int>({got.year, got.month, got.day, got.hour, got.minute, got.second}),
              std::vector<int>({local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute,
                                local.wSecond}))
        << at;
  }
}

TEST(System, FoldersAndPaths) {
  velmo::WindowsPlatform win;
  std::optional<std::string> documents = win.documentsFolder();
  ASSERT_TRUE(documents);
  EXPECT_TRUE(win.statFile(*documents).directory) << *documents;

  std::string exe = win.exePath();
  EXPECT_EQ(exe.substr(1, 2), ":\\") << exe;
  EXPECT_EQ(exe.substr(exe.size() - 18), "\\windows_tests.exe") << exe;
  EXPECT_TRUE(win.statFile(exe).ok);

  const wchar_t* line = GetCommandLineW();
  EXPECT_EQ(win.commandLine(), velmo::narrow(line, wcslen(line)));
  wchar_t dir[MAX_PATH];
  EXPECT_EQ(win.currentDir(), velmo::narrow(dir, GetCurrentDirectoryW(MAX_PATH, dir)));
}

TEST(System, TasksRunOnTheirOwnThread) {
  velmo::WindowsPlatform win;
  velmo::OwnedHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  DWORD taskThread = 0;
  win.startTask([&] {
    taskThread = GetCurrentThreadId();
    SetEvent(done.get());
  });
  EXPECT_EQ(WaitForSingleObject(done.get(), INFINITE), WAIT_OBJECT_0);
  EXPECT_NE(taskThread, 0u);
  EXPECT_NE(taskThread, GetCurrentThreadId());
}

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

TEST(System, MessageBoxShowsTheText) {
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

// The test program's entry point. It is linked with -municode, which calls
// wmain, and gtest_main only offers main.
int wmain(int argc, wchar_t** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
