// Sockets: the port probe, and what the listener lookup and the relay share with it.

#include "platform/windows/sockets.h"

#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"

namespace velmo {

// The first caller runs WSAStartup and the outcome, failure included, is kept for the rest of the
// process. The functions below test it before their first socket call.
bool winsockReady() {
  // Once per process; the static's initialisation is thread-safe.
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

// Takes numeric addresses only, IPv4 first and then IPv6; a host name gives false, as no lookup is
// made. Port 0 is refused, since a bind to it would let the system pick a port. The length is set
// only on success, and callers create their socket from the family stored here.
bool socketAddress(const std::string& text, int port, sockaddr_storage& out, int& length) {
  if (port <= 0 || port > 65535) return false;
  out = {};
  const std::wstring wide = widen(text);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (InetPtonW(AF_INET, wide.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(u_short(port));
    length = sizeof *v4;
    return true;
  }
  if (InetPtonW(AF_INET6, wide.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(u_short(port));
    length = sizeof *v6;
    return true;
  }
  return false;
}

// The socket is made non-blocking before connect, so that select, not the system's own connect
// timeout, bounds the wait.
bool WindowsPlatform::tcpConnect(const std::string& address, int port, int timeoutMs) {
  sockaddr_storage target{};
  int length = 0;
  if (!winsockReady() || !socketAddress(address, port, target, length)) return false;

  OwnedSocket s(socket(target.ss_family, SOCK_STREAM, IPPROTO_TCP));
  u_long nonBlocking = 1;
  if (!s || ioctlsocket(s.get(), FIONBIO, &nonBlocking) != 0) return false;
  if (connect(s.get(), reinterpret_cast<const sockaddr*>(&target), length) == 0) {
    return true;
  }
  if (WSAGetLastError() != WSAEWOULDBLOCK) return false;

  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s.get(), &writable);
  // Winsock reports a failed non-blocking connect in the except set, not as writable; without this
  // set a refusal would look like a timeout and take the whole wait.
  FD_SET(s.get(), &failed);
  int ms = timeoutMs < 0 ? 0 : timeoutMs;
  // 1500 ms becomes 1 s and 500000 µs; zero or a negative timeout makes select a single poll.
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  if (select(0, nullptr, &writable, &failed, &limit) <= 0) return false;
  if (!FD_ISSET(s.get(), &writable)) return false;
  int error = 0;
  int size = sizeof error;
  if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) {
    return false;
  }
  return error == 0;
}

// The answer holds only for the moment of the call: the probing socket is not kept, so another
// process may take the port afterwards.
BindOutcome WindowsPlatform::tryBind(const std::string& address, int port) {
  sockaddr_storage at{};
  int length = 0;
  if (!winsockReady() || !socketAddress(address, port, at, length)) return BindOutcome::failed;
  OwnedSocket s(socket(at.ss_family, SOCK_STREAM, IPPROTO_TCP));
  BOOL exclusive = TRUE;
  const bool bound = s &&
                     setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                                reinterpret_cast<const char*>(&exclusive), sizeof exclusive) == 0 &&
                     bind(s.get(), reinterpret_cast<const sockaddr*>(&at), length) == 0 &&
                     listen(s.get(), 1) == 0;
  if (bound) return BindOutcome::free;
  // The chain above stops at its first failing call, so this error belongs to that call.
  switch (WSAGetLastError()) {
    case WSAEADDRINUSE:
    case WSAEACCES:  // held exclusively by another socket, or in a range the system reserved
      return BindOutcome::inUse;
    case WSAEAFNOSUPPORT:
    case WSAEADDRNOTAVAIL:
      return BindOutcome::noSuchAddress;
    default:
      return BindOutcome::failed;
  }
}

// The timeout applies to each send and recv separately, not to the exchange as a whole.
std::optional<int> WindowsPlatform::httpStatusAt(const std::string& address, int port,
                                                 const std::string& path, int timeoutMs) {
  sockaddr_storage target{};
  int length = 0;
  if (!winsockReady() || !socketAddress(address, port, target, length)) return std::nullopt;
  OwnedSocket s(socket(target.ss_family, SOCK_STREAM, IPPROTO_TCP));
  if (!s) return std::nullopt;
  // At least 1, because Winsock takes 0 as no timeout at all.
  const DWORD limit = DWORD(timeoutMs < 1 ? 1 : timeoutMs);
  setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
  // On the loopback a connection is taken or refused at once.
  if (connect(s.get(), reinterpret_cast<const sockaddr*>(&target), length) != 0) {
    return std::nullopt;
  }
  // An IPv6 address needs brackets to set it apart from the port: ::1 with port 8080 gives
  // [::1]:8080.
  const std::string host = target.ss_family == AF_INET6 ? "[" + address + "]" : address;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" +
                              std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  if (send(s.get(), request.data(), int(request.size()), 0) != int(request.size())) {
    return std::nullopt;
  }
  std::string head;
  char buffer[512];
  // The status line may arrive in pieces, so reading goes on until a newline, 4096 bytes, or an
  // end or error; whatever came by then is still parsed.
  while (head.find('\n') == std::string::npos && head.size() < 4096) {
    const int got = recv(s.get(), buffer, sizeof buffer, 0);
    if (got <= 0) break;
    head.append(buffer, std::size_t(got));
  }
  // "HTTP/1.1 401 Unauthorized"
  if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12 || head[8] != ' ') return std::nullopt;
  int status = 0;
  // Indexes 9 to 11 hold the three digits: for 401 the status grows 4, 40, 401.
  for (std::size_t i = 9; i < 12; ++i) {
    if (head[i] < '0' || head[i] > '9') return std::nullopt;
    status = status * 10 + (head[i] - '0');
  }
  return status;
}

}  // namespace velmo
