#include <gtest/gtest.h>

#include <condition_variable>

#include "base/reparse_tags.h"
#include "books/backup_fixture.h"
#include "constants.h"
#include "update_test_support.h"
#include "updates/update_check.h"
#include "updates/update_download.h"
#include "updates/update_folder.h"
#include "updates/update_install.h"
#include "updates/update_menu.h"
#include "updates/update_record.h"
#include "updates/update_settings.h"
#include "updates/way_back.h"

namespace velmo::testing {
namespace {

const std::string feed = "https://updates.example.com/feed.txt";
const std::string folder = "C:\\Users\\ana\\AppData\\Local\\Velmo Books\\Updates";
const std::string setupFile = folder + "\\Velmo Books Setup 99.1.exe";
const std::string partialFile = folder + "\\download.partial";
const std::string recordPath = folder + "\\updates.txt";
const std::string ownExe = "C:\\Program Files\\Velmo Books\\Velmo Books.exe";
const std::uint64_t dayInFileTime = 86'400ull * 10'000'000;

// A launcher with a feed built in, its menu items, and a feed that serves a
// good manifest of 99.1 with its setup.
class Updates : public ::testing::Test, public BackupInstall {
 protected:
  ManifestLines lines;
  UpdateItems items;
  bool heldAtStart = false;       // nothing could change the setup between its check and start
  bool heldWhileRunning = false;  // nor while the setup runs and reads itself again

  Updates() {
    updateFeed = feed;
    updateKeys = {keyA};
    fake.files[ownExe] = "MZ";  // an unsigned launcher
    // Backups by the plain copy: no script to wait for.
    fake.onStart = [this](const ProcessSpec& request) {
      Started s;
      if (request.program == engine) s.error = "The system cannot find the file specified.";
      std::lock_guard l(fake.mu);
      if (request.program == setupFile) heldAtStart = fake.heldOpen.count(setupFile) > 0;
      return s;
    };
    serve(lines.text(), signedBy(keyA, lines.text()), setupBytes);
  }
  ~Updates() override {
    fake.waitUntil([&] { return fake.quiescent(); });
    updateFeed.clear();
  }
  void serve(const std::string& manifest, const std::string& signature, const std::string& setup) {
    std::lock_guard l(fake.mu);
    fake.http[feed].body = manifest;
    fake.http[feed + ".sig"].body = signature;
    fake.http[lines.url].body = setup;
  }
  void start() {
    items = addUpdateItems();
    startUpdates(items);
  }
  bool itemShown() { return fake.entry(items.install).visible; }
  bool has(const std::string& path) {
    std::lock_guard l(fake.mu);
    return fake.files.count(path) > 0;
  }
  std::vector<Notice> notices() {
    std::lock_guard l(fake.mu);
    return fake.notices;
  }
  std::vector<std::string> setupsStarted() {
    std::lock_guard l(fake.mu);
    std::vector<std::string> lines;
    for (auto& s : fake.started) {
      if (s.request.program == setupFile) lines.push_back(s.request.commandLine);
    }
    return lines;
  }
  void nextDay() { fake.systemNow += dayInFileTime, ++fake.now.day; }
  // The click on the install item, answered Yes; the setup ends with `code`.
  void answer(bool yes) {
    std::lock_guard l(fake.mu);
    fake.answers.resize(fake.questions.size());
    fake.answers.push_back(yes);
  }
  void install(std::uint32_t code) {
    answer(true);
    const std::size_t before = setupsStarted().size();
    std::atomic<bool> done{false};
    std::thread click([&] {
      installUpdate();
      done = true;
    });
    if (fake.waitUntil([&] { return done || setupsStarted().size() > before; }) && !done) {
      {
        std::lock_guard l(fake.mu);
        heldWhileRunning = fake.heldOpen.count(setupFile) > 0;
      }
      fake.endProcess(lastStarted().handle, code);
    }
    click.join();
  }
};

TEST_F(Updates, ACheckDownloadsAVerifiedSetupAndOffersItInTheMenuAndABalloon) {
  start();
  EXPECT_EQ(fake.entry(items.check).title, "Check for updates");
  EXPECT_FALSE(itemShown());
  checkForUpdates(true);

  EXPECT_EQ(fake.files[setupFile], setupBytes);
  EXPECT_FALSE(has(partialFile));
  EXPECT_TRUE(itemShown());
  EXPECT_EQ(fake.entry(items.install).title, "Install update 99.1");
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0].title, "Velmo Books 99.1 is ready to install");
  EXPECT_EQ(notices()[0].text, lines.note);
  EXPECT_NE(fake.log().find("update 99.1 is ready to install (told in a balloon)"),
            std::string::npos);
  // An ordinary request: the address and the version in the User-Agent, nothing else.
  EXPECT_EQ(fake.requests, (std::vector<std::string>{feed + " Velmo Books/" + version,
                                                     feed + ".sig Velmo Books/" + version,
                                                     lines.url + " Velmo Books/" + version}));
  EXPECT_TRUE(setupsStarted().empty()) << "nothing installs without the click";
  // A click on the balloon asks the install question (answered No here), once the
  // shell's taking of it was heard.
  ASSERT_TRUE(fake.waitUntil([&] { return fake.quiescent(); }));
  ASSERT_TRUE(fake.clickBalloon());
  ASSERT_TRUE(fake.waitUntil([&] { return fake.questions.size() == 1 && fake.quiescent(); }));
  EXPECT_NE(fake.questions[0].text.find("99.1"), std::string::npos) << fake.questions[0].text;
  EXPECT_TRUE(setupsStarted().empty());
  EXPECT_EQ(fake.menuOpenings.load(), 0);
}

