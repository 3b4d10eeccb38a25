// The relay: a listening socket held with SO_EXCLUSIVEADDRUSE for the rest of
// the process's life, whose connections are passed on to another address at
// the same port. While no connection is open, the listening socket waits in
// the wait list (one event through WSAEventSelect) and holds no thread. A
// connection that comes starts one thread, which serves it and every other
// one with WSAPoll, the listening socket among them, and ends with the last:
// a connection costs two sockets and a few bytes, not a thread.

#include "platform/windows/sockets.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/windows/text.h"
#include "platform/windows/waits.h"
#include "platform/windows/windows_platform.h"

namespace velmo {

namespace {

// One direction of a connection: what was read from `from` and is not yet
// written to `to`. Only what the other side could not take at once is kept.
struct Flow {
  SOCKET from = INVALID_SOCKET, to = INVALID_SOCKET;
  std::vector<char> pending;
  std::size_t sent = 0;
  bool ended = false;  // `from` sent its end, and `to` was told so
  // Read only when the last read is all written: the slower side sets the pace.
  bool reading() const { return !ended && pending.empty(); }
};

struct Connection {
  OwnedSocket client, server;
  Flow up, down;  // client to server, server to client
  bool connecting = true;
  ULONGLONG since = 0;               // when bytes last moved, or the connection came
  ULONGLONG quietUntil = 0;          // left out of the poll until then
  int clientAt = -1, serverAt = -1;  // its sockets' places in this round's poll
};

struct Relay {
  OwnedSocket listener;
  OwnedHandle accepted;  // auto-reset: set by WSAEventSelect on FD_ACCEPT
  sockaddr_storage target{};
  int targetLength = 0;
  WaitSet* waits = nullptr;
  std::function<bool()> admit;
  RelayLimits limits;
  // Touched only by whoever serves the listening socket: the relay's thread
  // while it runs, else the wait's continuation; never both at once.
  std::vector<std::unique_ptr<Connection>> open;
};

// Ends a connection with a reset, as a failure on the other side did, and
// leaves no TIME_WAIT behind.
void abort(SOCKET s) {
  linger hard{1, 0};
  setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
  closesocket(s);
}

void abort(Connection& c) {
  if (c.client) abort(c.client.release());
  if (c.server) abort(c.server.release());
}

// Whether the side that just ended did so with a reset. Windows says so in
// recv's error already; Wine returns 0 there as for an orderly end, and only
// a poll still tells them apart.
bool wasReset(SOCKET s) {
  WSAPOLLFD poll{s, POLLRDNORM, 0};
  return WSAPoll(&poll, 1, 0) == 1 && (poll.revents & POLLERR) != 0;
}

bool nonBlocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

// A connection to the target, begun without waiting for it; none when it
// failed at once (the client is then reset).
std::unique_ptr<Connection> begin(OwnedSocket client, const Relay& relay, ULONGLONG now) {
  auto c = std::make_unique<Connection>();
  c->client = std::move(client);
  c->server = OwnedSocket(WSASocketW(relay.target.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                     WSA_FLAG_NO_HANDLE_INHERIT));
  if (!c->server || !nonBlocking(c->client.get()) || !nonBlocking(c->server.get())) {
    abort(*c);
    return nullptr;
  }
  if (connect(c->server.get(), reinterpret_cast<const sockaddr*>(&relay.target),
              relay.targetLength) == 0) {
    c->connecting = false;
  } else if (WSAGetLastError() != WSAEWOULDBLOCK) {
    abort(*c);
    return nullptr;
  }
  c->up.from = c->down.to = c->client.get();
  c->up.to = c->down.from = c->server.get();
  c->since = now;
  return c;
}

// Takes every connection that waits: relayed while there is room and `admit`
// says so, reset at once otherwise. False when the system could not give a
// socket (out of memory, say): the caller then asks again a little later.
// Accepting re-arms the event for connections still queued.
bool takeWaiting(Relay& relay, ULONGLONG now) {
  for (;;) {
    OwnedSocket client(accept(relay.listener.get(), nullptr, nullptr));
    if (!client) {
      const int error = WSAGetLastError();
      // A connection reset before it was taken leaves the others queued.
      if (error == WSAECONNRESET) continue;
      return error == WSAEWOULDBLOCK;
    }
    // An accepted socket takes over the listener's event selection: not wanted here.
    WSAEventSelect(client.get(), nullptr, 0);
    if (relay.open.size() >= std::size_t(relay.limits.connections) || !relay.admit()) {
      abort(client.release());
      continue;
    }
    if (auto c = begin(std::move(client), relay, now)) relay.open.push_back(std::move(c));
  }
}

enum class Step { going, done, failed };

// Moves what it can of one direction. `fromEvents` and `toEvents` are what the
// poll said of its two sockets.
Step move(Flow& f, short fromEvents, short toEvents, std::vector<char>& buffer, bool& moved) {
  if (!f.pending.empty()) {
    if ((toEvents & POLLWRNORM) == 0) return Step::going;
    const int n = send(f.to, f.pending.data() + f.sent, int(f.pending.size() - f.sent), 0);
    if (n < 0) return WSAGetLastError() == WSAEWOULDBLOCK ? Step::going : Step::failed;
    moved = true;
    f.sent += std::size_t(n);
    if (f.sent == f.pending.size()) {
      std::vector<char>().swap(f.pending);  // an idle connection keeps no buffer
      f.sent = 0;
    }
    return Step::going;
  }
  if (f.ended || (fromEvents & (POLLRDNORM | POLLHUP | POLLERR)) == 0) return Step::going;
  const int n = recv(f.from, buffer.data(), int(buffer.size()), 0);
  if (n < 0) return WSAGetLastError() == WSAEWOULDBLOCK ? Step::going : Step::failed;
  moved = true;
  if (n == 0) {
    if (wasReset(f.from)) return Step::failed;
    // A half-close: the other side may still answer.
    f.ended = true;
    shutdown(f.to, SD_SEND);
    return Step::going;
  }
  int sent = send(f.to, buffer.data(), n, 0);
  if (sent < 0) {
    if (WSAGetLastError() != WSAEWOULDBLOCK) return Step::failed;
    sent = 0;
  }
  if (sent < n) f.pending.assign(buffer.data() + sent, buffer.data() + n);
  return Step::going;
}

Step step(Connection& c, short clientEvents, short serverEvents, std::vector<char>& buffer,
          bool& moved) {
  if (c.connecting) {
    if (serverEvents == 0) return Step::going;
    int error = 0;
    int size = sizeof error;
    if ((serverEvents & (POLLERR | POLLHUP | POLLNVAL)) != 0 ||
        getsockopt(c.server.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) !=
            0 ||
        error != 0) {
      return Step::failed;  // nothing listens there: the client learns at once
    }
    c.connecting = false;
    moved = true;
    return Step::going;
  }
  if (((clientEvents | serverEvents) & POLLNVAL) != 0) return Step::failed;
  for (Flow* f : {&c.up, &c.down}) {
    const bool fromClient = f == &c.up;
    const Step s = move(*f, fromClient ? clientEvents : serverEvents,
                        fromClient ? serverEvents : clientEvents, buffer, moved);
    if (s != Step::going) return s;
  }
  const bool over = c.up.ended && c.down.ended && c.up.pending.empty() && c.down.pending.empty();
  return over ? Step::done : Step::going;
}

// When the connection is ended for having stalled.
ULONGLONG deadline(const Connection& c, const RelayLimits& limits) {
  if (c.connecting) return c.since + ULONGLONG(limits.connectMs);
  const bool half = c.up.ended || c.down.ended;
  return c.since + ULONGLONG(half ? limits.halfClosedMs : limits.idleMs);
}

void waitForConnection(Relay* relay);

// The relay's thread: serves every open connection, and takes new ones as
// they come, until none is open; then the wait list has the listening socket again.
void serve(Relay* relay) {
  std::vector<char> buffer(64 * 1024);
  std::vector<WSAPOLLFD> polls;
  ULONGLONG acceptAgainAt = 0;  // after the system ran out of sockets, a pause
  bool waiting = true;          // connections wait to be taken: the event said so, or the poll
  for (;;) {
    ULONGLONG now = GetTickCount64();
    if (waiting && now >= acceptAgainAt && !takeWaiting(*relay, now)) acceptAgainAt = now + 100;
    if (relay->open.empty()) break;

    // Each connection's sockets, for what it waits for; the listening socket first.
    polls.clear();
    const bool accepting = now >= acceptAgainAt;
    if (accepting) polls.push_back({relay->listener.get(), POLLRDNORM, 0});
    ULONGLONG wake = accepting ? ~0ull : acceptAgainAt;
    for (auto& c : relay->open) {
      c->clientAt = c->serverAt = -1;
      wake = std::min(wake, deadline(*c, relay->limits));
      if (now < c->quietUntil) {
        wake = std::min(wake, c->quietUntil);
        continue;
      }
      short client = 0, server = POLLWRNORM;
      if (!c->connecting) {
        client =
            short((c->up.reading() ? POLLRDNORM : 0) | (c->down.pending.empty() ? 0 : POLLWRNORM));
        server =
            short((c->down.reading() ? POLLRDNORM : 0) | (c->up.pending.empty() ? 0 : POLLWRNORM));
      }
      if (client != 0) {
        c->clientAt = int(polls.size());
        polls.push_back({c->client.get(), client, 0});
      }
      if (server != 0) {
        c->serverAt = int(polls.size());
        polls.push_back({c->server.get(), server, 0});
      }
    }
    const INT timeout = wake <= now ? 0 : INT(std::min<ULONGLONG>(wake - now, 60'000));
    const int ready = polls.empty() ? (Sleep(DWORD(timeout)), 0)
                                    : WSAPoll(polls.data(), ULONG(polls.size()), timeout);
    if (ready == SOCKET_ERROR) {
      // Nothing can be served: every connection is reset, and the wait list
      // has the listening socket again.
      for (auto& c : relay->open) abort(*c);
      relay->open.clear();
      break;
    }

    now = GetTickCount64();
    waiting = !accepting || polls[0].revents != 0;
    auto served = [&](std::unique_ptr<Connection>& c) {
      const short client = c->clientAt < 0 ? 0 : polls[std::size_t(c->clientAt)].revents;
      const short server = c->serverAt < 0 ? 0 : polls[std::size_t(c->serverAt)].revents;
      bool moved = false;
      const Step s = step(*c, client, server, buffer, moved);
      if (s == Step::failed || (s == Step::going && !moved && now >= deadline(*c, relay->limits))) {
        abort(*c);
        return true;
      }
      if (s == Step::done) return true;  // both sides ended: closed as they did, in order
      if (moved) {
        c->since = now;
      } else if (((client | server) & POLLHUP) != 0) {
        // Windows keeps saying a side hung up (it sent its end) while the
        // other direction waits to write: not a reason to spin.
        c->quietUntil = now + 20;
      }
      return false;
    };
    relay->open.erase(std::remove_if(relay->open.begin(), relay->open.end(), served),
                      relay->open.end());
  }
  // Out of sockets still: the event would come again at once while connections wait.
  if (acceptAgainAt > GetTickCount64()) Sleep(100);
  waitForConnection(relay);
}

// Resets every connection that waits, when no thread can be had to serve them.
void refuseWaiting(Relay& relay) {
  for (;;) {
    SOCKET s = accept(relay.listener.get(), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      abort(s);
    } else if (WSAGetLastError() != WSAECONNRESET) {
      return;
    }
  }
}

// The listening socket waits in the wait list until a connection comes. The
// continuation is quick, so that no want of threads can lose the wait: the
// address would then answer nothing for good.
void waitForConnection(Relay* relay) {
  relay->waits->add(
      {opaque(relay->accepted.get())},
      [relay](int signalled) {
        if (signalled != 0) return;
        if (!startThread([relay] { serve(relay); })) {
          refuseWaiting(*relay);
          waitForConnection(relay);
        }
      },
      true);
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

RelayResult WindowsPlatform::relay(const std::string& from, const std::string& to, int port,
                                   std::function<bool()> admit, const RelayLimits& limits) {
  auto r = std::make_unique<Relay>();
  r->admit = std::move(admit);
  r->limits = limits;
  sockaddr_storage at{};
  int atLength = 0;
  if (!winsockReady()) return outcome(RelayOutcome::failed, WSASYSNOTREADY);
  if (!r->admit || !socketAddress(from, port, at, atLength) ||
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
  // Also makes the listening socket non-blocking, as the relay's thread needs it.
  if (WSAEventSelect(r->listener.get(), r->accepted.get(), FD_ACCEPT) != 0) {
    return failure(WSAGetLastError());
  }
  r->waits = waits_.get();
  // Lives as long as the process: its socket holds the address until the end.
  // A connection already queued has set the event.
  waitForConnection(r.release());
  return outcome(RelayOutcome::listening);
}

}  // namespace velmo
