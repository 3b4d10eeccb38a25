// What a problem report asks of the system, for real.

#include <windows.h>

#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/paths.h"
#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"
#include "test_support.h"

namespace {

using velmo::wintest::TempFolder;

// Puts questions to a real WindowsPlatform and checks the answers against files and registry
// values the tests make themselves, or against direct Windows calls. The tests share no state, so
// they can run in any order. contents() reads a file back without the platform's help: in binary
// mode, so that no line-ending translation hides a changed byte, and through a widened path, so
// that a non-ASCII name opens. A file it can't open reads as empty.
std::string contents(const std::string& path) {
  std::ifstream in(std::filesystem::path(velmo::widen(path)), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ReportFacts, WriteNewFileWritesWholeAndNeverReplaces) {
  velmo::WindowsPlatform win;
  TempFolder dir("report-write");
  const std::string path = dir / "Velmo Books problem report Ünï.zip";
  std::string bytes(3 << 20, '\0');
  // 7 is odd, so each run of 256 bytes holds every byte value, zero, CR and LF included: a write
  // that stops at a zero or translates line ends would show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
  velmo::NewName made = win.writeNewFile(path, bytes);
  ASSERT_FALSE(made.error) << *made.error;
  EXPECT_EQ(contents(path), bytes);

  velmo::NewName again = win.writeNewFile(path, "other");
  EXPECT_TRUE(again.error);
  EXPECT_TRUE(again.taken);
  EXPECT_EQ(contents(path), bytes) << "what was there stays";

  // A missing folder is an error too, but `taken` stays false: it marks only a name already in
  // use.
  velmo::NewName nowhere = win.writeNewFile(dir / "no folder\\x.zip", "x");
  EXPECT_TRUE(nowhere.error);
  EXPECT_FALSE(nowhere.taken);
}

TEST(ReportFacts, FoldersVersionsAndFreeSpace) {
  velmo::WindowsPlatform win;
  auto desktop = win.desktopFolder();
  ASSERT_TRUE(desktop);
  EXPECT_TRUE(win.statFile(*desktop).directory) << *desktop;

  std::vector<std::string> profile = win.profileFolders();
  ASSERT_FALSE(profile.empty());
  EXPECT_TRUE(win.statFile(profile[0]).directory) << profile[0];
  // A short 8.3 spelling, such as PROGRA~1, need not compare equal to the first one, so a tilde is
  // enough.
  for (const auto& spelling : profile) {
    EXPECT_TRUE(velmo::samePath(spelling, profile[0]) || spelling.find('~') != std::string::npos)
        << spelling;
  }

  TempFolder dir("report-free");
  auto free = win.freeSpace(dir.path);
  ASSERT_TRUE(free);
  ULARGE_INTEGER available{};
  ASSERT_TRUE(GetDiskFreeSpaceExW(velmo::widen(dir.path).c_str(), &available, nullptr, nullptr));
  // Other programs write meanwhile: the same within 64 MiB.
  EXPECT_LT(std::max(*free, available.QuadPart) - std::min(*free, available.QuadPart), 64u << 20);
  EXPECT_FALSE(win.freeSpace(dir / "not there\\nor here"));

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
  // Three dots mean four parts, as in 10.0.19041.1.
  EXPECT_EQ(std::count(version->begin(), version->end(), '.'), 3) << *version;
  EXPECT_FALSE(win.fileVersion(dir / "missing.exe"));
  // The temporary stream closes at the end of this statement, so the text is on disk before its
  // version is asked for.
  std::ofstream(std::filesystem::path(velmo::widen(dir / "plain.exe"))) << "not a program";
  EXPECT_FALSE(win.fileVersion(dir / "plain.exe"));
}

TEST(ReportFacts, RegistryStringsAsTheyStand) {
  velmo::WindowsPlatform win;
  // The process id keeps test runs at the same time out of each other's key.
  const std::string key =
      "Software\\VelmoBooksTest-report-" + std::to_string(GetCurrentProcessId());
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, velmo::widen(key).c_str(), 0, nullptr, 0,
                            KEY_SET_VALUE, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  // The size is in bytes and counts the terminating zero: 5000 characters are stored as 10002
  // bytes, and must come back as 5000.
  auto set = [&](const wchar_t* name, DWORD type, const std::wstring& data) {
    RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                   DWORD((data.size() + 1) * sizeof(wchar_t)));
  };
  set(L"sz", REG_SZ, L"\"C:\\Velmo B\u00f8oks\\Velmo Books.exe\" --background");
  set(L"expand", REG_EXPAND_SZ, L"%LOCALAPPDATA%\\x.exe");
  set(L"long", REG_SZ, std::wstring(5000, L'v'));
  DWORD number = 7;
  RegSetValueExW(k, L"dword", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  RegCloseKey(k);

  EXPECT_EQ(win.registryString(key, "sz"),
            "\"C:\\Velmo B\xc3\xb8oks\\Velmo Books.exe\" --background");
  EXPECT_EQ(win.registryString(key, "expand"), "%LOCALAPPDATA%\\x.exe") << "left unexpanded";
  EXPECT_EQ(win.registryString(key, "long"), std::string(5000, 'v'));
  EXPECT_EQ(win.registryString(key, "dword"), std::nullopt);
  EXPECT_EQ(win.registryString(key, "missing"), std::nullopt);
  EXPECT_EQ(win.registryString(key + "\\none", "sz"), std::nullopt);
  // The key would outlive the process otherwise.
  RegDeleteTreeW(HKEY_CURRENT_USER, velmo::widen(key).c_str());
}

}  // namespace