TEST_F(Updates, TheUpdatesFolderMayBeKeptByASyncClientButIsNeverALink) {
  start();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool downloaded;
  };
  const Case cases[] = {
      {"a junction", [&] { fake.reparseTags[folder] = kTagMountPoint; }, false},
      {"a symbolic link", [&] { fake.reparseTags[folder] = kTagSymlink; }, false},
      {"its tag cannot be read", [&] { fake.unknownLinks.insert(folder); }, false},
      {"a cloud folder", [&] { fake.reparseTags[folder] = 0x9000201A; }, true},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard l(fake.mu);
      fake.reparseTags.erase(folder);
      fake.unknownLinks.erase(folder);
      c.arrange();
    }
    const std::string refused = folder + " is not a folder of its own; nothing downloaded";
    const auto refusals = [&] {
      const std::string log = fake.log();
      std::size_t n = 0;
      for (auto at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1)) {
        ++n;
      }
      return n;
    };
    const std::size_t before = refusals();
    checkForUpdates(false);
    EXPECT_EQ(has(setupFile), c.downloaded) << c.name;
    EXPECT_EQ(refusals(), before + (c.downloaded ? 0 : 1)) << c.name;
  }
}

TEST_F(Updates, AnAutomaticCheckRunsOnceADayAndTheFirstSoonAfterTheStart) {
  start();
  ASSERT_EQ(fake.timers.size(), 1u);
  const Handle timer = fake.timers.begin()->first;
  EXPECT_EQ(fake.timers.begin()->second.dueMs, kFirstUpdateCheckMs);
  checkForUpdates(true);
  checkForUpdates(true);
  EXPECT_EQ(fake.requests.size(), 3u);
  checkForUpdates(false);  // asked for: always
  EXPECT_EQ(fake.requests.size(), 5u) << "the setup downloaded is used again";
  nextDay();
  // The timer's signal makes the automatic check, and sets the timer for an hour on.
  fake.clock += kFirstUpdateCheckMs;
  fake.fireTimer(timer);
  ASSERT_TRUE(fake.waitUntil([&] { return fake.requests.size() == 7u && fake.quiescent(); }))
      << fake.requests.size();
  std::lock_guard lock(fake.mu);
  EXPECT_EQ(fake.timers.at(timer).dueMs, kUpdateCheckPeriodMs);
}

