// The record of a restore under way, and a start after a restore that was cut
// short at any point: the books are there, as they were or as the backup,
// byte for byte, and a box says which.

#include "books/restore_record.h"

#include "backup_fixture.h"
#include "books/restore.h"
#include "constants.h"
#include "startup.h"

namespace velmo::testing {
namespace {

// Strings at namespace scope are initialized from top to bottom within a file, so each path has to
// stay below the ones it is built from.
const std::string data = dataFolder;
const std::string replaced = data + "\\replaced-20261221-090507";
const std::string incoming = data + "\\app.db.restoring";
const std::string recordFile = data + "\\restore-under-way.txt";
const std::string partialRecord = data + "\\restore-under-way.partial";
const std::string chosen = std::string(backups) + "\\velmo-books-20261220-181500.db";
// The length is given because the text holds a NUL: 15 characters, the NUL and 23 more make 39.
// Without it the string would end at the NUL, the old books and the backup would both be "SQLite
// format 3", and no test here could tell them apart.
const std::string oldBooks("SQLite format 3\0 the books as they were", 39);
const std::string backupBooks("SQLite format 3\0 the books of the backup", 40);
const std::string shm = data + "\\app.db-shm";

// The date and time come from the backup's name, 20261220-181500, with the seconds left out.
const char* putBackBox =
    "A restore of the backup of 20 December 2026 at 18:15 was interrupted. Velmo Books has put "
    "back the books as they were before it.";
const std::string finishedBox =
    "A restore of the backup of 20 December 2026 at 18:15 was interrupted. Velmo Books has "
    "finished it. The books you had are kept in " +
    replaced + ".";

// A record at the stage where files move, with three files noted as moved. It is the text the
// parser is tried on, and the record two later tests put on disk to pose as a restore that was cut
// short.
RestoreRecord aRecord() {
  RestoreRecord r;
  r.backup = chosen;
  r.made = {2026, 12, 20, 18, 15, 0};
  r.replaced = "replaced-20261221-090507";
  r.moving = true;
  r.moved = {"app.db", "app.db-wal", "app.db-shm"};
  return r;
}

// The written text is pinned to the byte and read back, then spoiled in one place at a time. A
// record decides which files a start moves, so one that is incomplete or names anything unexpected
// has to be refused as a whole.
TEST(RestoreRecord, ReadsBackWhatWasWrittenAndNothingElse) {
  const RestoreRecord r = aRecord();
  const std::string text = formatRestoreRecord(r);
  EXPECT_EQ(text, "backup=" + chosen +
                      "\nmade=2026-12-20 18:15:00\nreplaced=replaced-20261221-090507\n"
                      "stage=move\nmoved=app.db\nmoved=app.db-wal\nmoved=app.db-shm\nend\n");
  const auto back = parseRestoreRecord(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->backup, r.backup);
  EXPECT_EQ(back->made.minute, 15);
  EXPECT_EQ(back->replaced, r.replaced);
  EXPECT_EQ(back->moved, r.moved);
  EXPECT_TRUE(back->moving);
  // The earlier stage, before any file has moved. The list is cleared too, because a record that
  // says "copy" and yet names moved files is refused, as the last row below shows.
  RestoreRecord copying = r;
  copying.moving = false;
  copying.moved.clear();
  const auto early = parseRestoreRecord(formatRestoreRecord(copying));
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->moving);

