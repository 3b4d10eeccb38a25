// Every backup is checked before it is called one, in a folder of our own.

#include "backup_fixture.h"
#include "base/reparse_tags.h"
#include "books/good_backups.h"

namespace velmo::testing {
namespace {

// The lengths are passed because the literals hold a NUL, at which a plain const char* would stop.
// Header text of 15 characters, the NUL and the 10 of " the books" make 26; damagedBooks has 14
// after the NUL, so 30. A changed text needs its count changed too.
const std::string sqliteBooks("SQLite format 3\0 the books", 26);
const std::string damagedBooks("SQLite format 3\0 damaged books", 30);
const char* record = "C:\\Program Files\\Velmo Books\\data\\good-backups.txt";

struct CheckedInstall : BackupInstall {
  CheckedInstall() { fake.files[books] = sqliteBooks; }
};

// Each case runs backup() to its end and compares what it leaves behind: one box, the log, the
// checks made, the copy and the record. A good copy is kept and recorded. A damaged one is removed
// and has the books checked as well. One that cannot be read is removed too, but the books are
// then left unchecked.
TEST(CheckedBackup, ACopyCountsOnlyWhenItPassesTheCheck) {
  struct Case {
    const char* name;
    std::function<void(CheckedInstall&)> arrange;
    std::uint32_t script;          // its exit code: the plain copy runs when it is not 0
    std::string box;               // "" for the saved box
    std::vector<std::string> log;  // after the script's line, if any
    bool booksChecked;             // the books themselves were checked too
    bool recorded;
  };
  const std::string damagedLine =
      "backup removed: " + destination + " failed the check: database disk image is malformed";
  const std::string damagedBox =
      "The books in C:\\Program Files\\Velmo Books\\data\\app.db are damaged, so no backup was "
      "made of them: a copy would be damaged too.";
  const Case cases[] = {
      {"a good copy", [](CheckedInstall&) {}, 0, "", {}, false, true},
      {"a good plain copy", [](CheckedInstall&) {}, 1, "", {}, false, true},
      {"books that are not SQLite are copied unchecked",
       [](CheckedInstall& t) { t.fake.files[books] = "SQLite format 3 but no NUL"; },
       0,
       "",
       {},
       false,
       true},
      {"a damaged copy of good books",
       [](CheckedInstall& t) {
         // The fake keeps these states by path, so the copy can be damaged while the books it came
         // from stay good. The books then pass their own check and the box blames the copy.
         t.fake.databases[destination] = {DatabaseState::damaged,
                                          "database disk image is malformed"};
       },
       0,
       failedBox("the copy did not pass the check of the database and was removed"),
       {damagedLine},
       true,
       false},
      {"a copy that cannot be checked",
       [](CheckedInstall& t) {
         // Unreadable says nothing about the content. The copy still goes, since it was not shown
         // to be good, but it is not called damaged and gives no reason to check the books.
         t.fake.databases[destination] = {DatabaseState::unreadable, "Access is denied."};
       },
       0,
       failedBox("the copy could not be checked and was removed"),
       {"backup removed: " + destination + " could not be checked: Access is denied."},
       false,
       false},
      // With a good backup, damaged books get a question instead (damaged_books_test).
      {"damaged books, no good backup",
       [](CheckedInstall& t) { t.fake.files[books] = damagedBooks; },
       1,
       damagedBox + "\n\nThere is no good backup of them. Please write to support@velmobooks.com.",
       {damagedLine,
        "the books C:\\Program Files\\Velmo Books\\data\\app.db failed the check: database disk "
        "image is malformed"},
       true,
       false},
  };
  for (const auto& c : cases) {
    CheckedInstall t;
    c.arrange(t);
    // An arbitrary value, set before the backup starts so that it can be found again in the
    // record's booksWritten.
    t.fake.writeTimes[books] = 77;
    t.endScriptWith(c.script);
    backup();
    ASSERT_EQ(t.fake.boxes.size(), 1u) << c.name;
    std::vector<std::string> log = t.logLines();
    if (c.script != 0) log.erase(log.begin());
    EXPECT_EQ(log, c.log) << c.name;
    // The order counts: the copy comes first, and the books follow only when the copy was found
    // damaged. The copy's check is expected in all the cases, also for books without the NUL in
    // their header.
    std::vector<std::pair<std::string, bool>> checks = {{destination, false}};
    if (c.booksChecked) checks.push_back({books, false});
    EXPECT_EQ(t.fake.dbChecks, checks) << c.name << ": each checked once, fully";
    if (c.box.empty()) {
      EXPECT_EQ(t.fake.boxes[0].text, savedText(destination)) << c.name;
      EXPECT_EQ(t.backupFiles().count(destination), 1u) << c.name;
    } else {
      EXPECT_EQ(t.fake.boxes[0].text, c.box) << c.name;
      EXPECT_EQ(t.fake.boxes[0].style, 0x50010u) << c.name;
      EXPECT_EQ(t.backupFiles().count(destination), 0u) << c.name << ": the copy is removed";
      EXPECT_TRUE(t.explorerLines().empty()) << c.name;
    }
    // Indexing gives an empty text when no record was written, and that parses to no entries;
    // hence the test for empty before back().
    const auto entries = parseGoodBackups(t.fake.files[record]);
    const bool added = !entries.empty() && entries.back().path == destination;
    EXPECT_EQ(added, c.recorded) << c.name;
    if (added) {
      EXPECT_EQ(entries.back().size, t.fake.files[books].size()) << c.name;
      EXPECT_EQ(entries.back().booksWritten, 77u) << c.name << ": the books' write when it began";
      EXPECT_FALSE(entries.back().automatic) << c.name;
    }
  }
}

// Calls makeBackup directly and reads its result. The cases go through the places where a link can
// stand: the folder, the one above it, the reserved name and the temporary name. The logged
// refusal names the path that is the link, which need not be the folder asked for.
TEST(CheckedBackup, LinksAreRefused) {
  const std::string automaticFolder = std::string(backups) + "\\Automatic";
  struct Case {
    const char* name;
    std::function<void(CheckedInstall&)> arrange;
    std::string folder;
    std::uint32_t script;
    BackupProblem problem;
    std::string logged;  // the refusal's line, "" for none
    bool scriptRan;
  };
  const Case cases[] = {
      {"the backup folder is a junction",
       [](CheckedInstall& t) {
         t.fake.dirs.insert(backups);
         t.fake.links.insert(backups);
       },
       backups, 0, BackupProblem::link,
       "backup refused: " + std::string(backups) + " is a link or junction", false},
      {"the Automatic folder is a link",
       [&](CheckedInstall& t) { t.fake.links.insert(automaticFolder); }, automaticFolder, 0,
       BackupProblem::link, "backup refused: " + automaticFolder + " is a link or junction", false},
      {"the backup folder above the Automatic one is a link",
       [](CheckedInstall& t) { t.fake.links.insert(backups); }, automaticFolder, 0,
       BackupProblem::link, "backup refused: " + std::string(backups) + " is a link or junction",
       false},
      {"whether the folder is a link cannot be told",
       [](CheckedInstall& t) { t.fake.unknownLinks.insert(backups); }, backups, 0,
       BackupProblem::notWritable, "", false},
      {"the reserved name turns out a link",
       [](CheckedInstall& t) { t.fake.links.insert(destination); }, backups, 0, BackupProblem::link,
       "backup refused: " + destination + " is a link or junction", false},
      {"the plain copy's temporary name turns out a link",
       [](CheckedInstall& t) { t.fake.links.insert(temporary); }, backups, 1, BackupProblem::link,
       "backup refused: " + temporary + " is a link or junction", true},
      {"a folder of our own", [](CheckedInstall&) {}, automaticFolder, 0, BackupProblem::none, "",
       true},
      {"Documents kept by OneDrive: the folders are cloud placeholders",
       [&](CheckedInstall& t) {
         // A reparse tag alone is no reason to refuse: cloud and deduplication tags do not lead to
         // another place, as a link or junction does. Refusing all reparse points would leave
         // people with such folders without backups.
         t.fake.dirs.insert(backups);
         t.fake.reparseTags[backups] = 0x9000701A;
         t.fake.dirs.insert(automaticFolder);
         t.fake.reparseTags[automaticFolder] = kTagCloud;
       },
       automaticFolder, 0, BackupProblem::none, "", true},
      {"the backup folder on a deduplicated volume",
       [](CheckedInstall& t) {
         t.fake.dirs.insert(backups);
         t.fake.reparseTags[backups] = kTagDedup;
       },
       backups, 0, BackupProblem::none, "", true},
      {"the Automatic folder is a junction under a cloud folder",
       [&](CheckedInstall& t) {
         // The cloud folder above is allowed and the junction below it is still found, so an
         // allowed tag must not end the check of the path early.
         t.fake.dirs.insert(backups);
         t.fake.reparseTags[backups] = kTagCloud;
         t.fake.dirs.insert(automaticFolder);
         t.fake.reparseTags[automaticFolder] = kTagMountPoint;
       },
       automaticFolder, 0, BackupProblem::link,
       "backup refused: " + automaticFolder + " is a link or junction", false},
  };
  for (const auto& c : cases) {
    CheckedInstall t;
    c.arrange(t);
    t.endScriptWith(c.script);  // also where it must not run: a mistake then fails, never hangs
    // The true marks the backup as automatic, also in the cases that use the plain backup folder:
    // the flag comes from the argument, not from the folder's name.
    const BackupResult r = makeBackup(c.folder, true);
    EXPECT_EQ(int(r.problem), int(c.problem)) << c.name;
    EXPECT_EQ(r.folder, c.folder) << c.name;
    EXPECT_EQ(t.scripts().empty(), !c.scriptRan) << c.name;
    const std::string log = t.fake.log();
    // Looked for apart from the exact line, so that a refusal also shows where none is expected: a
    // folder whose link state is unknown gives notWritable and no such line.
    const bool refusal = log.find("backup refused: ") != std::string::npos;
    EXPECT_EQ(refusal, !c.logged.empty()) << c.name << ": " << log;
    if (!c.logged.empty()) {
      EXPECT_NE(log.find(c.logged + "\n"), std::string::npos) << c.name << ": " << log;
    }
    if (c.problem == BackupProblem::none) {
      // The stamp is the fake's clock, 21 December 2026 at 09:05:07.
      EXPECT_EQ(r.path, c.folder + "\\velmo-books-20261221-090507.db") << c.name;
      EXPECT_TRUE(parseGoodBackups(t.fake.files[record]).back().automatic) << c.name;
    }
    EXPECT_TRUE(t.fake.boxes.empty()) << c.name << ": no box from makeBackup";
  }
}

TEST(CheckedBackup, TheFailureBoxSaysWhyAndWhere) {
  struct Case {
    BackupProblem problem;
    const char* line;
  } cases[] = {
      {BackupProblem::diskFull, "Nothing was saved in D:\\B: the disk is full."},
      {BackupProblem::notWritable, "Nothing was saved in D:\\B: the folder cannot be written."},
      {BackupProblem::inUse,
       "Nothing was saved in D:\\B: the books are in use and could not be copied at rest."},
      {BackupProblem::damagedBooks, "Nothing was saved in D:\\B: the books are damaged."},
      {BackupProblem::link,
       "Nothing was saved in D:\\B: the folder, or a name in it, is a link or junction to another "
       "place."},
      {BackupProblem::none, ""},
  };
  for (const auto& c : cases) {
    // The path is empty, as nothing was saved; the sentence is built from the folder and the
    // problem, and none gives an empty line.
    EXPECT_EQ(problemLine({"", "D:\\B", c.problem}), c.line) << int(c.problem);
  }
}

// The record holds a, c and b in that order. While b is unchanged it is the newest; once its file
// no longer fits its entry, the search goes back to c, which is automatic and so answers both
// calls.
TEST(GoodBackups, TheNewestIsTheLastRecordedThatIsStillAsItWas) {
  const std::string a = std::string(backups) + "\\a.db", b = std::string(backups) + "\\b.db",
                    c = std::string(backups) + "\\Automatic\\c.db";
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> change;
    std::string newest, newestAutomatic;  // "" for none
  };
  const Case cases[] = {
      {"as recorded", [](FakePlatform&) {}, b, c},
      {"the newest removed by hand", [&](FakePlatform& f) { f.files.erase(b); }, c, c},
      {"the newest replaced by another file", [&](FakePlatform& f) { f.files[b] = "other"; }, c, c},
      {"the newest written to since", [&](FakePlatform& f) { f.writeTimes[b] = 99; }, c, c},
      {"a folder in its place",
       [&](FakePlatform& f) {
         f.files.erase(b);
         f.dirs.insert(b);
       },
       c, c},
      {"all gone",
       [&](FakePlatform& f) {
         f.files.erase(a);
         f.files.erase(b);
         f.files.erase(c);
       },
       "", ""},
      {"no record", [](FakePlatform& f) { f.files.erase(record); }, "", ""},
  };
  for (const auto& k : cases) {
    Install t;
    for (const auto& p : {a, b, c}) {
      // The text "copy " has five characters, hence the size() + 5 in the entries below. All three
      // files get the same write time, so only their place in the record can decide which is
      // newest.
      t.fake.files[p] = "copy " + p;
      t.fake.writeTimes[p] = 10;
    }
    // Recorded in the order they were made, whatever their clock said; with
    // lines that are no entry, and one not yet ended.
    t.fake.files[record] = goodBackupLine({a, a.size() + 5, 10, 1, false}) +
                           goodBackupLine({c, c.size() + 5, 10, 1, true}) + "manual\tx\t1\t1\tz\n" +
                           "\n" + goodBackupLine({b, b.size() + 5, 10, 1, false}) +
                           "automatic\t1\t1\t1\tC:\\half";
    // The change comes after the record is written, so that its entries no longer fit the files.
    // With the record itself gone nothing is found, although the three files are still there: the
    // folder is not searched.
    k.change(t.fake);
    auto newest = newestGoodBackup();
    auto automatic = newestGoodBackup(true);
    EXPECT_EQ(newest ? newest->path : "", k.newest) << k.name;
    EXPECT_EQ(automatic ? automatic->path : "", k.newestAutomatic) << k.name;
  }
}

}  // namespace
}  // namespace velmo::testing