TEST_F(Updates, ADownloadThatDoesNotMatchTheManifestIsDeletedAndNothingIsOffered) {
  std::string changed = setupBytes;
  changed[3] ^= 1;
  struct Case {
    std::string what, body, logged;
  } cases[] = {
      {"one byte changed", changed, "its SHA-256 is not the manifest's"},
      {"longer", setupBytes + "x", "more bytes came than the manifest's 11"},
      {"shorter", setupBytes.substr(1), "10 bytes came, the manifest says 11"},
  };
  start();
  for (const auto& c : cases) {
    serve(lines.text(), signedBy(keyA, lines.text()), c.body);
    checkForUpdates(false);
    EXPECT_FALSE(has(setupFile)) << c.what;
    EXPECT_FALSE(has(partialFile)) << c.what;
    EXPECT_NE(
        fake.log().find("update 99.1: refused the download: " + c.logged + "; it was deleted"),
        std::string::npos)
        << c.what << "\n"
        << fake.log();
  }
  EXPECT_FALSE(itemShown());
  EXPECT_TRUE(boxes().empty());
}

TEST_F(Updates, AFeedThatFailsOrIsRefusedLeavesOneLogLineAndNoBox) {
  ManifestLines older;
  older.version = "10.85";
  struct Case {
    std::string what, manifest, signature, logged;
    bool answers = true;
  } cases[] = {
      {"no answer", "", "", "did not answer with a manifest: connect:", false},
      {"garbage", "<html>hello</html>", "<html>", "refused the manifest: its signature is no"},
      {"another key", lines.text(), signedBy(keyOther, lines.text()),
       "refused the manifest: its signature is not made with a key of ours"},
      {"older", older.text(), signedBy(keyA, older.text()),
       "update check: " + std::string(version) + " is up to date (the feed offers 10.85)"},
  };
  start();
  for (const auto& c : cases) {
    {
      std::lock_guard l(fake.mu);
      fake.http.clear();
    }
    if (c.answers) serve(c.manifest, c.signature, setupBytes);
    const std::string before = fake.log();
    checkForUpdates(true);
    nextDay();
    const std::string added = fake.log().substr(before.size());
    EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << c.what << ": " << added;
    EXPECT_NE(added.find(c.logged), std::string::npos) << c.what << ": " << added;
    EXPECT_FALSE(has(setupFile));
  }
  EXPECT_TRUE(boxes().empty());
  EXPECT_TRUE(notices().empty()) << "automatic checks stay quiet";
  EXPECT_FALSE(itemShown());
}

TEST_F(Updates, TheClickAsksBacksUpChecksAgainAndStartsTheSetupSilently) {
  start();
  checkForUpdates(true);
  install(0);

  ASSERT_EQ(fake.questions.size(), 1u);
  EXPECT_EQ(fake.questions[0].text,
            "Install Velmo Books 99.1 now?\n\n" + lines.note +
                "\n\nVelmo Books closes for a moment while the update installs and then opens "
                "again. Your books are backed up first.");
  EXPECT_EQ(backupFiles().size(), 1u);
  EXPECT_EQ(backupFiles().begin()->second, fake.files[books]);
  EXPECT_EQ(setupsStarted(), (std::vector<std::string>{"\"" + setupFile + "\" /S /OPEN"}));
  // The backup comes first, and no Explorer, no box.
  EXPECT_TRUE(explorerLines().empty());
  EXPECT_TRUE(boxes().empty());
  EXPECT_EQ(parseUpdateRecord(fake.files[recordPath]).attempted, "99.1");
  // In front of the program window, as every box.
  EXPECT_EQ(fake.questions[0].style, iconInformation | 0x50000u);
  EXPECT_TRUE(heldAtStart);
  EXPECT_TRUE(heldWhileRunning) << "an NSIS setup reads itself again by name";
  EXPECT_TRUE(fake.heldOpen.empty()) << "let go once the setup ended";
}

