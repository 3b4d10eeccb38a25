#pragma once
// Books, a backup folder and the bundle's script on the test double.

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "books/back_up_now.h"
#include "books/backup.h"
#include "fixture.h"

namespace velmo::testing {

inline const char* books = "C:\\Program Files\\Velmo Books\\data\\app.db";
inline const char* journal = "C:\\Program Files\\Velmo Books\\data\\app.db-journal";
inline const char* wal = "C:\\Program Files\\Velmo Books\\data\\app.db-wal";
inline const char* backups = "C:\\Users\\ana\\Documents\\Velmo Books Backups";
inline const std::string named = std::string(backups) + "\\velmo-books-20261221-090507";
inline const std::string destination = named + ".db";
inline const std::string second = named + "-2.db";
inline const std::string third = named + "-3.db";
inline const std::string temporary = destination + ".partial";
inline const char* failedText =
    "The backup failed. Please try again or use Backup & Restore inside the program.";
inline const char* notCopied = "the books could not be copied";
inline const char* diskFull = "the disk is full";
// Of a full disk: where, and what to do.
inline const char* fullDiskText =
    "Free some space on C:, or choose \"Back up now\" again once there is room.";
// The failure box: why, with the folder, then the sentence.
inline std::string failedBox(const std::string& why, const std::string& folder = backups) {
  return "Nothing was saved in " + folder + ": " + why + ".\n\n" +
         (why == diskFull ? fullDiskText : failedText);
}
inline const char* notWritable = "the folder cannot be written";
inline const char* inUse = "the books are in use and could not be copied at rest";
inline CopyResult noSpace(CopyResult r) {
  r.noSpace = true;
  return r;
}

inline std::string savedText(const std::string& path) {
  return "Backup saved:\n" + path +
         "\n\nCopy this file to a USB drive or cloud folder for safe "
         "keeping.";
}

struct BackupInstall : Install {
  // The log's lines without their time stamps.
  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    std::string log = fake.log();
    for (std::size_t at = 0; at < log.size();) {
      std::size_t end = log.find('\n', at);
      lines.push_back(log.substr(at + 20, end - at - 20));
      at = end + 1;
    }
    return lines;
  }
  BackupInstall() {
    fake.files[books] = "SQLite format 3";
    fake.env["PATH"] = "C:\\Windows\\system32;C:\\Windows";
    fake.env["PATHEXT"] = ".COM;.EXE";
    fake.files["C:\\Windows\\explorer.exe"] = "MZ";
    fake.envBlock = {"Path=C:\\Windows", "PORT=1", "b=1", "B=2"};
  }
  // The script's destination: the last argument of its command line.
  static std::string scriptDestination(const StartedProcess& script) {
    const std::string& line = script.request.commandLine;
    std::size_t open = line.rfind('"', line.size() - 2);
    return line.substr(open + 1, line.size() - open - 2);
  }
  // Ends the script; one that copies has put the books at its destination first.
  static void endScript(FakePlatform& f, const StartedProcess& script, std::uint32_t code,
                        bool copies) {
    if (copies) {
      std::lock_guard l(f.mu);
      f.files[scriptDestination(script)] = f.files[books];
    }
    f.endProcess(script.handle, code);
  }
  void endScript(const StartedProcess& script, std::uint32_t code, bool copies) {
    endScript(fake, script, code, copies);
  }
  // The first script ends so once it has started. The fake outlives this install.
  void endScriptWith(std::uint32_t code, bool copies = true) {
    std::thread([&f = fake, code, copies] {
      if (f.waitUntil([&] { return !f.started.empty(); })) {
        endScript(f, f.started[0], code, copies && code == 0);
      }
    }).detach();
  }
  std::vector<StartedProcess> scripts() {
    std::lock_guard l(fake.mu);
    std::vector<StartedProcess> found;
    for (auto& s : fake.started) {
      if (s.request.program == engine) found.push_back(s);
    }
    return found;
  }
  std::vector<std::string> explorerLines() {
    std::vector<std::string> lines;
    for (auto& s : fake.started) {
      if (s.request.program == "C:\\Windows\\explorer.exe") lines.push_back(s.request.commandLine);
    }
    return lines;
  }
  // Every file in the backup folder, with its contents.
  std::map<std::string, std::string> backupFiles() {
    std::lock_guard l(fake.mu);
    std::map<std::string, std::string> found;
    for (auto& [path, contents] : fake.files) {
      if (path.rfind(std::string(backups) + "\\", 0) == 0) found[path] = contents;
    }
    return found;
  }
};

}  // namespace velmo::testing
