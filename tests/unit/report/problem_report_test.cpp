#include "report/problem_report.h"

#include "report/report_facts.h"

#include "base/unicode.h"
#include "books/good_backups.h"
#include "constants.h"
#include "fixture.h"
#include "zip_reader.h"

namespace velmo::testing {
namespace {

const char* books = "C:\\Program Files\\Velmo Books\\data\\app.db";
const char* launcherLog = "C:\\Program Files\\Velmo Books\\data\\launcher.log";
const char* serverLog = "C:\\Program Files\\Velmo Books\\data\\server.log";
const char* desktop = "C:\\Users\\ana\\Desktop";
const char* backups = "C:\\Users\\ana\\Documents\\Velmo Books Backups";
const char* reportName = "Velmo Books problem report 20261221-090507.zip";
const char* explorer = "C:\\Windows\\explorer.exe";

std::string savedText(const std::string& path) {
  return "Problem report saved:\n" + path +
         "\n\nIt holds the program's logs and settings, but not your books.\n\nPlease send this "
         "file to support@velmobooks.com.";
}

struct ReportInstall : Install {
  ReportInstall() {
    fake.dirs.insert(desktop);
    fake.dirs.insert(backups);
    fake.files[books] = "SQLite format 3\0the books: salaries of ana";
    fake.files[std::string(backups) + "\\velmo-books-20261220-080000.db"] = "backup bytes 4711";
    fake.files[launcherLog] =
        "2026-12-21 09:00:00 launcher 10.86 started ()\n"
        "2026-12-21 09:01:00 backup failed: create C:\\Users\\ana\\Documents\\x: Access is "
        "denied.\n";
    fake.files[serverLog] = "serving from c:/users/ANA/AppData/Local/Programs\n";
    fake.files[errorFile] = "Error: EBUSY { path: 'C:\\\\Users\\\\ana\\\\x' }\n";
    fake.env["PATH"] = "C:\\Windows";
    fake.env["PATHEXT"] = ".EXE";
    fake.env["USERPROFILE"] = "C:\\Users\\ana";
    fake.files[explorer] = "MZ";
    fake.envBlock = {"Path=C:\\Windows", "HTTPS_PROXY=http://ana:hunter2@proxy:8080",
                     "USERPROFILE=C:\\Users\\ana"};
    fake.fileVersions[engine] = "22.21.1.0";
  }
  std::string zipAt(const std::string& path) {
    std::lock_guard l(fake.mu);
    return fake.files.count(path) ? fake.files[path] : "";
  }
  std::vector<std::string> explorerLines() {
    std::lock_guard l(fake.mu);
    std::vector<std::string> lines;
    for (auto& s : fake.started) {
      if (s.request.program == explorer) lines.push_back(s.request.commandLine);
    }
    return lines;
  }
};

class ProblemReport : public ::testing::Test, public ReportInstall {};

TEST_F(ProblemReport, HoldsTheLogsAndTheSummaryButNeitherBooksNorProfileNorSecrets) {
  const std::string backup = std::string(backups) + "\\velmo-books-20261220-080000.db";
  {
    std::lock_guard l(fake.mu);
    fake.databases[books] = {DatabaseState::good, ""};
    fake.writeTimes[backup] = fake.systemNow - 25 * 3600 * kFileTimePerSecond;
    fake.files[std::string(dataFolder) + "\\good-backups.txt"] =
        goodBackupLine({backup, 17, fake.writeTimes[backup], 0, false});
  }
  saveProblemReport();
  const std::string path = std::string(desktop) + "\\" + reportName;
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].text, savedText(path));
  EXPECT_EQ(boxes()[0].style, iconInformation | 0x50000);
  EXPECT_EQ(explorerLines(), (std::vector<std::string>{"explorer.exe \"/select," + path + "\""}));

