// The DLL search after the start-up hardening that the entry point runs first.

#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

#include "test_support.h"

#include "platform/windows/dll_search.h"
#include "platform/windows/late_dll.h"

namespace {

using namespace velmo::wintest;

std::wstring moduleFile(HMODULE module) {
  wchar_t path[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(module, path, DWORD(std::size(path)));
  return std::wstring(path, n);
}

TEST(DllSearch, PlantedDllsAreNotFoundByNameWhileSystemOnesAre) {
  std::wstring exe = moduleFile(nullptr);
  const std::wstring beside = exe.substr(0, exe.find_last_of(L'\\')) + L"\\velmo_planted.dll";
  ASSERT_NE(GetFileAttributesW(beside.c_str()), INVALID_FILE_ATTRIBUTES)
      << "build the velmo_planted target";
  TempFolder current("dll-search");
  const std::wstring planted = velmo::widen(current / "velmo_planted_here.dll");
  ASSERT_TRUE(CopyFileW(beside.c_str(), planted.c_str(), FALSE));
  wchar_t before[MAX_PATH * 4];
  GetCurrentDirectoryW(DWORD(std::size(before)), before);
  ASSERT_TRUE(SetCurrentDirectoryW(velmo::widen(current.path).c_str()));

  velmo::hardenDllSearch();
  for (const wchar_t* name : {L"velmo_planted.dll", L"velmo_planted_here.dll"}) {
    HMODULE m = LoadLibraryW(name);
    EXPECT_EQ(m, nullptr) << velmo::narrow(name, wcslen(name)) << " was loaded from "
                          << (m ? velmo::narrow(moduleFile(m)) : "");
    if (m != nullptr) FreeLibrary(m);
  }
  // A system DLL that nothing here has loaded yet still comes by name, from System32.
  HMODULE version = LoadLibraryW(L"version.dll");
  ASSERT_NE(version, nullptr) << GetLastError();
  EXPECT_NE(GetProcAddress(version, "GetFileVersionInfoSizeW"), nullptr);
  std::wstring from = moduleFile(version);
  CharLowerW(from.data());
  EXPECT_NE(from.find(L"\\system32\\"), std::wstring::npos) << velmo::narrow(from);
  FreeLibrary(version);
  // The planted files are DLLs that do load when named by their full path.
  for (const std::wstring& path : {beside, planted}) {
    HMODULE m = LoadLibraryW(path.c_str());
    ASSERT_NE(m, nullptr) << velmo::narrow(path) << ": " << GetLastError();
    EXPECT_NE(GetProcAddress(m, "velmoPlanted"), nullptr);
    FreeLibrary(m);
  }
  SetCurrentDirectoryW(before);
}

// A late DLL comes from System32 with every function asked for, or not at all.
TEST(DllSearch, LateDllsComeWholeFromSystem32OrNotAtAll) {
  using Open = void* (*)();
  struct Case {
    const wchar_t* dll;
    std::vector<const char*> names;
    bool loaded;
  };
  const Case cases[] = {
      {L"version.dll", {"GetFileVersionInfoSizeW", "VerQueryValueW"}, true},
      {L"version.dll", {"GetFileVersionInfoSizeW", "NoSuchFunctionAnywhere"}, false},
      // Beside windows_tests.exe, where a search by name would find it.
      {L"velmo_planted.dll", {"velmoPlanted"}, false},
      {L"no-such-system.dll", {}, false},
  };
  for (const Case& c : cases) {
    std::vector<Open> slots(c.names.size(), reinterpret_cast<Open>(1));
    std::vector<velmo::LateProc> procs;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      procs.push_back({reinterpret_cast<void**>(&slots[i]), c.names[i]});
    }
    const std::string what = velmo::narrow(c.dll, wcslen(c.dll));
    bool loaded = false;
    switch (procs.size()) {  // an initializer list is made only from a braced list
      case 0:
        loaded = velmo::loadLate(c.dll, {});
        break;
      case 1:
        loaded = velmo::loadLate(c.dll, {procs[0]});
        break;
      default:
        loaded = velmo::loadLate(c.dll, {procs[0], procs[1]});
        break;
    }
    EXPECT_EQ(loaded, c.loaded) << what;
    for (Open slot : slots) EXPECT_EQ(slot != nullptr, c.loaded) << what;
    if (!c.loaded) continue;
    HMODULE m = GetModuleHandleW(c.dll);
    ASSERT_NE(m, nullptr) << what;
    std::wstring from = moduleFile(m);
    CharLowerW(from.data());
    EXPECT_NE(from.find(L"\\system32\\"), std::wstring::npos) << velmo::narrow(from);
  }
}

}  // namespace