TEST_F(Updates, NothingInstallsWhenTheUserSaysNoTheBackupFailsOrTheFileChanged) {
  start();
  checkForUpdates(true);
  answer(false);
  installUpdate();
  EXPECT_TRUE(setupsStarted().empty());

  fake.readOnlyDirs.insert(backups);
  install(0);
  EXPECT_TRUE(setupsStarted().empty());
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text.rfind("The update was not installed: your books could not be "
                                  "backed up first.\n\n",
                                  0),
            0u)
      << boxes()[0].text;
  fake.readOnlyDirs.clear();

  fake.files[setupFile][0] = 'X';  // changed on disk after its check
  install(0);
  EXPECT_TRUE(setupsStarted().empty());
  EXPECT_FALSE(has(setupFile)) << "deleted";
  EXPECT_FALSE(itemShown());
  EXPECT_EQ(boxes().size(), 2u);
  EXPECT_NE(fake.log().find("the setup failed its check before the start: its SHA-256 is not"),
            std::string::npos);
}

TEST_F(Updates, AFailedInstallIsNotOfferedAgainOnItsOwnButStaysInTheMenu) {
  start();
  checkForUpdates(true);
  install(2);
  EXPECT_NE(fake.log().find("update 99.1 did not install: its setup ended with exit code 2; "
                            "not offered again on its own"),
            std::string::npos);
  EXPECT_EQ(boxes().size(), 1u);
  EXPECT_EQ(parseUpdateRecord(fake.files[recordPath]).failed, "99.1");

  const std::size_t told = notices().size();
  nextDay();
  checkForUpdates(true);
  EXPECT_EQ(notices().size(), told) << "no balloon for it again";
  EXPECT_TRUE(itemShown());
  EXPECT_NE(fake.log().find("update 99.1 is ready to install; not offered again on its own: its "
                            "install failed before (its setup ended with exit code 2)"),
            std::string::npos);
  // Asked for, it is told; and a newer version is offered on its own again.
  // (Balloons go to the shell one after another: the next may wait for the last.)
  checkForUpdates(false);
  EXPECT_TRUE(fake.waitUntil([&] { return fake.notices.size() == told + 1; }));
  lines.version = "99.2";
  serve(lines.text(), signedBy(keyA, lines.text()), setupBytes);
  nextDay();
  checkForUpdates(true);
  EXPECT_TRUE(fake.waitUntil([&] { return fake.notices.size() == told + 2; }));
}

TEST(UpdateRecord, AnAttemptIsSettledByTheVersionThatRunsAfterIt) {
  UpdateRecord tried;
  tried.attempted = "99.1";
  Settled still = settleAttempt(tried, "10.86");
  EXPECT_EQ(still.record.failed, "99.1");
  EXPECT_EQ(still.record.attempted, "");
  EXPECT_EQ(still.logLine, "update 99.1 did not install: 10.86 still runs after its setup");
  EXPECT_FALSE(offerOnItsOwn(still.record, "99.1", nullptr));
  EXPECT_TRUE(offerOnItsOwn(still.record, "99.2", nullptr));

  Settled done = settleAttempt(tried, "99.1");
  EXPECT_EQ(done.logLine, "update 99.1 installed: 99.1 runs");
  EXPECT_EQ(done.record.failed, "");
  // A failure of what is now older than the running version is forgotten.
  EXPECT_EQ(settleAttempt(still.record, "99.2").record.failed, "");
  EXPECT_EQ(settleAttempt(UpdateRecord{}, "10.86").logLine, "");

  UpdateRecord r = setupFailed(tried, "99.1", 2);
  r.checkedOnDay = 20808;
  const UpdateRecord back = parseUpdateRecord(updateRecordText(r));
  EXPECT_EQ(back.failed, "99.1");
  EXPECT_EQ(back.failedWhy, "its setup ended with exit code 2");
  EXPECT_EQ(back.checkedOnDay, 20808);
  EXPECT_TRUE(checkDue(back, 20809));
  EXPECT_FALSE(checkDue(back, 20808));
  // Damaged lines are left out, never taken for a version.
  EXPECT_EQ(parseUpdateRecord("attempted\t../x\nfailed\t99.1\nchecked-on-day\tx\n").failed, "");
}

