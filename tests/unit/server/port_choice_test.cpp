/*
 * Checks how a start finds its port between 3001 and 3099 and keeps to it afterwards. choosePort
 * decides from the recorded port, whether an address was in use before, and a test for free ports;
 * portFree is that test against the system, and port.txt holds the result. settlePort joins them:
 * it sets the globals portNumber and port, from which object names and addresses are built, writes
 * the record and leaves a notice to be taken once. wire turns a Loopback into the FakePlatform's
 * answers and has to run before the call under test.
 */
#include "server/port_choice.h"

#include <set>

#include "fixture.h"
#include "server/access_key.h"

namespace velmo::testing {
namespace {

using PortChoiceTest = LauncherTest;

// The record is written under this name plus ".partial" and then renamed, so the tests also look
// for a leftover of that name.
const std::string record = std::string(dataFolder) + "\\port.txt";

// The double's loopback: the ports something answers on, the ports that
// cannot be bound (a range that Windows reserved binds nowhere, and answers
// nothing), and whether the system has [::1].
struct Loopback {
  // A port in `answering` is taken on both loopbacks, one in `answeringOnIpv6Only` just on [::1].
  // A port in `reserved` gives itself away only when it is bound.
  std::set<int> answering, reserved, answeringOnIpv6Only;
  bool ipv6 = true;
};

// The callbacks copy `net`, so a temporary such as taken({3001}) may be passed, but they refer to
// `fake`, which has to outlive them. A second call replaces the answers of the first.
void wire(FakePlatform& fake, const Loopback& net) {
  fake.answersAt = nullptr;
  fake.portAnswers = [] { return false; };
  fake.answersAt = [&fake, net](const std::string& address) {
    // The port of the last probe, from the double's record of it.
    std::string last;
    {
      std::lock_guard l(fake.mu);
      // Relies on the double recording a probe before it asks for the answer; otherwise this would
      // be the port of the probe before.
      last = fake.ports.back();
    }
    const int at = std::stoi(last.substr(last.rfind(':') + 1));
    return net.answering.count(at) > 0 || (address == "::1" && net.answeringOnIpv6Only.count(at));
  };
  fake.bindAnswer = [net](const std::string& address, int at) {
    // Comes first because without [::1] no port can be bound there, whatever the sets say. A
    // reserved port then still shows on 127.0.0.1.
    if (address == "::1" && !net.ipv6) return BindOutcome::noSuchAddress;
    if (net.reserved.count(at) || net.answering.count(at)) return BindOutcome::inUse;
    if (address == "::1" && net.answeringOnIpv6Only.count(at)) return BindOutcome::inUse;
    return BindOutcome::free;
  };
}

Loopback taken(std::set<int> ports) {
  Loopback net;
  net.answering = std::move(ports);
  return net;
}

Loopback reservedAt(std::set<int> ports) {
  Loopback net;
  net.reserved = std::move(ports);
  return net;
}

// Both ends are included: range(3001, 3098) leaves 3099 as the only port to choose.
std::set<int> range(int from, int to) {
  std::set<int> out;
  for (int p = from; p <= to; ++p) out.insert(p);
  return out;
}

// `record` says that the port is to be written down, `moved` that an address the person already
// had has changed. When no port is free, the recorded one or else 3001 comes back with both false,
// so an existing record stays as it is.
TEST(ChoosePort, TheRecordedPortWhileFreeElse3001ElseTheFirstFree) {
  struct Case {
    const char* name;
    std::optional<int> recorded;
    bool hadAddress;
    std::set<int> taken;
    PortChoice want;
  };
  // With 3007 recorded and 3001, 3002 and 3007 taken, the search begins again at 3001 and ends at
  // 3003, recorded and moved. A record counts as an earlier address by itself, so `moved` is true
  // there although hadAddress is false.
  const Case cases[] = {
      {"first start, 3001 free", std::nullopt, false, {}, {3001, true, false}},
      {"first start, 3001 taken", std::nullopt, false, {3001}, {3002, true, false}},
      {"first start, 3001 to 3004 taken",
       std::nullopt,
       false,
       range(3001, 3004),
       {3005, true, false}},
      {"first start, the last one free",
       std::nullopt,
       false,
       range(3001, 3098),
       {3099, true, false}},
      {"first start, none free", std::nullopt, false, range(3001, 3099), {3001, false, false}},
      {"an upgrade keeps 3001 when free", std::nullopt, true, {}, {3001, true, false}},
      {"an upgrade whose 3001 is taken moves, and says so",
       std::nullopt,
       true,
       {3001},
       {3002, true, true}},
      {"record present and free", 3007, false, {3001, 3002}, {3007, false, false}},
      {"record taken later: 3001 again", 3007, false, {3007}, {3001, true, true}},
      {"record taken later, 3001 taken too", 3007, false, {3001, 3002, 3007}, {3003, true, true}},
      {"record of 3001 taken later", 3001, false, {3001}, {3002, true, true}},
      {"record taken, none free", 3007, false, range(3001, 3099), {3007, false, false}},
  };
  for (const auto& c : cases) {
    // The test for a free port is handed in, so these rows need no platform double.
    const PortChoice got =
        choosePort(c.recorded, c.hadAddress, [&](int p) { return c.taken.count(p) == 0; });
    EXPECT_EQ(got.port, c.want.port) << c.name;
    EXPECT_EQ(got.record, c.want.record) << c.name;
    EXPECT_EQ(got.moved, c.want.moved) << c.name;
  }
}

// Neither check is enough alone: a reserved port answers nothing but cannot be bound, and a port
// may be taken on [::1] only. A system without [::1] must not make every port look taken, so that
// bind outcome counts as free.
TEST_F(PortChoiceTest, FreeMeansNothingAnswersAndBothLoopbacksBind) {
  struct Case {
    const char* name;
    Loopback net;
    bool free;
  };
  Loopback ipv6Taken, noIpv6;
  ipv6Taken.answeringOnIpv6Only = {3005};
  noIpv6.ipv6 = false;
  const Case cases[] = {
      {"nothing there", Loopback{}, true},
      {"another program answers", taken({3005}), false},
      {"a range Windows reserved", reservedAt({3005}), false},
      {"only [::1] is taken", ipv6Taken, false},
      {"no IPv6 loopback at all", noIpv6, true},
  };

  for (const auto& c : cases) {
    // The rows share the fixture's fake; wire replaces both the probe and the bind answers, so
    // nothing of the last row remains.
    wire(fake, c.net);
    EXPECT_EQ(portFree(3005), c.free) << c.name;
  }
}

// One line end, LF or CRLF, may follow the number or be left out. Signs, spaces and leading zeros
// are refused although a lenient parser would read 3002 from them, and so are numbers out of
// range: 3099 passes, 3100 does not.
TEST_F(PortChoiceTest, TheRecordIsReadStrictlyAndWrittenWhole) {
  struct Case {
    const char* text;
    std::optional<int> read;
  };
  const Case cases[] = {
      {"3002\n", 3002},          {"3099\r\n", 3099},        {"3001", 3001},
      {"", std::nullopt},        {"80\n", std::nullopt},    {"3100\n", std::nullopt},
      {"30x2\n", std::nullopt},  {"-3002\n", std::nullopt}, {"003002\n", std::nullopt},
      {" 3002\n", std::nullopt},
  };
  for (const auto& c : cases) {
    fake.files[record] = c.text;
    EXPECT_EQ(readPortRecord(), c.read) << "\"" << c.text << "\"";
  }
  // A missing file reads the same as a malformed one: no port.
  fake.files.erase(record);
  EXPECT_EQ(readPortRecord(), std::nullopt);
  EXPECT_TRUE(writePortRecord(3004));
  EXPECT_EQ(fake.files[record], "3004\n");
  EXPECT_FALSE(fake.files.count(record + ".partial"));
  // The second write goes over an existing record, which the rename has to replace.
  EXPECT_TRUE(writePortRecord(3001));
  EXPECT_EQ(readPortRecord(), 3001);
}

// An empty recordText means no file before the start, an empty recordAfter that none may exist
// after it. An empty balloon means the person is told nothing, as on a first start that lands on
// 3002.
TEST_F(PortChoiceTest, AStartSettlesItsPortAndRecordsIt) {
  struct Case {
    const char* name;
    std::optional<std::string> recordText;  // the record before the start
    bool books;                             // an install that served books before
    Loopback net;
    int port;
    std::optional<std::string> recordAfter;
    std::optional<std::string> balloon;
  };
  // Names both the old and the new port, so it fits just the rows that move from 3001 to 3002.
  const std::string moved =
      "Velmo Books now uses the address http://localhost:3002, because another program or "
      "another person on this computer uses 3001. Bookmarks of the old address no longer open it.";
  const Case cases[] = {
      {"free", std::nullopt, false, Loopback{}, 3001, "3001\n", std::nullopt},
      {"taken by another", std::nullopt, false, taken({3001}), 3002, "3002\n", std::nullopt},
      {"reserved", std::nullopt, false, reservedAt(range(3001, 3010)), 3011, "3011\n",
       std::nullopt},
      {"none free: refused later as before", std::nullopt, false, taken(range(3001, 3099)), 3001,
       std::nullopt, std::nullopt},
      {"record present", "3002\n", false, taken({3001}), 3002, "3002\n", std::nullopt},
      {"record taken later", "3001\n", true, taken({3001}), 3002, "3002\n", moved},
      {"an upgrade with books keeps 3001", std::nullopt, true, Loopback{}, 3001, "3001\n",
       std::nullopt},
      {"an upgrade whose 3001 is taken", std::nullopt, true, taken({3001}), 3002, "3002\n", moved},
  };
  for (const auto& c : cases) {
    Install t;
    if (c.recordText) t.fake.files[record] = *c.recordText;
    // The books file alone marks an earlier install: with no record, it is what turns the step
    // from 3001 to 3002 into a move worth telling.
    if (c.books) t.fake.files[booksPath()] = "SQLite format 3";
    wire(t.fake, c.net);
    settlePort();
    EXPECT_EQ(portNumber, c.port) << c.name;
    // The port is kept twice, as a number and as text. Both have to change together, or names and
    // addresses could point to different ports.
    EXPECT_EQ(port, std::to_string(c.port)) << c.name;
    EXPECT_EQ(objName("running"), "Local\\VelmoBooks-running-" + std::to_string(c.port)) << c.name;
    EXPECT_EQ(url(), "http://localhost:" + std::to_string(c.port)) << c.name;
    if (c.recordAfter) {
      EXPECT_EQ(t.fake.files[record], *c.recordAfter) << c.name;
    } else {
      // Asks with count, since files[record] would itself create the entry.
      EXPECT_FALSE(t.fake.files.count(record)) << c.name;
    }
    EXPECT_EQ(takePortMoveNotice(), c.balloon) << c.name;
    // Taking the notice clears it, so the same move is not told twice.
    EXPECT_EQ(takePortMoveNotice(), std::nullopt) << c.name << ": once";
  }
}

TEST_F(PortChoiceTest, APortLetGoOfWithinMomentsIsKeptAndOneHeldLongerIsLeft) {
  // A launcher or server that is just ending holds the port a moment more:
  // a move would stick, so the start waits for it, a few seconds at most.
  struct Case {
    const char* name;
    std::optional<std::string> recordText;
    std::int64_t heldForMs;
    int port;
  };
  const Case cases[] = {
      {"first start, 3001 let go after 1 s", std::nullopt, 1'000, 3001},
      {"recorded 3004, let go after 2.5 s", "3004\n", 2'500, 3004},
      {"first start, 3001 held on", std::nullopt, 60'000, 3002},
      {"recorded 3004, held on", "3004\n", 60'000, 3001},
  };
  for (const auto& c : cases) {
    Install t;
    if (c.recordText) t.fake.files[record] = *c.recordText;
    // The port held is the one this start tries first: the recorded one, or 3001 without a record.
    const int held = c.recordText ? 3004 : 3001;
    const std::int64_t until = t.fake.steadyMs() + c.heldForMs;
    FakePlatform& f = t.fake;
    // The port frees itself when the double's steady clock reaches `until`. `held` and `until` are
    // copied, while the fake is referred to so that its current time is read at each bind.
    f.bindAnswer = [&f, held, until](const std::string&, int at) {
      return at == held && f.steadyMs() < until ? BindOutcome::inUse : BindOutcome::free;
    };
    const std::int64_t began = f.steadyMs();
    settlePort();
    EXPECT_EQ(portNumber, c.port) << c.name;
    // Together with the rows this brackets the wait: a port held for 2.5 s has to be outlasted,
    // and one held for 60 s given up within 3.5 s.
    EXPECT_LE(f.steadyMs() - began, 3'500) << c.name << ": a few seconds at most";
  }
}

// The named mutex for the recorded port shows that this person's launcher is already running.
// Without that check 3005 would look taken, and the start would move away from the very launcher
// it should hand over to.
TEST_F(PortChoiceTest, AStartWhileThisPersonsLauncherRunsFollowsTheRecordAndChoosesNothing) {
  fake.files[record] = "3005\n";
  fake.otherMutexes.insert("Local\\VelmoBooks-running-3005");
  wire(fake, taken({3005}));
  settlePort();
  EXPECT_EQ(portNumber, 3005);
  EXPECT_TRUE(fake.binds.empty()) << "nothing was chosen: the start hands over";
  EXPECT_EQ(fake.files[record], "3005\n");
  EXPECT_EQ(takePortMoveNotice(), std::nullopt);
}

TEST_F(PortChoiceTest, ThisInstallsOwnServerOnTheRecordedPortKeepsIt) {
  // Where Windows names the listener: the same person, signed in a second time.
  fake.files[record] = "3003\n";
  wire(fake, taken({3003}));
  // Pid 42 is no server this launcher started, so the engine's path is what marks the listener as
  // this install's own. The port is in use and still kept, with no notice of a move.
  fake.listener = [](const std::string&) { return ListenerOwner{42, engine}; };
  settlePort();
  EXPECT_EQ(portNumber, 3003);
  EXPECT_EQ(takePortMoveNotice(), std::nullopt);
}

// useRecordedPort has to reach everything built from the port: object names, the address with and
// without the key, and the probe itself.
TEST_F(PortChoiceTest, EveryPathFollowsTheRecordedPort) {
  fake.files[record] = "3042\n";
  useRecordedPort();
  EXPECT_EQ(portNumber, 3042);
  EXPECT_EQ(objName("quit"), "Local\\VelmoBooks-quit-3042");
  EXPECT_EQ(url(), "http://localhost:3042");
  fake.portAnswers = [] { return false; };
  EXPECT_FALSE(portOpen());
  {
    std::lock_guard l(fake.mu);
    EXPECT_EQ(fake.ports.back(), "127.0.0.1:3042/400");
  }
  accessKey = std::string(64, 'e');
  EXPECT_EQ(keyedUrl(), "http://localhost:3042/?key=" + accessKey);
  // No record: 3001, as before.
  fake.files.erase(record);
  // Goes back to 3001 rather than keeping 3042 from the call before: without a record the default
  // is set anew.
  useRecordedPort();
  EXPECT_EQ(portNumber, 3001);
}

TEST_F(PortChoiceTest, ARecordThatCannotBeWrittenLeavesTheChoiceForTheNextStart) {
  // Fails at the last step, after the partial file was written, so this also covers its removal.
  fake.onRename = [](const std::string&, const std::string&) -> Error {
    return "rename: Access is denied.";
  };
  wire(fake, taken({3001}));
  settlePort();
  // The run still uses the port it chose. Only the memory of it is lost, which the log line has to
  // say.
  EXPECT_EQ(portNumber, 3002);
  EXPECT_FALSE(fake.files.count(record));
  EXPECT_FALSE(fake.files.count(record + ".partial"));
  EXPECT_NE(fake.log().find("port 3002 could not be recorded (the next start chooses again)"),
            std::string::npos)
      << fake.log();
}

}  // namespace
}  // namespace velmo::testing
