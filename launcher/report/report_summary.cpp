/*
 * Turns a filled ReportFacts into the text of the summary. reportSummary writes the sections in a
 * fixed order into a Lines buffer, using small functions that each word one kind of fact;
 * backupLines and fileLines write the backup sections. Unset and empty are different answers: for
 * the newest good backup, unset prints as "not known" and an empty string as "none". Paths are
 * printed as they stand in the facts, except that another program on the port is cut down to its
 * file name.
 */
#include "report/report_summary.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "base/log.h"
#include "base/unicode.h"
#include "constants.h"
#include "server/own_listener.h"
#include "state.h"

namespace velmo {

namespace {

constexpr const char* kNotKnown = "not known";

// A comma goes in wherever the digits still to come are a multiple of three: for 12345 that is at
// i = 2, with 3 left, giving 12,345. The test on i keeps 123 from starting with a comma.
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string freeText(const std::optional<std::uint64_t>& bytes) {
  return bytes ? sizeText(*bytes) + " free" : kNotKnown;
}

std::string orNotKnown(const std::optional<std::string>& text) {
  return text ? *text : kNotKnown;
}

std::string fileNameOf(const std::string& path) {
  const std::size_t sep = path.find_last_of("\\/");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

std::string process(const ListenerOwner& o) {
  return "process " + std::to_string(o.pid);
}

// Without an owner the text rests on whether the port answers; with one, answers is not looked at.
// The tests on the owner go from the closest match to the loosest: this install's server, its
// launcher, a program without a name, another program.
std::string portText(const PortFact& p, const ReportFacts& f, bool relayed) {
  if (!p.owner) {
    if (!p.answers) return "nothing answers";
    // Comes ahead of the general answer, since here the launcher itself is known to hold the port;
    // reportSummary passes this flag for [::1] alone.
    if (relayed) return "this launcher, which passes it on to its server";
    std::string text = "answers; Windows does not say which program listens";
    if (f.serverPid != 0) {
      text += " (this launcher runs its server as process " + std::to_string(f.serverPid) + ")";
    }
    return text;
  }
  const ListenerOwner& o = *p.owner;
  const std::string known = o.program.empty() ? "" : o.program + ", ";
  if (ourListener({f.serverPid, o}, f.enginePath)) {
    return "this install's server (" + known + process(o) + ")";
  }
  // Compared in upper case because Windows paths do not normally depend on case.
  if (!o.program.empty() && toUpper(o.program) == toUpper(f.launcherExe)) {
    return "this install's launcher, which passes it on to its server (" + process(o) + ")";
  }
  if (o.program.empty()) {
    return "another program (" + process(o) + "; Windows does not say which program it is)";
  }
  // Its folder may name another account (C:\Users\bob\...): the file name only.
  return "another program: " + fileNameOf(o.program) + " (" + process(o) + ")";
}

std::string fileText(const FileFact& f) {
  if (!f.present) return "not there";
  if (f.folder) return "a folder, not a file";
  return sizeText(f.size) + ", last written " + timeStamp(f.written);
}

std::string systemText(const SystemVersion& v) {
  if (!v.known) return kNotKnown;
  return std::to_string(v.major) + "." + std::to_string(v.minor) + " build " +
         std::to_string(v.build);
}

struct Lines {
  std::string text;
  void add(const std::string& line) { text += line + "\r\n"; }
  void item(const std::string& label, const std::string& value) {
    add("  " + label + ": " + value);
  }
};

std::string writeText(const WriteFact& w) {
  if (!w.there) return "not there";
  if (w.writable) return "can be written";
  return "cannot be written" + (w.error.empty() ? std::string() : " (" + w.error + ")");
}

// The files of a backup folder, newest first: only the newest listed, the rest counted.
void fileLines(Lines& out, const std::optional<std::vector<FileFact>>& listed, bool counted) {
  if (!listed) {
    out.item("files", "the folder is not there or cannot be read");
    return;
  }
  // A copy without the subfolders, so that sorting leaves the facts as they were.
  std::vector<FileFact> files;
  for (const auto& b : *listed) {
    if (!b.folder) files.push_back(b);
  }
  // Comparing from the year down to the second gives time order. The name comes last to settle
  // files written in the same second, the greater name first, as the sort is descending.
  auto key = [](const FileFact& x) {
    const LocalTime& t = x.written;
    return std::tie(t.year, t.month, t.day, t.hour, t.minute, t.second, x.name);
  };
  std::sort(files.begin(), files.end(),
            [&](const FileFact& a, const FileFact& b) { return key(a) > key(b); });
  if (files.empty()) {
    out.item("files", "none");
    return;
  }
  // An empty list has returned above, so front and back exist; after the sort they are the newest
  // and the oldest.
  if (counted) {
    out.item("files", std::to_string(files.size()) + ", the newest " + files.front().name + " (" +
                          timeStamp(files.front().written) + "), the oldest " + files.back().name +
                          " (" + timeStamp(files.back().written) + ")");
  }
  // With 205 files, 200 are listed and the line after the loop says "... and 5 older files".
  for (std::size_t i = 0; i < files.size() && i < kListedBackups; ++i) {
    out.add("  " + files[i].name + "  " + sizeText(files[i].size) + "  " +
            timeStamp(files[i].written));
  }
  if (files.size() > kListedBackups) {
    out.add("  ... and " + std::to_string(files.size() - kListedBackups) + " older files");
  }
}

void backupLines(Lines& out, const ReportFacts& f) {
  out.add("Backups (" + f.backupDir + ")");
  fileLines(out, f.backups, false);
  if (!f.newestGoodBackup) {
    out.item("newest good backup", kNotKnown);
  } else {
    out.item("newest good backup", f.newestGoodBackup->empty() ? "none" : *f.newestGoodBackup);
  }
  out.add("");
  out.add("Automatic backups (" + f.automaticDir + ")");
  fileLines(out, f.automaticBackups, true);
  out.item("last clean-up", f.lastCleanUp.empty() ? "none recorded" : f.lastCleanUp);
  out.add("");
  if (f.secondPlace.empty()) {
    out.add("Second place for backups: none set");
    return;
  }
  out.add("Second place for backups (" + f.secondPlace + ")");
  out.item("set by", f.secondByPolicy ? "the administrator's policy" : "the user");
  // An empty secondNow means that the place is absent. A path other than the one set is shown, as
  // that is where the place was found.
  out.item("present", f.secondNow.empty()            ? "no: " + f.secondAbsent + " is not connected"
                      : f.secondNow == f.secondPlace ? "yes"
                                                     : "yes, at " + f.secondNow);
  if (!f.secondNow.empty()) out.item("free space", freeText(f.secondFree));
  out.item("newest copy", f.secondNewest.empty() ? "none" : f.secondNewest);
  out.item("last failure", f.secondFailure.empty() ? "none" : f.secondFailure);
}

}  // namespace

// Divides by 1024 until the value is small enough: 12,345,678 bytes become 12,056.3 KiB and then
// 11.8 MiB. Below 1,024 the exact count stands alone.
std::string sizeText(std::uint64_t bytes) {
  std::string text = grouped(bytes) + (bytes == 1 ? " byte" : " bytes");
  if (bytes < 1024) return text;
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = double(bytes) / 1024;
  int unit = 0;
  // The limit on unit keeps the index inside the four names; anything larger stays in TiB.
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  // The largest 64-bit count gives " (16777216.0 TiB)", 17 characters, so 32 are enough.
  char scaled[32];
  std::snprintf(scaled, sizeof scaled, " (%.1f %s)", value, units[unit]);
  return text + scaled;
}

std::string databaseCheckText(const DatabaseCheck& check) {
  const std::string detail = check.detail.empty() ? "" : " (" + check.detail + ")";
  switch (check.state) {
    case DatabaseState::good:
      return "passes";
    case DatabaseState::damaged:
      return "fails: the books are damaged" + detail;
    case DatabaseState::notSqlite:
      return "not made: the books are not an SQLite database";
    // Leaves the switch for the last return, which words a check that could not be made.
    case DatabaseState::unreadable:
      break;
  }
  return "could not be made" + detail;
}

std::string reportSummary(const ReportFacts& f) {
  Lines out;
  out.add(std::string(appName) + " problem report, made " + timeStamp(f.made) + " (local time)");
  out.add("");
  out.add("Launcher");
  out.item("version", f.version);
  out.item("signed", orNotKnown(f.signature));
  out.item("install folder", f.installDir);
  out.item("data folder", f.dataDir);
  out.add("");
  out.add("System");
  out.item("Windows", systemText(f.system));
  if (f.system.wine) out.item("Wine", *f.system.wine);
  out.add("");
  out.add("Free space");
  out.item("install folder's drive", freeText(f.installFree));
  out.item("data folder's drive", freeText(f.dataFree));
  out.item("Documents (" + f.documentsDir + ")", freeText(f.documentsFree));
  out.add("");
  out.add("Can be written (a new file made and removed again)");
  out.item("data folder", writeText(f.dataWrite));
  out.item("backup folder", writeText(f.backupWrite));
  // rfind from position 0 can match at the start alone, so this asks whether the path begins with
  // two backslashes, as a network path does.
  out.item(f.documentsDir.rfind("\\\\", 0) == 0 ? "Documents, on a network share" : "Documents",
           writeText(f.documentsWrite));
  out.add("");
  out.add("Books (data\\app.db)");
  out.item("file", fileText(f.books));
  out.item("quick check", orNotKnown(f.booksCheck));
  out.add("");
  out.add("Program engine (runtime\\node.exe)");
  out.item("file", fileText(f.engine));
  out.item("file version", orNotKnown(f.engineVersion));
  out.add("");
  out.add(std::string("Port ") + port);
  out.item(std::string("127.0.0.1:") + port, portText(f.ipv4, f, false));
  out.item(std::string("[::1]:") + port, portText(f.ipv6, f, f.relaying));
  if (f.keyNotAsked) out.item("access key", *f.keyNotAsked);
  out.add("");
  out.add("Settings");
  out.item("start with Windows (Run value)", f.runValue ? *f.runValue : "not set");
  out.item("program window",
           f.browser.empty() ? "the default browser (no Edge or Chrome found)" : f.browser);
  // The lambda is called on the spot and joins the names, as in "HTTP_PROXY, NO_PROXY".
  out.item(
      "proxy variables in the environment (names only)", f.proxyNames.empty() ? "none" : [&] {
        std::string names;
        for (const auto& n : f.proxyNames) names += (names.empty() ? "" : ", ") + n;
        return names;
      }());
  out.add("");
  backupLines(out, f);
  out.add("");
  out.add("Logs in this report");
  for (const auto& log : f.logs) {
    // An empty log counts as whole, since 0 included bytes reach its size of 0. Where fewer bytes
    // went in than the log has, both sizes are told.
    if (!log.present) {
      out.item(log.name, "not there");
    } else if (log.included >= log.size) {
      out.item(log.name, "whole, " + sizeText(log.size));
    } else {
      out.item(log.name, "the last " + sizeText(log.included) + " of " + sizeText(log.size));
    }
  }
  return out.text;
}

}  // namespace velmo