TEST_F(Updates, AStartAfterAFailedSetupKeepsItFromBeingOfferedOnItsOwn) {
  fake.files[recordPath] = "attempted\t99.1\n";
  start();
  EXPECT_NE(fake.log().find("update 99.1 did not install: " + std::string(version) +
                            " still runs after its setup"),
            std::string::npos);
  checkForUpdates(true);
  EXPECT_TRUE(itemShown());
  EXPECT_TRUE(notices().empty());
}

TEST_F(Updates, APolicyValueOrNoFeedTurnsItAllOff) {
  for (const char* where : {"HKLM", "HKCU", "none"}) {
    SCOPED_TRACE(where);
    Install again;  // a fresh double
    FakePlatform& f = again.fake;
    updateFeed = feed;
    if (std::string(where) == "none") {
      updateFeed.clear();
    } else {
      f.dwords[std::string(where) + "\\" + kPolicyKey + "\\" + kPolicyValue] = 1;
    }
    f.http[feed].body = lines.text();
    const UpdateItems off = addUpdateItems();
    EXPECT_EQ(off.check, -1);
    EXPECT_EQ(off.install, -1);
    startUpdates(off);
    checkForUpdates(false);
    checkForUpdates(true);
    EXPECT_TRUE(f.menu.empty());
    EXPECT_TRUE(f.timers.empty());
    EXPECT_TRUE(f.requests.empty());
    // Said at the start, with the value that says so.
    const std::string hive =
        std::string(where) == "HKLM" ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
    EXPECT_EQ(f.log().find("updates: turned off by policy (" + hive + "\\" + kPolicyKey + "\\" +
                           kPolicyValue + " is not 0)") != std::string::npos,
              std::string(where) != "none")
        << f.log();
  }
  // A value of 0 leaves updates on.
  Install again;
  updateFeed = feed;
  again.fake.dwords[std::string("HKLM\\") + kPolicyKey + "\\" + kPolicyValue] = 0;
  EXPECT_NE(addUpdateItems().check, -1);
}

TEST_F(Updates, ASignedLauncherTakesOnlyASetupValidlySignedByItsOwnPublisher) {
  const CodeSignature ours{SignatureState::valid, "aaaa", "Velmo Software", "WinVerifyTrust 0x0"};
  fake.signatures[ownExe] = ours;
  const Manifest m = *parseManifest(lines.text()).manifest;
  fake.files[setupFile] = setupBytes;
  struct Case {
    std::string what;
    std::optional<CodeSignature> setup;
    std::string problem;
  } cases[] = {
      {"unsigned", std::nullopt, "it is not signed, and this launcher is"},
      {"another publisher",
       CodeSignature{SignatureState::valid, "bbbb", "Someone Else", "WinVerifyTrust 0x0"},
       "it is signed by Someone Else, not by this launcher's publisher"},
      {"ours but not valid",
       CodeSignature{SignatureState::invalid, "aaaa", "Velmo Software",
                     "WinVerifyTrust 0x80096010"},
       "its signature is not valid (WinVerifyTrust 0x80096010)"},
      {"ours", ours, ""},
  };
  for (const auto& c : cases) {
    if (c.setup) {
      fake.signatures[setupFile] = *c.setup;
    } else {
      fake.signatures.erase(setupFile);
    }
    EXPECT_EQ(setupProblem(setupFile, m), c.problem) << c.what;
  }
  // A launcher whose own signature cannot be read takes nothing.
  fake.signatures[ownExe] = CodeSignature{};
  EXPECT_NE(setupProblem(setupFile, m), "");
}

std::string policyValue(const std::string& hive) {
  return hive + "\\" + kPolicyKey + "\\" + kPolicyValue;
}

