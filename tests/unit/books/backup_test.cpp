/*
 * Runs whole backups against the fake platform and checks what a user would find afterwards: the
 * files, the log, the message box and the Explorer window. A backup reserves a dated name with an
 * empty file, runs the script on it and, if the script fails, copies the books itself under a
 * temporary name and renames the copy. The tests steer this through the fake's hooks (onStart,
 * onCopy, onRemove), which run in the middle of a backup. The script's end has to be arranged
 * before backup() is called, because backup() waits for it. Most tables build a new install per
 * row so that no file, box or log line carries over.
 */
#include "backup_fixture.h"
#include "books/backup_copy.h"

namespace velmo::testing {
namespace {

// Joins the test framework's fixture with the fake install, so a test can use fake and the helpers
// directly. Table tests build their own install t for each row; backup() takes no argument, so
// they rely on it working on the install made last.
class BackupTest : public ::testing::Test, public BackupInstall {};

// The parts have a fixed width with leading zeros, so names sort by time. The number is added from
// 2 on and separates backups made within one second.
TEST(BackupName, IsDatedFromTheLocalClockAndNumberedFromTheSecondOn) {
  struct Case {
    LocalTime at;
    int number;
    const char* name;
  } cases[] = {
      {{2027, 1, 2, 3, 4, 5}, 1, "velmo-books-20270102-030405.db"},
      {{2026, 12, 31, 23, 59, 59}, 1, "velmo-books-20261231-235959.db"},
      {{2026, 12, 31, 23, 59, 59}, 2, "velmo-books-20261231-235959-2.db"},
      {{2026, 12, 31, 23, 59, 59}, 13, "velmo-books-20261231-235959-13.db"},
  };
  for (const auto& c : cases) EXPECT_EQ(backupFileName(c.at, c.number), c.name) << c.number;
  EXPECT_EQ(backupFileName({2027, 1, 2, 3, 4, 5}), "velmo-books-20270102-030405.db");
}

// The plain good case: the script makes the copy, and no fallback is needed.
TEST_F(BackupTest, ScriptCopyIsShownInExplorerAndConfirmed) {
  // Set up first, because backup() does not return until the script has ended. A second thread
  // waits for the start and then ends it.
  endScriptWith(0);
  // A value no file has here, so a destination that was missing can be told from one that was
  // empty.
  std::string atStart = "<none>";
  fake.onStart = [&](const ProcessSpec& request) {
    std::lock_guard l(fake.mu);
    // Explorer is started through the same hook once the copy is there. Without the check on the
    // program, that later start would overwrite the empty contents noted for the script.
    if (request.program == engine && fake.files.count(destination)) {
      atStart = fake.files[destination];
    }
    return Started{};
  };
  backup();
  StartedProcess script = fake.started[0];
  // Every argument is in quotes because the install path has spaces. The script takes the books
  // first and the destination second.
  EXPECT_EQ(script.request.commandLine,
            "\"C:\\Program Files\\Velmo Books\\runtime\\node.exe\" \"C:\\Program Files\\Velmo "
            "Books\\backup.js\" \"" +
                std::string(books) + "\" \"" + destination + "\"");
  EXPECT_EQ(atStart, "") << "the script's destination is made, empty, before it runs";
  EXPECT_EQ(script.request.workDir, installDir);
  EXPECT_TRUE(script.request.hidden);
  EXPECT_EQ(script.request.stdOut, 0u);
  EXPECT_EQ(script.request.stdErr, 0u);
  // The fixture's block holds b=1 and B=2, which Windows treats as one variable; the later one
  // stays. The block arrives sorted by name, and with SYSTEMROOT, which the fixture's block does
  // not list.
  EXPECT_EQ(
      *script.request.environment,
      (std::vector<std::string>{"B=2", "Path=C:\\Windows", "PORT=1", "SYSTEMROOT=C:\\Windows"}))
      << "only normalised: nothing added or removed";
  // A count of exactly one rules out a leaked handle as well as one closed twice, which could hit
  // an unrelated handle that had been given the same value.
  EXPECT_EQ(std::count(fake.closed.begin(), fake.closed.end(), script.handle), 1)
      << "the script's process handle is closed once it has ended";
  EXPECT_NE(std::find(fake.madeDirs.begin(), fake.madeDirs.end(), backups), fake.madeDirs.end());
  // The /select, switch opens the folder with the file marked, instead of opening the file itself.
  EXPECT_EQ(explorerLines(),
            std::vector<std::string>{std::string("explorer.exe \"/select,") + destination + "\""});
  ASSERT_EQ(fake.boxes.size(), 1u);
  EXPECT_EQ(fake.boxes[0].text, savedText(destination));
  // The same style as the notice that there are no books; failures use 0x50010.
  EXPECT_EQ(fake.boxes[0].style, 0x50040u);
  // The whole folder is compared, so a temporary file left behind would show up too.
  EXPECT_EQ(backupFiles(), (std::map<std::string, std::string>{{destination, "SQLite format 3"}}));
  EXPECT_EQ(fake.log(), "");
}

// Walks through the ways a backup can end. A script that fails or cannot start leads to the plain
// copy. A script that reports success is believed only if its destination holds something, and if
// it does not, the backup fails without a plain copy, which is why those rows expect no log line.
TEST_F(BackupTest, OutcomesOfScriptAndFallbackCopy) {
  struct Case {
    const char* name;
    std::function<void(BackupInstall&)> arrange;
    // Compared after the 20 characters of time stamp at the start of the line are cut off.
    const char* logged;  // "" for no log line
    bool saved;
    const char* why = "";  // the failure box's reason
  };
  // Arranges a failed script and a plain copy that stops early: 6 of the 15 bytes are written.
  // With no error given, the short count is all that tells the copy is incomplete.
  const auto breaksOff = [](BackupInstall& t, Error error) {
    t.endScriptWith(1);
    // The error is captured by value because this hook runs long after breaksOff has returned; t
    // lives until the end of the row.
    t.fake.onCopy = [&t, error](const std::string&, const std::string& to) {
      std::lock_guard l(t.fake.mu);
      t.fake.files[to] = "SQLite";
      CopyResult r{error, 15, 6, true};
      // Mirrors a platform that marks a full disk separately. The lost share's message has no
      // "space" in it, so that row ends as a folder that cannot be written.
      r.noSpace = error && error->find("space") != std::string::npos;
      return r;
    };
  };
  const Case cases[] = {
      {"no books", [](BackupInstall& t) { t.fake.files.erase(books); }, "", false},
      {"script fails, copy succeeds", [](BackupInstall& t) { t.endScriptWith(3); },
       "backup.js failed: exit status 3, copying file\n", true},
      {"script cannot start, copy succeeds",
       [](BackupInstall& t) {
         // The start itself fails, so there is no process to wait for and no script end to
         // arrange.
         t.fake.onStart = [](const ProcessSpec& s) {
           return Started{"fork/exec " + s.program + ": The system cannot find the file specified.",
                          0, 0};
         };
       },
       "backup.js failed: fork/exec C:\\Program Files\\Velmo Books\\runtime\\node.exe: The system "
       "cannot find the file specified., copying file\n",
       true},
      {"script fails, books are empty",
       [](BackupInstall& t) {
         // A copy of empty books would match its source in size, yet it must not be called a
         // backup.
         t.fake.files[books] = "";
         t.endScriptWith(1);
       },
       "backup.js failed: exit status 1, copying file\n", false, notCopied},
      {"script fails, copy breaks off half-way",
       [&](BackupInstall& t) {
         breaksOff(t, "write " + temporary + ": There is not enough space on the disk.");
       },
       "backup.js failed: exit status 1, copying file\n", false, diskFull},
      {"script fails, copy breaks off half-way on a lost share",
       [&](BackupInstall& t) {
         breaksOff(t,
                   "write " + temporary + ": The specified network name is no longer available.");
       },
       "backup.js failed: exit status 1, copying file\n", false, notWritable},
      {"script fails, copy is short without an error",
       [&](BackupInstall& t) { breaksOff(t, std::nullopt); },
       "backup.js failed: exit status 1, copying file\n", false, notCopied},
      {"script fails, the books are held open by another program",
       [](BackupInstall& t) {
         t.endScriptWith(1);
         t.fake.onCopy = [](const std::string& from, const std::string&) {
           CopyResult r{"open " + from + ": The process cannot access the file.", 0, 0};
           // Tells that reading the books failed, not writing the copy. This makes the box speak
           // of books in use instead of a folder that cannot be written.
           r.sourceFailed = true;
           return r;
         };
       },
       "backup.js failed: exit status 1, copying file\n", false, inUse},
      {"script fails, the books vanish before the copy",
       [](BackupInstall& t) {
         t.endScriptWith(1);
         t.fake.onStart = [&t](const ProcessSpec&) {
           // Removed at the script's start, after backup() has already found them. Removed any
           // earlier, they would lead to the "No books found" notice instead.
           std::lock_guard l(t.fake.mu);
           t.fake.files.erase(books);
           return Started{};
         };
       },
       "backup.js failed: exit status 1, copying file\n", false, notCopied},
      {"script says success but left its destination empty",
       [](BackupInstall& t) { t.endScriptWith(0, false); }, "", false, notCopied},
      {"script says success but removed its destination",
       [](BackupInstall& t) {
         t.endScriptWith(0, false);
         t.fake.onStart = [&t](const ProcessSpec&) {
           std::lock_guard l(t.fake.mu);
           // Takes away the reserved file while the script runs, so exit status 0 comes with no
           // file at all, unlike the row above where an empty one remains.
           t.fake.files.erase(destination);
           return Started{};
         };
       },
       "", false, notCopied},
  };
  for (const auto& c : cases) {
    BackupInstall t;
    c.arrange(t);
    backup();
    std::string log = t.fake.log();
    // substr(20) throws on a string shorter than that, hence the check for an empty log first.
    EXPECT_EQ(log.empty() ? "" : log.substr(20), c.logged) << c.name;
    ASSERT_EQ(t.fake.boxes.size(), 1u) << c.name;
    const Box& box = t.fake.boxes[0];
    // Having nothing to back up is not a failure, so it gets its own text and the milder style.
    if (std::string(c.name) == "no books") {
      EXPECT_EQ(box.text,
                "No books found in C:\\Program Files\\Velmo Books\\data. Nothing to "
                "back up.");
      EXPECT_EQ(box.style, 0x50040u);
    } else if (c.saved) {
      EXPECT_EQ(box.text, savedText(destination)) << c.name;
      EXPECT_EQ(t.backupFiles(),
                (std::map<std::string, std::string>{{destination, t.fake.files[books]}}))
          << c.name;
    } else {
      EXPECT_EQ(box.text, failedBox(c.why)) << c.name;
      EXPECT_EQ(box.style, 0x50010u) << c.name;
      // With nothing saved there is no file for Explorer to mark.
      EXPECT_TRUE(t.explorerLines().empty()) << c.name;
      EXPECT_EQ(t.backupFiles(), (std::map<std::string, std::string>{}))
          << c.name << ": neither the reserved name nor the temporary one is left";
    }
  }
}

// A name counts as taken whether a file or a folder has it, and the first free number is used:
// with the plain name and -2 taken, the backup becomes -3. The name can also be lost later,
// between removing the reserved file and renaming the copy, and then the copy moves on to the next
// number instead of overwriting.
TEST_F(BackupTest, AnEarlierBackupIsNeverTouched) {
  struct Case {
    const char* name;
    std::function<void(BackupInstall&)> arrange;
    std::uint32_t scriptExit;  // the plain copy runs when it is not 0
    std::string want;          // where the copy stands; "" when the backup failed
    std::string scriptGets;    // the script's destination; "" when it never ran
  };
  // The names are captured by value because the returned function outlives this call. Each file's
  // contents mention its own path, so two files exchanged would be noticed as well.
  const auto taken = [](std::vector<std::string> names) {
    return [names](BackupInstall& t) {
      for (const auto& n : names) t.fake.files[n] = "earlier copy of " + n;
    };
  };
  const Case cases[] = {
      {"the name is free", [](BackupInstall&) {}, 0, destination, destination},
      {"an earlier backup has the name", taken({destination}), 0, second, second},
      {"and the plain copy", taken({destination}), 1, second, second},
      {"two earlier backups in that second", taken({destination, second}), 1, third, third},
      {"only the second name is taken", taken({second}), 0, destination, destination},
      {"a folder has the name", [](BackupInstall& t) { t.fake.dirs.insert(destination); }, 1,
       second, second},
      {"another backup takes the name while the plain copy runs",
       [](BackupInstall& t) {
         // Plays another backup that takes the name just as the reserved file is removed to make
         // way for the finished copy. This is the row where the script's destination and the final
         // name differ.
         t.fake.onRemove = [&t](const std::string& path) {
           std::lock_guard l(t.fake.mu);
           if (path == destination) t.fake.files[destination] = "the other backup's copy";
         };
       },
       1, second, destination},
      {"the copy cannot be renamed",
       [](BackupInstall& t) {
         t.fake.onCopy = [&t](const std::string& from, const std::string& to) {
           std::lock_guard l(t.fake.mu);
           t.fake.files[to] = t.fake.files[from];
           // The folder turns read-only only once the copy has been written, so copying succeeds
           // and the rename is the step that fails.
           t.fake.readOnlyDirs.insert(backups);
           return CopyResult{std::nullopt, 15, 15, true};
         };
       },
       1, "", destination},
      {"no name can be made",
       [](BackupInstall& t) {
         // The folder already exists, so what is refused is creating the name in it. The script is
         // never started.
         t.fake.dirs.insert(backups);
         t.fake.readOnlyDirs.insert(backups);
       },
       0, "", ""},
  };
  for (const auto& c : cases) {
    BackupInstall t;
    c.arrange(t);
    const auto before = t.backupFiles();
    // Skipped when no script will run, as the waiting thread would have no start to react to.
    if (!c.scriptGets.empty()) t.endScriptWith(c.scriptExit);
    backup();
    auto after = t.backupFiles();
    // If an earlier backup is gone, after[path] yields an empty string and the comparison fails.
    // Erasing the path afterwards leaves just what this backup added.
    for (const auto& [path, contents] : before) {
      EXPECT_EQ(after[path], contents) << c.name << ": " << path;
      after.erase(path);
    }
    const auto scripts = t.scripts();
    EXPECT_EQ(scripts.empty() ? "" : t.scriptDestination(scripts[0]), c.scriptGets) << c.name;
    ASSERT_EQ(t.fake.boxes.size(), 1u) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(t.fake.boxes[0].text, failedBox(notWritable)) << c.name;
      EXPECT_EQ(after, (std::map<std::string, std::string>{})) << c.name;
      // A name that cannot be made is logged as a failed backup with the system's reason; a failed
      // rename leaves just the script's line in the log and its reason in the box.
      EXPECT_EQ(t.fake.log().substr(20),
                c.scriptGets.empty()
                    ? "backup failed: create " + destination + ": Access is denied.\n"
                    : "backup.js failed: exit status 1, copying file\n")
          << c.name;
      continue;
    }
    if (c.want != destination) after.erase(destination);  // what another backup made
    EXPECT_EQ(after, (std::map<std::string, std::string>{{c.want, "SQLite format 3"}})) << c.name;
    EXPECT_EQ(t.fake.boxes[0].text, savedText(c.want)) << c.name;
    EXPECT_EQ(t.explorerLines(),
              std::vector<std::string>{"explorer.exe \"/select," + c.want + "\""})
        << c.name;
  }
}

// Two backups within the same second have to keep apart, and the failure of one must not clean
// away the files of the other.
TEST_F(BackupTest, TwoBackupsAtOnceGetTwoNames) {
  // The second's script fails, and so does its plain copy, half-way.
  fake.onCopy = [this](const std::string&, const std::string& to) {
    std::lock_guard l(fake.mu);
    fake.files[to] = "SQLite";
    return noSpace({"write " + to + ": There is not enough space on the disk.", 15, 6, true});
  };
  for (int i = 0; i < 2; ++i) fake.startTask(backup);
  // Waits until both scripts run, so both names are reserved at the same time before either backup
  // goes on.
  ASSERT_TRUE(fake.waitUntil([&] { return scripts().size() == 2; }));
  const auto both = scripts();
  // The first is finished, box included, before the second may end. This fixes the order of the
  // boxes that is checked below.
  endScript(both[0], 0, true);
  ASSERT_TRUE(fake.waitUntil([&] { return fake.boxes.size() == 1; }));
  // Read from the command line, because either task may have been the one to get the name without
  // a number.
  const std::string first = scriptDestination(both[0]);
  // Taken while the second script still runs, so its reserved file is seen, empty, beside the
  // finished backup.
  const auto saved = backupFiles();
  endScript(both[1], 1, false);
  ASSERT_TRUE(fake.waitUntil([&] { return fake.boxes.size() == 2; }));

  EXPECT_EQ(std::set<std::string>({first, scriptDestination(both[1])}),
            std::set<std::string>({destination, second}));
  EXPECT_EQ(fake.boxes[0].text, savedText(first));
  EXPECT_EQ(fake.boxes[1].text, failedBox(diskFull));
  EXPECT_EQ(saved, (std::map<std::string, std::string>{{first, "SQLite format 3"},
                                                       {scriptDestination(both[1]), ""}}));
  // The failed backup removed its own reserved file and its half copy, and nothing else.
  EXPECT_EQ(backupFiles(), (std::map<std::string, std::string>{{first, "SQLite format 3"}}));
}

// Looks into the folder just before and just after the bytes are written. Until the copy is
// complete, the .db name belongs to an empty file and the data stands under .partial, which
// parseBackupName() does not accept, so a copy cut short cannot pass for a backup.
TEST_F(BackupTest, ThePlainCopyIsMadeUnderATemporaryName) {
  endScriptWith(1);
  std::vector<std::map<std::string, std::string>> during;
  fake.onCopy = [&](const std::string& from, const std::string& to) {
    // backupFiles() locks fake.mu again on this same thread, so that mutex has to allow its owner
    // to lock it twice.
    std::lock_guard l(fake.mu);
    during.push_back(backupFiles());
    fake.files[to] = fake.files[from];
    during.push_back(backupFiles());
    return CopyResult{std::nullopt, 15, 15, true};
  };
  backup();
  ASSERT_EQ(during.size(), 2u);
  EXPECT_EQ(during[0], (std::map<std::string, std::string>{{destination, ""}}))
      << "only the reserved name, empty, before the copy";
  EXPECT_EQ(during[1], (std::map<std::string, std::string>{{destination, ""},
                                                           {temporary, "SQLite format 3"}}));
  // The rename has put the finished copy in the place of the reserved file, and the temporary name
  // is gone.
  EXPECT_EQ(backupFiles(), (std::map<std::string, std::string>{{destination, "SQLite format 3"}}));
  EXPECT_EQ(fake.boxes.back().text, savedText(destination));
}

// Copying a database while it is written can mix old and new pages. A copy therefore counts only
// if the books have the same size and write time before and after it, and neither the journal nor
// the write-ahead log holds data. Otherwise it is made again, up to 5 times. A copy that breaks
// off with an error is not repeated.
TEST_F(BackupTest, ThePlainCopyCountsOnlyWhenNobodyWroteMeanwhile) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    // What a writer does while try number `attempt` (from 1) copies.
    std::function<void(FakePlatform&, int attempt)> during;
    // Includes the copies that were thrown away, so 1 means the first one counted.
    int tries;               // copies made
    const char* logged;      // the line after the script's, "" for none
    bool breaksOff = false;  // every copy fails half-way
  };
  // A change as a writer would leave it, in both size and write time. The caller already holds the
  // fake's lock.
  const auto commit = [](FakePlatform& f) {
    f.files[books] += "+";
    f.writeTimes[books] += 1;
  };
  const std::string gaveUp = "backup copy failed after 5 tries: ";
  const Case cases[] = {
      {"nobody writes", [](FakePlatform&) {}, [](FakePlatform&, int) {}, 1, ""},
      {"empty companions left behind",
       [](FakePlatform& f) {
         // Companion files of no length hold no pages or commits, so they must not stop a copy.
         f.files[journal] = "";
         f.files[wal] = "";
       },
       [](FakePlatform&, int) {}, 1, ""},
      {"a commit during the first copy", [](FakePlatform&) {},
       [&](FakePlatform& f, int a) {
         if (a == 1) commit(f);
       },
       2, ""},
      {"the size grows during the first two copies", [](FakePlatform&) {},
       [](FakePlatform& f, int a) {
         // The size changes and the write time does not: one of the two is enough to reject a
         // copy.
         if (a <= 2) f.files[books] += "grown";
       },
       3, ""},
      {"only the last-write time changes", [](FakePlatform&) {},
       [](FakePlatform& f, int a) {
         // The opposite case: the same bytes under a different write time count as a write.
         if (a == 1) f.writeTimes[books] = 7;
       },
       2, ""},
      {"a journal at the start of the first copy",
       [](FakePlatform& f) { f.files[journal] = "pages"; },
       [](FakePlatform& f, int) { f.files.erase(journal); }, 2, ""},
      {"a journal appears during the first copy", [](FakePlatform&) {},
       [](FakePlatform& f, int a) {
         // The journal turns up during copy 1 and spoils it, is still there when try 2 begins and
         // spoils that as well, although it goes away meanwhile. Copy 3 is the first with no
         // journal before or after.
         if (a == 1) f.files[journal] = "pages";
         if (a == 2) f.files.erase(journal);
       },
       3, ""},
      {"settles only for the last try", [](FakePlatform&) {},
       [&](FakePlatform& f, int a) {
         // Writes during copies 1 to 4, which shows that the fifth and last try is still accepted
         // if it is undisturbed.
         if (a < 5) commit(f);
       },
       5, ""},
      {"a writer that never pauses", [](FakePlatform&) {}, [&](FakePlatform& f, int) { commit(f); },
       5, "app.db changed while it was copied"},
      {"a journal that stays", [](FakePlatform& f) { f.files[journal] = "pages"; },
       [](FakePlatform&, int) {}, 5, "app.db-journal held a write in progress"},
      {"a write-ahead log with commits in it", [](FakePlatform& f) { f.files[wal] = "frames"; },
       [](FakePlatform&, int) {}, 5, "app.db-wal held writes not yet in app.db"},
      {"the copy breaks off while a writer commits", [](FakePlatform&) {},
       [&](FakePlatform& f, int) { commit(f); }, 1, "", true},
  };
  for (const auto& c : cases) {
    BackupInstall t;
    c.arrange(t.fake);
    t.endScriptWith(1);
    int attempt = 0;
    std::string copied;
    t.fake.onCopy = [&](const std::string& from, const std::string& to) {
      std::lock_guard l(t.fake.mu);
      // Taken before the writer acts, as a real copy learns the size when it begins.
      const std::uint64_t size = t.fake.files[from].size();
      // The writer acts before the contents are taken, so even a copy that happens to hold the new
      // data is rejected, because the books changed after they were first looked at.
      c.during(t.fake, ++attempt);
      copied = t.fake.files[to] = t.fake.files[from];
      // Reports one byte written, so the copy fails whatever the writer did. The row expects a
      // full disk as the reason, not books in use.
      if (c.breaksOff) return noSpace({"write " + to + ": The disk is full.", size, 1, true});
      return CopyResult{std::nullopt, size, copied.size(), true};
    };
    const std::int64_t start = t.fake.clock;
    backup();
    const bool saved = std::string(c.logged).empty() && !c.breaksOff;
    EXPECT_EQ(attempt, c.tries) << c.name;
    // The pause lies between tries, not after the last one: 5 tries take 4 pauses. The fake's
    // clock makes this exact and quick.
    EXPECT_EQ(t.fake.clock - start, (c.tries - 1) * kCopySpacingMs) << c.name;
    std::string log = t.fake.log();
    const std::string scriptLine = "backup.js failed: exit status 1, copying file\n";
    // Guards the cuts below, which would throw on a shorter log.
    ASSERT_GE(log.size(), 20 + scriptLine.size()) << c.name;
    EXPECT_EQ(log.substr(20, scriptLine.size()), scriptLine) << c.name;
    log = log.substr(20 + scriptLine.size());
    // The second line has a time stamp of its own, so 20 characters are cut once more. *c.logged
    // is the first character, which is zero for an empty text.
    EXPECT_EQ(log.empty() ? "" : log.substr(20), *c.logged ? gaveUp + c.logged + "\n" : "")
        << c.name;
    ASSERT_EQ(t.fake.boxes.size(), 1u) << c.name;
    if (saved) {
      EXPECT_EQ(t.fake.boxes[0].text, savedText(destination)) << c.name;
      EXPECT_EQ(t.backupFiles(), (std::map<std::string, std::string>{{destination, copied}}))
          << c.name;
      // The copy kept is the one from the last try, with all that was written during the earlier
      // ones.
      EXPECT_EQ(copied, t.fake.files[books]) << c.name << ": the books as they are at rest";
    } else {
      EXPECT_EQ(t.fake.boxes[0].text, failedBox(c.breaksOff ? diskFull : inUse)) << c.name;
      EXPECT_EQ(t.backupFiles(), (std::map<std::string, std::string>{})) << c.name;
    }
  }
}

