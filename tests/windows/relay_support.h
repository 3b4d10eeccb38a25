#pragma once
// Plain blocking sockets for the relay's tests: a server on 127.0.0.1, a
// client of [::1]. Every wait ends after 20 s, so a broken relay fails a test
// rather than hanging it.

#include "platform/windows/sockets.h"

#include <string>

namespace velmo::wintest {

inline void timeLimit(SOCKET s) {
  DWORD ms = 20'000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

// Port 0: one the system picks.
inline OwnedSocket bound(const char* address, int port) {
  sockaddr_storage at{};
  int length = 0;
  if (!winsockReady() || !socketAddress(address, port == 0 ? 1 : port, at, length)) return {};
  if (port == 0)
    reinterpret_cast<sockaddr_in&>(at).sin_port = 0;  // the same place in both families
  OwnedSocket s(socket(at.ss_family, SOCK_STREAM, IPPROTO_TCP));
  if (s && bind(s.get(), reinterpret_cast<sockaddr*>(&at), length) != 0) s.reset();
  return s;
}

// A port free on 127.0.0.1 and on [::1], from the system's ephemeral ones.
inline int freePort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    OwnedSocket s = bound("127.0.0.1", 0);
    sockaddr_in at{};
    int length = sizeof at;
    if (!s || getsockname(s.get(), reinterpret_cast<sockaddr*>(&at), &length) != 0) continue;
    const int port = ntohs(at.sin_port);
    if (bound("::1", port)) return port;
  }
  return 0;
}

inline OwnedSocket listenOn(const char* address, int port) {
  OwnedSocket s = bound(address, port);
  if (s && listen(s.get(), 16) != 0) s.reset();
  return s;
}

inline OwnedSocket acceptOne(SOCKET listener) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(listener, &ready);
  timeval limit{20, 0};
  if (select(0, &ready, nullptr, nullptr, &limit) != 1) return {};
  OwnedSocket c(accept(listener, nullptr, nullptr));
  if (c) timeLimit(c.get());
  return c;
}

inline OwnedSocket connectTo(const char* address, int port) {
  sockaddr_storage at{};
  int length = 0;
  if (!winsockReady() || !socketAddress(address, port, at, length)) return {};
  OwnedSocket s(socket(at.ss_family, SOCK_STREAM, IPPROTO_TCP));
  if (s && connect(s.get(), reinterpret_cast<sockaddr*>(&at), length) != 0) s.reset();
  if (s) timeLimit(s.get());
  return s;
}

inline bool sendAll(SOCKET s, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const int n = send(s, bytes.data() + sent, int(bytes.size() - sent), 0);
    if (n <= 0) return false;
    sent += std::size_t(n);
  }
  return true;
}

// Everything until the other side's end; a failure, or 20 s of silence, adds
// "[error N]", so that what never ended never reads as a whole answer.
inline std::string readAll(SOCKET s) {
  std::string out;
  char buffer[8192];
  int n;
  while ((n = recv(s, buffer, sizeof buffer, 0)) > 0) out.append(buffer, std::size_t(n));
  if (n < 0) out += "[error " + std::to_string(WSAGetLastError()) + "]";
  return out;
}

// Reads until the other side's end: whether that end was a reset. Windows
// says so in recv's error; Wine gives 0 there as for an orderly end, and
// only a poll tells the two apart.
inline bool endsWithReset(SOCKET s) {
  char buffer[512];
  int n;
  while ((n = recv(s, buffer, sizeof buffer, 0)) > 0) {
  }
  if (n < 0) return WSAGetLastError() == WSAECONNRESET;
  WSAPOLLFD poll{s, POLLRDNORM, 0};
  return WSAPoll(&poll, 1, 0) == 1 && (poll.revents & POLLERR) != 0;
}

}  // namespace velmo::wintest
