// The relay: a listening socket held with SO_EXCLUSIVEADDRUSE for the rest of
// the process's life, whose connections are passed on to another address at
// the same port. The listening socket is served from the wait list (one event
// through WSAEventSelect), so it holds no thread while idle; each open
// connection has one thread that moves bytes both ways.

#include "platform/windows/sockets.h"

#include <memory>
#include <vector>

#include "platform/windows/text.h"
#include "platform/windows/waits.h"
#include "platform/windows/windows_platform.h"

namespace velmo {

namespace {

struct Relay {
  OwnedSocket listener;
  OwnedHandle accepted;  // auto-reset: set by WSAEventSelect on FD_ACCEPT
  sockaddr_storage target{};
  int targetLength = 0;
  WaitSet* waits = nullptr;
};

// Ends a connection with a reset, as a failure on the other side did, and
// leaves no TIME_WAIT behind.
void abort(SOCKET s) {
  linger hard{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
  closesocket(s);
}

// Whether the side that just ended did so with a reset. Windows says so in
// recv's error already; Wine returns 0 there as for an orderly end, and only
// a poll still tells them apart.
bool wasReset(SOCKET s) {
  WSAPOLLFD poll{s, POLLRDNORM, 0};
  return WSAPoll(&poll, 1, 0) == 1 && (poll.revents & POLLERR) != 0;
}

// One direction of a connection: what was read from `from` and is not yet
// written to `to`.
struct Flow {
  SOCKET from = INVALID_SOCKET, to = INVALID_SOCKET;
  std::vector<char> data = std::vector<char>(64 * 1024);
  int size = 0, sent = 0;
  bool ended = false;  // `from` sent its end, and `to` was told so
};

// False when either side failed: the caller then resets both.
bool pump(SOCKET client, SOCKET server) {
  Flow flows[2];
  flows[0].from = flows[1].to = client;
  flows[0].to = flows[1].from = server;
  for (;;) {
    fd_set readable, writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    bool open = false;
    for (const Flow& f : flows) {
      // Read only when the last read is all written: the slower side sets the pace.
      if (f.sent < f.size) {
        FD_SET(f.to, &writable);
      } else if (!f.ended) {
        FD_SET(f.from, &readable);
      }
      open |= !f.ended || f.sent < f.size;
    }
    if (!open) return true;
    if (select(0, &readable, &writable, nullptr, nullptr) <= 0) return false;
    for (Flow& f : flows) {
      if (FD_ISSET(f.from, &readable)) {
        const int n = recv(f.from, f.data.data(), int(f.data.size()), 0);
        if (n > 0) {
          f.size = n;
          f.sent = 0;
        } else if (n == 0) {
          if (wasReset(f.from)) return false;
          // A half-close: the other side may still answer.
          f.ended = true;
          shutdown(f.to, SD_SEND);
        } else if (WSAGetLastError() != WSAEWOULDBLOCK) {
          return false;
        }
      }
      if (FD_ISSET(f.to, &writable)) {
        const int n = send(f.to, f.data.data() + f.sent, f.size - f.sent, 0);
        if (n > 0) {
          f.sent += n;
        } else if (WSAGetLastError() != WSAEWOULDBLOCK) {
          return false;
        }
      }
    }
  }
}

void relayConnection(OwnedSocket client, const Relay& relay) {
  // An accepted socket takes over the listener's event selection: not wanted here.
  WSAEventSelect(client.get(), nullptr, 0);
  OwnedSocket server(WSASocketW(relay.target.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_NO_HANDLE_INHERIT));
  // Nothing listens there (the server is not running): the client learns at once.
  if (!server || connect(server.get(), reinterpret_cast<const sockaddr*>(&relay.target),
                         relay.targetLength) != 0) {
    abort(client.release());
    return;
  }
  u_long nonBlocking = 1;
  const bool ok = ioctlsocket(client.get(), FIONBIO, &nonBlocking) == 0 &&
                  ioctlsocket(server.get(), FIONBIO, &nonBlocking) == 0 &&
                  pump(client.get(), server.get());
  if (!ok) {
    abort(client.release());
    abort(server.release());
  }
}

// Takes every connection waiting, listens for the next ones, and relays what
// it took: the last on this task's own thread, any others on threads of their
// own (a thread's start is dear under Wine). Accepting re-arms the event for
// connections still queued.
void acceptAll(Relay* relay) {
  std::vector<std::shared_ptr<OwnedSocket>> taken;  // closed even if no thread starts
  for (;;) {
    SOCKET raw = accept(relay->listener.get(), nullptr, nullptr);
    if (raw == INVALID_SOCKET) {
      const int error = WSAGetLastError();
      // A connection reset before it was taken leaves the others queued.
      if (error == WSAECONNRESET) continue;
      // Out of sockets, say: the event comes again at once while connections
      // wait, so pause rather than spin.
      if (error != WSAEWOULDBLOCK) Sleep(100);
      break;
    }
    taken.push_back(std::make_shared<OwnedSocket>(raw));
  }
  relay->waits->add({opaque(relay->accepted.get())}, [relay](int signalled) {
    if (signalled == 0) acceptAll(relay);
  });
  for (std::size_t i = 0; i + 1 < taken.size(); ++i) {
    startThread([client = taken[i], relay] { relayConnection(std::move(*client), *relay); });
  }
  if (!taken.empty()) relayConnection(std::move(*taken.back()), *relay);
}

RelayResult outcome(RelayOutcome what, int code = 0) {
  RelayResult r;
  r.outcome = what;
  if (what == RelayOutcome::failed) r.error = systemMessage(DWORD(code));
  return r;
}

// What a failed socket, bind or listen call means for the relay.
RelayResult failure(int code) {
  switch (code) {
    case WSAEADDRINUSE:
    case WSAEACCES:  // another socket holds it exclusively, or the system reserved the port
      return outcome(RelayOutcome::addressInUse);
    case WSAEAFNOSUPPORT:
    case WSAEADDRNOTAVAIL:
      return outcome(RelayOutcome::noSuchAddress);
    default:
      return outcome(RelayOutcome::failed, code);
  }
}

}  // namespace

RelayResult WindowsPlatform::relay(const std::string& from, const std::string& to, int port) {
  auto r = std::make_unique<Relay>();
  sockaddr_storage at{};
  int atLength = 0;
  if (!winsockReady()) return outcome(RelayOutcome::failed, WSASYSNOTREADY);
  if (!socketAddress(from, port, at, atLength) ||
      !socketAddress(to, port, r->target, r->targetLength)) {
    return outcome(RelayOutcome::failed, WSAEINVAL);
  }
  // Not inheritable: a child started meanwhile must never hold the address.
  r->listener = OwnedSocket(
      WSASocketW(at.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!r->listener) return failure(WSAGetLastError());
  // Nobody else may bind this address while we hold it, SO_REUSEADDR or not.
  BOOL exclusive = TRUE;
  if (setsockopt(r->listener.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0 ||
      bind(r->listener.get(), reinterpret_cast<const sockaddr*>(&at), atLength) != 0 ||
      listen(r->listener.get(), SOMAXCONN) != 0) {
    return failure(WSAGetLastError());
  }
  r->accepted = OwnedHandle(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!r->accepted) return outcome(RelayOutcome::failed, int(GetLastError()));
  if (WSAEventSelect(r->listener.get(), r->accepted.get(), FD_ACCEPT) != 0) {
    return failure(WSAGetLastError());
  }
  r->waits = waits_.get();
  // Lives as long as the process: its socket holds the address until the end.
  acceptAll(r.release());
  return outcome(RelayOutcome::listening);
}

}  // namespace velmo
