// Folders and files.

#include <aclapi.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

#include "base/command_line.h"
#include "base/reparse_tags.h"
#include "platform/windows/handle.h"
#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"

namespace {

using namespace velmo::wintest;

// Runs the platform's file and folder operations against the real file system, in temporary
// folders. Files are mostly prepared with plain Win32 calls in writeFile() and read back through
// readFile(), which uses the platform's own tail reader, or contents(), which does not. For
// appending from two processes this program starts itself twice: a static initializer finds a
// variable in the environment, waits for an event, appends its lines and ends the process before
// the tests run. The parent then checks the shared file line by line.
std::string contents(const std::string& path) {
  std::ifstream in(std::filesystem::path(velmo::widen(path)), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Used by the helper to write and by the parent to check; both are this same program, so the
// numbers agree.
constexpr int kHelperLines = 2000;
constexpr wchar_t kHelperVariable[] = L"VELMO_APPEND_HELPER";

// Long enough that a torn write would show; distinct for every line.
std::string helperLine(char tag, int i) {
  // The number stands at both ends, so a line that lost either end or was mixed with another
  // matches nothing expected. For tag A and i = 27 the text is "A 27 ", a hundred times b (27 % 26
  // = 1), then " 27" and the line end.
  std::string number = std::to_string(i);
  return std::string(1, tag) + " " + number + " " + std::string(100, char('a' + i % 26)) + " " +
         number + "\r\n";
}

// When this program runs as an appending helper (see AppendFromTwoProcesses),
// it appends its lines and ends here, before any test runs. The variable holds
// "<tag>|<event name>|<file>".
const bool appendHelperRan = [] {
  // Zero means the variable is not set, which is the ordinary test run. When the buffer is too
  // small the call returns the size it needs, so 2048 or more is no usable value either.
  wchar_t value[2048];
  DWORD n = GetEnvironmentVariableW(kHelperVariable, value, 2048);
  if (n == 0 || n >= 2048) return false;
  std::string setting = velmo::narrow(value, n);
  // The search starts behind the tag and its bar. In "A|Go|C:\x.log" it finds the bar at 4, so the
  // event name is the 2 characters from 2 and the path starts at 5.
  std::size_t bar = setting.find('|', 2);
  // Each way to fail has its own exit code: 2 for a malformed setting, 3 for a missing event, 1
  // for a failed append. The parent expects 0.
  if (setting.size() < 2 || setting[1] != '|' || bar == std::string::npos) ExitProcess(2);
  std::string path = setting.substr(bar + 1);
  velmo::OwnedHandle go(
      OpenEventW(SYNCHRONIZE, FALSE, velmo::widen(setting.substr(2, bar - 2)).c_str()));
  if (!go) ExitProcess(3);
  WaitForSingleObject(go.get(), INFINITE);  // both helpers start appending together
  velmo::WindowsPlatform win;
  bool ok = true;
  // The append stands before "&& ok", so one failure does not keep the later lines from being
  // written, yet the result stays false.
  for (int i = 0; i < kHelperLines; ++i) ok = win.appendFile(path, helperLine(setting[0], i)) && ok;
  // Ending the process here keeps the helper from running the tests itself and starting helpers of
  // its own.
  ExitProcess(ok ? 0 : 1);
}();

// Makes the file or replaces its content. The handle shares nothing, but it is closed on return,
// so it does not get in the way of the operation under test. A failed ASSERT leaves just this
// function; the calling test goes on.
void writeFile(const std::string& path, const std::string& bytes) {
  velmo::OwnedFile file(CreateFileW(velmo::widen(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file.get(), bytes.data(), DWORD(bytes.size()), &written, nullptr));
}

std::string readFile(velmo::WindowsPlatform& win, const std::string& path) {
  // The shift leaves 24 bits set, a limit of 16,777,215 bytes. The largest file read this way is a
  // little over 3 MiB, so the tail is the whole file. The fallback text keeps an unreadable file
  // from passing for an empty one.
  return win.readFileTail(path, ~std::uint64_t(0) >> 40).value_or("<unreadable>");
}

TEST(Files, AppendFromTwoProcesses) {
  velmo::WindowsPlatform win;
  TempFolder dir("append");
  std::string log = dir / "shared.log";
  // The process number keeps two runs of the tests at the same time from sharing one event.
  std::string goName = "Local\\VelmoBooksTest-append-" + std::to_string(GetCurrentProcessId());
  // A manual-reset event, so one SetEvent lets both helpers through; an auto-reset event would
  // release one and leave the other waiting.
  velmo::OwnedHandle go(CreateEventW(nullptr, TRUE, FALSE, velmo::widen(goName).c_str()));
  ASSERT_TRUE(go);

  std::string self = win.exePath();
  velmo::Started helpers[2];
  for (char tag : {'A', 'B'}) {
    velmo::ProcessSpec start;
    start.program = self;
    start.commandLine = velmo::quoteArg(self);
    // The helper gets this process's environment plus the one variable. The variable is not set
    // here, so this process itself stays an ordinary test run.
    start.environment = win.environmentBlock();
    start.environment->push_back(velmo::narrow(kHelperVariable) + "=" + tag + "|" + goName + "|" +
                                 log);
    start.hidden = true;
    helpers[tag - 'A'] = win.startProcess(start);
    // The message is evaluated on failure alone, so the empty error of a successful start is never
    // dereferenced.
    ASSERT_FALSE(helpers[tag - 'A'].error) << *helpers[tag - 'A'].error;
  }
  // A helper that is not waiting yet loses nothing: the event stays set, and go keeps it in being
  // until the test ends.
  SetEvent(go.get());
  for (auto& helper : helpers) {
    // The log may be read once both helpers have ended, not before. Exit code 0 says that each of
    // the helper's appends reported success.
    velmo::ExitResult exit = win.waitProcess(helper.process);
    EXPECT_FALSE(exit.waitError);
    EXPECT_EQ(exit.code, 0u);
    win.closeHandle(helper.process);
  }

  // Every line whole and each exactly once: the expected lines are removed
  // from the text one by one, and nothing may be left.
  std::map<std::string, int> seen;
  std::string text = readFile(win, log);
  // Cuts the text after each line end and keeps the line end in the piece, because helperLine()
  // has it too.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find("\r\n", start);
    // Placed so that end + 2 is the size of the text: the piece takes all that is left, and the
    // loop ends after it.
    if (end == std::string::npos) end = text.size() - 2;  // a torn tail
    ++seen[text.substr(start, end + 2 - start)];
    start = end + 2;
  }
  int missing = 0;
  for (char tag : {'A', 'B'}) {
    for (int i = 0; i < kHelperLines; ++i) {
      auto it = seen.find(helperLine(tag, i));
      if (it == seen.end()) {
        ++missing;
        continue;
      }
      // A line that was written twice keeps a count of 1 and stays in the map, where it is
      // reported below.
      if (--it->second == 0) seen.erase(it);
    }
  }
  EXPECT_EQ(missing, 0);
  for (const auto& [line, count] : seen) ADD_FAILURE() << "torn or doubled: " << line;
}

TEST(Files, AppendAddsAtTheEnd) {
  velmo::WindowsPlatform win;
  TempFolder dir("append-end");
  std::string path = dir / "a.log";
  EXPECT_TRUE(win.appendFile(path, "one\n"));  // made when missing
  EXPECT_TRUE(win.appendFile(path, "two\n"));
  EXPECT_EQ(readFile(win, path), "one\ntwo\n");
}

TEST(Files, AppendFailsQuietly) {
  velmo::WindowsPlatform win;
  TempFolder dir("append-fail");
  std::string readOnly = dir / "read-only.log", held = dir / "held.log";
  writeFile(readOnly, "kept\n");
  writeFile(held, "kept\n");
  ASSERT_TRUE(SetFileAttributesW(velmo::widen(readOnly).c_str(), FILE_ATTRIBUTE_READONLY));
  // Open without sharing, as another program might hold it.
  velmo::OwnedFile holder(CreateFileW(velmo::widen(held).c_str(), GENERIC_READ, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(holder);
  // Wine keeps the read-only attribute as Unix permission bits, which root
  // (as in the test containers) may write through anyway.
  bool readOnlyHolds =
      !velmo::OwnedFile(CreateFileW(velmo::widen(readOnly).c_str(), FILE_APPEND_DATA, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // On Windows the attribute must hold; under Wine it may not, and then the check that depends on
  // it is skipped.
  EXPECT_TRUE(readOnlyHolds || underWine());

  // Appending makes a missing file but not a missing folder.
  EXPECT_FALSE(win.appendFile(dir / "missing\\a.log", "x\n"));
  EXPECT_FALSE(win.appendFile(dir.path, "x\n"));  // a folder
  EXPECT_FALSE(win.appendFile(held, "x\n"));
  if (readOnlyHolds) {
    EXPECT_FALSE(win.appendFile(readOnly, "x\n"));
  }
  // Let go before the reading below: while it is held, sharing nothing, the file would come back
  // as "<unreadable>".
  holder.reset();
  EXPECT_EQ(readFile(win, held), "kept\n");
  EXPECT_EQ(readFile(win, readOnly), "kept\n");
  // DeleteFileW refuses a read-only file, so the attribute comes off at the end.
  SetFileAttributesW(velmo::widen(readOnly).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(Files, ReadFileTailGivesTheLastBytes) {
  velmo::WindowsPlatform win;
  TempFolder dir("tail");
  std::string path = dir / "t.txt";
  writeFile(path, "0123456789");
  // The limit may be below, equal to or above the 10 bytes of the file: 4 gives the last four, 100
  // gives all of it.
  struct Case {
    std::uint64_t maxBytes;
    const char* expected;
  } cases[] = {{4, "6789"}, {10, "0123456789"}, {100, "0123456789"}, {0, ""}, {1, "9"}};
  for (const auto& c : cases) {
    // Compared as an optional, so a limit of 0 must give an empty text and not the nullopt of a
    // file that cannot be read.
    EXPECT_EQ(win.readFileTail(path, c.maxBytes), std::optional<std::string>(c.expected))
        << c.maxBytes;
  }
  EXPECT_EQ(win.readFileTail(dir / "missing.txt", 10), std::nullopt);
}

TEST(Files, CreateOutputFileTruncates) {
  velmo::WindowsPlatform win;
  TempFolder dir("output");
  std::string path = dir / "server.log";
  // Longer than the "new" written below, so anything left of the old content would show behind it.
  writeFile(path, "an older and longer content");
  velmo::Handle h = win.createOutputFile(path);
  ASSERT_NE(h, 0u);
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(velmo::native(h), &flags));
  // A handle that could be inherited would pass to child processes started with inheritance, and
  // they would keep the log open.
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(velmo::native(h), "new", 3, &written, nullptr));
  // Shared for reading while open: the error tail is read during the run.
  EXPECT_EQ(readFile(win, path), "new");
  win.closeHandle(h);
  // Zero stands for failure; the missing folder is not made.
  EXPECT_EQ(win.createOutputFile(dir / "missing\\server.log"), 0u);
}

TEST(Files, CopyFileCopiesEveryByte) {
  velmo::WindowsPlatform win;
  TempFolder dir("copy");
  std::string from = dir / "app.db", to = dir / "copy.db";
  std::string bytes(3 * (1 << 20) + 17, '\0');  // crosses the chunk size
  // Neighbouring bytes differ, so a stretch left as zeros or moved by one byte shows. For i = 1
  // the value is 7919 >> 3 = 989, which is 221 in one byte.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 7919) >> 3);
  writeFile(from, bytes);

  velmo::CopyResult result = win.copyFile(from, to);
  EXPECT_FALSE(result.error) << *result.error;
  EXPECT_TRUE(result.created);
  EXPECT_EQ(result.sourceSize, bytes.size());
  EXPECT_EQ(result.copied, bytes.size());
  // Compared inside EXPECT_TRUE, so that a failure does not print two texts of 3 MiB.
  EXPECT_TRUE(readFile(win, to) == bytes);
}

TEST(Files, CopyFileReportsWhatFailed) {
  velmo::WindowsPlatform win;
  TempFolder dir("copy-fail");
  std::string from = dir / "app.db", earlier = dir / "earlier.db";
  writeFile(from, "12345");
  writeFile(earlier, "an earlier and longer copy");
  struct Case {
    std::string from, to, expected;
  } cases[] = {
      {dir / "missing.db", dir / "a.db",
       "open " + (dir / "missing.db") + ": " + velmo::systemMessage(ERROR_FILE_NOT_FOUND)},
      {from, dir / "missing\\a.db",
       "create " + (dir / "missing\\a.db") + ": " + velmo::systemMessage(ERROR_PATH_NOT_FOUND)},
      // A file that exists is never opened for writing.
      {from, earlier, "create " + earlier + ": " + velmo::systemMessage(ERROR_FILE_EXISTS)},
  };
  for (const auto& c : cases) {
    velmo::CopyResult result = win.copyFile(c.from, c.to);
    // An empty error equals no text, so a copy that wrongly succeeds fails here as well.
    EXPECT_EQ(result.error, c.expected);
    EXPECT_EQ(result.copied, 0u);
    // In the third case the target does exist, yet the answer is false: it tells whether this call
    // made the file.
    EXPECT_FALSE(result.created);
  }
  EXPECT_EQ(readFile(win, earlier), "an earlier and longer copy");
}

TEST(Files, NewNamesNeverReplaceWhatExists) {
  velmo::WindowsPlatform win;
  TempFolder dir("new-names");
  const std::string made = dir / "made.db", earlier = dir / "earlier.db",
                    folder = dir / "folder.db";
  const std::string copy = dir / "copy.partial", missing = dir / "missing\\a.db";
  writeFile(earlier, "earlier");
  writeFile(copy, "copy");
  ASSERT_TRUE(win.makeDirs(folder));
  // For the creating calls. A rename onto a used name reports ERROR_ALREADY_EXISTS, which has a
  // different text.
  const std::string exists = ": " + velmo::systemMessage(ERROR_FILE_EXISTS);
  // The calls run while the array is being filled, in the order written, and each relies on those
  // before it. "create" makes the file that "create again" meets; the refused renames leave the
  // copy in place for the one that succeeds, and the last finds it gone. Moving a row changes the
  // results.
  struct Case {
    const char* what;
    velmo::NewName result;
    std::string error;
    // Whether the name itself was in use. A missing folder or a missing source is an error too,
    // but leaves this false.
    bool taken;
  } cases[] = {
      {"create", win.createNewFile(made), "", false},
      {"create again", win.createNewFile(made), "create " + made + exists, true},
      {"create over a file", win.createNewFile(earlier), "create " + earlier + exists, true},
      {"create in a missing folder", win.createNewFile(missing),
       "create " + missing + ": " + velmo::systemMessage(ERROR_PATH_NOT_FOUND), false},
      {"rename over a file", win.renameToNew(copy, earlier),
       "rename " + copy + " to " + earlier + ": " + velmo::systemMessage(ERROR_ALREADY_EXISTS),
       true},
      {"rename over a file made here", win.renameToNew(copy, made),
       "rename " + copy + " to " + made + ": " + velmo::systemMessage(ERROR_ALREADY_EXISTS), true},
      {"rename to a new name", win.renameToNew(copy, dir / "saved.db"), "", false},
      {"rename what is gone", win.renameToNew(copy, dir / "again.db"),
       "rename " + copy + " to " + (dir / "again.db") + ": " +
           velmo::systemMessage(ERROR_FILE_NOT_FOUND),
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result.error.value_or(""), c.error) << c.what;
    EXPECT_EQ(c.result.taken, c.taken) << c.what;
  }
  // Some systems refuse a folder's name in other words; it is never made, nor is the folder
  // touched.
  velmo::NewName onFolder = win.createNewFile(folder);
  EXPECT_TRUE(onFolder.error);
  EXPECT_TRUE(win.statFile(folder).directory);

  // Still empty after a second create and a rename were both refused on it.
  EXPECT_EQ(readFile(win, made), "");
  EXPECT_EQ(readFile(win, earlier), "earlier");
  EXPECT_EQ(readFile(win, dir / "saved.db"), "copy");
  EXPECT_FALSE(win.statFile(copy).ok);
  EXPECT_FALSE(win.statFile(dir / "again.db").ok);

  EXPECT_TRUE(win.removeFile(made));
  EXPECT_FALSE(win.statFile(made).ok);
  // Removing what is already gone counts as a failure.
  EXPECT_FALSE(win.removeFile(made));
}

TEST(Files, OfManyAskingForOneNameOneGetsIt) {
  // Two backups in one second ask for the same name, in tasks of one process
  // or in two processes: the system gives it to one.
  velmo::WindowsPlatform win;
  TempFolder dir("race");
  // Must be at least 2 for a race; one thread should win and the other seven be refused.
  constexpr int kRacers = 8;
  const std::string name = dir / "velmo-books-20240301-101500.db";
  // One round may happen to run its threads one after the other, so both ways are tried 20 times.
  for (int round = 0; round < 20; ++round) {
    for (const bool rename : {false, true}) {
      // Counted from several threads at once, hence atomic.
      std::atomic<int> got{0}, taken{0};
      std::vector<std::thread> racers;
      for (int i = 0; i < kRacers; ++i) {
        const std::string mine = dir / ("copy-" + std::to_string(i) + ".partial");
        // Each racer renames a file of its own, so the target name is all they compete for.
        // Creating needs no source.
        if (rename) writeFile(mine, "copy " + std::to_string(i));
        // The path is captured by value, as it ends with this turn of the loop while the thread
        // may still run. What is captured by reference lasts until after the join.
        racers.emplace_back([&, mine] {
          velmo::NewName r = rename ? win.renameToNew(mine, name) : win.createNewFile(name);
          ++(r.error ? taken : got);
        });
      }
      for (auto& r : racers) r.join();
      EXPECT_EQ(got.load(), 1) << round << (rename ? " rename" : " create");
      EXPECT_EQ(taken.load(), kRacers - 1) << round;
      // The name must be free again, or nobody could win the next pass.
      ASSERT_TRUE(win.removeFile(name));
      // After a rename pass the losers' seven copies are still there. Results are ignored, because
      // the winner's copy has moved and a create pass made none.
      for (int i = 0; i < kRacers; ++i)
        win.removeFile(dir / ("copy-" + std::to_string(i) + ".partial"));
    }
  }
}

TEST(Files, StatFileGivesTheLastWriteTime) {
  velmo::WindowsPlatform win;
  TempFolder dir("last-write");
  const std::string path = dir / "app.db";
  writeFile(path, "books");
  // The right to write attributes is enough for SetFileTime. The handle stays open while
  // statFile() looks at the file, so it shares reading and writing.
  velmo::OwnedFile file(CreateFileW(velmo::widen(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file);
  // The stamps are 10 units of 100 ns apart, one microsecond, so a time rounded to milliseconds or
  // seconds would not match.
  for (std::uint64_t stamp : {133'500'000'000'000'000ull, 133'500'000'000'000'010ull}) {
    FILETIME at{DWORD(stamp), DWORD(stamp >> 32)};
    ASSERT_TRUE(SetFileTime(file.get(), nullptr, nullptr, &at));
    EXPECT_EQ(win.statFile(path).lastWrite, stamp);
  }
}

TEST(Files, ListFolderGivesEachEntryAsStatFileSeesIt) {
  velmo::WindowsPlatform win;
  TempFolder dir("list");
  writeFile(dir / "velmo-books-20261221-090507.db", "books");
  writeFile(dir / "\u00e9t\u00e9.txt", "");
  ASSERT_TRUE(win.makeDirs(dir / "Automatic"));
  auto listed = win.listFolder(dir.path);
  ASSERT_TRUE(listed);
  std::map<std::string, velmo::FileStatus> byName;
  // Kept by name, so the order in which the folder is listed does not matter.
  for (const auto& e : *listed) byName[e.name] = e.status;
  ASSERT_EQ(byName.size(), 3u) << "no \".\" or \"..\"";
  for (const auto& [name, status] : byName) {
    // What the listing says of an entry must agree with a separate question about its path.
    velmo::FileStatus direct = win.statFile(dir / name);
    EXPECT_TRUE(status.ok) << name;
    EXPECT_EQ(status.directory, direct.directory) << name;
    EXPECT_EQ(status.size, direct.size) << name;
    EXPECT_EQ(status.lastWrite, direct.lastWrite) << name;
  }
  // Fixed values besides the comparison, which two equally wrong answers would pass.
  EXPECT_EQ(byName["velmo-books-20261221-090507.db"].size, 5u);
  EXPECT_TRUE(byName["Automatic"].directory);

  auto empty = win.listFolder(dir / "Automatic");
  ASSERT_TRUE(empty) << "an empty folder lists as empty";
  EXPECT_TRUE(empty->empty());
  // A folder that cannot be listed gives no list, which a caller can tell from the empty list
  // above.
  EXPECT_FALSE(win.listFolder(dir / "missing"));
  EXPECT_FALSE(win.listFolder(dir / "velmo-books-20261221-090507.db")) << "a file is no folder";
}

TEST(Files, MakeDirsAndStatFile) {
  velmo::WindowsPlatform win;
  TempFolder dir("dirs");
  std::string nested = dir /
                       "B\xc3\xbc"
                       "cher\\b\\c";
  // All missing levels are made in one call: neither the first folder nor b exists yet.
  EXPECT_TRUE(win.makeDirs(nested));
  EXPECT_TRUE(win.makeDirs(nested));  // already there
  // Takes a forward slash and a trailing backslash; the table below finds the result under "d\e".
  EXPECT_TRUE(win.makeDirs(dir / "d/e\\"));
  writeFile(dir / "file", "12345");
  // A file stands where a parent folder would have to be.
  EXPECT_FALSE(win.makeDirs(dir / "file\\sub"));

  struct Case {
    std::string path;
    bool ok, directory;
    std::uint64_t size;
  } cases[] = {
      {nested, true, true, 0},
      {dir / "d\\e", true, true, 0},
      {dir / "file", true, false, 5},
      {dir / "missing", false, false, 0},
  };
  for (const auto& c : cases) {
    velmo::FileStatus status = win.statFile(c.path);
    EXPECT_EQ(status.ok, c.ok) << c.path;
    EXPECT_EQ(status.directory, c.directory) << c.path;
    // Sizes are compared for files and missing paths; the 0 in a folder's row is not checked.
    if (!c.directory) {
      EXPECT_EQ(status.size, c.size) << c.path;
    }
  }
}

TEST(Files, RemoveFolderTakesOnlyAnEmptyOne) {
  velmo::WindowsPlatform win;
  TempFolder dir("rmdir");
  ASSERT_TRUE(win.makeDirs(dir / "full\\inner"));
  writeFile(dir / "full\\kept.txt", "kept");
  ASSERT_TRUE(win.makeDirs(dir / "empty"));

  // The path leads back to "full" itself: up from inner, up from full, then down again. It must be
  // refused just like the plain name.
  EXPECT_FALSE(win.removeFolder(dir / "full\\inner\\..\\..\\full"));
  EXPECT_FALSE(win.removeFolder(dir / "full"));
  EXPECT_TRUE(win.statFile(dir / "full\\inner").directory) << "nothing inside goes with it";
  EXPECT_EQ(readFile(win, dir / "full\\kept.txt"), "kept");
  EXPECT_FALSE(win.removeFolder(dir / "full\\kept.txt")) << "a file is no folder";
  EXPECT_TRUE(win.statFile(dir / "full\\kept.txt").ok);

  // Refused above for what it held, allowed here: being empty is what makes the difference.
  EXPECT_TRUE(win.removeFolder(dir / "empty"));
  EXPECT_FALSE(win.statFile(dir / "empty").ok);
  EXPECT_FALSE(win.removeFolder(dir / "empty")) << "one that is gone";
}

TEST(Files, PathsLongerThanMaxPath) {
  // A backup folder deep in a long Documents folder, and a data folder deep in a long install.
  velmo::WindowsPlatform win;
  TempFolder dir("long-paths");
  // Each step adds 34 characters until the path is longer than 520, twice MAX_PATH. A single name
  // in it has 33, far below the limit for one name, so just the length of the whole path is
  // tested.
  std::string folder = dir.path;
  while (folder.size() <= 2 * MAX_PATH) folder += "\\Documents folder with a long name";
  writeFile(dir / "app.db", "books");

  EXPECT_TRUE(win.makeDirs(folder));
  EXPECT_TRUE(win.statFile(folder).directory);
  // The calls below go through this long folder: copying, asking for the status, appending and
  // reading back.
  const std::string copy = folder + "\\velmo-books-20240301-101500.db";
  velmo::CopyResult result = win.copyFile(dir / "app.db", copy);
  EXPECT_FALSE(result.error) << *result.error;
  EXPECT_EQ(win.statFile(copy).size, 5u);
  EXPECT_TRUE(win.appendFile(folder + "\\launcher.log", "line\r\n"));
  EXPECT_EQ(readFile(win, folder + "\\launcher.log"), "line\r\n");
}

TEST(Files, WriteNewFileWritesWholeAndNeverReplaces) {
  velmo::WindowsPlatform win;
  TempFolder dir("report-write");
  const std::string path = dir / "Velmo Books problem report Ünï.zip";
  std::string bytes(3 << 20, '\0');
  // A pattern that runs through all 256 byte values, zeros and line ends among them, so text
  // handling of any kind would show.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
  velmo::NewName made = win.writeNewFile(path, bytes);
  ASSERT_FALSE(made.error) << *made.error;
  EXPECT_EQ(contents(path), bytes);

  velmo::NewName again = win.writeNewFile(path, "other");
  EXPECT_TRUE(again.error);
  EXPECT_TRUE(again.taken);
  EXPECT_EQ(contents(path), bytes) << "what was there stays";

  velmo::NewName nowhere = win.writeNewFile(dir / "no folder\\x.zip", "x");
  EXPECT_TRUE(nowhere.error);
  // An error without taken: the name was not in use, its folder is missing.
  EXPECT_FALSE(nowhere.taken);
}

TEST(Files, APrivateFileIsWrittenWholeForTheUserAloneAndNeverReplaced) {
  velmo::WindowsPlatform win;
  TempFolder dir("private");
  const std::string path = dir / "access-key.txt";
  velmo::NewName made = win.writeNewPrivateFile(path, "secret\n");
  ASSERT_FALSE(made.error) << *made.error;
  EXPECT_EQ(contents(path), "secret\n");
  velmo::NewName again = win.writeNewPrivateFile(path, "other");
  EXPECT_TRUE(again.taken);
  EXPECT_EQ(contents(path), "secret\n");

  // Its list: protected from the folder's, one entry, for this user. Wine 8
  // keeps no list of its own for a file (it shows one of its making).
  if (velmo::wintest::underWine()) return;
  // The list and its entry lie inside this descriptor, so it is freed after the last look at them.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
  ASSERT_EQ(
      GetNamedSecurityInfoW(velmo::widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &dacl, nullptr, &descriptor),
      DWORD(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  // Protected means that entries of the parent folder are not inherited.
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  // A null list would grant everybody full access, so it has to be told apart from a list with
  // entries.
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  // Holds the TOKEN_USER and, behind it, the SID its pointer leads to, so the buffer must last
  // until the comparison.
  unsigned char user[256];
  DWORD size = sizeof user;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, size, &size));
  CloseHandle(token);
  // SidStart is the first part of a SID that lies in the entry itself; its address is the address
  // of the SID.
  EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&allowed->SidStart),
                       reinterpret_cast<TOKEN_USER*>(user)->User.Sid));
  LocalFree(descriptor);
}

TEST(Files, AHeldFileCanBeReadButNotChangedRenamedOrDeleted) {
  velmo::WindowsPlatform win;
  velmo::wintest::TempFolder folder("held");
  const std::string path = folder / "setup.exe";
  ASSERT_FALSE(win.writeNewFile(path, "abc").error);
  const velmo::Handle held = win.holdFile(path);
  ASSERT_NE(held, 0u);
  EXPECT_TRUE(win.sha256File(path));
  // This handle would share both reading and writing, so the refusal comes from what the held
  // handle does not share.
  HANDLE writer =
      CreateFileW(velmo::widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  // Deleting and renaming both need delete access, which the held handle does not share.
  EXPECT_FALSE(win.removeFile(path));
  EXPECT_TRUE(win.renameToNew(path, folder / "other.exe").error);
  win.closeHandle(held);
  // The same call that failed above succeeds once the handle is closed, so it was the hold that
  // refused it.
  EXPECT_TRUE(win.removeFile(path));
  EXPECT_EQ(win.holdFile(path), 0u);
}

TEST(Files, ReparseTagsAreReadWithoutFollowingThem) {
  // Static, so that it outlives the test: it stays set as the platform after the test has ended.
  static velmo::WindowsPlatform win;  // the logic's platform from here on
  velmo::setPlatform(win);
  TempFolder dir("reparse");
  writeFile(dir / "file.db", "x");
  ASSERT_TRUE(win.makeDirs(dir / "folder"));
  // No reparse point: tag 0, and no link for the logic.
  EXPECT_EQ(win.reparseTag(dir / "file.db"), std::optional<std::uint32_t>(0));
  EXPECT_EQ(win.reparseTag(dir / "folder"), std::optional<std::uint32_t>(0));
  EXPECT_EQ(velmo::isLink(dir / "file.db"), std::optional<bool>(false));
  EXPECT_EQ(velmo::isLink(dir / "folder"), std::optional<bool>(false));
  // A path that cannot be read gives no answer, which is not the same as tag 0, "no link".
  EXPECT_EQ(win.reparseTag(dir / "missing"), std::nullopt);
  EXPECT_EQ(velmo::isLink(dir / "missing"), std::nullopt);
  // Windows makes a symbolic link without administrator rights in developer
  // mode; Wine 8 makes none at all (and reports success), nor junctions or
  // cloud files, so there the tags are tested through the test double only.
  const std::string link = dir / "link";
  CreateSymbolicLinkW(velmo::widen(link).c_str(), velmo::widen(dir / "folder").c_str(),
                      SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  // Asks for the link itself instead of relying on the result of the call above.
  if (GetFileAttributesW(velmo::widen(link).c_str()) != INVALID_FILE_ATTRIBUTES) {
    // The folder behind the link has tag 0, so following the link would give a different answer.
    EXPECT_EQ(win.reparseTag(link), std::optional<std::uint32_t>(velmo::kTagSymlink));
    EXPECT_EQ(velmo::isLink(link), std::optional<bool>(true));
    // Removes the link and leaves the folder it points to.
    RemoveDirectoryW(velmo::widen(link).c_str());
  } else {
    EXPECT_TRUE(underWine()) << "no symbolic link could be made";
  }
}

TEST(Files, FreeSpace) {
  velmo::WindowsPlatform win;
  TempFolder dir("report-free");
  auto free = win.freeSpace(dir.path);
  ASSERT_TRUE(free);
  ULARGE_INTEGER available{};
  // The first figure is what this user may still write, with quotas counted, and not all the free
  // bytes of the disk.
  ASSERT_TRUE(GetDiskFreeSpaceExW(velmo::widen(dir.path).c_str(), &available, nullptr, nullptr));
  // Other programs write meanwhile: the same within 64 MiB.
  EXPECT_LT(std::max(*free, available.QuadPart) - std::min(*free, available.QuadPart), 64u << 20);
  // No number at all for a missing folder, rather than 0, which would read as a full disk.
  EXPECT_FALSE(win.freeSpace(dir / "not there\\nor here"));
}

}  // namespace

// The Restart Manager, asked for the programs that hold a file: its DLL is
// loaded for the question only. Wine's names none, and this process never counts.
TEST(Files, ProgramsHoldingAFileAreAskedOfTheRestartManager) {
  velmo::WindowsPlatform win;
  TempFolder dir("holders");
  const std::string books = dir / "app.db";
  writeFile(books, "books");
  // Holds as long as no test run earlier in this process has left the DLL loaded.
  EXPECT_EQ(GetModuleHandleW(L"rstrtmgr.dll"), nullptr) << "loaded before it was needed";
  EXPECT_EQ(win.programsHolding(books), std::vector<std::string>{});
  velmo::OwnedFile held(CreateFileW(velmo::widen(books).c_str(), GENERIC_READ, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(held);
  EXPECT_EQ(win.programsHolding(books), std::vector<std::string>{}) << "this process itself";
  // A missing file gives an empty list too, so an empty answer does not prove that the file
  // exists.
  EXPECT_EQ(win.programsHolding(dir / "missing.db"), std::vector<std::string>{});
  EXPECT_EQ(GetModuleHandleW(L"rstrtmgr.dll"), nullptr) << "let go of after the question";
}

// Opening as the server opens its books, and as a process start reads its
// program: what another program's handle and a folder in the file's place say.
TEST(Files, TryOpenTellsWhatWouldStandInTheWay) {
  velmo::WindowsPlatform win;
  TempFolder dir("try-open");
  const std::string books = dir / "app.db", folder = dir / "node.exe";
  writeFile(books, "books");
  CreateDirectoryW(velmo::widen(folder).c_str(), nullptr);
  using velmo::OpenAs;
  using velmo::OpenOutcome;
  // Opens a handle in this process to stand for another program's. Sharing is checked between
  // handles, not processes, so the effect is the same.
  const auto held = [&](DWORD access, DWORD share) {
    return velmo::OwnedFile(CreateFileW(velmo::widen(books).c_str(), access, share, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  };
  struct Case {
    const char* name;
    DWORD access, share;  // another program's handle on the books; 0 access: none
    std::string path;
    OpenAs as;
    OpenOutcome want;
  };
  // Two rows have the same handle, sharing reading only, with different outcomes: opening for
  // reading and writing meets inUse, while opening as a program asks for no writing and succeeds.
  // A missing folder counts as missing, just like a missing file.
  const Case cases[] = {
      {"nobody holds it", 0, 0, books, OpenAs::sharedReadWrite, OpenOutcome::opened},
      {"held sharing reading and writing", GENERIC_READ | GENERIC_WRITE,
       FILE_SHARE_READ | FILE_SHARE_WRITE, books, OpenAs::sharedReadWrite, OpenOutcome::opened},
      {"held sharing nothing", GENERIC_READ, 0, books, OpenAs::sharedReadWrite, OpenOutcome::inUse},
      {"held sharing reading only", GENERIC_READ, FILE_SHARE_READ, books, OpenAs::sharedReadWrite,
       OpenOutcome::inUse},
      {"a program held sharing reading", GENERIC_READ, FILE_SHARE_READ, books, OpenAs::program,
       OpenOutcome::opened},
      {"not there", 0, 0, dir / "missing.db", OpenAs::sharedReadWrite, OpenOutcome::missing},
      {"its folder not there", 0, 0, dir / "missing\\node.exe", OpenAs::program,
       OpenOutcome::missing},
      {"a folder in a program's place", 0, 0, folder, OpenAs::program, OpenOutcome::denied},
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so the handle is closed before the next case; otherwise it would
    // stand in that one's way.
    velmo::OwnedFile other;
    if (c.access != 0) {
      other = held(c.access, c.share);
      ASSERT_TRUE(other) << c.name;
    }
    const velmo::OpenCheck check = win.tryOpen(c.path, c.as);
    EXPECT_EQ(int(check.outcome), int(c.want)) << c.name;
    // An error comes with each outcome but opened, and never with that one.
    EXPECT_EQ(check.error.has_value(), c.want != OpenOutcome::opened) << c.name;
  }
  // Closed again at once: nothing of it holds the file.
  EXPECT_TRUE(held(GENERIC_READ | GENERIC_WRITE, 0)) << "the check left a handle open";
  RemoveDirectoryW(velmo::widen(folder).c_str());
}
