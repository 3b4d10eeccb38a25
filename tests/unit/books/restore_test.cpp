// A restore's steps, the undo of each of them, and a start after a restore
// that was cut short at any point.

#include "books/restore.h"
#include "backup_fixture.h"
#include "books/restore_record.h"
#include "books/restore_ui.h"
#include "constants.h"
#include "server/own_listener.h"
#include "server/server.h"
#include "startup.h"

namespace velmo::testing {
namespace {

// A plain pointer, so it is wrapped in std::string wherever something is appended. The names that
// also exist in the other restore test don't clash, because both files keep theirs in an unnamed
// namespace.
const char* data = "C:\\Program Files\\Velmo Books\\data";
const std::string replaced = std::string(data) + "\\replaced-20261221-090507";
const std::string inComing = std::string(data) + "\\app.db.restoring";
const std::string recordFile = std::string(data) + "\\restore-under-way.txt";
const std::string partialRecord = std::string(data) + "\\restore-under-way.partial";
const std::string chosen = std::string(backups) + "\\velmo-books-20261220-181500.db";
// Both texts begin with the same 16 bytes, NUL included, and differ after them. The explicit
// lengths 39 and 40 keep that later part, without which a restore could not be told from no
// restore.
const std::string oldBooks("SQLite format 3\0 the books as they were", 39);
const std::string backupBooks("SQLite format 3\0 the books of the backup", 40);

// An install with books, a journal and a backup, and a server already running on the books. Tests
// change it after construction, by files, hooks or answers, and then call the restore.
struct RestoreInstall : BackupInstall {
  std::vector<std::string> renames;
  // Called by portAnswers while fake.mu is held, so a replacement reads the files directly and
  // must not take that lock again.
  std::function<bool()> answers = [] { return true; };  // a started server answers
  // The rename hook is in place before the first start, which is why it has to leave out the error
  // output that a start moves aside.
  RestoreInstall() {
    fake.files[books] = oldBooks;
    fake.files[journal] = "a journal";
    fake.files[chosen] = backupBooks;
    fake.onRename = [this](const std::string& from, const std::string& to) -> Error {
      std::lock_guard l(fake.mu);
      // Each server start keeps the last one's error output: not a restore's step.
      if (from != errorFile) renames.push_back(from + " > " + to);
      return std::nullopt;
    };
    // The newest server alone decides. Once it has ended the port is silent, even if an older one
    // stands in the list, and while it lives the answer is left to answers().
    fake.portAnswers = [this] {
      std::lock_guard l(fake.mu);
      for (auto it = fake.started.rbegin(); it != fake.started.rend(); ++it) {
        if (it->request.program == engine) return !fake.exits.count(it->handle) && answers();
      }
      return false;
    };
    EXPECT_EQ(startServer(), std::nullopt);  // the server on the books as they are
  }
  // Counts ended servers too, and the one the constructor started. A restore that succeeds
  // therefore gives 2: the server on the old books and the one on the backup.
  std::size_t engineStarts() {
    std::lock_guard l(fake.mu);
    std::size_t n = 0;
    for (auto& s : fake.started) n += s.request.program == engine;
    return n;
  }
  // Every file of the books, the restore and the replaced folders, with its contents.
  std::map<std::string, std::string> dataFiles() {
    // The prefix for the replaced folder also matches a second one that ends in "-2". Tests
    // compare this whole map, so a stray copy, record or log makes them fail just as a missing
    // file does.
    std::lock_guard l(fake.mu);
    std::map<std::string, std::string> found;
    for (auto& [path, contents] : fake.files) {
      if (path.rfind(std::string(data) + "\\app.db", 0) == 0 || path.rfind(replaced, 0) == 0 ||
          path.rfind(std::string(data) + "\\restore-under-way", 0) == 0) {
        found[path] = contents;
      }
    }
    return found;
  }
  // The renames of the books' files, without those of the record.
  std::vector<std::string> booksRenames() {
    // Leaves out the record's renames, so a test can pin the order in which the books' files move
    // without fixing how often the record is written.
    std::lock_guard l(fake.mu);
    std::vector<std::string> found;
    for (auto& r : renames) {
      if (r.find("restore-under-way") == std::string::npos) found.push_back(r);
    }
    return found;
  }
};

TEST(Restore, TheBackupTakesThePlaceOfTheBooksWhichAreKept) {
  RestoreInstall t;
  // The copy is made and checked while the server still runs on the books.
  bool checkedWhileRunning = false;
  t.fake.onCheck = [&](const std::string& path) {
    // Other files may be checked as well, and just the check of the copy in the data folder says
    // anything about the order.
    if (path != inComing) return;
    std::lock_guard lock(serverMu);
    // A server that is still there and a restoring flag not yet set together mean that the stop
    // hasn't begun. A bad copy can thus be turned down without any interruption for the user.
    checkedWhileRunning = serverCmd != nullptr && !restoring;
  };
  const RestoreResult r = restoreBooks(chosen, t.fake.now);
  EXPECT_TRUE(checkedWhileRunning);
  EXPECT_EQ(int(r.outcome), int(RestoreOutcome::restored)) << r.why;
  EXPECT_TRUE(r.serverUp);
  EXPECT_EQ(r.replaced, replaced);
  // The journal has moved along with app.db, and neither the copy under its temporary name nor the
  // record is left.
  EXPECT_EQ(t.dataFiles(),
            (std::map<std::string, std::string>{{books, backupBooks},
                                                {replaced + "\\app.db", oldBooks},
                                                {replaced + "\\app.db-journal", "a journal"}}));
  // The order matters: the old files have to be out of the way before the copy can take the name
  // app.db.
  EXPECT_EQ(t.booksRenames(),
            (std::vector<std::string>{std::string(books) + " > " + replaced + "\\app.db",
                                      std::string(journal) + " > " + replaced + "\\app.db-journal",
                                      inComing + " > " + books}));
  // The record came into being whole before the first move, and went once the server answered.
  EXPECT_EQ(t.renames.front(), partialRecord + " > " + recordFile);
  EXPECT_EQ(t.fake.files.count(recordFile) + t.fake.files.count(partialRecord), 0u);
  // Stopped before anything moved, started once the backup stood as app.db.
  std::vector<std::string> calls;
  {
    std::lock_guard l(t.fake.mu);
    // Boxes are left out because this list is about the server: one start, one end and one new
    // start, with no further attempt in between.
    for (auto& c : t.fake.calls) {
      if (c != "box") calls.push_back(c);
    }
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"start " + std::string(engine), "terminate process",
                                             "start " + std::string(engine)}));
  EXPECT_NE(
      std::find(t.fake.dbChecks.begin(), t.fake.dbChecks.end(), std::make_pair(inComing, false)),
      t.fake.dbChecks.end())
      << "the copy is checked as it stands in the data folder";
  EXPECT_EQ(r.made.day, 20) << "the date in the backup's name";
  {
    // serverMu guards these three. If either flag stayed set, later ends of the server would go
    // unreported or later starts would be refused.
    std::lock_guard lock(serverMu);
    EXPECT_FALSE(stopping) << "a later end of the server is reported again";
    EXPECT_FALSE(restoring);
    EXPECT_TRUE(serverCmd);
  }
  EXPECT_NE(t.fake.log().find("books restored from " + chosen + "; the books before are in " +
                              replaced + "\n"),
            std::string::npos);
  EXPECT_TRUE(t.fake.boxes.empty()) << "the old server's end is no unexpected one";
}

