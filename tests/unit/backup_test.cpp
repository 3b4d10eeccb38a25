/*
 * Runs whole backups on a fake platform: a script started with the engine copies the books, a
 * plain file copy takes over when the script fails, and a saved copy is shown in Explorer. Each
 * test first arranges the fake's files, environment and hooks, then calls backup(), then reads
 * back what was started, logged and put in the message box. A helper thread plays the end of the
 * script, so it has to be set going before backup() is called.
 */
#include "backup.h"
#include "fixture.h"

namespace velmo::testing {
namespace {

const char* books = "C:\\Program Files\\Velmo Books\\data\\app.db";
const char* backups = "C:\\Users\\ana\\Documents\\Velmo Books Backups";
// The name stands for 21 December 2026, 09:05:07, in the form backupFileName gives, so these tests
// hold only for a backup taken at that local time.
const char* destination =
    "C:\\Users\\ana\\Documents\\Velmo Books Backups\\velmo-books-20261221-090507.db";
const char* failedText =
    "The backup failed. Please try again or use Backup & Restore inside the program.";

// An install whose script can be steered: onStart plays the copying, endScriptWith the ending. It
// is not a gtest class, so the table tests can build a new one for each case and no file or hook
// carries over.
struct BackupInstall : Install {
  int scriptExit = 0;
  BackupInstall() {
    fake.files[books] = "SQLite format 3";
    fake.env["PATH"] = "C:\\Windows\\system32;C:\\Windows";
    fake.env["PATHEXT"] = ".COM;.EXE";
    fake.files["C:\\Windows\\explorer.exe"] = "MZ";
    // b and B are one name to Windows, and SYSTEMROOT is absent, so a normalised block differs
    // visibly from this one.
    fake.envBlock = {"Path=C:\\Windows", "PORT=1", "b=1", "B=2"};
    // The script copies the books and ends with scriptExit.
    fake.onStart = [this](const ProcessSpec& request) {
      // The copy appears only for exit code 0. After any other code, a file at the destination
      // must come from the fallback copy.
      if (request.program == engine && scriptExit == 0) fake.files[destination] = fake.files[books];
      return Started{};
    };
  }
  // Call this before backup(), because onStart reads scriptExit when the script starts. The thread
  // waits for the first process and ends started[0], so the script has to be the first thing
  // started. The thread is detached and uses this install, which must outlive it.
  void endScriptWith(std::uint32_t code) {
    scriptExit = int(code);
    std::thread([this, code] {
      fake.waitUntil([&] { return !fake.started.empty(); });
      fake.endProcess(fake.started[0].handle, code);
    }).detach();
  }
  std::vector<std::string> explorerLines() {
    std::vector<std::string> lines;
    for (auto& s : fake.started) {
      if (s.request.program == "C:\\Windows\\explorer.exe") lines.push_back(s.request.commandLine);
    }
    return lines;
  }
};

class BackupTest : public ::testing::Test, public BackupInstall {};

// Each part is padded with zeros, so 3:04:05 on 2 January 2027 gives 20270102-030405 and names
// sort by time.
TEST(BackupName, IsDatedFromTheLocalClock) {
  EXPECT_EQ(backupFileName({2027, 1, 2, 3, 4, 5}), "velmo-books-20270102-030405.db");
  EXPECT_EQ(backupFileName({2026, 12, 31, 23, 59, 59}), "velmo-books-20261231-235959.db");
}

TEST_F(BackupTest, ScriptCopyIsShownInExplorerAndConfirmed) {
  endScriptWith(0);
  backup();
  StartedProcess script = fake.started[0];
  EXPECT_EQ(script.request.commandLine,
            "\"C:\\Program Files\\Velmo Books\\runtime\\node.exe\" \"C:\\Program Files\\Velmo "
            "Books\\backup.js\" \"" +
                std::string(books) + "\" \"" + destination + "\"");
  EXPECT_EQ(script.request.workDir, installDir);
  EXPECT_TRUE(script.request.hidden);
  EXPECT_EQ(script.request.stdOut, 0u);
  EXPECT_EQ(script.request.stdErr, 0u);
  // Of b=1 and B=2 the later one stays, the entries are sorted by name, and SYSTEMROOT comes in
  // because the block had none.
  EXPECT_EQ(
      *script.request.environment,
      (std::vector<std::string>{"B=2", "Path=C:\\Windows", "PORT=1", "SYSTEMROOT=C:\\Windows"}))
      << "only normalised: nothing added or removed";
  EXPECT_NE(std::find(fake.madeDirs.begin(), fake.madeDirs.end(), backups), fake.madeDirs.end());
  // The quotes enclose the switch and the path together, since the path contains spaces.
  EXPECT_EQ(explorerLines(),
            std::vector<std::string>{std::string("explorer.exe \"/select,") + destination + "\""});
  ASSERT_EQ(fake.boxes.size(), 1u);
  EXPECT_EQ(fake.boxes[0].text, std::string("Backup saved:\n") + destination +
                                    "\n\nCopy this file to a USB drive or cloud folder for safe "
                                    "keeping.");
  EXPECT_EQ(fake.boxes[0].style, 0x50040u);
  EXPECT_EQ(fake.log(), "");
}

TEST_F(BackupTest, OutcomesOfScriptAndFallbackCopy) {
  struct Case {
    const char* name;
    std::function<void(BackupInstall&)> arrange;
    const char* logged;  // "" for no log line
    bool saved;
  };
  const Case cases[] = {
      {"no books", [](BackupInstall& t) { t.fake.files.erase(books); }, "", false},
      {"script fails, copy succeeds", [](BackupInstall& t) { t.endScriptWith(3); },
       "backup.js failed: exit status 3, copying file\n", true},
      {"script cannot start, copy succeeds",
       [](BackupInstall& t) {
         // The start itself fails, so there is no process to end and endScriptWith is not called.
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
         t.fake.files[books] = "";
         t.endScriptWith(1);
       },
       "backup.js failed: exit status 1, copying file\n", false},
      {"script fails, copy breaks off half-way",
       [](BackupInstall& t) {
         t.endScriptWith(1);
         t.fake.onCopy = [&t](const std::string&, const std::string& to) {
           t.fake.files[to] = "SQLite";
           // 15 is the length of "SQLite format 3" and 6 that of "SQLite": the copy stopped after
           // 6 of 15 bytes.
           return CopyResult{"write " + to + ": There is not enough space on the disk.", 15, 6};
         };
       },
       "backup.js failed: exit status 1, copying file\n", false},
      {"script fails, copy is short without an error",
       [](BackupInstall& t) {
         t.endScriptWith(1);
         t.fake.onCopy = [&t](const std::string&, const std::string& to) {
           t.fake.files[to] = "SQLite";
           // No error is reported here, so only the difference between 15 and 6 can reveal the
           // failure.
           return CopyResult{std::nullopt, 15, 6};
         };
       },
       "backup.js failed: exit status 1, copying file\n", false},
      {"script says success but left nothing",
       [](BackupInstall& t) {
         // Replaces the hook that would have made the copy. Exit code 0 with no file at the
         // destination must still end in the failure text, and the empty log shows that no
         // fallback was announced.
         t.fake.onStart = [](const ProcessSpec&) { return Started{}; };
         t.endScriptWith(0);
       },
       "", false},
  };
  for (const auto& c : cases) {
    BackupInstall t;
    c.arrange(t);
    backup();
    std::string log = t.fake.log();
    // The first 20 characters of the log are left out of the comparison. An empty log is handled
    // apart because substr(20) would throw on it.
    EXPECT_EQ(log.empty() ? "" : log.substr(20), c.logged) << c.name;
    ASSERT_EQ(t.fake.boxes.size(), 1u) << c.name;
    const Box& box = t.fake.boxes[0];
    if (std::string(c.name) == "no books") {
      EXPECT_EQ(box.text,
                "No books found in C:\\Program Files\\Velmo Books\\data. Nothing to "
                "back up.");
      // Having no books is told in the same style as a saved backup, not in the one used for
      // failures.
      EXPECT_EQ(box.style, 0x50040u);
    } else if (c.saved) {
      EXPECT_EQ(box.text.rfind("Backup saved:\n", 0), 0u) << c.name;
      EXPECT_EQ(t.fake.files[destination], t.fake.files[books]) << c.name;
    } else {
      EXPECT_EQ(box.text, failedText) << c.name;
      EXPECT_EQ(box.style, 0x50010u) << c.name;
      EXPECT_TRUE(t.explorerLines().empty()) << c.name;
    }
  }
}

TEST_F(BackupTest, DocumentsFallsBackToTheUserProfile) {
  fake.documents = std::nullopt;
  // Only the profile path needs "Documents" added; a known documents folder, as below, is used as
  // it is.
  fake.env["USERPROFILE"] = "D:\\Profiles\\Zoë Å";
  EXPECT_EQ(backupFolder(), "D:\\Profiles\\Zoë Å\\Documents\\Velmo Books Backups");
  fake.documents = "E:\\Redirected Docs";
  EXPECT_EQ(backupFolder(), "E:\\Redirected Docs\\Velmo Books Backups");
}

TEST_F(BackupTest, ExplorerIsNeverStartedFromTheCurrentFolder) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    // The full path Explorer must be started from, or "" when it must not be started at all.
    std::string want;
  };
  const Case cases[] = {
      {"found on the PATH", [](FakePlatform&) {}, "C:\\Windows\\explorer.exe"},
      {"a PATHEXT extension is tried",
       [](FakePlatform& f) {
         f.files.erase("C:\\Windows\\explorer.exe");
         // The name already ends in .exe, yet the extensions from PATHEXT are still appended to
         // it: explorer.exe plus .COM finds this file.
         f.files["C:\\Windows\\explorer.exe.com"] = "MZ";
       },
       "C:\\Windows\\explorer.exe.com"},
      {"shadowed by one in the current folder",
       [](FakePlatform& f) { f.files[".\\explorer.exe"] = "MZ"; }, ""},
      {"the current folder is the one on the PATH",
       [](FakePlatform& f) {
         // Here .\explorer.exe and the PATH's copy are the same file, as the folders differ only
         // in case, so it may be started.
         f.cwd = "c:\\windows";
         f.files[".\\explorer.exe"] = "MZ";
       },
       "C:\\Windows\\explorer.exe"},
      {"current folder not looked at",
       [](FakePlatform& f) {
         f.files[".\\explorer.exe"] = "MZ";
         f.env["NoDefaultCurrentDirectoryInExePath"] = "";
       },
       "C:\\Windows\\explorer.exe"},
      {"relative PATH entry",
       [](FakePlatform& f) {
         // The match in bin depends on the current folder, so it is refused, and the search does
         // not go on to C:\Windows.
         f.env["PATH"] = "bin;C:\\Windows";
         f.files["bin\\explorer.exe"] = "MZ";
       },
       ""},
      {"quoted PATH entry",
       [](FakePlatform& f) {
         // The semicolon inside the quotes belongs to the folder name and does not split the
         // entry.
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
      // Looks for the command line, not the program, because the program's path is what varies
      // between the cases.
      if (s.request.commandLine.rfind("explorer.exe ", 0) == 0) program = s.request.program;
    }
    EXPECT_EQ(program, c.want) << c.name;
    // Whether or not Explorer was started, the backup itself has succeeded and must be confirmed.
    EXPECT_EQ(t.fake.boxes.back().text.rfind("Backup saved:", 0), 0u) << c.name;
  }
}

}  // namespace
}  // namespace velmo::testing
