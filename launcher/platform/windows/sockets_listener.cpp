// Which program listens on an address and port: the system's table of
// listening sockets with their owners' process ids, then the process's image.

#include "platform/windows/sockets.h"

#include <iphlpapi.h>

#include <cstring>
#include <vector>

#include "platform/windows/late_dll.h"
#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"

namespace velmo {

namespace {

// The IP Helper, loaded by the first question about a listener: an idle
// launcher asks none. Nullptr when iphlpapi.dll cannot be loaded.
decltype(&::GetExtendedTcpTable) tcpTable() {
  static decltype(&::GetExtendedTcpTable) table = nullptr;
  static const bool loaded = loadLate(
      L"iphlpapi.dll", {LateProc{reinterpret_cast<void**>(&table), "GetExtendedTcpTable"}});
  return loaded ? table : nullptr;
}

// The listening sockets of one family, or empty when the system gave none.
template <typename Table>
std::vector<unsigned char> listeners(ULONG family) {
  std::vector<unsigned char> buffer;
  const auto GetExtendedTcpTable = tcpTable();
  if (GetExtendedTcpTable == nullptr) return {};
  DWORD size = 0;
  // The table may grow between the two calls: ask again a few times.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD r = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family,
                                  TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (r == NO_ERROR && !buffer.empty()) return buffer;
    if (r != ERROR_INSUFFICIENT_BUFFER) return {};
    buffer.assign(size + sizeof(Table), 0);
    size = DWORD(buffer.size());
  }
  return {};
}

// The owner of a listener on exactly that address, else on the wildcard
// address, which answers there too; 0 when there is none or the system does
// not know (Wine gives 0 for every socket).
DWORD ownerOf(const sockaddr_storage& at) {
  DWORD exact = 0, wildcard = 0;
  bool haveExact = false;
  if (at.ss_family == AF_INET) {
    const auto& want = reinterpret_cast<const sockaddr_in&>(at);
    std::vector<unsigned char> raw = listeners<MIB_TCPTABLE_OWNER_PID>(AF_INET);
    if (raw.empty()) return 0;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(raw.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      if (u_short(row.dwLocalPort) != want.sin_port) continue;  // both in network order
      if (row.dwLocalAddr == want.sin_addr.s_addr) {
        exact = row.dwOwningPid;
        haveExact = true;
      }
      if (row.dwLocalAddr == INADDR_ANY) wildcard = row.dwOwningPid;
    }
  } else {
    const auto& want = reinterpret_cast<const sockaddr_in6&>(at);
    std::vector<unsigned char> raw = listeners<MIB_TCP6TABLE_OWNER_PID>(AF_INET6);
    if (raw.empty()) return 0;
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(raw.data());
    static const unsigned char any[16] = {};
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
      if (u_short(row.dwLocalPort) != want.sin6_port) continue;
      if (std::memcmp(row.ucLocalAddr, &want.sin6_addr, 16) == 0) {
        exact = row.dwOwningPid;
        haveExact = true;
      }
      if (std::memcmp(row.ucLocalAddr, any, 16) == 0) wildcard = row.dwOwningPid;
    }
  }
  return haveExact ? exact : wildcard;
}

// The user of a process's token, as bytes of its SID; empty when it cannot be read.
std::vector<unsigned char> tokenUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  std::vector<unsigned char> sid;
  if (size != 0 && GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
    PSID user = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    const auto* bytes = static_cast<const unsigned char*>(user);
    sid.assign(bytes, bytes + GetLengthSid(user));
  }
  CloseHandle(token);
  return sid;
}

// Another user's process, or one this user cannot even look into, is someone else's.
Account accountOf(HANDLE process) {
  static const std::vector<unsigned char> own = tokenUser(GetCurrentProcess());
  if (process == nullptr || own.empty())
    return process == nullptr ? Account::otherUser : Account::unknown;
  const std::vector<unsigned char> theirs = tokenUser(process);
  return !theirs.empty() && theirs == own ? Account::thisUser : Account::otherUser;
}

}  // namespace

std::optional<ListenerOwner> WindowsPlatform::listenerOwner(const std::string& address, int port) {
  sockaddr_storage at{};
  int length = 0;
  if (!socketAddress(address, port, at, length)) return std::nullopt;
  ListenerOwner owner;
  owner.pid = ownerOf(at);
  if (owner.pid == 0) return std::nullopt;
  // The limited right is granted for other accounts' processes too; the
  // system's own (pid 4) stays unnamed.
  OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, owner.pid));
  std::wstring path(32768, L'\0');
  DWORD size = DWORD(path.size());
  if (process && QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) {
    owner.program = narrow(path.data(), size);
  }
  owner.account = accountOf(process.get());
  return owner;
}

}  // namespace velmo