// Each row breaks one step and names the reason, the number of server starts and the state
// expected at the end. The fields with defaults describe the usual result, a full undo with the
// launcher's own server answering, so most rows leave them out.
TEST(Restore, AFailurePutsEverythingBack) {
  struct Case {
    const char* name;
    std::function<void(RestoreInstall&)> arrange;
    // Compared as a prefix, since the reason given may go on with details such as the system's own
    // message.
    const char* why;
    std::size_t starts;  // of the server in all, the first one included
    RestoreOutcome outcome = RestoreOutcome::nothingChanged;
    bool ours = true;      // the server answering at the end is the launcher's
    bool serverUp = true;  // the result says a server answers
  };
  // Builds an arrange function that refuses each rename from one given path. The path is captured
  // by value at both levels, because the hook is called long after this function has returned.
  const auto failRename = [](const std::string& of) {
    return [of](RestoreInstall& t) {
      t.fake.onRename = [of](const std::string& from, const std::string&) -> Error {
        if (from == of) return std::string("rename: Access is denied.");
        return std::nullopt;
      };
    };
  };
  // The starts tell how far a row got. With 1 the server was not started again; with 2 it was
  // stopped and started on the old books; with 3 it was started on the books, then on the backup,
  // then on the books once more.
  const Case cases[] = {
      // Before the stop: the server runs on throughout.
      {"the backup removed after the check", [](RestoreInstall& t) { t.fake.files.erase(chosen); },
       "the backup could not be copied", 1},
      {"the copy fails the check",
       [](RestoreInstall& t) {
         // The verdict is tied to the path of the copy, so it is the copy and not the chosen file
         // that fails.
         t.fake.databases[inComing] = {DatabaseState::damaged, "database disk image is malformed"};
       },
       "the copy of the backup did not pass the check (database disk image is malformed)", 1},
      // After it.
      {"the record cannot be written", failRename(partialRecord),
       "the record of the restore could not be written", 1},
      {"the record cannot be written again before the first move",
       [](RestoreInstall& t) {
         // The count lives in the hook and begins at 0 for this row. The first write of the record
         // passes and the second fails. The row above fails the first write and still sees 1
         // start, so that write comes before the stop, while this one costs a restart.
         t.fake.onRename = [n = 0](const std::string& from, const std::string&) mutable -> Error {
           if (from == partialRecord && ++n == 2) return std::string("rename: Access is denied.");
           return std::nullopt;
         };
       },
       "the record of the restore could not be written", 2},
      {"app.db held open by another program",
       [](RestoreInstall& t) { t.fake.heldOpen.insert(books); },
       "app.db could not be moved (it may be open in another program)", 2},
      {"the journal held open", [](RestoreInstall& t) { t.fake.heldOpen.insert(journal); },
       "app.db-journal could not be moved (it may be open in another program)", 2},
      {"the copy cannot be renamed", failRename(inComing),
       "the copy of the backup could not be renamed to app.db", 2},
      {"the server does not answer on the backup",
       [](RestoreInstall& t) {
         // Silent just while app.db holds the backup. After the undo the old bytes are back, so
         // the third start gets its answer and the launcher ends with a running server.
         t.answers = [&t] {
           auto it = t.fake.files.find(books);
           return it == t.fake.files.end() || it->second != backupBooks;
         };
       },
       "the server did not start on the backup", 3},
      {"the server on the backup leaves a write-ahead log and a journal, and ends",
       [](RestoreInstall& t) {
         // The hook takes the lock, unlike answers below, which already runs under it. The journal
         // written here has the name of the old one, so the undo has to clear it away before the
         // old journal can return.
         t.fake.onStart = [&t](const ProcessSpec&) {
           std::lock_guard l(t.fake.mu);
           auto it = t.fake.files.find(books);
           if (it != t.fake.files.end() && it->second == backupBooks) {
             t.fake.files[wal] = "the backup's own log";
             t.fake.files[journal] = "the backup's own journal";
           }
           return Started{};
         };
         t.answers = [&t] {
           auto it = t.fake.files.find(books);
           return it == t.fake.files.end() || it->second != backupBooks;
         };
       },
       "the server did not start on the backup", 3},
      {"another program keeps answering on the port",
       [](RestoreInstall& t) { t.fake.portAnswers = [] { return true; }; },
       "the server did not stop", 1, RestoreOutcome::nothingChanged, false, false},
      {"another program takes the port once the server stopped",
       [](RestoreInstall& t) {
         // The port is busy as long as app.db lies in the replaced folder, so the start on the
         // backup is refused. The undo frees the port again, yet the row expects 1 start: the
         // launcher doesn't try again by itself.
         t.fake.portAnswers = [&t] {
           std::lock_guard l(t.fake.mu);
           return t.fake.files.count(replaced + "\\app.db") > 0;  // from the first move on
         };
       },
       "another program uses the port 3001", 1, RestoreOutcome::nothingChanged, false, false},
      {"a file cannot be put back",
       [](RestoreInstall& t) {
         // Two renames fail. The first, of the copy, makes the restore fail, and the second, of
         // app.db on its way back, makes the undo fail too.
         t.fake.onRename = [](const std::string& from, const std::string&) -> Error {
           if (from == inComing || from == replaced + "\\app.db") {
             return std::string("rename: Access is denied.");
           }
           return std::nullopt;
         };
       },
       "the copy of the backup could not be renamed to app.db", 1, RestoreOutcome::booksNotBack,
       false, false},
  };
  for (const auto& c : cases) {
    RestoreInstall t;
    // Taken before arrange, so that it shows the books as they were before anything was made to go
    // wrong.
    const auto before = t.dataFiles();
    c.arrange(t);
    const RestoreResult r = restoreBooks(chosen, t.fake.now);
    EXPECT_EQ(int(r.outcome), int(c.outcome)) << c.name;
    EXPECT_EQ(r.why.rfind(c.why, 0), 0u) << c.name << ": " << r.why;
    EXPECT_EQ(t.engineStarts(), c.starts) << c.name;
    // Polled without the double's lock: the launcher takes serverMu before it.
    bool settled = false;
    // Waits for at most 2000 rounds of 5 ms, about 10 seconds, as the server's state may settle
    // after restoreBooks has returned.
    for (int i = 0; i < 2000 && !settled; ++i) {
      {
        std::lock_guard lock(serverMu);
        // The server has to be there just when the row says it is the launcher's own. The stopping
        // flag must be cleared, except where the books are not back, since no server is to run
        // there.
        settled = (serverCmd != nullptr) == c.ours && !restoring &&
                  (!stopping || c.outcome == RestoreOutcome::booksNotBack);
      }
      // Sleeps outside the inner block, so serverMu is free in the meantime for the launcher to
      // finish.
      if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(settled) << c.name << ": a server runs on the books, and ends are reported again";
    EXPECT_EQ(r.serverUp, c.serverUp) << c.name;
    std::vector<std::string> tooltips;
    {
      std::lock_guard l(t.fake.mu);
      tooltips = t.fake.tooltips;
    }
    if (!c.serverUp && c.outcome == RestoreOutcome::nothingChanged) {
      // Another program's listener is refused in the box of every start, once.
      ASSERT_EQ(t.fake.boxes.size(), 1u) << c.name;
      EXPECT_EQ(t.fake.boxes[0].text, otherListenerText("")) << c.name;
      ASSERT_FALSE(tooltips.empty()) << c.name;
      EXPECT_EQ(tooltips.back(), "Velmo Books - not running") << c.name;
    }
    // Looks at the whole list and not just the last entry, so even a brief claim that the server
    // is running makes the test fail.
    for (const auto& tip : tooltips) {
      if (!c.ours) {
        EXPECT_EQ(tip.find("running at"), std::string::npos) << c.name;
      }
    }
    if (c.outcome == RestoreOutcome::nothingChanged) {
      EXPECT_EQ(t.dataFiles(), before) << c.name << ": byte for byte as they were";
    } else {
      // A local copy, so a lookup with [] that adds a missing name can't change the files of the
      // double.
      auto after = t.dataFiles();
      EXPECT_EQ(after[replaced + "\\app.db"], oldBooks) << c.name << ": kept where it went";
      EXPECT_EQ(after.count(books), 0u) << c.name;
      EXPECT_EQ(after.count(recordFile), 1u) << c.name << ": for the next start to try again";
      // A new start has to be refused. A server that came up without app.db could make new, empty
      // books in the place of the real ones.
      EXPECT_EQ(startServer(),
                Error("the books were not all put back after a restore that failed. Please "
                      "write to " +
                      std::string(supportAddress)))
          << c.name << ": no server starts on a folder without its books";
    }
    // The log has to carry the same reason as the result, to the end of the line.
    EXPECT_NE(t.fake.log().find("restore of " + chosen + " failed: " + r.why + "\n"),
              std::string::npos)
        << c.name;
  }
}

// The counterpart of the tests with a journal. The log may hold entries that have not reached
// app.db, so leaving it behind would lose them from the kept books.
TEST(Restore, TheWriteAheadLogAndItsIndexGoWithTheBooks) {
  RestoreInstall t;
  const std::string shm = std::string(data) + "\\app.db-shm";
  // Swaps the journal for a log and its index, so the map below holds just the files of that mode.
  t.fake.files.erase(journal);
  t.fake.files[wal] = "writes not yet in the books";
  t.fake.files[shm] = "the log's index";
  const RestoreResult r = restoreBooks(chosen, t.fake.now);
  ASSERT_EQ(int(r.outcome), int(RestoreOutcome::restored)) << r.why;
  EXPECT_EQ(t.dataFiles(), (std::map<std::string, std::string>{
                               {books, backupBooks},
                               {replaced + "\\app.db", oldBooks},
                               {replaced + "\\app.db-wal", "writes not yet in the books"},
                               {replaced + "\\app.db-shm", "the log's index"}}))
      << "an old log beside the backup would be applied to it";
}

TEST(Restore, StartsWaitWhileTheBooksAreReplaced) {
  RestoreInstall t;
  // Two levels: the outer one is empty until startServer has been called, and the inner one is its
  // result. Without the outer level, a hook that never ran would look like a start that succeeded.
  std::optional<Error> during;
  t.fake.onRename = [&](const std::string& from, const std::string&) -> Error {
    // Called in the middle of the restore, as the first file is about to move, and just once, so
    // the hook keeps the answer from that moment.
    if (from == books && !during) during = startServer();
    return std::nullopt;
  };
  restoreBooks(chosen, t.fake.now);
  ASSERT_TRUE(during);
  EXPECT_EQ(*during, Error("the books are being restored. Please try again in a moment"));
  // The server of the constructor and the one on the backup. The refused call added none.
  EXPECT_EQ(t.engineStarts(), 2u);
}

// Both restores get the same time and so arrive at the same folder name. The second has to find
// another one, or it would mix its files with the books kept by the first.
TEST(Restore, TwoInOneSecondKeepTheirBooksApart) {
  RestoreInstall t;
  ASSERT_EQ(int(restoreBooks(chosen, t.fake.now).outcome), int(RestoreOutcome::restored));
  const RestoreResult again = restoreBooks(chosen, t.fake.now);
  EXPECT_EQ(again.replaced, replaced + "-2");
  EXPECT_EQ(t.fake.files[replaced + "\\app.db"], oldBooks);
  // What the second restore set aside is what the first had put in place, the backup's own bytes.
  EXPECT_EQ(t.fake.files[replaced + "-2\\app.db"], backupBooks);
}

// The folder is named here before it exists, so the name shown to the user has to be the one the
// restore then uses.
const std::string question =
    "Restore the backup of 20 December 2026 at 18:15?\n\n" + chosen +
    "\n\nEntries made after 20 December 2026 at 18:15 will not be in the books: they stay in "
    "the books in use now, which will be kept in " +
    replaced + ". Velmo Books stops while the backup is put in place, and starts again on it.";
const std::string restoredNotice =
    "The books are back as they were on 20 December 2026 at "
    "18:15. The books you had are kept in " +
    replaced + ".";

// Goes through the menu's path from the dialog to the notice. A file that can't be restored is
// turned down before the question, so the user isn't asked to agree to something that would fail.
TEST(RestoreFromTheMenu, TheChosenFileIsCheckedAndTheUserAsked) {
  struct Case {
    const char* name;
    std::function<void(RestoreInstall&)> arrange;
    // asked and restored are separate because a user can say No, and a restore can fail after a
    // Yes.
    bool asked, restored;
    std::string box;  // "" for none
  };
  const Case cases[] = {
      {"the dialog cancelled", [](RestoreInstall& t) { t.fake.chosen = {std::nullopt}; }, false,
       false, ""},
      {"a damaged file",
       [](RestoreInstall& t) {
         // Keeps the header that marks an SQLite database, 16 bytes with its NUL, and 8 more make
         // 24. That is why the box calls it damaged, while "a letter" further down is no database
         // at all.
         t.fake.files[chosen] = std::string("SQLite format 3\0 damaged", 24);
       },
       false, false,
       "The file " + chosen +
           " cannot be restored: it is damaged (database disk image is malformed).\n\nNothing "
           "was changed."},
      {"a file that cannot be read",
       [](RestoreInstall& t) {
         t.fake.databases[chosen] = {DatabaseState::unreadable, "Access is denied."};
       },
       false, false,
       "The file " + chosen +
           " cannot be restored: it cannot be read (Access is denied.).\n\nNothing was changed."},
      {"a file that is no database, for books that are one",
       [](RestoreInstall& t) { t.fake.files[chosen] = "a letter"; }, false, false,
       "The file " + chosen +
           " cannot be restored: it is not a database of the books.\n\nNothing was changed."},
      {"books of another format, and a backup of it",
       [](RestoreInstall& t) {
         // Neither file is an SQLite database here, and the restore is still offered. A backup is
         // thus held to the format of the books in use, not to SQLite as such.
         t.fake.files[chosen] = "other format, backup";
         t.fake.files[books] = "other format, books";
         t.fake.answers = {true};
       },
       true, true, ""},
      {"No", [](RestoreInstall& t) { t.fake.answers = {false}; }, true, false, ""},
      {"Yes", [](RestoreInstall& t) { t.fake.answers = {true}; }, true, true, ""},
      {"Yes, but app.db is held open",
       [](RestoreInstall& t) {
         // The question is answered with Yes first, so the failure comes in the restore itself and
         // the box has to say that the old books are in use.
         t.fake.answers = {true};
         t.fake.heldOpen.insert(books);
       },
       true, false,
       "The backup could not be restored: app.db could not be moved (it may be open in another "
       "program).\n\nNothing was changed: Velmo Books runs on the books as they were."},
  };
  for (const auto& c : cases) {
    RestoreInstall t;
    // Set before arrange, so the row in which the dialog is cancelled can replace it.
    t.fake.chosen = {chosen};
    c.arrange(t);
    // Read after arrange, because one row changes the books themselves.
    const std::string booksBefore = t.fake.files[books];
    restoreFromMenu();
    EXPECT_EQ(t.fake.dialogs, (std::vector<std::pair<std::string, std::string>>{
                                  {"Restore a backup of the books", backups}}))
        << c.name;
    EXPECT_EQ(t.fake.questions.size(), c.asked ? 1u : 0u) << c.name;
    if (c.asked && std::string(c.name) != "books of another format, and a backup of it") {
      EXPECT_EQ(t.fake.questions[0].text, question) << c.name;
      // Yes/No with No the default (MB_DEFBUTTON2), in front.
      EXPECT_EQ(t.fake.questions[0].style, 0x50120u) << c.name;
    }
    // A restored app.db is compared with the backup where it lies, so the backup has to be still
    // there with its contents.
    EXPECT_EQ(t.fake.files[books], c.restored ? t.fake.files[chosen] : booksBefore) << c.name;
    EXPECT_EQ(t.fake.opened.size(), c.restored ? 1u : 0u) << c.name << ": the window opens";
    ASSERT_EQ(t.fake.notices.size(), c.restored ? 1u : 0u) << c.name;
    if (c.restored && std::string(c.name) == "Yes") {
      EXPECT_EQ(t.fake.notices[0].title, "Backup restored");
      EXPECT_EQ(t.fake.notices[0].text, restoredNotice);
      EXPECT_FALSE(t.fake.notices[0].warning);
    }
    // Two starts where the server was stopped: after a restore, or after a Yes that failed, which
    // is a row with both a question and a box. A damaged file has a box but no question, so it
    // stays at 1.
    EXPECT_EQ(t.engineStarts(), c.restored || (!c.box.empty() && c.asked) ? 2u : 1u) << c.name;
    if (c.box.empty()) {
      EXPECT_TRUE(t.fake.boxes.empty()) << c.name;
    } else {
      ASSERT_EQ(t.fake.boxes.size(), 1u) << c.name;
      EXPECT_EQ(t.fake.boxes[0].text, c.box) << c.name;
      EXPECT_EQ(t.fake.boxes[0].style, 0x50010u) << c.name;
    }
  }
}

// One process plays both launchers: the watcher is the running one, and handOverRestore does what
// a second one would.
TEST(RestoreHandOver, ARunningLauncherTakesTheRestoreOver) {
  RestoreInstall t;
  const char* request = "C:\\Program Files\\Velmo Books\\data\\restore-request.txt";
  watchRestoreRequests();  // the primary
  // The command line gives a bare file name. The question below shows the full path, so the name
  // was resolved against this folder before it was handed over.
  t.fake.cwd = std::string(backups);
  // Set before the request goes out, since the question may come up on another thread at once.
  t.fake.answers = {true};
  handOverRestore("v.exe --restore velmo-books-20261220-181500.db");
  ASSERT_TRUE(t.fake.waitUntil([&] { return t.fake.questions.size() == 1; }));
  EXPECT_EQ(t.fake.questions[0].text, question) << "the file, made absolute where it was named";
  // Looked at without operator[]: a name looked up must not come into being.
  ASSERT_TRUE(t.fake.waitUntil([&] {
    auto it = t.fake.files.find(books);
    return it != t.fake.files.end() && it->second == backupBooks;
  }));
  // Waits until the work has come to rest, so the checks that follow don't race with it.
  ASSERT_TRUE(t.fake.waitUntil([&] { return t.fake.opened.size() == 1 && t.fake.quiescent(); }));
  EXPECT_EQ(t.fake.files.count(request), 0u) << "the request is taken";
  EXPECT_EQ(t.fake.events.count("Local\\VelmoBooks-restore-3001"), 1u);
  // It listens again.
  const Handle event = t.fake.events["Local\\VelmoBooks-restore-3001"];
  // Exactly one: with none the next request would go unheard, and with two it could be handled
  // twice.
  EXPECT_EQ(std::count_if(t.fake.listening.begin(), t.fake.listening.end(),
                          [&](auto& l) { return l.handles == std::vector<Handle>{event}; }),
            1);

  // Without a file: only a box, and nothing handed over.
  handOverRestore("v.exe --restore");
  ASSERT_EQ(t.fake.boxes.size(), 1u);
  EXPECT_EQ(t.fake.boxes[0].text,
            "Nothing to restore: \"--restore\" needs the backup file after it.");
  EXPECT_EQ(t.fake.files.count(request), 0u);
}

TEST(RestoreHandOver, ASecondLauncherWithRestoreHandsOverAndShowsNothing) {
  RestoreInstall t;
  t.fake.mutexTaken = true;
  // The switch is written in capitals and the path is in quotes, so the test also covers that case
  // doesn't matter and that the quotes don't end up in the request.
  t.fake.line = "v.exe --RESTORE \"D:\\Saved\\velmo-books-20261220-181500.db\"";
  t.fake.trayError = "no tray here";
  runLauncher();
  EXPECT_EQ(t.fake.files["C:\\Program Files\\Velmo Books\\data\\restore-request.txt"],
            "D:\\Saved\\velmo-books-20261220-181500.db\n");
  // The whole list is compared: the restore event alone was signalled, so the running launcher
  // isn't asked to open its window too.
  EXPECT_EQ(t.fake.setEvents, std::vector<Handle>{t.fake.events["Local\\VelmoBooks-restore-3001"]})
      << "and no open signal";
  EXPECT_TRUE(t.fake.boxes.empty());
  // This line is logged by a launcher that really starts, so its absence shows that the second one
  // ended after handing over.
  EXPECT_EQ(t.fake.log().find("launcher 10.86 started"), std::string::npos);
}

// The launcher just notes the file from the command line. The question comes with
// runRestoreAtStart, and its second call returns false because the note is used up by the first.
TEST(RestoreHandOver, AFirstLauncherWithRestoreRestoresBeforeItStartsTheServer) {
  RestoreInstall t;
  t.fake.line = "v.exe --restore \"" + chosen + "\"";
  t.fake.trayError = "the tray is tested elsewhere";
  t.fake.answers = {true};
  runLauncher();
  EXPECT_TRUE(t.fake.questions.empty()) << "not before the tray is up";
  EXPECT_TRUE(runRestoreAtStart());
  EXPECT_EQ(t.fake.questions.size(), 1u);
  EXPECT_EQ(t.fake.files[books], backupBooks);
  EXPECT_FALSE(runRestoreAtStart()) << "once";
}

// Built on BackupInstall because RestoreInstall starts a server in its constructor, and this test
// has to show that none was started.
TEST(RestoreHandOver, ARestoreAtStartBesideAnotherListenerIsRefusedAsEveryStart) {
  BackupInstall t;
  t.fake.files[books] = oldBooks;
  t.fake.files[chosen] = backupBooks;
  t.fake.portAnswers = [] { return true; };  // another program, which Windows does not name
  t.fake.line = "v.exe --restore \"" + chosen + "\"";
  t.fake.trayError = "the tray is tested elsewhere";
  t.fake.answers = {true};
  runLauncher();
  // True although nothing was restored: it tells that a restore was waiting and has been dealt
  // with.
  EXPECT_TRUE(runRestoreAtStart()) << "the start is over";
  EXPECT_TRUE(t.fake.questions.empty()) << "nothing is asked that could not be done";
  ASSERT_EQ(t.fake.boxes.size(), 1u);
  EXPECT_EQ(t.fake.boxes[0].text, otherListenerText(""));
  EXPECT_EQ(t.fake.files[books], oldBooks);
  EXPECT_EQ(t.startedCount(), 0u);
  ASSERT_FALSE(t.fake.tooltips.empty());
  EXPECT_EQ(t.fake.tooltips.back(), "Velmo Books - not running");
  EXPECT_EQ(t.fake.log().find("books restored"), std::string::npos);
}

}  // namespace
}  // namespace velmo::testing

