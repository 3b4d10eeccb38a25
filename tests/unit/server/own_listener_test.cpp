#include "server/own_listener.h"
#include "base/unicode.h"
#include "fixture.h"
#include "server/loopback_relay.h"
#include "server/readiness.h"

namespace velmo::testing {
namespace {

using OwnListenerTest = LauncherTest;

// Ends in the same folder and file names as this install's engine, so a rule that compared only
// the tail of the path would wrongly accept it.
const std::string otherEngine =
    "C:\\Users\\bo\\AppData\\Local\\Programs\\Velmo Books\\runtime\\node.exe";

// Builds the whole box text around `which`, the one paragraph that depends on what is known of the
// listener. The tests compare it for equality, so a change to the box's wording has to be made
// here too.
std::string refusal(const std::string& which) {
  return "Velmo Books did not start, for your safety.\n\nPort 3001 on this computer is already in "
         "use by another program, or by another person's Velmo Books (someone else signed in to "
         "this computer). That program could see everything the program window shows and "
         "everything you type into it.\n\n" +
         which +
         "\n\nClose that program, or ask the other person to choose \"Stop and exit\" in their "
         "Velmo Books, and then try again. Your books are not affected.";
}

// A matching process id is enough without a matching path: with server 1000, owner 1000 counts
// even when its path is empty. Another id counts only if its path equals the engine's, ignoring
// case. An owner known to be another user is refused either way, even when the id matches.
TEST(OurListener, OnlyOurRunningServerOrThisInstallsEngine) {
  const std::uint32_t none = 0, server = 1000;
  // A serverPid of 0 means this launcher runs no server, and an empty owner means the system names
  // none. That is why the same unknown owner is ours in the first row, with 1000, and not in the
  // second, with 0.
  struct Case {
    std::uint32_t serverPid;
    std::optional<ListenerOwner> owner;
    bool ours;
  };
  const Case cases[] = {
      // Wine names no owner: ours only while our server runs.
      {server, std::nullopt, true},
      {none, std::nullopt, false},
      // Windows does.
      {server, ListenerOwner{server, engine}, true},
      {server, ListenerOwner{server, ""}, true},  // its image unreadable, its id ours
      // Started by a short path, named by the long one: its id decides.
      {server, ListenerOwner{server, "C:\\PROGRA~1\\VELMOB~1\\runtime\\node.exe"}, true},
      {none, ListenerOwner{7, engine}, true},  // this install's server, left by an earlier launcher
      {none, ListenerOwner{7, "c:\\program files\\VELMO BOOKS\\Runtime\\NODE.EXE"}, true},
      {none, ListenerOwner{7, ""}, false},
      {none, ListenerOwner{7, otherEngine}, false},    // another person's Velmo Books
      {server, ListenerOwner{7, otherEngine}, false},  // our server ended and another took the port
      {server, ListenerOwner{7, ""}, false},
      {none, ListenerOwner{7, std::string(engine) + ".evil"}, false},
      {none, ListenerOwner{4, "C:\\Windows\\System32\\svchost.exe"}, false},
      // Whose process it is, where Windows says: this install's engine counts
      // only when it runs as this user.
      {none, ListenerOwner{7, engine, Account::thisUser}, true},
      {none, ListenerOwner{7, engine, Account::otherUser}, false},  // same path, another user
      {server, ListenerOwner{7, engine, Account::otherUser}, false},
      {server, ListenerOwner{server, engine, Account::otherUser}, false},
      {none, ListenerOwner{7, otherEngine, Account::thisUser}, false},  // another install
  };
  for (const auto& c : cases) {
    // The rows carry no names, so the message spells out the pid and the owner. An absent owner
    // has to be caught before its fields are read.
    EXPECT_EQ(ourListener({c.serverPid, c.owner}, engine), c.ours)
        << c.serverPid << " "
        << (c.owner ? std::to_string(c.owner->pid) + " " + c.owner->program
                    : std::string("(unknown)"));
  }
}

// The port answers before ensureServer is called, so the refusal has to come ahead of any start.
// What is known of the owner reaches two texts, the box and the log, each with its own form.
TEST_F(OwnListenerTest, AnotherProgramOnThePortGetsNothingStartedOrOpened) {
  struct Case {
    std::optional<ListenerOwner> owner;
    std::string which, logged;
  };
  const Case cases[] = {
      {std::nullopt, "Windows does not say which program it is.", "program unknown"},
      {ListenerOwner{77, otherEngine}, "The program using the port: " + otherEngine,
       otherEngine + ", pid 77"},
      {ListenerOwner{4, ""}, "Windows does not say which program it is.", "program unknown, pid 4"},
      // A name that would reorder the box's text shows as it is spelled.
      {ListenerOwner{78, "C:\\x\\\u202egpj.exe"},
       "The program using the port: C:\\x\\\uFFFDgpj.exe", "C:\\x\\\\u202egpj.exe, pid 78"},
  };
  for (const auto& c : cases) {
    // A fresh install for each row keeps log, boxes and lookups from adding up; the exact
    // comparisons below depend on that.
    Install install;
    FakePlatform& f = install.fake;
    f.portAnswers = [] { return true; };
    f.listener = [&c](const std::string&) { return c.owner; };
    EXPECT_FALSE(ensureServer());
    EXPECT_TRUE(f.started.empty());
    EXPECT_EQ(f.listenerLookups, std::vector<std::string>{"127.0.0.1:3001"});
    ASSERT_EQ(f.boxes.size(), 1u);
    EXPECT_EQ(f.boxes[0].text, refusal(c.which));
    EXPECT_EQ(f.boxes[0].caption, "Velmo Books");
    EXPECT_EQ(f.boxes[0].style, 0x50010u);
    EXPECT_EQ(f.log(),
              "2026-12-21 09:05:07 nothing started or opened: another program listens on "
              "127.0.0.1:3001 (" +
                  c.logged + ")\n");
    // The box says why; the icon no longer says that it starts.
    EXPECT_EQ(f.tooltips, std::vector<std::string>{"Velmo Books - not running"});
  }
}

// An answer on the port does not prove that our server gave it. Here pid 77 listens, which is not
// the process just started, so the owner has to be checked once more when the port begins to
// answer.
TEST_F(OwnListenerTest, AListenerThatAppearsDuringTheStartIsCheckedToo) {
  // Another program takes the port while our server starts, and wins it.
  fake.onStart = [&](const ProcessSpec&) {
    // Set inside the start, so that the port is still quiet when ensureServer first looks. Set any
    // earlier, it would be refused before the start, which the previous test covers.
    fake.portAnswers = [] { return true; };
    fake.listener = [](const std::string&) { return ListenerOwner{77, otherEngine}; };
    return Started{};
  };
  EXPECT_FALSE(ensureServer());
  ASSERT_EQ(boxes().size(), 1u) << "this box only, not the could-not-start one";
  EXPECT_EQ(boxes()[0].text, refusal("The program using the port: " + otherEngine));
  // The order matters: the start was announced, and the refusal then has to take that text back.
  EXPECT_EQ(tooltips(),
            (std::vector<std::string>{"Velmo Books - starting...", "Velmo Books - not running"}));

  // Our own server is used, by whatever path the system names it.
  Install ours;
  ours.fake.onStart = [&ours](const ProcessSpec&) {
    ours.fake.portAnswers = [] { return true; };
    // A plain Started{} gives the server pid 1000, so this owner matches by id although its short
    // path differs from the engine's.
    ours.fake.listener = [](const std::string&) {
      return ListenerOwner{1000, "C:\\PROGRA~1\\VELMOB~1\\runtime\\node.exe"};
    };
    return Started{};
  };
  EXPECT_TRUE(ensureServer());
  EXPECT_TRUE(ours.boxes().empty());
  EXPECT_EQ(ensureServer(), true) << "and found running by the next action";
}

// Only two outcomes let the start go on: the address is held, or the system has no [::1] that
// another program could take. In the other two, no server may start.
TEST_F(OwnListenerTest, Ipv6LoopbackIsTakenBeforeTheFirstStartAndAgainUntilHeld) {
  struct Case {
    const char* name;
    RelayOutcome outcome;
    bool proceeds;
    std::string box, logged;
  };
  const Case cases[] = {
      {"held", RelayOutcome::listening, true, "", ""},
      {"no IPv6 loopback", RelayOutcome::noSuchAddress, true, "", ""},
      {"taken", RelayOutcome::addressInUse, false,
       refusal("Windows does not say which program it is."),
       "nothing started or opened: another program listens on [::1]:3001 (program unknown)"},
      {"failed", RelayOutcome::failed, false,
       "Velmo Books did not start, for your safety.\n\nIt could not reserve the address "
       "[::1]:3001 on this computer for itself (An operation was attempted on something that is "
       "not a socket.), so another program could take it and see everything the program window "
       "shows.\n\nRestart the computer and then try again. Your books are not affected.",
       "nothing started or opened: [::1]:3001 could not be held: An operation was attempted on "
       "something that is not a socket."},
  };
  for (const auto& c : cases) {
    Install install;
    FakePlatform& f = install.fake;
    // Each outcome carries this error text, yet only `failed` may show it: the box for a taken
    // address speaks of the listener instead.
    f.relayAnswer = {c.outcome, std::string("An operation was attempted on something that is not "
                                            "a socket.")};
    f.onStart = [&f](const ProcessSpec&) {
      f.portAnswers = [] { return true; };
      return Started{};
    };
    EXPECT_EQ(ensureServer(), c.proceeds) << c.name;
    EXPECT_EQ(f.relays, std::vector<std::string>{"::1 -> 127.0.0.1:3001"}) << c.name;
    // The relay comes before the server: a refused [::1] leaves no process behind that would have
    // to be stopped.
    EXPECT_EQ(f.started.size(), c.proceeds ? 1u : 0u) << c.name;
    ASSERT_EQ(f.boxes.size(), c.box.empty() ? 0u : 1u) << c.name;
    // Rows that go on have no box, so the checks on boxes[0] below must not be reached.
    if (c.box.empty()) {
      EXPECT_EQ(f.log(), "2026-12-21 09:05:07 server started pid 1000\n") << c.name;
      continue;
    }
    EXPECT_EQ(f.boxes[0].text, c.box) << c.name;
    EXPECT_EQ(f.boxes[0].style, 0x50010u) << c.name;
    EXPECT_EQ(f.log(), "2026-12-21 09:05:07 " + c.logged + "\n") << c.name;
    EXPECT_EQ(f.tooltips, std::vector<std::string>{"Velmo Books - not running"}) << c.name;
    if (c.outcome == RelayOutcome::addressInUse) {
      EXPECT_EQ(f.listenerLookups, std::vector<std::string>{"::1:3001"}) << c.name;
    }
  }

  // Held once, it is never taken again; until then every action tries.
  Install later;
  FakePlatform& f = later.fake;
  f.relayAnswer = {RelayOutcome::addressInUse, std::nullopt};
  f.listener = [](const std::string& address) {
    return address == "::1" ? std::optional<ListenerOwner>({66, "C:\\tools\\spy.exe"})
                            : std::nullopt;
  };
  EXPECT_FALSE(ensureServer());
  EXPECT_EQ(later.boxes().back().text, refusal("The program using the port: C:\\tools\\spy.exe"));
  EXPECT_FALSE(ensureServer());
  // The other program has let go: the next call has to try the address again instead of
  // remembering the refusal.
  f.relayAnswer = {RelayOutcome::listening, std::nullopt};
  f.onStart = [&f](const ProcessSpec&) {
    f.portAnswers = [] { return true; };
    return Started{};
  };
  EXPECT_TRUE(ensureServer());
  EXPECT_TRUE(ensureServer());
  // Four calls, three attempts: the first two were refused, the third took the address, and the
  // fourth went on with what was held.
  EXPECT_EQ(f.relays.size(), 3u);
}

// Both the path, ignoring case, and the account have to match. An account that is unknown is
// refused here, even with the right path.
TEST(ThisLauncherElsewhere, OnlyThisInstallsLauncherRunningAsThisUser) {
  const std::string launcher = std::string(installDir) + "\\Velmo Books.exe";
  struct Case {
    std::optional<ListenerOwner> holder;
    bool shared;
  };
  const Case cases[] = {
      {std::nullopt, false},  // Wine names no holder
      {ListenerOwner{5, launcher, Account::thisUser}, true},
      {ListenerOwner{5, toUpper(launcher), Account::thisUser}, true},
      {ListenerOwner{5, launcher, Account::otherUser}, false},
      {ListenerOwner{5, launcher, Account::unknown}, false},
      {ListenerOwner{5, "", Account::thisUser}, false},
      {ListenerOwner{5, "C:\\tools\\spy.exe", Account::thisUser}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(heldByThisLauncherElsewhere(c.holder, launcher), c.shared)
        << (c.holder ? c.holder->program + " " + std::to_string(int(c.holder->account)) : "none");
  }
}

TEST_F(OwnListenerTest, TheSamePersonSignedInTwiceSharesOneServer) {
  for (const Account holder : {Account::thisUser, Account::otherUser}) {
    Install install;
    FakePlatform& f = install.fake;
    const std::string launcher = f.exePath();
    f.relayAnswer = {RelayOutcome::addressInUse, std::nullopt};
    f.portAnswers = [] { return true; };
    // Both addresses get the same account, so the account alone decides between sharing and
    // refusing.
    f.listener = [&](const std::string& address) {
      return address == "::1" ? ListenerOwner{55, launcher, holder}
                              : ListenerOwner{56, engine, holder};
    };
    const bool shared = holder == Account::thisUser;
    EXPECT_EQ(ensureServer(), shared);
    EXPECT_TRUE(f.started.empty()) << "never a second server on the same books";
    EXPECT_EQ(f.boxes.size(), shared ? 0u : 1u);
  }
}

}  // namespace
}  // namespace velmo::testing
