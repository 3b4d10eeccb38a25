#pragma once
// The summary of a problem report: plain facts in, the text that support
// reads out. Facts that could not be had print as "not known".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace velmo {

struct FileFact {
  std::string name;
  bool present = false;
  bool folder = false;
  std::uint64_t size = 0;
  LocalTime written;
};

struct PortFact {
  bool answers = false;
  std::optional<ListenerOwner> owner;  // the listening process, where the system names it
};

// A log as it went into the report.
struct IncludedLog {
  std::string name;
  bool present = false;
  std::uint64_t size = 0;      // the whole file
  std::uint64_t included = 0;  // the bytes at its end that the report holds
};

// Whether a new file could be made in a folder (and was removed again).
struct WriteFact {
  bool there = false;
  bool writable = false;
  std::string error;  // why not, when it could not
};

struct ReportFacts {
  LocalTime made;
  std::string version;
  std::optional<std::string> signature;  // whether and by whom the launcher is signed
  SystemVersion system;
  std::string installDir, dataDir, documentsDir, backupDir;
  std::optional<std::uint64_t> installFree, dataFree, documentsFree;
  FileFact books;
  std::optional<std::string> booksCheck;  // SQLite's quick check of the books
  FileFact engine;
  std::optional<std::string> engineVersion;
  PortFact ipv4, ipv6;          // 127.0.0.1 and [::1] at the port
  std::uint32_t serverPid = 0;  // the server this launcher runs; 0 when none
  bool relaying = false;        // this launcher holds [::1] at the port and relays it
  // What the check of the server's access key found wrong, if anything.
  std::optional<std::string> keyNotAsked;
  std::string launcherExe;  // this launcher's program
  std::string enginePath;   // runtime\node.exe of this install
  std::optional<std::string> runValue;
  std::string browser;  // empty: the default browser
  std::vector<std::string> proxyNames;
  WriteFact dataWrite, backupWrite, documentsWrite;
  std::optional<std::vector<FileFact>> backups;  // none: the folder could not be read
  std::optional<std::string> newestGoodBackup;   // none: not known; "": there is none
  std::string automaticDir;
  std::optional<std::vector<FileFact>> automaticBackups;  // none: the folder could not be read
  std::string lastCleanUp;                                // its time and line; "": none known
  // The second place for backups: as set ("": none), by whom, where it is now
  // ("": absent, and what is not connected), its free space, its newest copy
  // and the last failure there with its reason ("": none).
  std::string secondPlace;
  bool secondByPolicy = false;
  std::string secondNow, secondAbsent;
  std::optional<std::uint64_t> secondFree;
  std::string secondNewest, secondFailure;
  std::vector<IncludedLog> logs;
};

// Backups beyond this many (the newest kept) are only counted.
inline constexpr std::size_t kListedBackups = 200;

// "12,345,678 bytes (11.8 MiB)"
std::string sizeText(std::uint64_t bytes);

// What SQLite's quick check said of the books, in the summary's words.
std::string databaseCheckText(const DatabaseCheck& check);

// The summary's text, lines ending in CR LF for Notepad.
std::string reportSummary(const ReportFacts& facts);

}  // namespace velmo
