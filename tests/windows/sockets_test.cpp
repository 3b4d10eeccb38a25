// The relay of [::1] to 127.0.0.1 for real, at a free port of its own (never
// 3001): what reaches the server, what comes back, half-closes, resets, and
// who else may bind the address. The tray loop's side (no thread while idle,
// served while a menu is open) is in tray_test.cpp.

#include "platform/windows/sockets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/unicode.h"
#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"
#include "relay_support.h"
#include "test_support.h"

namespace {

using velmo::wintest::acceptOne;
using velmo::wintest::connectTo;
using velmo::wintest::endsWithReset;
using velmo::wintest::freePort;
using velmo::wintest::listenOn;
using velmo::wintest::readAll;
using velmo::wintest::sendAll;
using velmo::wintest::threadCount;

// A platform that lives as long as the process: its relay does too.
velmo::WindowsPlatform& platform() {
  static auto* p = new velmo::WindowsPlatform;
  return *p;
}

// [::1] at the port relayed to 127.0.0.1 there, each connection as `admit` says.
velmo::RelayResult relayAt(
    int port, std::function<bool()> admit = [] { return true; },
    const velmo::RelayLimits& limits = {}) {
  return platform().relay("::1", "127.0.0.1", port, std::move(admit), limits);
}

struct Relayed {
  int port = freePort();
  velmo::RelayResult taken = relayAt(port);
};

TEST(Relay, HoldsTheAddressAgainstEveryOtherBind) {
  Relayed r;
  ASSERT_EQ(r.taken.outcome, velmo::RelayOutcome::listening) << r.taken.error.value_or("");
  EXPECT_EQ(relayAt(r.port).outcome, velmo::RelayOutcome::addressInUse);
  for (bool reuse : {false, true}) {
    velmo::OwnedSocket other(socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP));
    BOOL on = TRUE;
    if (reuse) {
      setsockopt(other.get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on),
                 sizeof on);
    }
    sockaddr_storage at{};
    int length = 0;
    ASSERT_TRUE(velmo::socketAddress("::1", r.port, at, length));
    EXPECT_NE(bind(other.get(), reinterpret_cast<sockaddr*>(&at), length), 0)
        << "SO_REUSEADDR " << reuse;
  }
  EXPECT_EQ(relayAt(0).outcome, velmo::RelayOutcome::failed);
  EXPECT_EQ(platform().relay("localhost", "127.0.0.1", r.port, [] { return true; }, {}).outcome,
            velmo::RelayOutcome::failed)
      << "a name is never looked up";
}

TEST(Relay, PassesBothWaysWithHalfClosesInBetween) {
  Relayed r;
  ASSERT_EQ(r.taken.outcome, velmo::RelayOutcome::listening);
  velmo::OwnedSocket server = listenOn("127.0.0.1", r.port);
  std::string request;
  std::thread serve([&] {
    velmo::OwnedSocket c = acceptOne(server.get());
    request = readAll(c.get());  // until the client's half-close
    sendAll(c.get(), "HTTP/1.1 200 OK\r\n\r\nour page");
  });
  velmo::OwnedSocket client = connectTo("::1", r.port);
  ASSERT_TRUE(client);
  sendAll(client.get(), "GET / HTTP/1.1\r\n\r\n");
  shutdown(client.get(), SD_SEND);
  EXPECT_EQ(readAll(client.get()), "HTTP/1.1 200 OK\r\n\r\nour page");
  serve.join();
  EXPECT_EQ(request, "GET / HTTP/1.1\r\n\r\n");
}

TEST(Relay, CarriesMegabytesBothWaysAtOnce) {
  Relayed r;
  ASSERT_EQ(r.taken.outcome, velmo::RelayOutcome::listening);
  velmo::OwnedSocket server = listenOn("127.0.0.1", r.port);
  // An echo: it reads and writes at the same time, as a relay that waited on
  // one side would not let it.
  std::thread echo([&] {
    velmo::OwnedSocket c = acceptOne(server.get());
    char buffer[8192];
    for (int n; (n = recv(c.get(), buffer, sizeof buffer, 0)) > 0;) {
      sendAll(c.get(), std::string(buffer, std::size_t(n)));
    }
    shutdown(c.get(), SD_SEND);
  });
  std::string sent;
  for (int i = 0; sent.size() < 4u << 20; ++i) sent += std::to_string(i) + ",";
  velmo::OwnedSocket client = connectTo("::1", r.port);
  ASSERT_TRUE(client);
  std::string back;
  std::thread reader([&] { back = readAll(client.get()); });
  sendAll(client.get(), sent);
  shutdown(client.get(), SD_SEND);
  reader.join();
  echo.join();
  EXPECT_EQ(back.size(), sent.size());
  EXPECT_TRUE(back == sent);
}