namespace velmo::testing {
namespace {

// The hint about the internet needs two things at once: a cloud tag on the backup and a copy that
// failed in reading it. The rows take away one or the other.
TEST(Restore, AnOnlineOnlyBackupThatCannotBeDownloadedIsToldSo) {
  struct Case {
    std::optional<std::uint32_t> tag;  // of the backup's name
    bool sourceFails;                  // the copy fails in reading the backup
    bool online;                       // the box says it is kept online only
  };
  // The first two tags differ in a single digit, 0x9000001A and 0x9000701A, so a comparison with
  // one exact value would miss the second provider.
  const std::vector<Case> cases = {
      {0x9000001A, true, true},    // OneDrive's cloud tag
      {0x9000701A, true, true},    // a cloud tag of another provider
      {0x9000001A, false, false},  // the copy failed in writing: another reason
      {0, true, false},            // no reparse point at all
      {0x80000013, true, false},   // deduplication
  };
  for (const Case& c : cases) {
    RestoreInstall in;
    // Asks whether a tag is given, not whether it is nonzero, so the row with 0 does store a 0 for
    // the file.
    if (c.tag) in.fake.reparseTags[chosen] = *c.tag;
    in.fake.onCopy = [&c](const std::string& from, const std::string& to) {
      CopyResult r{c.sourceFails ? "read " + from + ": The cloud operation was not completed."
                                 : "write " + to + ": Access is denied.",
                   40, 0, !c.sourceFails};
      // Says which side of the copy failed. The result has to be told from this and the tag, as
      // the error text is meant for reading.
      r.sourceFailed = c.sourceFails;
      return r;
    };
    const RestoreResult r = restoreBooks(chosen, in.fake.now);
    EXPECT_EQ(r.outcome, RestoreOutcome::nothingChanged);
    EXPECT_EQ(r.onlineOnly, c.online);
    tellRestoreResult(r);
    ASSERT_FALSE(in.boxes().empty());
    const std::string want = "The backup " + chosen +
                             " is kept online only, and Windows could not download it: connect to "
                             "the internet and try again.";
    // Compares two truth values, so the rows that are not online only fail if this text appears,
    // whatever other text they show.
    EXPECT_EQ(in.boxes().back().text == want, c.online) << in.boxes().back().text;
    EXPECT_EQ(in.dataFiles().count(std::string(data) + "\\app.db"), 1u);
  }
}

}  // namespace
}  // namespace velmo::testing
