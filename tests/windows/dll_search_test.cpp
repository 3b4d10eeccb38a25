// The DLL search after the start-up hardening that the entry point runs first.

#include <windows.h>

#include <gtest/gtest.h>

#include "test_support.h"

#include "platform/windows/dll_search.h"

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

}  // namespace