TEST(Relay, AResetOnEitherSideResetsTheOther) {
  Relayed r;
  ASSERT_EQ(r.taken.outcome, velmo::RelayOutcome::listening);
  velmo::OwnedSocket server = listenOn("127.0.0.1", r.port);

  // The server fails.
  std::thread failing([&] {
    velmo::OwnedSocket c = acceptOne(server.get());
    char b;
    recv(c.get(), &b, 1, 0);
    linger hard{1, 0};
    setsockopt(c.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
  });
  velmo::OwnedSocket client = connectTo("::1", r.port);
  ASSERT_TRUE(client);
  sendAll(client.get(), "x");
  failing.join();
  EXPECT_TRUE(endsWithReset(client.get()));

  // The client fails: the server sees a reset, not an orderly end.
  bool reset = false;
  std::thread watching([&] {
    velmo::OwnedSocket c = acceptOne(server.get());
    reset = endsWithReset(c.get());
  });
  velmo::OwnedSocket second = connectTo("::1", r.port);
  ASSERT_TRUE(second);
  sendAll(second.get(), "y");
  Sleep(200);
  linger hard{1, 0};
  setsockopt(second.get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
             sizeof hard);
  second.reset();
  watching.join();
  EXPECT_TRUE(reset);

  // An orderly end is no reset.
  std::thread orderly([&] { acceptOne(server.get()); });
  velmo::OwnedSocket third = connectTo("::1", r.port);
  ASSERT_TRUE(third);
  orderly.join();
  EXPECT_FALSE(endsWithReset(third.get()));
}

TEST(Relay, AConnectionToAServerThatIsNotRunningClosesAtOnce) {
  Relayed r;
  ASSERT_EQ(r.taken.outcome, velmo::RelayOutcome::listening);
  velmo::OwnedSocket client = connectTo("::1", r.port);
  ASSERT_TRUE(client) << "the relay takes it";
  const ULONGLONG start = GetTickCount64();
  char b;
  EXPECT_LE(recv(client.get(), &b, 1, 0), 0);
  EXPECT_LT(GetTickCount64() - start, 3000u);
}

// The relay's own listening socket, found among this process's handles (a
// socket is one): the one that listens on [::1] at the port.
SOCKET listenerAt(int port) {
  for (UINT_PTR h = 4; h < 0x10000; h += 4) {
    sockaddr_in6 at{};
    int length = sizeof at;
    BOOL listening = FALSE;
    int size = sizeof listening;
    if (getsockname(SOCKET(h), reinterpret_cast<sockaddr*>(&at), &length) != 0 ||
        at.sin6_family != AF_INET6 || ntohs(at.sin6_port) != port ||
        getsockopt(SOCKET(h), SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening),
                   &size) != 0 ||
        !listening) {
      continue;
    }
    return SOCKET(h);
  }
  return INVALID_SOCKET;
}

// Under Wine a bind beside a listener fails with the option or without it, so
// only the option itself, read back, shows that the relay asked for it.
TEST(Relay, ItsListeningSocketHoldsTheAddressExclusively) {
  Relayed r;
  ASSERT_EQ(r.taken.outcome, velmo::RelayOutcome::listening);
  const SOCKET s = listenerAt(r.port);
  ASSERT_NE(s, INVALID_SOCKET) << "the relay's socket among the process's handles";
  BOOL exclusive = FALSE;
  int size = sizeof exclusive;
  ASSERT_EQ(
      getsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&exclusive), &size),
      0);
  EXPECT_TRUE(exclusive);
  // A socket of its own, for contrast: the option is off until set.
  velmo::OwnedSocket plain(socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP));
  exclusive = TRUE;
  ASSERT_EQ(getsockopt(plain.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                       reinterpret_cast<char*>(&exclusive), &size),
            0);
  EXPECT_FALSE(exclusive);
}

// Whether the server behind 127.0.0.1 has a connection waiting, within `ms`.
bool queued(SOCKET server, int ms) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(server, &ready);
  timeval limit{ms / 1000, (ms % 1000) * 1000};
  return select(0, &ready, nullptr, nullptr, &limit) == 1;
}

