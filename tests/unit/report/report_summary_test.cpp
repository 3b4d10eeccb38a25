#include "report/report_summary.h"

#include <gtest/gtest.h>

#include <functional>

#include "report/report_facts.h"

namespace velmo::testing {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "every line ends in CR LF";
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

bool has(const std::vector<std::string>& all, const std::string& line) {
  return std::find(all.begin(), all.end(), line) != all.end();
}

ReportFacts knownFacts() {
  ReportFacts f;
  f.made = {2026, 12, 21, 9, 5, 7};
  f.version = "10.86";
  f.system = {true, 10, 0, 19045, std::nullopt};
  f.installDir = "C:\\Program Files\\Velmo Books";
  f.dataDir = "C:\\Program Files\\Velmo Books\\data";
  f.documentsDir = "C:\\Users\\ana\\Documents";
  f.backupDir = "C:\\Users\\ana\\Documents\\Velmo Books Backups";
  f.installFree = f.dataFree = 13212;
  f.documentsFree = 5ull << 30;
  f.books = {"app.db", true, false, 40960, {2026, 12, 20, 17, 0, 1}};
  f.engine = {"node.exe", true, false, 85000000, {2025, 10, 28, 1, 2, 3}};
  f.engineVersion = "22.21.1.0";
  f.backups = std::vector<FileFact>{};
  f.automaticDir = "C:\\Users\\ana\\Documents\\Velmo Books Backups\\Automatic";
  f.automaticBackups = std::vector<FileFact>{};
  f.launcherExe = "C:\\Program Files\\Velmo Books\\Velmo Books.exe";
  f.enginePath = "C:\\Program Files\\Velmo Books\\runtime\\node.exe";
  return f;
}

TEST(ReportSummary, EachFactPrintsWhatIsKnownOfIt) {
  using Edit = std::function<void(ReportFacts&)>;
  struct Case {
    const char* what;
    Edit edit;
    std::vector<std::string> want, unwanted;
  } cases[] = {
      {"what is known",
       [](ReportFacts&) {},
       {"Velmo Books problem report, made 2026-12-21 09:05:07 (local time)", "  version: 10.86",
        "  install folder: C:\\Program Files\\Velmo Books",
        "  data folder: C:\\Program Files\\Velmo Books\\data", "  Windows: 10.0 build 19045",
        "  install folder's drive: 13,212 bytes (12.9 KiB) free",
        "  Documents (C:\\Users\\ana\\Documents): 5,368,709,120 bytes (5.0 GiB) free",
        "  file: 40,960 bytes (40.0 KiB), last written 2026-12-20 17:00:01",
        "  file: 85,000,000 bytes (81.1 MiB), last written 2025-10-28 01:02:03",
        "  file version: 22.21.1.0", "  127.0.0.1:3001: nothing answers",
        "  [::1]:3001: nothing answers", "  start with Windows (Run value): not set",
        "  program window: the default browser (no Edge or Chrome found)",
        "  proxy variables in the environment (names only): none", "  files: none"},
       {"  Wine: ", "  access key"}},
      {"facts that could not be had",
       [](ReportFacts& f) {
         f.system = {};
         f.installFree = f.dataFree = f.documentsFree = std::nullopt;
         f.engineVersion = std::nullopt;
         f.backups = std::nullopt;
       },
       {"  signed: not known", "  Windows: not known", "  install folder's drive: not known",
        "  data folder's drive: not known", "  Documents (C:\\Users\\ana\\Documents): not known",
        "  quick check: not known", "  file version: not known", "  newest good backup: not known",
        "  files: the folder is not there or cannot be read"},
       {}},
      {"checks that were made",
       [](ReportFacts& f) {
         f.signature = "yes, by Velmo Books Ltd";
         f.booksCheck = "ok";
         f.newestGoodBackup = "";
         f.system.wine = "8.0";
       },
       {"  signed: yes, by Velmo Books Ltd", "  quick check: ok", "  newest good backup: none",
        "  Wine: 8.0"},
       {}},
      {"this install's server, named by its process or its program",
       [](ReportFacts& f) {
         f.ipv4 = {true, ListenerOwner{4242, "c:\\program files\\velmo books\\RUNTIME\\node.exe"}};
         f.ipv6 = {true, ListenerOwner{4243, ""}};
         f.serverPid = 4243;
       },
       {"  127.0.0.1:3001: this install's server (c:\\program files\\velmo "
        "books\\RUNTIME\\node.exe, "
        "process 4242)",
        "  [::1]:3001: this install's server (process 4243)"},
       {}},
      {"other programs, named where Windows names them",
       [](ReportFacts& f) {
         f.ipv4 = {true, ListenerOwner{77, "C:\\Users\\bob\\AppData\\Local\\Tools\\other.exe"}};
         f.ipv6 = {false, ListenerOwner{78, ""}};
         f.serverPid = 12;
       },
       // Its folder could name another account: the file name only.
       {"  127.0.0.1:3001: another program: other.exe (process 77)",
        "  [::1]:3001: another program (process 78; Windows does not say which program it is)"},
       {}},
      {"this launcher's relay on [::1]",
       [](ReportFacts& f) {
         f.ipv4 = {true, ListenerOwner{5, "C:\\Program Files\\Velmo Books\\Velmo Books.exe"}};
         f.ipv6 = {true, std::nullopt};
         f.relaying = true;
       },
       {"  127.0.0.1:3001: this install's launcher, which passes it on to its server (process 5)",
        "  [::1]:3001: this launcher, which passes it on to its server"},
       {}},
      {"an answer Windows names no program for",
       [](ReportFacts& f) {
         f.ipv4 = {true, std::nullopt};
         f.ipv6 = {true, std::nullopt};
         f.serverPid = 12;
       },
       {"  127.0.0.1:3001: answers; Windows does not say which program listens (this launcher runs "
        "its server as process 12)",
        "  [::1]:3001: answers; Windows does not say which program listens (this launcher runs its "
        "server as process 12)"},
       {}},
      {"a server that does not ask for the access key",
       [](ReportFacts& f) {
         f.keyNotAsked =
             "the server does not ask for the access key: others signed in to this "
             "computer can open these books";
       },
       {"  access key: the server does not ask for the access key: others signed in to this "
        "computer can open these books"},
       {}},
      {"settings",
       [](ReportFacts& f) {
         f.runValue = "\"C:\\Program Files\\Velmo Books\\Velmo Books.exe\" --background";
         f.browser = "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe";
         f.proxyNames = {"HTTPS_PROXY", "no_proxy"};
       },
       {"  start with Windows (Run value): \"C:\\Program Files\\Velmo Books\\Velmo Books.exe\" "
        "--background",
        "  program window: C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
        "  proxy variables in the environment (names only): HTTPS_PROXY, no_proxy"},
       {}},
      {"missing files",
       [](ReportFacts& f) {
         f.books = FileFact{};
         f.books.name = "app.db";
         f.engine.folder = true;
       },
       {"  file: not there", "  file: a folder, not a file"},
       {}},
      {"backups newest first, folders left out",
       [](ReportFacts& f) {
         f.backups = std::vector<FileFact>{
             {"velmo-books-20261220-080000.db", true, false, 4096, {2026, 12, 20, 8, 0, 0}},
             {"old stuff", true, true, 0, {2026, 12, 22, 0, 0, 0}},
             {"velmo-books-20261221-080000.db", true, false, 1, {2026, 12, 21, 8, 0, 0}},
         };
         f.newestGoodBackup = "velmo-books-20261220-080000.db";
         f.automaticBackups = std::nullopt;  // its "files: none" would show otherwise
       },
       {"Backups (C:\\Users\\ana\\Documents\\Velmo Books Backups)",
        "  velmo-books-20261221-080000.db  1 byte  2026-12-21 08:00:00",
        "  velmo-books-20261220-080000.db  4,096 bytes (4.0 KiB)  2026-12-20 08:00:00",
        "  newest good backup: velmo-books-20261220-080000.db"},
       {"  old stuff  0 bytes  2026-12-22 00:00:00", "  files: none"}},
      {"the logs as they went in",
       [](ReportFacts& f) {
         f.logs = {{"launcher.log", true, 3000000, 1048000},
                   {"server.log", true, 12, 12},
                   {"server-errors.log", false, 0, 0},
                   {"server-errors.previous.log", true, 40, 40}};
       },
       {"  launcher.log: the last 1,048,000 bytes (1023.4 KiB) of 3,000,000 bytes (2.9 MiB)",
        "  server.log: whole, 12 bytes", "  server-errors.log: not there",
        "  server-errors.previous.log: whole, 40 bytes"},
       {}},
      {"which folders can be written",
       [](ReportFacts& f) {
         f.dataWrite = {true, true, ""};
         f.backupWrite = {true, false, "create C:\\x\\y.tmp: Access is denied."};
         f.documentsWrite = {false, false, ""};
       },
       {"Can be written (a new file made and removed again)", "  data folder: can be written",
        "  backup folder: cannot be written (create C:\\x\\y.tmp: Access is denied.)",
        "  Documents: not there"},
       {}},
      {"Documents on a network share",
       [](ReportFacts& f) {
         f.documentsDir = "\\\\files\\home$\\ana\\Documents";
         f.documentsWrite = {true, true, ""};
       },
       {"  Documents, on a network share: can be written"},
       {"  Documents: can be written"}},
      {"the Automatic folder counted, listed, and its last clean-up",
       [](ReportFacts& f) {
         f.automaticBackups = std::vector<FileFact>{
             {"velmo-books-20261220-080000.db", true, false, 4096, {2026, 12, 20, 8, 0, 0}},
             {"velmo-books-20250101-030000.db", true, false, 4096, {2025, 1, 1, 3, 0, 0}},
             {"a folder", true, true, 0, {2026, 12, 22, 0, 0, 0}},
             {"velmo-books-20261221-080000.db", true, false, 1, {2026, 12, 21, 8, 0, 0}},
         };
         f.lastCleanUp =
             "2026-12-21 08:00:05, automatic backups cleaned up: 450 removed, 3 kept, the oldest "
             "kept velmo-books-20250101-030000.db";
       },
       {"Automatic backups (C:\\Users\\ana\\Documents\\Velmo Books Backups\\Automatic)",
        "  files: 3, the newest velmo-books-20261221-080000.db (2026-12-21 08:00:00), the oldest "
        "velmo-books-20250101-030000.db (2025-01-01 03:00:00)",
        "  velmo-books-20261221-080000.db  1 byte  2026-12-21 08:00:00",
        "  velmo-books-20250101-030000.db  4,096 bytes (4.0 KiB)  2025-01-01 03:00:00",
        "  last clean-up: 2026-12-21 08:00:05, automatic backups cleaned up: 450 removed, 3 kept, "
        "the oldest kept velmo-books-20250101-030000.db"},
       {"  last clean-up: none recorded"}},
      {"no second place", [](ReportFacts&) {}, {"Second place for backups: none set"}, {}},
      {"a second place that is there, with its newest copy and last failure",
       [](ReportFacts& f) {
         f.secondPlace = "E:\\Velmo Books";
         f.secondNow = "F:\\Velmo Books";
         f.secondFree = 2048;
         f.secondNewest = "velmo-books-20261220-080000.db (of the backup made 2026-12-20 08:00:00)";
         f.secondFailure = "2026-12-21 08:00:05, the drive is full: write F:\\x: full";
       },
       {"Second place for backups (E:\\Velmo Books)", "  set by: the user",
        "  present: yes, at F:\\Velmo Books", "  free space: 2,048 bytes (2.0 KiB) free",
        "  newest copy: velmo-books-20261220-080000.db (of the backup made 2026-12-20 08:00:00)",
        "  last failure: 2026-12-21 08:00:05, the drive is full: write F:\\x: full"},
       {"Second place for backups: none set"}},
      {"a second place set by policy and absent",
       [](ReportFacts& f) {
         f.secondPlace = "\\\\server\\backups\\ana";
         f.secondByPolicy = true;
         f.secondAbsent = "\\\\server\\backups";
       },
       {"  set by: the administrator's policy",
        "  present: no: \\\\server\\backups is not connected", "  newest copy: none",
        "  last failure: none"},
       {"  free space: not known"}},
      {"an Automatic folder that cannot be read, and no clean-up yet",
       [](ReportFacts& f) { f.automaticBackups = std::nullopt; },
       {"Automatic backups (C:\\Users\\ana\\Documents\\Velmo Books Backups\\Automatic)",
        "  files: the folder is not there or cannot be read", "  last clean-up: none recorded"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReportFacts f = knownFacts();
    c.edit(f);
    const std::vector<std::string> got = lines(reportSummary(f));
    for (const auto& line : c.want) EXPECT_TRUE(has(got, line)) << "missing: " << line;
    for (const auto& line : c.unwanted) EXPECT_FALSE(has(got, line)) << "there: " << line;
    for (const auto& line : got) EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

TEST(ReportSummary, BackupsBeyondTheListAreCounted) {
  ReportFacts f = knownFacts();
  std::vector<FileFact> many;
  for (int i = 0; i < int(kListedBackups) + 5; ++i) {
    many.push_back({"b" + std::to_string(1000 + i) + ".db", true, false, 1, {2026, 1, 1, 0, 0, 0}});
  }
  f.backups = many;
  const std::vector<std::string> got = lines(reportSummary(f));
  EXPECT_TRUE(has(got, "  b1204.db  1 byte  2026-01-01 00:00:00")) << "the newest";
  EXPECT_FALSE(has(got, "  b1004.db  1 byte  2026-01-01 00:00:00"));
  EXPECT_TRUE(has(got, "  ... and 5 older files"));
}

TEST(ReportSummary, SizesAndProxyNames) {
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {1023, "1,023 bytes"},
      {1024, "1,024 bytes (1.0 KiB)"},
      {1536, "1,536 bytes (1.5 KiB)"},
      {1048576, "1,048,576 bytes (1.0 MiB)"},
      {3ull << 40, "3,298,534,883,328 bytes (3.0 TiB)"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(sizeText(bytes), text);

  const std::vector<std::string> env = {
      "Path=C:\\Windows",          "HTTPS_PROXY=http://ana:secret@proxy:8080",
      "no_proxy=localhost",        "=C:=C:\\proxy",
      "npm_config_proxy=http://p", "PROXYLESS",
      "https_proxy=http://again"};
  EXPECT_EQ(proxyNames(env), (std::vector<std::string>{"HTTPS_PROXY", "https_proxy", "no_proxy",
                                                       "npm_config_proxy"}));
}

TEST(ReportSummary, TheQuickCheckInWords) {
  struct Case {
    DatabaseCheck check;
    std::string said;
  } cases[] = {
      {{DatabaseState::good, ""}, "passes"},
      {{DatabaseState::damaged, "database disk image is malformed"},
       "fails: the books are damaged (database disk image is malformed)"},
      {{DatabaseState::notSqlite, ""}, "not made: the books are not an SQLite database"},
      {{DatabaseState::unreadable, "The process cannot access the file"},
       "could not be made (The process cannot access the file)"},
      {{DatabaseState::unreadable, ""}, "could not be made"},
  };
  for (const Case& c : cases) EXPECT_EQ(databaseCheckText(c.check), c.said) << c.said;
}

}  // namespace
}  // namespace velmo::testing
