// The relay of [::1] to 127.0.0.1 for real, at a free port of its own (never
// 3001): what reaches the server, what comes back, half-closes, resets, and
// who else may bind the address. The tray loop's side (no thread while idle,
// served while a menu is open) is in tray_test.cpp.

#include "platform/windows/sockets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"
#include "relay_support.h"
#include "test_support.h"
#include "unicode.h"

namespace {

using velmo::wintest::acceptOne;
using velmo::wintest::connectTo;
using velmo::wintest::endsWithReset;
using velmo::wintest::freePort;
using velmo::wintest::listenOn;
using velmo::wintest::readAll;
using velmo::wintest::sendAll;

// A platform that lives as long as the process: its relay does too.
velmo::WindowsPlatform& platform() {
  static auto* p = new velmo::WindowsPlatform;
  return *p;
}

struct Relayed {
  int port = freePort();
  velmo::RelayResult taken = platform().relay("::1", "127.0.0.1", port);
};

TEST(Relay, HoldsTheAddressAgainstEveryOtherBind) {
  Relayed r;
  ASSERT_EQ(r.taken.outcome, velmo::RelayOutcome::listening) << r.taken.error.value_or("");
  EXPECT_EQ(platform().relay("::1", "127.0.0.1", r.port).outcome,
            velmo::RelayOutcome::addressInUse);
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
  EXPECT_EQ(platform().relay("::1", "127.0.0.1", 0).outcome, velmo::RelayOutcome::failed);
  EXPECT_EQ(platform().relay("localhost", "127.0.0.1", r.port).outcome, velmo::RelayOutcome::failed)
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
}

}  // namespace