  // Replaces the first place where the text stands. That text has to occur in the record: if find
  // came back with npos, replace would throw. "replaced-20261221-090507" hits the value and not
  // the key, since the key is followed by "=".
  const auto with = [&](const std::string& from, const std::string& to) {
    std::string t = text;
    return t.replace(t.find(from), from.size(), to);
  };
  // The first two rows cut the tail by count. Four characters are "end" and its newline, so every
  // other line stays whole and just the closing line is gone. Seven also take "hm" and its
  // newline, which leaves "moved=app.db-s".
  const struct {
    const char* name;
    std::string text;
  } refused[] = {
      {"cut off before its end", text.substr(0, text.size() - 4)},
      {"cut off in a line", text.substr(0, text.size() - 7)},
      {"empty", ""},
      {"more after the end", text + "moved=app.db-journal\n"},
      {"no date", with("made=2026-12-20 18:15:00\n", "")},
      {"a date of another form", with("2026-12-20 18:15:00", "20 December 2026")},
      {"a folder out of the data folder", with("replaced-20261221-090507", "..\\Documents")},
      {"a folder that is no replaced folder", with("replaced-20261221-090507", "logs")},
      {"a moved file that is not of the books", with("moved=app.db-shm", "moved=launcher.log")},
      {"a moved file twice", with("moved=app.db-shm", "moved=app.db")},
      {"no stage", with("stage=move\n", "")},
      {"another stage", with("stage=move", "stage=later")},
      {"files moved while the backup was copied", with("stage=move", "stage=copy")},
  };
  for (const auto& c : refused) EXPECT_FALSE(parseRestoreRecord(c.text)) << c.name;
}

// The books and their folders as they stand, without the launcher's own files.
std::map<std::string, std::string> booksState(FakePlatform& f) {
  // The prefix app.db also takes in the log, the index and app.db.restoring, so a comparison of
  // the whole map notices a leftover beside the books as well as a file that is missing.
  std::lock_guard l(f.mu);
  std::map<std::string, std::string> found;
  for (auto& [path, contents] : f.files) {
    // rfind with position 0 can match at the start of the path alone, which makes it a test for a
    // prefix.
    if (path.rfind(data + "\\app.db", 0) == 0 || path.rfind(replaced, 0) == 0 ||
        path.rfind(data + "\\restore-under-way", 0) == 0) {
      found[path] = contents;
    }
  }
  return found;
}

// Holds copies, so what the restore does afterwards doesn't change a moment already taken.
struct Moment {
  std::string when;
  std::map<std::string, std::string> files;
  std::set<std::string> dirs;
};

// A restore from the menu's own steps, with a snapshot of the files at every
// point at which the process could end: before each rename, after each
// removal, at the check of the copy and at each start of a process.
struct CutShort : BackupInstall {
  std::vector<Moment> moments;
  // Read at every look at the port. Set to false, the server stays silent as long as app.db holds
  // the backup's bytes, which drives the restore into its undo.
  bool answersOnBackup = true;