TEST(Relay, AConnectionTheLauncherDoesNotAdmitIsResetAndNeverReachesTheServer) {
  std::atomic<bool> admitted{false};
  std::atomic<int> asked{0};
  const int port = freePort();
  ASSERT_EQ(relayAt(port,
                    [&] {
                      ++asked;
                      return admitted.load();
                    })
                .outcome,
            velmo::RelayOutcome::listening);
  velmo::OwnedSocket server = listenOn("127.0.0.1", port);
  for (int i = 0; i < 3; ++i) {
    velmo::OwnedSocket client = connectTo("::1", port);
    ASSERT_TRUE(client);
    sendAll(client.get(), "GET / HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(endsWithReset(client.get())) << i;
  }
  EXPECT_FALSE(queued(server.get(), 200)) << "the server never saw one";
  EXPECT_EQ(asked.load(), 3);

  admitted = true;
  std::thread serve([&] {
    velmo::OwnedSocket c = acceptOne(server.get());
    sendAll(c.get(), "our page");
  });
  velmo::OwnedSocket client = connectTo("::1", port);
  ASSERT_TRUE(client);
  EXPECT_EQ(readAll(client.get()), "our page");
  serve.join();
  EXPECT_EQ(asked.load(), 4);
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    Sleep(5);
  }
  return done();
}

// A flood of connections held open: beyond the limit each one is reset as it
// comes, one thread serves those it holds, and once the flood ends the relay
// serves as before.
TEST(Relay, AFloodBeyondItsLimitIsRefusedAndTheRelayServesAfterIt) {
  constexpr int kLimit = 8, kFlood = 40;
  velmo::RelayLimits limits;
  limits.connections = kLimit;
  const int port = freePort();
  ASSERT_EQ(relayAt(
                port, [] { return true; }, limits)
                .outcome,
            velmo::RelayOutcome::listening);
  velmo::OwnedSocket server = listenOn("127.0.0.1", port);
  Sleep(200);
  const int before = threadCount();

  std::vector<velmo::OwnedSocket> held, served;
  for (int i = 0; i < kLimit; ++i) {
    held.push_back(connectTo("::1", port));
    ASSERT_TRUE(held.back()) << i;
    served.push_back(acceptOne(server.get()));
    ASSERT_TRUE(served.back()) << i << ": relayed to the server";
  }
  std::vector<velmo::OwnedSocket> refused;
  for (int i = 0; i < kFlood; ++i) refused.push_back(connectTo("::1", port));
  int resets = 0;
  for (auto& c : refused) resets += !c || endsWithReset(c.get());
  EXPECT_EQ(resets, kFlood) << "every one beyond the limit";
  EXPECT_FALSE(queued(server.get(), 200)) << "none of them reached the server";
  EXPECT_LE(threadCount(), before + 1) << "one thread serves them all";

  // What is held still works, both ways.
  sendAll(held[3].get(), "ping");
  char got[4] = {};
  EXPECT_EQ(recv(served[3].get(), got, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(got, 4), "ping");

  // The flood ends; the next request is served.
  held.clear();
  served.clear();
  refused.clear();
  velmo::OwnedSocket client;
  for (int attempt = 0; attempt < 100 && !client; ++attempt) {
    // The relay may not have seen every end yet: a reset then, and again.
    client = connectTo("::1", port);
    ASSERT_TRUE(client);
    sendAll(client.get(), "GET / HTTP/1.1\r\n\r\n");
    shutdown(client.get(), SD_SEND);
    if (!queued(server.get(), 500)) client.reset();
  }
  ASSERT_TRUE(client);
  velmo::OwnedSocket c = acceptOne(server.get());
  EXPECT_EQ(readAll(c.get()), "GET / HTTP/1.1\r\n\r\n");
  sendAll(c.get(), "our page");
  c.reset();
  EXPECT_EQ(readAll(client.get()), "our page");
  EXPECT_TRUE(eventually([&] { return threadCount() <= before; }))
      << "no thread left once no connection is open";
}

// A connection that stalls, open or half-closed, is reset on both sides once
// its limit has passed; one that keeps moving is not.
TEST(Relay, StalledConnectionsEndWithAReset) {
  velmo::RelayLimits limits;
  limits.idleMs = 1500;
  limits.halfClosedMs = 1000;
  const int port = freePort();
  ASSERT_EQ(relayAt(
                port, [] { return true; }, limits)
                .outcome,
            velmo::RelayOutcome::listening);
  velmo::OwnedSocket server = listenOn("127.0.0.1", port);

  velmo::OwnedSocket idle = connectTo("::1", port);
  velmo::OwnedSocket idleServed = acceptOne(server.get());
  velmo::OwnedSocket half = connectTo("::1", port);
  velmo::OwnedSocket halfServed = acceptOne(server.get());
  velmo::OwnedSocket busy = connectTo("::1", port);
  velmo::OwnedSocket busyServed = acceptOne(server.get());
  ASSERT_TRUE(idle && idleServed && half && halfServed && busy && busyServed);
  sendAll(half.get(), "GET / HTTP/1.1\r\n\r\n");
  shutdown(half.get(), SD_SEND);

  // A byte every 100 ms for 3 s, twice the idle limit.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(sendAll(busy.get(), "b")) << i;
    char b = 0;
    ASSERT_EQ(recv(busyServed.get(), &b, 1, 0), 1) << i;
    Sleep(100);
  }
  for (auto* s : {&idle, &idleServed, &half, &halfServed}) {
    EXPECT_TRUE(endsWithReset(s->get())) << "every 20 s at most";
  }
  sendAll(busyServed.get(), "done");
  shutdown(busyServed.get(), SD_SEND);
  shutdown(busy.get(), SD_SEND);
  EXPECT_EQ(readAll(busy.get()), "done");
  EXPECT_EQ(readAll(busyServed.get()), "") << "an orderly end, not a reset";
}