TEST_F(Updates, ThePolicyIsReadAgainBeforeEveryCheckAndEveryInstall) {
  start();
  checkForUpdates(true);
  ASSERT_TRUE(itemShown());
  const std::string offText =
      "The update was not installed: a policy setting on this computer "
      "turns off updates of Velmo Books. Velmo Books " +
      std::string(version) + " goes on as before.";
  for (const char* hive : {"HKLM", "HKCU"}) {
    SCOPED_TRACE(hive);
    {
      std::lock_guard l(fake.mu);
      fake.dwords[policyValue(hive)] = 1;  // set while the launcher runs
    }
    const std::size_t asked = fake.requests.size(), told = notices().size(), shown = boxes().size(),
                      questions = fake.questions.size();
    nextDay();
    checkForUpdates(true);
    EXPECT_EQ(notices().size(), told) << "an automatic check stays quiet";
    checkForUpdates(false);
    EXPECT_EQ(fake.requests.size(), asked) << "no request at all";
    ASSERT_EQ(notices().size(), told + 1);
    EXPECT_EQ(notices().back().title, "Updates are turned off");
    EXPECT_EQ(notices().back().text,
              "A policy setting on this computer turns off updates of Velmo Books.");
    EXPECT_FALSE(fake.entry(items.check).visible);
    EXPECT_FALSE(itemShown());
    // A click on the install item that came before the menu closed.
    installUpdate();
    EXPECT_EQ(fake.questions.size(), questions) << "not even asked";
    EXPECT_TRUE(setupsStarted().empty());
    ASSERT_EQ(boxes().size(), shown + 1);
    EXPECT_EQ(boxes().back().text, offText);
    // Cleared again, the next check brings both items back.
    {
      std::lock_guard l(fake.mu);
      fake.dwords.erase(policyValue(hive));
    }
    checkForUpdates(true);
    EXPECT_TRUE(fake.entry(items.check).visible);
    EXPECT_TRUE(itemShown());
  }
  const std::string log = fake.log();
  EXPECT_NE(log.find("updates: turned off by policy (HKEY_LOCAL_MACHINE\\Software\\Policies\\"
                     "Velmo Books\\DisableUpdates is not 0)"),
            std::string::npos);
  EXPECT_NE(log.find("updates: turned off by policy (HKEY_CURRENT_USER\\"), std::string::npos);
  EXPECT_NE(log.find("updates: on again: no policy value turns them off now"), std::string::npos);
  EXPECT_NE(log.find("update check: not made: updates are turned off by policy"),
            std::string::npos);
  EXPECT_NE(log.find("update 99.1: not installed: updates are turned off by policy"),
            std::string::npos);
}

TEST_F(Updates, APolicySetWhileTheQuestionIsOpenStillStopsTheInstall) {
  start();
  checkForUpdates(true);
  // Set after the Yes, as the books are backed up.
  auto before = fake.onStart;
  fake.onStart = [this, before](const ProcessSpec& request) {
    if (request.program == engine) {
      std::lock_guard l(fake.mu);
      fake.dwords[policyValue("HKLM")] = 1;
    }
    return before(request);
  };
  install(0);
  EXPECT_EQ(fake.questions.size(), 1u);
  EXPECT_TRUE(setupsStarted().empty());
  EXPECT_TRUE(fake.heldOpen.empty());
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text.rfind("The update was not installed: a policy setting", 0), 0u);
  EXPECT_TRUE(has(setupFile)) << "kept for when updates are on again";
}

TEST_F(Updates, AManualCheckWithoutAnAnswerSaysTheServerCouldNotBeReached) {
  const std::string unreachable =
      "Velmo Books could not reach its update server. Check the internet connection, and try "
      "again later.";
  struct Case {
    std::string what, missing;
  } cases[] = {{"no manifest", feed}, {"no signature", feed + ".sig"}};
  start();
  for (const auto& c : cases) {
    serve(lines.text(), signedBy(keyA, lines.text()), setupBytes);
    {
      std::lock_guard l(fake.mu);
      fake.http.erase(c.missing);
    }
    const std::size_t told = notices().size();
    checkForUpdates(false);
    ASSERT_EQ(notices().size(), told + 1) << c.what;
    EXPECT_EQ(notices().back().title, "Could not check for updates") << c.what;
    EXPECT_EQ(notices().back().text, unreachable) << c.what;
  }
}

// Holds every request for one address until it is let go, as a slow server does.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  std::string url;
  bool arrived = false, open = false;

  void hold(const std::string& at) {
    if (at != url) return;
    std::unique_lock l(mu);
    arrived = true;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  bool waitForArrival() {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(20), [&] { return arrived; });
  }
  void letGo() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