  // The files are in place before the server starts, and the snapshot hooks are set after it, so
  // the moments belong to the restore and not to this first start.
  CutShort() {
    fake.files[books] = oldBooks;
    fake.files[wal] = "the log of the books";
    fake.files[shm] = "the log's index";
    fake.files[chosen] = backupBooks;
    // Looks from the newest process back and passes over other programs and servers that have
    // ended. With no live server left the port is silent, which is how the restore can see that
    // the server stopped.
    fake.portAnswers = [this] {
      std::lock_guard l(fake.mu);
      for (auto it = fake.started.rbegin(); it != fake.started.rend(); ++it) {
        if (it->request.program != engine || fake.exits.count(it->handle)) continue;
        auto b = fake.files.find(books);
        return answersOnBackup || b == fake.files.end() || b->second != backupBooks;
      }
      return false;
    };
    EXPECT_EQ(startServer(), std::nullopt);
    // Returning no error lets the rename go ahead, so the snapshot shows the files just before it.
    fake.onRename = [this](const std::string& from, const std::string& to) -> Error {
      snap("before " + from + " > " + to);
      return std::nullopt;
    };
    fake.onRemove = [this](const std::string& path) { snap("after removing " + path); };
    fake.onCheck = [this](const std::string& path) { snap("at the check of " + path); };
    fake.onStart = [this](const ProcessSpec& request) {
      snap("at the start of " + request.program);
      return Started{};
    };
  }
  // Files and folders are copied under one lock, so both come from the same instant. A hook that
  // needs the lock for itself has to call this first.
  void snap(const std::string& when) {
    std::lock_guard l(fake.mu);
    moments.push_back({when, fake.files, fake.dirs});
  }
};

// A new start on the files as they stood at that moment.
struct Restart : Install {
  // Nothing but files and folders carries over. The processes, boxes and log of the double begin
  // anew, as they would after the old process ended. The tray error leaves a line in the log, by
  // which expectSettled sees that the start got beyond the books.
  explicit Restart(const Moment& m) {
    std::lock_guard l(fake.mu);
    fake.files = m.files;
    fake.dirs = m.dirs;
    fake.trayError = "the tray is tested elsewhere";
  }
};

// Runs a start on the snapshot and accepts two endings: the restore finished or the restore
// undone. Which one it was is read from the bytes of app.db, and the other files and the box then
// have to agree with it.
void expectSettled(const Moment& m, bool recordBefore) {
  Restart t(m);
  const auto before = booksState(t.fake);
  runLauncher();
  const auto after = booksState(t.fake);
  const std::string at = m.when;
  // The at() below would throw without app.db. The assertion leaves just this helper, so the
  // caller's loop still goes on to the next moment.
  ASSERT_TRUE(after.count(books)) << at;
  EXPECT_FALSE(after.count(incoming)) << at;
  EXPECT_FALSE(after.count(recordFile)) << at;
  EXPECT_FALSE(after.count(partialRecord)) << at;
  const bool restored = after.at(books) == backupBooks;
  if (restored) {
    // The books as they were, whole, in the folder the question named.
    EXPECT_EQ(after, (std::map<std::string, std::string>{
                         {books, backupBooks},
                         {replaced + "\\app.db", oldBooks},
                         {replaced + "\\app.db-wal", "the log of the books"},
                         {replaced + "\\app.db-shm", "the log's index"}}))
        << at;
  } else {
    // Comparing the whole map also shows that no file stayed behind in the replaced folder.
    EXPECT_EQ(after,
              (std::map<std::string, std::string>{
                  {books, oldBooks}, {wal, "the log of the books"}, {shm, "the log's index"}}))
        << at << ": byte for byte as they were, and nothing of the backup beside them";
  }
  std::vector<std::string> boxes;
  for (auto& b : t.boxes()) boxes.push_back(b.text);
  // The box depends on the record and not on which books are there. In the snapshot taken after a
  // completed restore, app.db is the backup but the record is gone, so the start has nothing to
  // tell.
  if (!recordBefore) {
    EXPECT_TRUE(boxes.empty()) << at << ": nothing had moved";
  } else {
    EXPECT_EQ(boxes, std::vector<std::string>{restored ? finishedBox : putBackBox}) << at;
  }
  EXPECT_EQ(t.startedCount(), 0u) << at << ": nothing started before the books were put right";
  EXPECT_NE(t.fake.log().find("launcher 10.86 started"), std::string::npos) << at;
  EXPECT_NE(t.fake.log().find("tray: the tray is tested elsewhere"), std::string::npos)
      << at << ": the start goes on";
  (void)before;
}

// Each snapshot gets a start of its own, so one restore covers every point at which the hooks took
// one.
TEST(RestoreCutShort, AStartAfterAnyMomentOfARestoreFindsTheBooksWhole) {
  CutShort t;
  ASSERT_EQ(int(restoreBooks(chosen, t.fake.now).outcome), int(RestoreOutcome::restored));
  t.snap("after the restore");
  // Guards against hooks that stop firing: with few or no moments the loop below would pass
  // without testing much.
  ASSERT_GE(t.moments.size(), 8u);
  bool sawRecord = false, sawMissing = false;
  for (const Moment& m : t.moments) {
    // A partial record doesn't count. Until it is renamed to its final name no file has moved, so
    // the start is expected to clear it away without a box.
    const bool record = m.files.count(recordFile) > 0;
    sawRecord = sawRecord || record;
    sawMissing = sawMissing || !m.files.count(books);
    expectSettled(m, record);
  }
  EXPECT_TRUE(sawRecord);
  EXPECT_TRUE(sawMissing) << "a moment without app.db was among them";
}

TEST(RestoreCutShort, AStartAfterAnyMomentOfAnUndoFindsTheBooksWhole) {
  CutShort t;
  // The server does not answer on the backup: the restore is undone, and a
  // server that ran on the copy left its log and index beside it.
  t.answersOnBackup = false;
  // This takes the place of the hook set by CutShort, so it has to take the snapshot itself, and
  // does so before it locks, since snap locks too.
  t.fake.onStart = [&t](const ProcessSpec& request) {
    t.snap("at the start of " + request.program);
    std::lock_guard l(t.fake.mu);
    auto b = t.fake.files.find(books);
    // app.db may be missing at a start, so it is looked up with find. The files written here bear
    // the same names as the old log and index, which the undo has to bring back.
    if (b != t.fake.files.end() && b->second == backupBooks) {
      t.fake.files[wal] = "the backup's own log";
      t.fake.files[shm] = "the backup's own index";
    }
    return Started{};
  };
  const RestoreResult r = restoreBooks(chosen, t.fake.now);
  ASSERT_EQ(int(r.outcome), int(RestoreOutcome::nothingChanged)) << r.why;
  t.snap("after the undo");
  for (const Moment& m : t.moments) {
    const bool record = m.files.count(recordFile) > 0;
    // Only a moment before the copy went away again can end with the backup as
    // the books; its own log must then be beside it, not the books' old one.
    Restart s(m);
    // expectSettled isn't used here: it wants the restored state to hold four files exactly, while
    // a server that ran on the backup may have left its own log and index beside it.
    runLauncher();
    const auto after = booksState(s.fake);
    ASSERT_TRUE(after.count(books)) << m.when;
    EXPECT_FALSE(after.count(incoming)) << m.when;
    EXPECT_FALSE(after.count(recordFile)) << m.when;
    if (after.at(books) == oldBooks) {
      EXPECT_EQ(after,
                (std::map<std::string, std::string>{
                    {books, oldBooks}, {wal, "the log of the books"}, {shm, "the log's index"}}))
          << m.when;
      if (record) {
        ASSERT_EQ(s.boxes().size(), 1u) << m.when;
        EXPECT_EQ(s.boxes()[0].text, putBackBox) << m.when;
      }
    } else {
      EXPECT_EQ(after.at(books), backupBooks) << m.when;
      EXPECT_EQ(after.at(replaced + "\\app.db"), oldBooks) << m.when;
      EXPECT_EQ(after.at(replaced + "\\app.db-wal"), "the log of the books") << m.when;
      // No log at all is fine as well. What must not happen is the old books' log beside the
      // backup, where it would belong to another database.
      EXPECT_NE(after.count(wal) ? after.at(wal) : "", "the log of the books") << m.when;
      // One box is expected without a look at the record: a moment that ends on the backup has to
      // have had one, or the start could not have finished the restore.
      ASSERT_EQ(s.boxes().size(), 1u) << m.when;
      EXPECT_EQ(s.boxes()[0].text, finishedBox) << m.when;
    }
  }
}

TEST(RestoreCutShort, BooksThatCannotBePutBackKeepTheServerFromStarting) {
  struct Case {
    const char* name;
    std::function<void(Install&)> arrange;
    std::string box;
  };
  // The first two cases share this text: a file held open and a name already taken both come down
  // to app.db not moving back.
  const std::string stuckBox =
      "A restore of the backup of 20 December 2026 at 18:15 was interrupted, and Velmo Books "
      "could not put back the books as they were before it: app.db could not be moved back from " +
      replaced + ". Velmo Books does not start until they are back. Please write to " +
      std::string(supportAddress) + " before you change anything.";
  const Case cases[] = {
      {"app.db cannot be moved back",
       [](Install& t) { t.fake.heldOpen.insert(replaced + "\\app.db"); }, stuckBox},
      {"a name is taken where app.db goes back",
       [](Install& t) { t.fake.files[books] = "something else made it meanwhile"; }, stuckBox},
      {"the record cannot be read",
       [](Install& t) { t.fake.files[recordFile] = "backup=x\nmade=yesterday\n"; },
       "A restore of a backup was interrupted, and its record " + recordFile +
           " cannot be read. Velmo Books does not start, so that nothing changes the books "
           "meanwhile. Please write to " +
           std::string(supportAddress) + " before you change anything in " + data + "."},
  };
  for (const auto& c : cases) {
    // Each case starts from the same folder, and arrange runs last so that it can overwrite what
    // is set here, as the case with the unreadable record does.
    Install t;
    // Cut short after the books moved, before the copy took their place.
    t.fake.dirs.insert(replaced);
    t.fake.files[replaced + "\\app.db"] = oldBooks;
    t.fake.files[incoming] = backupBooks;
    // The record also lists the log and the index as moved, though neither is in the folder. The
    // box still names app.db as the file that stopped the start.
    t.fake.files[recordFile] = formatRestoreRecord(aRecord());
    t.fake.trayError = "the tray is tested elsewhere";
    c.arrange(t);
    runLauncher();
    ASSERT_EQ(t.boxes().size(), 1u) << c.name;
    EXPECT_EQ(t.boxes()[0].text, c.box) << c.name;
    EXPECT_EQ(t.boxes()[0].style, 0x50010u) << c.name;
    // The tray is set to fail, so a launcher that went on would have logged it. That the line is
    // missing shows the launcher ended earlier.
    EXPECT_EQ(t.fake.log().find("tray:"), std::string::npos) << c.name << ": the launcher ends";
    EXPECT_EQ(t.startedCount(), 0u) << c.name;
    EXPECT_EQ(t.fake.files.count(recordFile), 1u) << c.name << ": the next start tries again";
    EXPECT_EQ(t.fake.files[replaced + "\\app.db"], oldBooks) << c.name;
  }
}

// Without a record nothing has moved, so app.db is the user's own, and the copy and the
// half-written record are mere remains that go without a box.
TEST(RestoreCutShort, ALeftoverCopyOfABackupGoesAtTheNextStart) {
  Install t;
  t.fake.files[books] = oldBooks;
  t.fake.files[incoming] = backupBooks;
  t.fake.files[partialRecord] = "backup=";
  t.fake.trayError = "the tray is tested elsewhere";
  runLauncher();
  EXPECT_EQ(booksState(t.fake), (std::map<std::string, std::string>{{books, oldBooks}}));
  EXPECT_TRUE(t.boxes().empty());
  EXPECT_NE(t.fake.log().find("removed " + incoming + ", left by a restore that was cut short"),
            std::string::npos);
}

TEST(RestoreCutShort, BackUpRefusesWhileARestoreIsUnderWayOrCutShort) {
  // With the mutex taken, another launcher is running and the record belongs to a restore in
  // progress. With it free, the same record means that a restore was cut short. The record is the
  // same in both rounds, so the mutex alone chooses the text.
  for (bool primary : {false, true}) {
    BackupInstall t;
    t.fake.files[recordFile] = formatRestoreRecord(aRecord());
    t.fake.mutexTaken = primary;
    t.fake.line = "v.exe --backup";
    runLauncher();
    ASSERT_EQ(t.boxes().size(), 1u) << primary;
    EXPECT_EQ(t.boxes()[0].text,
              primary ? "Velmo Books is restoring a backup right now. Nothing was backed up: back "
                        "up again once the restore is done."
                      : "A restore of a backup was interrupted, and the books may not all be in "
                        "place. Nothing was backed up: start Velmo Books first, which finishes "
                        "or undoes that restore, and then back up again.")
        << primary;
    EXPECT_EQ(t.startedCount(), 0u) << primary << ": no backup script";
    EXPECT_EQ(t.fake.files.count(recordFile), 1u) << primary << ": only a primary puts it right";
  }
}

}  // namespace
}  // namespace velmo::testing
