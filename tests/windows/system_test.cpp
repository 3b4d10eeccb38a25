// The running process, its environment and the clock.

#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/windows/handle.h"
#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"
#include "test_support.h"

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

TEST(System, FoldersAndPaths) {
  velmo::WindowsPlatform win;
  std::string exe = win.exePath();
  EXPECT_EQ(exe.substr(1, 2), ":\\") << exe;
  EXPECT_EQ(exe.substr(exe.size() - 18), "\\windows_tests.exe") << exe;
  EXPECT_TRUE(win.statFile(exe).ok);

  const wchar_t* line = GetCommandLineW();
  EXPECT_EQ(win.commandLine(), velmo::narrow(line, wcslen(line)));
  wchar_t dir[MAX_PATH];
  EXPECT_EQ(win.currentDir(), velmo::narrow(dir, GetCurrentDirectoryW(MAX_PATH, dir)));
}

TEST(System, VersionsOfTheSystemAndOfAProgram) {
  velmo::WindowsPlatform win;
  velmo::wintest::TempFolder dir("report-free");
  velmo::SystemVersion v = win.systemVersion();
  EXPECT_TRUE(v.known);
  EXPECT_GE(v.major, 10u) << "the prefix reports Windows 10";
  EXPECT_GT(v.build, 0u);
  EXPECT_EQ(v.wine.has_value(), velmo::wintest::underWine());

  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  const std::string kernel = velmo::narrow(system, wcslen(system)) + "\\kernel32.dll";
  auto version = win.fileVersion(kernel);
  ASSERT_TRUE(version) << kernel;
  EXPECT_EQ(std::count(version->begin(), version->end(), '.'), 3) << *version;
  EXPECT_FALSE(win.fileVersion(dir / "missing.exe"));
  std::ofstream(std::filesystem::path(velmo::widen(dir / "plain.exe"))) << "not a program";
  EXPECT_FALSE(win.fileVersion(dir / "plain.exe"));
}

}  // namespace

// The test program's entry point. It is linked with -municode, which calls
// wmain, and gtest_main only offers main.
int wmain(int argc, wchar_t** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