TEST_F(Updates, AClickWhileAnAutomaticCheckRunsIsAnsweredWhenThatCheckEnds) {
  ManifestLines older;
  older.version = "10.85";
  const std::string upToDate = "Velmo Books is up to date";
  const std::string ready = "Velmo Books 99.1 is ready to install";
  struct Case {
    std::string what;
    bool newer;          // the feed offers 99.1 (whose install failed before), or an older one
    bool atDownload;     // the check is held at the download, not at the manifest
    std::int64_t ranMs;  // how long it has run when the user clicks
    std::vector<std::string> atOnce, atEnd;  // the balloons' titles
  } cases[] = {
      {"a quick check", false, false, 1'000, {}, {upToDate}},
      {"a slow check", false, false, 6'000, {"Still checking for updates"}, {upToDate}},
      {"a slow download", true, true, 6'000, {"Downloading Velmo Books 99.1"}, {ready}},
  };
  fake.files[recordPath] = "failed\t99.1\tits setup ended with exit code 2\n";
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.newer) {
      serve(lines.text(), signedBy(keyA, lines.text()), setupBytes);
    } else {
      serve(older.text(), signedBy(keyA, older.text()), setupBytes);
    }
    Gate gate;
    gate.url = c.atDownload ? lines.url : feed;
    fake.onHttp = [&gate](const std::string& url) { gate.hold(url); };
    nextDay();
    const std::size_t told = notices().size();
    std::thread automatic([] { checkForUpdates(true); });
    ASSERT_TRUE(gate.waitForArrival());
    fake.clock += c.ranMs;
    const std::size_t asked = fake.requests.size();
    checkForUpdates(false);  // returns at once
    EXPECT_EQ(fake.requests.size(), asked) << "no second check beside the first";
    std::vector<std::string> titles;
    for (std::size_t i = told; i < notices().size(); ++i) titles.push_back(notices()[i].title);
    EXPECT_EQ(titles, c.atOnce);
    gate.letGo();
    automatic.join();
    fake.onHttp = nullptr;
    titles.clear();
    for (std::size_t i = told + c.atOnce.size(); i < notices().size(); ++i) {
      titles.push_back(notices()[i].title);
    }
    EXPECT_EQ(titles, c.atEnd);
    EXPECT_NE(fake.log().find("update check: asked for while a check runs (for " +
                              std::to_string(c.ranMs / 1000) + " s); answered when it ends"),
              std::string::npos);
  }
  // The texts of the slow ones say what runs and until when at most.
  const auto all = notices();
  const auto text = [&](const std::string& title) {
    for (const auto& n : all) {
      if (n.title == title) return n.text;
    }
    return std::string();
  };
  EXPECT_EQ(text("Still checking for updates"),
            "The update server has not answered yet. Velmo Books tells you the answer within 2 "
            "minutes.");
  EXPECT_EQ(text("Downloading Velmo Books 99.1"),
            "Velmo Books tells you when the update is ready to install, within 30 minutes.");
  // Without a click, such an automatic check stays quiet.
  const std::size_t told = notices().size();
  nextDay();
  checkForUpdates(true);
  EXPECT_EQ(notices().size(), told);
}

TEST_F(Updates, ACheckAndADownloadEachHaveATimeLimitForAllTheirRequests) {
  start();
  // The manifest takes 30 s: the signature gets what is left of the check's time.
  fake.onHttp = [this](const std::string& url) {
    if (url == feed) fake.clock += 30'000;
  };
  checkForUpdates(false);
  EXPECT_EQ(fake.requestLimits,
            (std::vector<std::int64_t>{updateCheckLimitMs, updateCheckLimitMs - 30'000,
                                       updateDownloadLimitMs}));
  // A manifest that took all of it leaves no time for the signature.
  fake.onHttp = [this](const std::string& url) {
    if (url == feed) fake.clock += updateCheckLimitMs + 1;
  };
  checkForUpdates(false);
  EXPECT_EQ(fake.requestLimits.back(), 0);
  fake.onHttp = nullptr;
}

TEST_F(Updates, AnOlderManifestThanOneSeenBeforeIsRefusedAsAReplay) {
  start();
  lines.version = "99.2";
  serve(lines.text(), signedBy(keyA, lines.text()), setupBytes);
  checkForUpdates(false);
  EXPECT_EQ(parseUpdateRecord(fake.files[recordPath]).newestSeen, "99.2");
  // The manifest of 99.1, still signed and not expired, sent again.
  ManifestLines old;
  serve(old.text(), signedBy(keyA, old.text()), setupBytes);
  const std::size_t asked = fake.requests.size();
  checkForUpdates(false);
  EXPECT_EQ(fake.requests.size(), asked + 2) << "no download";
  EXPECT_NE(fake.log().find("update check: refused the manifest: it offers 99.1, older than 99.2 "
                            "from an earlier manifest; an old manifest was sent again"),
            std::string::npos)
      << fake.log();
  EXPECT_EQ(notices().back().text, "The update feed's answer did not pass its checks.");
  EXPECT_EQ(fake.entry(items.install).title, "Install update 99.2") << "what was ready stays";
  // One that is not signed by us moves nothing.
  ManifestLines forged;
  forged.version = "999.0";
  serve(forged.text(), signedBy(keyOther, forged.text()), setupBytes);
  checkForUpdates(false);
  EXPECT_EQ(parseUpdateRecord(fake.files[recordPath]).newestSeen, "99.2");

  UpdateRecord r;
  EXPECT_FALSE(olderThanSeen(r, "1.0")) << "nothing seen yet";
  EXPECT_TRUE(noteSeen(r, "99.2"));
  EXPECT_FALSE(noteSeen(r, "99.1"));
  EXPECT_FALSE(noteSeen(r, "99.2"));
  EXPECT_TRUE(olderThanSeen(r, "99.1.9"));
  EXPECT_FALSE(olderThanSeen(r, "99.2.0"));
  EXPECT_EQ(parseUpdateRecord(updateRecordText(r)).newestSeen, "99.2");
}

TEST_F(Updates, OnceThisVersionAnsweredTheSetupsOfItAndOlderOnesAreRemoved) {
  const std::string running = folder + "\\Velmo Books Setup " + std::string(version) + ".exe";
  const std::string older = folder + "\\Velmo Books Setup 1.2.exe";
  const std::string other = folder + "\\notes.txt";
  fake.makeDirs(folder);
  for (const std::string& f : {running, older, setupFile, other, recordPath}) fake.files[f] = "x";
  forgetWayBack();
  serverAnswered();
  EXPECT_TRUE(fake.waitUntil([&] { return !fake.files.count(running); }));
  fake.waitUntil([&] { return fake.quiescent(); });
  EXPECT_FALSE(has(older));
  EXPECT_TRUE(has(setupFile)) << "newer: still to install";
  EXPECT_TRUE(has(other));
  EXPECT_TRUE(has(recordPath));
  EXPECT_NE(fake.log().find("updates: removed the setup of " + std::string(version) + " from " +
                            folder + ": " + version + " has answered"),
            std::string::npos)
      << fake.log();

  // One still in use is tried again for a while, and then at the next start.
  {
    std::lock_guard l(fake.mu);
    fake.files[running] = "x";
    fake.heldOpen.insert(running);
  }
  forgetWayBack();
  serverAnswered();
  fake.waitUntil([&] { return fake.quiescent(); });
  EXPECT_TRUE(has(running));
  EXPECT_NE(fake.log().find("updates: could not remove " + running +
                            "; it is tried again at the next start"),
            std::string::npos);
  std::lock_guard l(fake.mu);
  fake.heldOpen.clear();
}

TEST_F(Updates, ADownloadCutOffIsRemovedAtTheNextStart) {
  fake.makeDirs(folder);
  fake.files[partialFile] = "MZ half";
  start();
  EXPECT_FALSE(has(partialFile));
  EXPECT_NE(
      fake.log().find("updates: removed " + partialFile + ", left by a download that was cut off"),
      std::string::npos);
}

}  // namespace
}  // namespace velmo::testing