  auto zip = readZip(zipAt(path));
  ASSERT_TRUE(zip) << "a well-formed zip on the Desktop";
  std::vector<std::string> names;
  for (const auto& [name, entry] : *zip) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"launcher.log", "server-errors.log", "server.log",
                                             "summary.txt"}));
  EXPECT_EQ(zip->at("server.log").data, "serving from %USERPROFILE%/AppData/Local/Programs\n");
  EXPECT_EQ(zip->at("server-errors.log").data, "Error: EBUSY { path: '%USERPROFILE%\\\\x' }\n");
  EXPECT_NE(zip->at("launcher.log").data.find("create %USERPROFILE%\\Documents\\x"),
            std::string::npos);
  const std::string summary = zip->at("summary.txt").data;
  for (const char* line : {
           "  install folder: C:\\Program Files\\Velmo Books\r\n",
           "  file version: 22.21.1.0\r\n",
           "Backups (%USERPROFILE%\\Documents\\Velmo Books Backups)\r\n",
           "  velmo-books-20261220-080000.db  17 bytes  2026-12-20 08:05:07\r\n",
           "  quick check: passes\r\n",
           "  newest good backup: %USERPROFILE%\\Documents\\Velmo Books "
           "Backups\\velmo-books-20261220-080000.db (made 2026-12-20 08:05:07, by hand)\r\n",
           "  proxy variables in the environment (names only): HTTPS_PROXY\r\n",
           "  launcher.log: whole, ",
       }) {
    EXPECT_NE(summary.find(line), std::string::npos) << "missing: " << line << "\n" << summary;
  }
  for (const auto& [name, entry] : *zip) {
    const std::string upper = toUpper(entry.data);
    for (const char* never : {"C:\\USERS\\ANA", "C:/USERS/ANA", "USERS\\\\ANA", "SALARIES",
                              "BACKUP BYTES", "HUNTER2", "PROXY:8080"}) {
      EXPECT_EQ(upper.find(never), std::string::npos) << never << " in " << name;
    }
  }
  EXPECT_NE(fake.log().find("problem report saved: " + path + "\n"), std::string::npos);
  std::lock_guard l(fake.mu);
  EXPECT_EQ(fake.dbChecks, (std::vector<std::pair<std::string, bool>>{{books, true}}))
      << "the quick check, of the books only";
}

TEST_F(ProblemReport, HoldsThePreviousStartsErrorsAutomaticBackupsAndWhatCanBeWritten) {
  const std::string automatic = std::string(backups) + "\\Automatic";
  {
    std::lock_guard l(fake.mu);
    fake.files[std::string(dataFolder) + "\\server-errors.previous.log"] =
        "Error: listen EADDRINUSE C:\\Users\\ana\\x\n";
    fake.dirs.insert(automatic);
    for (const char* stamp : {"20250101-030000", "20261220-030000", "20261221-030000"}) {
      const std::string name = std::string("velmo-books-") + stamp + ".db";
      fake.files[automatic + "\\" + name] = "automatic bytes";
    }
    fake.writeTimes[automatic + "\\velmo-books-20250101-030000.db"] = fake.systemNow - 1000;
    fake.writeTimes[automatic + "\\velmo-books-20261221-030000.db"] = fake.systemNow;
    fake.writeTimes[automatic + "\\velmo-books-20261220-030000.db"] = fake.systemNow - 500;
    fake.files[std::string(dataFolder) + "\\automatic-backups.txt"] =
        "failing-since\t0\ntold-on-day\t0\ncleaned-at\t" + std::to_string(fake.systemNow) +
        "\nclean-up\tautomatic backups cleaned up: 450 removed, 3 kept, the oldest kept "
        "velmo-books-20250101-030000.db\n";
    // The Documents folder refuses new files; the data folder takes them.
    fake.dirs.insert("C:\\Users\\ana\\Documents");
    fake.readOnlyDirs.insert("C:\\Users\\ana\\Documents");
  }
  saveProblemReport();
  auto zip = readZip(zipAt(std::string(desktop) + "\\" + reportName));
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->at("server-errors.previous.log").data,
            "Error: listen EADDRINUSE %USERPROFILE%\\x\n");
  const std::string& summary = zip->at("summary.txt").data;
  for (const std::string line : {
           "  server-errors.previous.log: whole, 40 bytes\r\n",
           "Automatic backups (%USERPROFILE%\\Documents\\Velmo Books Backups\\Automatic)\r\n",
           "  files: 3, the newest velmo-books-20261221-030000.db (2026-12-21 09:05:07), the "
           "oldest "
           "velmo-books-20250101-030000.db (2026-12-21 09:05:06)\r\n",
           "  velmo-books-20261220-030000.db  15 bytes  2026-12-21 09:05:06\r\n",
           "  last clean-up: 2026-12-21 09:05:07, automatic backups cleaned up: 450 removed, 3 "
           "kept, the oldest kept velmo-books-20250101-030000.db\r\n",
           "  data folder: can be written\r\n",
           "  backup folder: cannot be written (create %USERPROFILE%\\Documents\\Velmo Books "
           "Backups\\velmo-books-write-check-",
           "  Documents: cannot be written (create "
           "%USERPROFILE%\\Documents\\velmo-books-write-check-",
       }) {
    EXPECT_NE(summary.find(line), std::string::npos) << "missing: " << line << "\n" << summary;
  }
  // The checks leave nothing behind.
  std::lock_guard l(fake.mu);
  for (const auto& [path, contents] : fake.files) {
    EXPECT_EQ(path.find("write-check"), std::string::npos) << path;
  }
}