// The Documents folder the system reports comes first, even if it was moved to another drive; the
// profile's own Documents is used when the system reports none. Both are looked up at each call,
// and letters outside ASCII come through unchanged.
TEST_F(BackupTest, DocumentsFallsBackToTheUserProfile) {
  fake.documents = std::nullopt;
  fake.env["USERPROFILE"] = "D:\\Profiles\\Zoë Å";
  EXPECT_EQ(backupFolder(), "D:\\Profiles\\Zoë Å\\Documents\\Velmo Books Backups");
  fake.documents = "E:\\Redirected Docs";
  EXPECT_EQ(backupFolder(), "E:\\Redirected Docs\\Velmo Books Backups");
}

// Explorer is looked up on the PATH, and a match through a relative path is refused, because a
// program of that name in whatever folder is current could be run instead. Refusing means that no
// window opens; the backup itself still counts as saved.
TEST_F(BackupTest, ExplorerIsNeverStartedFromTheCurrentFolder) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    // The full path that was started, or "" when Explorer was not started.
    std::string want;
  };
  const Case cases[] = {
      {"found on the PATH", [](FakePlatform&) {}, "C:\\Windows\\explorer.exe"},
      {"a PATHEXT extension is tried",
       [](FakePlatform& f) {
         f.files.erase("C:\\Windows\\explorer.exe");
         // The extension is added to the whole name, so explorer.exe becomes explorer.exe.com.
         f.files["C:\\Windows\\explorer.exe.com"] = "MZ";
       },
       "C:\\Windows\\explorer.exe.com"},
      {"a folder of that name earlier on the PATH",
       [](FakePlatform& f) {
         f.env["PATH"] = "C:\\Tools;C:\\Windows";
         // A folder cannot be run, so the search passes over it and goes on to the next entry.
         f.dirs.insert("C:\\Tools\\explorer.exe");
       },
       "C:\\Windows\\explorer.exe"},
      {"shadowed by one in the current folder",
       [](FakePlatform& f) { f.files[".\\explorer.exe"] = "MZ"; }, ""},
      {"the current folder is the one on the PATH",
       [](FakePlatform& f) {
         // The current folder and the PATH entry are the same place, spelled in different case.
         // The match in the current folder is thus the same program, and it is started by its full
         // path.
         f.cwd = "c:\\windows";
         f.files[".\\explorer.exe"] = "MZ";
       },
       "C:\\Windows\\explorer.exe"},
      {"current folder not looked at",
       [](FakePlatform& f) {
         f.files[".\\explorer.exe"] = "MZ";
         // With this variable set, Windows leaves the current folder out of the search, so the
         // program there shadows nothing.
         f.env["NoDefaultCurrentDirectoryInExePath"] = "";
       },
       "C:\\Windows\\explorer.exe"},
      {"relative PATH entry",
       [](FakePlatform& f) {
         // The relative entry comes first and has a match. The search ends there with a refusal
         // and does not go on to C:\Windows.
         f.env["PATH"] = "bin;C:\\Windows";
         f.files["bin\\explorer.exe"] = "MZ";
       },
       ""},
      {"quoted PATH entry",
       [](FakePlatform& f) {
         // Inside quotes a semicolon belongs to the folder's name and does not end the entry; the
         // quotes themselves are dropped.
         f.env["PATH"] = "\"C:\\My;Tools\";C:\\Windows";
         f.files["C:\\My;Tools\\explorer.exe"] = "MZ";
       },
       "C:\\My;Tools\\explorer.exe"},
  };
  for (const auto& c : cases) {
    BackupInstall t;
    c.arrange(t.fake);
    t.endScriptWith(0);
    backup();
    std::string program;
    for (auto& s : t.fake.started) {
      // Matched by command line, because the path differs between rows and explorerLines() looks
      // for just the one in C:\Windows.
      if (s.request.commandLine.rfind("explorer.exe ", 0) == 0) program = s.request.program;
    }
    EXPECT_EQ(program, c.want) << c.name;
    // Checked for the refused rows too: the user learns where the backup is even when no window
    // opens.
    EXPECT_EQ(t.fake.boxes.back().text.rfind("Backup saved:", 0), 0u) << c.name;
  }
}

}  // namespace
}  // namespace velmo::testing
