#pragma once
// Winsock for the port probe, the listener lookup and the relay.

// Before windows.h, which would otherwise bring the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include "platform/windows/handle.h"

namespace velmo {

struct SocketKind {
  using Type = SOCKET;
  static Type invalid() { return INVALID_SOCKET; }
  static void close(Type s) { closesocket(s); }
};
using OwnedSocket = Owned<SocketKind>;

// Winsock started, once per process.
bool winsockReady();

// A numeric address ("127.0.0.1", "::1") at a port; false for anything else,
// names included: a name would mean a lookup, which may hang.
bool socketAddress(const std::string& text, int port, sockaddr_storage& out, int& length);

}  // namespace velmo