// Wine keeps sockets in its server and gives 0 for every owner: the program
// is then unknown, and the launcher's logic treats it so.
TEST(Listener, NamesTheListeningProcessWhereTheSystemKnowsIt) {
  velmo::WindowsPlatform win;
  const int port = freePort();
  EXPECT_EQ(win.listenerOwner("127.0.0.1", port), std::nullopt) << "nobody listens";
  wchar_t self[MAX_PATH];
  const std::string image = velmo::narrow(self, GetModuleFileNameW(nullptr, self, MAX_PATH));
  for (const char* address : {"127.0.0.1", "::1"}) {
    velmo::OwnedSocket listening = listenOn(address, port);
    ASSERT_TRUE(listening) << address;
    const std::optional<velmo::ListenerOwner> owner = win.listenerOwner(address, port);
    if (velmo::wintest::underWine()) {
      EXPECT_EQ(owner.has_value(), false) << address;
    } else {
      ASSERT_TRUE(owner.has_value()) << address;
      EXPECT_EQ(owner->pid, GetCurrentProcessId()) << address;
      EXPECT_EQ(velmo::toUpper(owner->program), velmo::toUpper(image)) << address;
    }
  }
  EXPECT_EQ(win.listenerOwner("localhost", port).has_value(), false) << "never a name";
  if (!velmo::wintest::underWine()) {
    velmo::OwnedSocket listening = listenOn("127.0.0.1", port);
    EXPECT_EQ(win.listenerOwner("127.0.0.1", port)->account, velmo::Account::thisUser);
  }
}

TEST(HttpStatus, TheStatusLineOfAGetAndNothingWithoutOne) {
  velmo::WindowsPlatform win;
  const int port = freePort();
  EXPECT_EQ(win.httpStatusAt("127.0.0.1", port, "/", 2000), std::nullopt) << "nobody listens";
  struct Case {
    const char* answer;
    std::optional<int> status;
  };
  const Case cases[] = {
      {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", 401},
      {"HTTP/1.0 200 OK\r\n\r\nthe books", 200},
      {"SSH-2.0-OpenSSH\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    velmo::OwnedSocket listening = listenOn("127.0.0.1", port);
    ASSERT_TRUE(listening);
    std::string asked;
    std::thread server([&] {
      velmo::OwnedSocket client(accept(listening.get(), nullptr, nullptr));
      char buffer[1024];
      const int got = recv(client.get(), buffer, sizeof buffer, 0);
      if (got > 0) asked.assign(buffer, std::size_t(got));
      send(client.get(), c.answer, int(std::strlen(c.answer)), 0);
    });
    EXPECT_EQ(win.httpStatusAt("127.0.0.1", port, "/", 5000), c.status) << c.answer;
    server.join();
    EXPECT_EQ(asked.rfind("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n", 0),
              0u)
        << asked;
  }
}

TEST(Bind, AFreePortBindsAndStaysFreeATakenOneDoesNot) {
  velmo::WindowsPlatform win;
  const int port = freePort();
  for (const char* address : {"127.0.0.1", "::1"}) {
    EXPECT_EQ(win.tryBind(address, port), velmo::BindOutcome::free) << address;
    EXPECT_EQ(win.tryBind(address, port), velmo::BindOutcome::free) << address << ": let go again";
    velmo::OwnedSocket listening = listenOn(address, port);
    ASSERT_TRUE(listening) << address;
    EXPECT_EQ(win.tryBind(address, port), velmo::BindOutcome::inUse) << address;
  }
  EXPECT_EQ(win.tryBind("localhost", port), velmo::BindOutcome::failed) << "never a name";
  EXPECT_EQ(win.tryBind("127.0.0.1", 0), velmo::BindOutcome::failed);
}

}  // namespace
