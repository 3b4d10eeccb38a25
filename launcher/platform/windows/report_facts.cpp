// What a problem report asks of the system: the Desktop, the profile folder's
// spellings, free space, versions, a registry string, and writing the report.

#include <windows.h>

#include <objbase.h>
#include <shlobj.h>

#include "platform/windows/handle.h"
#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"

namespace velmo {

namespace {

// The answer comes back as UTF-8. It is empty when the lookup fails, so a caller must test it
// before use. The shell allocates the path, which is why it is copied into a string before being
// freed.
std::optional<std::string> knownFolder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &path);
  std::optional<std::string> result;
  if (SUCCEEDED(hr) && path != nullptr) result = narrow(path, wcslen(path));
  CoTaskMemFree(path);  // owed even when the call failed
  return result;
}

// Builds "what path: reason" from the thread's last error. Call it straight after the failing
// call, since another system call in between may replace the code.
Error failed(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + systemMessage(GetLastError());
}

// VS_FIXEDFILEINFO begins with this signature, on a 32-bit boundary of the block.
constexpr DWORD kFixedInfoSignature = 0xFEEF04BD;

}  // namespace

std::optional<std::string> WindowsPlatform::desktopFolder() {
  return knownFolder(FOLDERID_Desktop);
}

// A report may contain the profile path in its long form or its 8.3 form, so both are returned,
// the long one first. The list is empty when the profile is unknown, and has one entry when the
// short form can't be had or is the same.
std::vector<std::string> WindowsPlatform::profileFolders() {
  std::vector<std::string> spellings;
  std::optional<std::string> profile = knownFolder(FOLDERID_Profile);
  if (!profile) return spellings;
  spellings.push_back(*profile);
  std::wstring wide = widen(*profile);
  // With no buffer this returns the size needed, NUL included, while a successful second call
  // returns the length without it. For C:\Users\LONGUS~1 that is 18 and then 17, so got < n means
  // the path fitted.
  DWORD n = GetShortPathNameW(wide.c_str(), nullptr, 0);
  if (n > 0) {
    std::wstring shortPath(n, L'\0');
    DWORD got = GetShortPathNameW(wide.c_str(), shortPath.data(), n);
    if (got > 0 && got < n) {
      shortPath.resize(got);
      if (shortPath != wide) spellings.push_back(narrow(shortPath));
    }
  }
  return spellings;
}

// Success is an empty error. On failure, taken tells a name already in use from every other cause,
// so the caller can tell when a different name would help.
NewName WindowsPlatform::writeNewFile(const std::string& path, const std::string& bytes) {
  NewName result;
  const std::wstring wide = widen(path);
  // WriteFile counts bytes in a DWORD, so a larger size would be cut by the cast below and only
  // part of the data written.
  if (bytes.size() > MAXDWORD) {
    result.error = "write " + path + ": too big";
    return result;
  }
  // CREATE_NEW: a name that something already has is never opened.
  OwnedFile file(CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD code = GetLastError();
    result.taken = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
    result.error = failed("create", path);
    return result;
  }
  DWORD written = 0;
  bool ok = WriteFile(file.get(), bytes.data(), DWORD(bytes.size()), &written, nullptr) &&
            written == bytes.size();
  if (!ok) result.error = failed("write", path);
  // A full disk or a lost share can show only here.
  if (ok && !(ok = FlushFileBuffers(file.get()))) result.error = failed("flush", path);
  // release() gives up ownership first, so the destructor can't close the handle a second time.
  // Testing ok keeps the message of an earlier write or flush failure.
  if (!CloseHandle(file.release()) && ok) {
    ok = false;
    result.error = failed("close", path);
  }
  // A partial report is removed, and only after the close: the file was opened without
  // FILE_SHARE_DELETE, so deleting it while the handle was open would fail. When creation failed
  // the method has already returned, so a file that was there before is never deleted.
  if (!ok) DeleteFileW(wide.c_str());
  return result;
}

std::optional<std::uint64_t> WindowsPlatform::freeSpace(const std::string& folder) {
  ULARGE_INTEGER available{}, total{}, free{};
  if (!GetDiskFreeSpaceExW(widen(folder).c_str(), &available, &total, &free)) {
    return std::nullopt;
  }
  // The bytes this user may still write, which a disk quota can make smaller than the free space
  // of the whole volume.
  return available.QuadPart;
}

// Each part is filled in only if its lookup succeeds: known stays false without a version, and
// wine is set only where ntdll exports wine_get_version, which Windows itself does not.
SystemVersion WindowsPlatform::systemVersion() {
  SystemVersion v;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return v;
  // RtlGetVersion tells the truth where GetVersionEx answers what the manifest asked for.
  using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto getVersion =
      reinterpret_cast<GetVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  OSVERSIONINFOW info{};
  // The size must be set before the call, as it tells the system which form of the structure it
  // was given.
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
  // Scans the resource for the signature rather than parsing the header before it. The bound keeps
  // a whole structure inside the block, so a missing or too short resource gives no pass at all
  // and the version stays empty.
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
  // block points into this mapping, so it may go only now that the version has been copied to a
  // string.
  FreeLibrary(image);
  return version;
}

// Reads from the current user's hive. A missing key or value, or one that is not a string type,
// gives nullopt. RRF_NOEXPAND leaves references such as %USERPROFILE% as they are stored.
std::optional<std::string> WindowsPlatform::registryString(const std::string& key,
                                                           const std::string& name) {
  const std::wstring k = widen(key), n = widen(name);
  for (int tries = 0; tries < 4; ++tries) {
    DWORD bytes = 0;
    const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
    if (RegGetValueW(HKEY_CURRENT_USER, k.c_str(), n.c_str(), flags, nullptr, nullptr, &bytes) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    // One character more than reported, as room for a terminator. If 8 bytes are reported for
    // "abc" and its NUL, the buffer has 5 characters and got starts at 10; the resize below cuts
    // it back to 3.
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD got = DWORD(value.size() * sizeof(wchar_t));
    LSTATUS rc =
        RegGetValueW(HKEY_CURRENT_USER, k.c_str(), n.c_str(), flags, nullptr, value.data(), &got);
    if (rc == ERROR_MORE_DATA) continue;  // it grew between the two calls
    if (rc != ERROR_SUCCESS) return std::nullopt;
    value.resize(wcsnlen(value.c_str(), value.size()));
    return narrow(value);
  }
  // The value outgrew its buffer on all four tries; giving up keeps a constantly changing value
  // from holding the caller here.
  return std::nullopt;
}

}  // namespace velmo