TEST_F(ProblemReport, TellsTheSecondPlaceWithTheProfileHidden) {
  const std::string place = "C:\\Users\\ana\\OneDrive\\Velmo Books";
  {
    std::lock_guard l(fake.mu);
    fake.dirs.insert(place);
    fake.freeBytes[place] = 1024;
    fake.registry["Software\\Velmo Books\\SecondBackupFolder"] = {1, place};
    fake.files[std::string(dataFolder) + "\\automatic-backups.txt"] =
        "failing-since\t0\ntold-on-day\t0\nsecond-failed-at\t" + std::to_string(fake.systemNow) +
        "\nsecond-failed-why\tthe folder cannot be written\nsecond-failure\tcreate " + place +
        "\\~x.tmp: Access is denied.\n";
  }
  saveProblemReport();
  auto zip = readZip(zipAt(std::string(desktop) + "\\" + reportName));
  ASSERT_TRUE(zip);
  const std::string& summary = zip->at("summary.txt").data;
  for (const std::string line : {
           "Second place for backups (%USERPROFILE%\\OneDrive\\Velmo Books)\r\n",
           "  set by: the user\r\n",
           "  present: yes\r\n",
           "  free space: 1,024 bytes (1.0 KiB) free\r\n",
           "  newest copy: none\r\n",
           "  last failure: 2026-12-21 09:05:07, the folder cannot be written: create "
           "%USERPROFILE%\\OneDrive\\Velmo Books\\~x.tmp: Access is denied.\r\n",
       }) {
    EXPECT_NE(summary.find(line), std::string::npos) << "missing: " << line << "\n" << summary;
  }
  std::lock_guard l(fake.mu);
  EXPECT_FALSE(fake.files.count(place + "\\velmo-books-second-place.txt"))
      << "the report only looks";
}

TEST_F(ProblemReport, DocumentsOnANetworkShareIsHiddenAsTheProfileToo) {
  const std::string share = "\\\\files\\home$\\ana";
  fake.documents = share + "\\Documents";
  fake.dirs.insert(share + "\\Documents");
  fake.files[launcherLog] = "backup saved: " + share + "\\Documents\\Velmo Books Backups\\x.db\n";
  saveProblemReport();
  auto zip = readZip(zipAt(std::string(desktop) + "\\" + reportName));
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->at("launcher.log").data,
            "backup saved: %USERPROFILE%\\Documents\\Velmo Books Backups\\x.db\n");
  const std::string& summary = zip->at("summary.txt").data;
  EXPECT_NE(summary.find("  Documents, on a network share: can be written\r\n"), std::string::npos)
      << summary;
  for (const auto& [name, entry] : *zip) {
    EXPECT_EQ(toUpper(entry.data).find("HOME$\\ANA"), std::string::npos) << name;
  }
}

