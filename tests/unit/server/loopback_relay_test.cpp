// Which connections to [::1] the relay carries on to 127.0.0.1: only while
// this launcher's own server runs and has answered, and, where Windows names
// the listener's process, only to that server.

#include "server/loopback_relay.h"

#include <memory>

#include "fixture.h"
#include "server/readiness.h"
#include "server/server.h"

namespace velmo::testing {
namespace {

using LoopbackRelayTest = LauncherTest;

TEST(RelayRule, OnlyToOurServerOnceItAnswered) {
  const std::uint32_t none = 0, server = 1000;
  struct Case {
    const char* name;
    RelayFacts facts;
    bool relayed;
  };
  const Case cases[] = {
      {"no server", {none, false, std::nullopt}, false},
      {"no server, a listener Windows names", {none, false, ListenerOwner{7, "C:\\x.exe"}}, false},
      {"ours, still starting", {server, false, std::nullopt}, false},
      {"ours, answered, owner unknown (Wine)", {server, true, std::nullopt}, true},
      {"ours, answered, named as ours", {server, true, ListenerOwner{server, engine}}, true},
      {"ours, answered, its image unreadable", {server, true, ListenerOwner{server, ""}}, true},
      {"ours, answered, another process listens",
       {server, true, ListenerOwner{7, "C:\\x.exe"}},
       false},
      // Only the process this launcher runs, not just any of this install's engine.
      {"ours, answered, this install's engine as another process",
       {server, true, ListenerOwner{7, engine}},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(relayServes(c.facts), c.relayed) << c.name;
}

// The state the rule reads, each way a server can stand.
TEST_F(LoopbackRelayTest, TheRuleReadsTheServerAsItStandsNow) {
  struct Case {
    const char* name;
    bool server, answered, ended, stopMeant, exiting;
    std::optional<ListenerOwner> owner;
    bool relayed;
    bool looksUp;  // asks the system who listens on 127.0.0.1
  };
  const Case cases[] = {
      {"none", false, false, false, false, false, std::nullopt, false, false},
      {"starting", true, false, false, false, false, std::nullopt, false, false},
      {"answered", true, true, false, false, false, std::nullopt, true, true},
      {"answered, Windows names it", true, true, false, false, false, ListenerOwner{1000, engine},
       true, true},
      {"answered, another listens", true, true, false, false, false,
       ListenerOwner{66, "C:\\tools\\spy.exe"}, false, true},
      {"ended", true, true, true, false, false, std::nullopt, false, false},
      {"stopped for a restore", true, true, false, true, false, std::nullopt, false, false},
      {"the launcher exits", true, true, false, false, true, std::nullopt, false, false},
  };
  // The rule's answer is kept a second for one server: each case's server is
  // another one, never made where the last one was.
  std::vector<std::shared_ptr<ServerProcess>> kept;
  for (const auto& c : cases) {
    Install install;
    FakePlatform& f = install.fake;
    f.listener = [&c](const std::string&) { return c.owner; };
    {
      std::lock_guard lock(serverMu);
      if (c.server) {
        serverCmd = std::make_shared<ServerProcess>();
        serverCmd->pid = 1000;
        serverCmd->answered = c.answered;
        serverCmd->ended = c.ended;
        serverCmd->stopMeant = c.stopMeant;
      }
      stopping = c.exiting;
    }
    EXPECT_EQ(relayAdmits(), c.relayed) << c.name;
    EXPECT_EQ(f.listenerLookups,
              c.looksUp ? std::vector<std::string>{"127.0.0.1:3001"} : std::vector<std::string>{})
        << c.name;
    std::lock_guard lock(serverMu);
    kept.push_back(serverCmd);
    serverCmd.reset();
    stopping = false;
  }
}

// Asking who listens costs tens of milliseconds under Wine, and a browser
// opens a connection for nearly every request: the answer holds for a second,
// for the server it was about.
TEST_F(LoopbackRelayTest, WhoListensIsAskedAtMostOnceASecondForOneServer) {
  std::optional<ListenerOwner> owner = ListenerOwner{1000, engine};
  fake.listener = [&](const std::string&) { return owner; };
  auto serve = [](std::uint32_t pid) {
    std::lock_guard lock(serverMu);
    serverCmd = std::make_shared<ServerProcess>();
    serverCmd->pid = pid;
    serverCmd->answered = true;
  };
  auto lookups = [&] {
    std::lock_guard l(fake.mu);
    return fake.listenerLookups.size();
  };
  serve(1000);
  EXPECT_TRUE(relayAdmits());
  EXPECT_TRUE(relayAdmits());
  fake.clock += 999;
  EXPECT_TRUE(relayAdmits());
  EXPECT_EQ(lookups(), 1u);

  owner = ListenerOwner{66, "C:\\tools\\spy.exe"};
  fake.clock += 1;
  EXPECT_FALSE(relayAdmits()) << "asked again after a second";
  EXPECT_EQ(lookups(), 2u);
  EXPECT_FALSE(relayAdmits());
  EXPECT_EQ(lookups(), 2u);

  // Another server of ours (with the same process id, as Wine gives them
  // again at once) is asked about at once.
  owner = ListenerOwner{1000, engine};
  serve(1000);
  EXPECT_TRUE(relayAdmits());
  EXPECT_EQ(lookups(), 3u);
  std::lock_guard lock(serverMu);
  serverCmd.reset();
}

// Through the launcher: the relay is given the rule and the launcher's limits,
// and follows the server from its start to its unexpected end.
TEST_F(LoopbackRelayTest, ConnectionsAreRelayedFromTheAnswerToTheEnd) {
  bool listening = false;
  fake.portAnswers = [&] { return listening; };
  fake.onStart = [&](const ProcessSpec&) {
    listening = true;
    return Started{};
  };
  ASSERT_TRUE(ensureServer());
  {
    std::lock_guard l(fake.mu);
    ASSERT_TRUE(fake.relayLimits);
    EXPECT_EQ(fake.relayLimits->connections, 256);
    EXPECT_EQ(fake.relayLimits->idleMs, 120'000);
    EXPECT_EQ(fake.relayLimits->halfClosedMs, 30'000);
    EXPECT_EQ(fake.relayLimits->connectMs, 5'000);
  }
  EXPECT_TRUE(fake.relayConnection());

  // Our server ends, and another program takes 127.0.0.1:3001 at once.
  fake.listener = [](const std::string&) -> std::optional<ListenerOwner> { return std::nullopt; };
  const Handle server = lastStarted().handle;
  fake.endProcess(server, 1);
  ASSERT_NE(restartTimer(), 0u) << "its restart waits";
  EXPECT_FALSE(fake.relayConnection()) << "nothing of ours listens there any more";
}

}  // namespace
}  // namespace velmo::testing
