// Files and folders. Every file is opened with read and write sharing and
// never with delete sharing (but for a file held, which shares only reading),
// and no handle made here is inheritable. Which programs hold a file open is
// in files_holders.cpp.

#include <vector>

#include "platform/windows/handle.h"
#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"

namespace velmo {

namespace {

constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kChunk = 1 << 20;

bool isSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

bool isFolder(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

OwnedFile openForReading(const std::wstring& path) {
  return OwnedFile(CreateFileW(path.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
}

OwnedFile createTruncated(const std::wstring& path) {
  return OwnedFile(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// CREATE_NEW makes the name and the file in one step, so of two processes
// that ask for the same name only one gets it.
OwnedFile createNew(const std::wstring& path) {
  return OwnedFile(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// What a security program's block of a file returns (MinGW's headers lack the names).
constexpr DWORD kVirusInfected = 225;  // ERROR_VIRUS_INFECTED
constexpr DWORD kVirusDeleted = 226;   // ERROR_VIRUS_DELETED

bool nameTaken(DWORD code) {
  return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
}

bool diskFull(DWORD code) {
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
}

// `named`: the path fills the system's text where it has a place for a name;
// the whole-file write leaves it out.
Error failed(const char* what, const std::string& path, bool named = true) {
  return std::string(what) + " " + path + ": " +
         systemMessage(GetLastError(), named ? path : std::string());
}

}  // namespace

bool WindowsPlatform::makeDirs(const std::string& path) {
  std::wstring wide = widen(path);
  // Every prefix that ends before a separator, then the whole path. Prefixes
  // that exist or cannot be made ("C:", "\\server") simply fail; only the end
  // result counts.
  for (std::size_t i = 1; i < wide.size(); ++i) {
    if (isSeparator(wide[i]) && !isSeparator(wide[i - 1])) {
      CreateDirectoryW(wide.substr(0, i).c_str(), nullptr);
    }
  }
  CreateDirectoryW(wide.c_str(), nullptr);
  return isFolder(wide);
}

FileStatus WindowsPlatform::statFile(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  FileStatus status;
  if (!GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data)) return status;
  status.ok = true;
  status.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  status.size = (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  status.lastWrite = (std::uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) |
                     data.ftLastWriteTime.dwLowDateTime;
  return status;
}

bool WindowsPlatform::appendFile(const std::string& path, const std::string& bytes) {
  if (bytes.size() > MAXDWORD) return false;
  const std::wstring wide = widen(path);
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the
  // current end, also while other processes append to the same file. Read
  // access is only there so that the lock below can be taken.
  OwnedFile file(CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_READ_DATA, kShare, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    file = OwnedFile(CreateFileW(wide.c_str(), FILE_APPEND_DATA, kShare, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  }
  if (!file) return false;
  // Some systems (Wine) append non-atomically across processes: a byte lock
  // far past any data serialises the writers of all processes. It locks no data.
  OVERLAPPED at{};
  at.Offset = MAXDWORD;
  at.OffsetHigh = 0x7FFFFFFF;
  const bool locked = LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at);
  DWORD written = 0;
  const bool ok = WriteFile(file.get(), bytes.data(), DWORD(bytes.size()), &written, nullptr) &&
                  written == bytes.size();
  if (locked) UnlockFileEx(file.get(), 0, 1, 0, &at);
  return CloseHandle(file.release()) && ok;
}

std::optional<std::string> WindowsPlatform::readFileTail(const std::string& path,
                                                         std::uint64_t maxBytes) {
  OwnedFile file = openForReading(widen(path));
  LARGE_INTEGER size{};
  if (!file || !GetFileSizeEx(file.get(), &size)) return std::nullopt;
  std::uint64_t total = std::uint64_t(size.QuadPart);
  std::uint64_t want = total < maxBytes ? total : maxBytes;
  // A tail is a few lines; refusing huge ones keeps an allocation failure
  // (an exception) from crossing the seam.
  if (want > 256u << 20) return std::nullopt;
  LARGE_INTEGER start{};
  start.QuadPart = LONGLONG(total - want);
  if (!SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN)) return std::nullopt;
  std::string out(std::size_t(want), '\0');
  std::size_t have = 0;
  while (have < out.size()) {
    DWORD got = 0;
    if (!ReadFile(file.get(), out.data() + have, DWORD(out.size() - have), &got, nullptr)) {
      return std::nullopt;
    }
    if (got == 0) break;  // shrunk meanwhile
    have += got;
  }
  out.resize(have);
  return out;
}

Handle WindowsPlatform::createOutputFile(const std::string& path) {
  OwnedFile file = createTruncated(widen(path));
  return file ? opaque(file.release()) : 0;
}

CopyResult WindowsPlatform::copyFile(const std::string& from, const std::string& to) {
  CopyResult result;
  // Read at once: building the error text may overwrite the last error.
  const auto fail = [&](const char* what, const std::string& path, bool source) {
    const DWORD code = GetLastError();
    result.error = failed(what, path);
    result.sourceFailed = source;
    result.noSpace = diskFull(code);
  };
  OwnedFile source = openForReading(widen(from));
  if (!source) {
    fail("open", from, true);
    return result;
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(source.get(), &size)) {
    fail("size", from, true);
    return result;
  }
  result.sourceSize = std::uint64_t(size.QuadPart);
  OwnedFile target = createNew(widen(to));
  if (!target) {
    fail("create", to, false);
    return result;
  }
  result.created = true;
  std::vector<char> buffer(kChunk);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(source.get(), buffer.data(), kChunk, &got, nullptr)) {
      fail("read", from, true);
      return result;
    }
    if (got == 0) break;
    DWORD written = 0;
    bool ok = WriteFile(target.get(), buffer.data(), got, &written, nullptr);
    result.copied += written;
    if (!ok || written != got) {
      // A short write without an error is the disk running full.
      if (ok) SetLastError(ERROR_DISK_FULL);
      fail("write", to, false);
      return result;
    }
  }
  // Flushing and closing can be where a full disk or a lost share shows.
  if (!FlushFileBuffers(target.get())) {
    fail("flush", to, false);
    return result;
  }
  if (!CloseHandle(target.release())) fail("close", to, false);
  return result;
}

NewName WindowsPlatform::createNewFile(const std::string& path) {
  NewName result;
  OwnedFile file = createNew(widen(path));
  if (!file) {
    const DWORD code = GetLastError();
    result.taken = nameTaken(code);
    result.noSpace = diskFull(code);
    result.error = failed("create", path);
    return result;
  }
  if (!CloseHandle(file.release())) result.error = failed("close", path);
  return result;
}

NewName WindowsPlatform::renameToNew(const std::string& from, const std::string& to) {
  NewName result;
  // Without MOVEFILE_REPLACE_EXISTING the rename fails when `to` exists, in
  // the same step that would otherwise replace it.
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    result.taken = nameTaken(code);
    result.noSpace = diskFull(code);
    result.error = failed("rename", from + " to " + to);
  }
  return result;
}

std::optional<std::vector<FolderEntry>> WindowsPlatform::listFolder(const std::string& path) {
  std::wstring pattern = widen(path);
  if (!pattern.empty() && !isSeparator(pattern.back())) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    // An empty folder still holds "." and ".."; only a folder that is not
    // there, or cannot be read, fails here.
    return std::nullopt;
  }
  std::vector<FolderEntry> entries;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    FolderEntry e;
    e.name = narrow(name);
    e.status.ok = true;
    e.status.directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    e.status.size = (std::uint64_t(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    e.status.lastWrite = (std::uint64_t(found.ftLastWriteTime.dwHighDateTime) << 32) |
                         found.ftLastWriteTime.dwLowDateTime;
    entries.push_back(std::move(e));
  } while (FindNextFileW(find, &found));
  const bool complete = GetLastError() == ERROR_NO_MORE_FILES;
  FindClose(find);
  // Half a listing could make a folder look emptier than it is.
  if (!complete) return std::nullopt;
  return entries;
}

bool WindowsPlatform::removeFile(const std::string& path) {
  return DeleteFileW(widen(path).c_str()) != 0;
}

OpenCheck WindowsPlatform::tryOpen(const std::string& path, OpenAs as) {
  // The server's SQLite shares reading and writing; a process start reads and
  // runs its program and lets others read it and delete it.
  const bool books = as == OpenAs::sharedReadWrite;
  const DWORD access = books ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ | GENERIC_EXECUTE;
  const DWORD share = books ? kShare : FILE_SHARE_READ | FILE_SHARE_DELETE;
  OwnedFile file(CreateFileW(widen(path).c_str(), access, share, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file) return {OpenOutcome::opened, std::nullopt};
  const DWORD code = GetLastError();
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return {OpenOutcome::missing, systemMessage(code, path)};
    case ERROR_SHARING_VIOLATION:
      return {OpenOutcome::inUse, systemMessage(code, path)};
    case ERROR_ACCESS_DENIED:
    case kVirusInfected:
    case kVirusDeleted:
      return {OpenOutcome::denied, systemMessage(code, path)};
    default:
      return {OpenOutcome::failed, systemMessage(code, path)};
  }
}

bool WindowsPlatform::removeFolder(const std::string& path) {
  // Refuses a folder that is not empty: nothing inside is ever removed with it.
  return RemoveDirectoryW(widen(path).c_str()) != 0;
}

namespace {

// The current user alone, and no entry inherited from the folder: what the
// folder grants others never reaches the file.
struct PrivateToUser {
  std::vector<unsigned char> user, acl;
  SECURITY_DESCRIPTOR descriptor{};
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  bool ok = false;

  PrivateToUser() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user.resize(size);
    const bool have = size != 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
    CloseHandle(token);
    if (!have) return;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    auto* list = reinterpret_cast<ACL*>(acl.data());
    ok = InitializeAcl(list, DWORD(acl.size()), ACL_REVISION) &&
         AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, sid) &&
         InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
         SetSecurityDescriptorOwner(&descriptor, sid, FALSE) &&
         SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE) &&
         SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    attributes.lpSecurityDescriptor = &descriptor;
  }
};

NewName writeNew(const std::string& path, const std::string& bytes, SECURITY_ATTRIBUTES* security) {
  NewName result;
  const std::wstring wide = widen(path);
  if (bytes.size() > MAXDWORD) {
    result.error = "write " + path + ": too big";
    return result;
  }
  // CREATE_NEW: a name that something already has is never opened.
  OwnedFile file(CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    result.taken = nameTaken(GetLastError());
    result.error = failed("create", path, false);
    return result;
  }
  DWORD written = 0;
  bool ok = WriteFile(file.get(), bytes.data(), DWORD(bytes.size()), &written, nullptr) &&
            written == bytes.size();
  if (!ok) result.error = failed("write", path, false);
  // A full disk or a lost share can show only here.
  if (ok && !(ok = FlushFileBuffers(file.get()))) result.error = failed("flush", path, false);
  if (!CloseHandle(file.release()) && ok) {
    ok = false;
    result.error = failed("close", path, false);
  }
  if (!ok) DeleteFileW(wide.c_str());
  return result;
}

}  // namespace

NewName WindowsPlatform::writeNewFile(const std::string& path, const std::string& bytes) {
  return writeNew(path, bytes, nullptr);
}

NewName WindowsPlatform::writeNewPrivateFile(const std::string& path, const std::string& bytes) {
  PrivateToUser security;
  // Without the list the file would take the folder's: better none at all.
  if (!security.ok) return {"create " + path + ": its access list could not be made", false};
  return writeNew(path, bytes, &security.attributes);
}

Handle WindowsPlatform::holdFile(const std::string& path) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  return h == INVALID_HANDLE_VALUE ? 0 : opaque(h);
}

std::optional<std::uint32_t> WindowsPlatform::reparseTag(const std::string& path) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens the link itself, never its target (nor
  // does it bring a cloud file down); FILE_FLAG_BACKUP_SEMANTICS lets a folder
  // be opened at all.
  OwnedFile name(CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!name) return std::nullopt;
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(name.get(), FileAttributeTagInfo, &info, sizeof info)) {
    return std::nullopt;
  }
  // The tag means something only on a reparse point.
  if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return 0;
  return info.ReparseTag;
}

std::optional<std::uint64_t> WindowsPlatform::freeSpace(const std::string& folder) {
  ULARGE_INTEGER available{}, total{}, free{};
  if (!GetDiskFreeSpaceExW(widen(folder).c_str(), &available, &total, &free)) {
    return std::nullopt;
  }
  return available.QuadPart;
}

std::vector<std::string> WindowsPlatform::driveRoots() {
  std::vector<std::string> roots;
  const DWORD drives = GetLogicalDrives();
  for (int letter = 0; letter < 26; ++letter) {
    const std::string root = std::string(1, char('A' + letter)) + ":\\";
    // The mask alone misses a drive mapped after the process started under
    // Wine; asking the root's type finds it, and on Windows costs nothing.
    if ((drives & (1u << letter)) != 0 || GetDriveTypeW(widen(root).c_str()) != DRIVE_NO_ROOT_DIR) {
      roots.push_back(root);
    }
  }
  return roots;
}

}  // namespace velmo
