// System facts: the running process's path, command line, folder and
// environment, the system's version, and a program's file version.

#include <windows.h>

#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"

namespace velmo {

namespace {

// Calls fill(buffer, size) -> length with a growing buffer until the result
// fits; fill reports a length >= size when it did not.
template <typename Fill>
std::wstring grown(Fill fill) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = fill(buffer.data(), DWORD(buffer.size()));
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    if (buffer.size() >= 1u << 20) return {};  // no answer is this long
    buffer.resize(n > buffer.size() ? n : buffer.size() * 2);
  }
}

// VS_FIXEDFILEINFO begins with this signature, on a 32-bit boundary of the block.
constexpr DWORD kFixedInfoSignature = 0xFEEF04BD;

}  // namespace

std::string WindowsPlatform::exePath() {
  return narrow(grown([](wchar_t* b, DWORD size) {
    // On a short buffer the path is cut and the full size returned; that
    // tells nothing of the length needed, so the buffer simply grows.
    return GetModuleFileNameW(nullptr, b, size);
  }));
}

std::string WindowsPlatform::commandLine() {
  const wchar_t* line = GetCommandLineW();
  return narrow(line, wcslen(line));
}

std::string WindowsPlatform::currentDir() {
  return narrow(grown([](wchar_t* b, DWORD size) {
    // Too small: the size needed, counting the NUL, which is >= size.
    return GetCurrentDirectoryW(size, b);
  }));
}

std::vector<std::string> WindowsPlatform::environmentBlock() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  // Entries as they stand, "=C:=C:\\dir" ones included: each ends at its NUL.
  for (const wchar_t* p = block; *p != L'\0';) {
    std::size_t n = wcslen(p);
    entries.push_back(narrow(p, n));
    p += n + 1;
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

std::optional<std::string> WindowsPlatform::getEnv(const std::string& name) {
  std::wstring wide = widen(name);
  bool missing = false;
  std::wstring value = grown([&](wchar_t* b, DWORD size) {
    // An empty value also gives 0, and does not always clear the last error.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wide.c_str(), b, size);
    missing = n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND;
    return n;
  });
  if (missing) return std::nullopt;
  return narrow(value);
}

SystemVersion WindowsPlatform::systemVersion() {
  SystemVersion v;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return v;
  // RtlGetVersion tells the truth where GetVersionEx answers what the manifest asked for.
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto getVersion =
      reinterpret_cast<GetVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (getVersion != nullptr && getVersion(&info) == 0) {
    v.known = true;
    v.major = info.dwMajorVersion;
    v.minor = info.dwMinorVersion;
    v.build = info.dwBuildNumber;
  }
  using WineVersion = const char*(CDECL*)();
  auto wine = reinterpret_cast<WineVersion>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
  if (wine != nullptr && wine() != nullptr) v.wine = wine();
  return v;
}

std::optional<std::string> WindowsPlatform::fileVersion(const std::string& path) {
  // Mapped as data: nothing of the program runs, and no DLL of its loads.
  HMODULE image = LoadLibraryExW(widen(path).c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (image == nullptr) return std::nullopt;
  std::optional<std::string> version;
  HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(VS_VERSION_INFO), RT_VERSION);
  HGLOBAL loaded = found != nullptr ? LoadResource(image, found) : nullptr;
  const BYTE* block = loaded != nullptr ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
  const DWORD size = found != nullptr ? SizeofResource(image, found) : 0;
  for (DWORD at = 0; block != nullptr && at + sizeof(VS_FIXEDFILEINFO) <= size; at += 4) {
    VS_FIXEDFILEINFO info;
    memcpy(&info, block + at, sizeof info);
    if (info.dwSignature != kFixedInfoSignature) continue;
    version = std::to_string(HIWORD(info.dwFileVersionMS)) + "." +
              std::to_string(LOWORD(info.dwFileVersionMS)) + "." +
              std::to_string(HIWORD(info.dwFileVersionLS)) + "." +
              std::to_string(LOWORD(info.dwFileVersionLS));
    break;
  }
  FreeLibrary(image);
  return version;
}

}  // namespace velmo