TEST_F(ProblemReport, TheProfileIsHiddenWhereverTheSystemOrTheEnvironmentPutsIt) {
  struct Case {
    const char* what;
    std::vector<std::string> known;  // the known folder's spellings
    std::optional<std::string> env;  // USERPROFILE
  } cases[] = {
      {"the known folder", {"C:\\Users\\ana", "C:\\Users\\ANA~1"}, std::nullopt},
      {"only the environment says", {}, "C:\\Users\\ana"},
      {"the environment says otherwise", {"C:\\Users\\ana"}, "D:\\Profiles\\ana"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReportInstall r;
    r.fake.profiles = c.known;
    if (c.env) {
      r.fake.env["USERPROFILE"] = *c.env;
    } else {
      r.fake.env.erase("USERPROFILE");
    }
    r.fake.files[launcherLog] =
        "a C:\\Users\\ana\\x b D:\\Profiles\\ana\\y c C:\\Users\\ANA~1\\z\n";
    saveProblemReport();
    auto zip = readZip(r.zipAt(std::string(desktop) + "\\" + reportName));
    ASSERT_TRUE(zip);
    const std::string& log = zip->at("launcher.log").data;
    for (const auto& spelling : c.known) EXPECT_EQ(log.find(spelling), std::string::npos) << log;
    if (c.env) {
      EXPECT_EQ(log.find(*c.env), std::string::npos) << log;
    }
  }
}

TEST_F(ProblemReport, TheLogsAreBoundedTailsFromALineStart) {
  std::string big;
  for (int i = 0; big.size() < 3 * kLauncherLogBytes; ++i) {
    big += "2026-12-21 09:00:00 line " + std::to_string(i) + "\n";
  }
  big += "2026-12-21 09:00:01 the last, in C:\\Users\\ana\n";
  std::string server(kServerLogBytes + 100, 'x');
  server += "\nlast line\n";
  fake.files[launcherLog] = big;
  fake.files[serverLog] = server;
  saveProblemReport();
  auto zip = readZip(zipAt(std::string(desktop) + "\\" + reportName));
  ASSERT_TRUE(zip);
  const std::string& log = zip->at("launcher.log").data;
  EXPECT_LE(log.size(), kLauncherLogBytes + 1) << "the bound, and \"%USERPROFILE%\" is one longer";
  EXPECT_GT(log.size(), kLauncherLogBytes / 2);
  EXPECT_EQ(log.rfind("2026-12-21 09:00:00 line ", 0), 0u) << "starts at a line's start";
  const std::string last = "09:00:01 the last, in %USERPROFILE%\n";
  EXPECT_EQ(log.substr(log.size() - last.size()), last) << "ends with the last line";
  EXPECT_EQ(zip->at("server.log").data, "last line\n");
  const std::string& summary = zip->at("summary.txt").data;
  EXPECT_NE(summary.find("  server.log: the last 10 bytes of 262,255 bytes (256.1 KiB)\r\n"),
            std::string::npos)
      << summary;
}

TEST_F(ProblemReport, GoesToTheDesktopOrDocumentsUnderANameOfItsOwn) {
  struct Case {
    const char* what;
    std::optional<std::string> desktop, documents;
    std::vector<std::string> taken;  // names that exist already
    std::string want;
  } cases[] = {
      {"the Desktop", desktop, "C:\\D\\Docs", {}, std::string(desktop) + "\\" + reportName},
      {"no Desktop: Documents",
       std::nullopt,
       "C:\\D\\Docs",
       {},
       std::string("C:\\D\\Docs\\") + reportName},
      {"neither: the profile's Documents",
       std::nullopt,
       std::nullopt,
       {},
       std::string("C:\\Users\\ana\\Documents\\") + reportName},
      {"a second report in the same second",
       desktop,
       std::nullopt,
       {reportName, "Velmo Books problem report 20261221-090507-2.zip"},
       std::string(desktop) + "\\Velmo Books problem report 20261221-090507-3.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReportInstall r;
    r.fake.desktop = c.desktop;
    r.fake.documents = c.documents;
    const std::string folder = c.want.substr(0, c.want.rfind('\\'));
    for (const auto& name : c.taken) r.fake.files[folder + "\\" + name] = "earlier report";
    saveProblemReport();
    ASSERT_EQ(r.boxes().size(), 1u);
    EXPECT_EQ(r.boxes()[0].text, savedText(c.want));
    EXPECT_TRUE(readZip(r.zipAt(c.want)));
    for (const auto& name : c.taken) EXPECT_EQ(r.zipAt(folder + "\\" + name), "earlier report");
  }
}

TEST_F(ProblemReport, AFolderThatCannotBeWrittenIsSaidSoAndNothingIsShown) {
  fake.readOnlyDirs.insert(desktop);
  saveProblemReport();
  ASSERT_EQ(boxes().size(), 1u);
  EXPECT_EQ(boxes()[0].style, iconError | 0x50000);
  const std::string path = std::string(desktop) + "\\" + reportName;
  EXPECT_EQ(boxes()[0].text,
            "Velmo Books could not save the problem report:\n\ncreate " + path +
                ": Access is denied.\n\nPlease send the files launcher.log, server.log and "
                "server-errors.log from C:\\Program Files\\Velmo Books\\data to "
                "support@velmobooks.com.");
  EXPECT_EQ(explorerLines(), std::vector<std::string>{});
  EXPECT_EQ(zipAt(path), "");
  EXPECT_NE(fake.log().find("problem report failed: create " + path), std::string::npos);
}

TEST_F(ProblemReport, OneShotModeNeedsNeitherTrayNorServer) {
  fake.line = "\"C:\\Program Files\\Velmo Books\\Velmo Books.exe\" --RePort extra";
  fake.files.erase(engine);  // a server could not start
  // The running launcher's server listens; this process runs none of its own.
  fake.portAnswers = [] { return true; };
  fake.listener = [](const std::string& address) -> std::optional<ListenerOwner> {
    if (address == "127.0.0.1") return ListenerOwner{4242, engine};
    return ListenerOwner{4343, "C:\\Users\\bob\\AppData\\Local\\Tools\\other.exe"};
  };
  runLauncher();
  ASSERT_EQ(boxes().size(), 1u);
  const std::string path = std::string(desktop) + "\\" + reportName;
  EXPECT_EQ(boxes()[0].text, savedText(path));
  auto zip = readZip(zipAt(path));
  ASSERT_TRUE(zip);
  const std::string& summary = zip->at("summary.txt").data;
  EXPECT_NE(summary.find("  file: not there\r\n"), std::string::npos);
  EXPECT_NE(summary.find(std::string("  127.0.0.1:3001: this install's server (") + engine +
                         ", process 4242)\r\n"),
            std::string::npos)
      << summary;
  // Another account's program: its file name only, never that account's folder.
  EXPECT_NE(summary.find("  [::1]:3001: another program: other.exe (process 4343)\r\n"),
            std::string::npos)
      << summary;
  EXPECT_EQ(summary.find("bob"), std::string::npos);
  std::lock_guard l(fake.mu);
  EXPECT_TRUE(fake.mutexNames.empty()) << "no part in the single-instance decision";
  EXPECT_TRUE(fake.menu.empty()) << "no tray";
  EXPECT_TRUE(fake.started.size() == 1 && fake.started[0].request.program == explorer)
      << "only Explorer was started";
  EXPECT_TRUE(fake.setEvents.empty());
}

TEST(ReportFacts, TheSignedFactSaysWhatWindowsMakesOfTheLaunchersSignature) {
  struct Case {
    CodeSignature signature;
    std::optional<std::string> fact;
  } cases[] = {
      {{SignatureState::none, "", "", "WinVerifyTrust 0x800B0100"}, "no"},
      {{SignatureState::valid, "ab12", "Velmo Software", "WinVerifyTrust 0x00000000"},
       "yes, by Velmo Software"},
      {{SignatureState::invalid, "ab12", "Velmo Software", "WinVerifyTrust 0x80096010"},
       "by Velmo Software, not accepted (WinVerifyTrust 0x80096010)"},
      {{SignatureState::unknown, "", "", "cannot read"}, std::nullopt},
  };
  for (const auto& c : cases) {
    Install install;
    install.fake.signatures[install.fake.exe] = c.signature;
    EXPECT_EQ(gatherReportFacts().signature, c.fact) << c.signature.detail;
  }
}

}  // namespace
}  // namespace velmo::testing
