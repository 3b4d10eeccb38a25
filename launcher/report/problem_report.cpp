/*
 * Builds the support zip in memory and saves it under a name not yet in use. saveProblemReport
 * calls makeReport, which reads the end of each log, removes the access key, gathers the facts for
 * the summary and rewrites the profile folder in every text before zipping. Only then is a folder
 * chosen and the file written, so a failed zip leaves nothing on disk. Both outcomes are logged
 * and shown in a box.
 */
#include "report/problem_report.h"

#include <cstdio>

#include "base/explorer.h"
#include "base/log.h"
#include "base/paths.h"
#include "constants.h"
#include "report/profile_rewrite.h"
#include "report/report_facts.h"
#include "report/zip_writer.h"
#include "server/access_key.h"
#include "state.h"

namespace velmo {

namespace {

// A bound for a Desktop where every name looks taken.
constexpr int kMostNames = 1000;

struct LogTail {
  IncludedLog facts;
  std::string text;
};

// The last `most` bytes of a log, from the start of a line.
LogTail logTail(const std::string& name, std::uint64_t most) {
  LogTail tail;
  tail.facts.name = name;
  const std::string path = joinPath({dataDir, name});
  const FileStatus status = sys().statFile(path);
  if (!status.ok || status.directory) return tail;
  // One byte more than the window tells whether it starts at a line's start.
  auto read = sys().readFileTail(path, most + 1);
  if (!read) return tail;
  tail.facts.present = true;
  // The log may grow between the two calls, so the size is never given as less than what was read.
  tail.facts.size = std::max<std::uint64_t>(status.size, read->size());
  std::string text = std::move(*read);
  // With a window of 3, "ab\ncd\n" is read as "\ncd\n": the extra byte is the line break, so
  // "cd\n" survives whole. If the only line break is at the end, or there is none, nothing is
  // left, yet the log still counts as present.
  if (text.size() > most) {
    const std::size_t nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  // Counted before the key and the profile folder are replaced, so the zipped text can differ in
  // length.
  tail.facts.included = text.size();
  tail.text = std::move(text);
  return tail;
}

LocalTime writtenAt(const std::string& name) {
  FileStatus status = sys().statFile(joinPath({dataDir, name}));
  return status.ok ? sys().localTimeAt(status.lastWrite) : sys().localTime();
}

// The zip's bytes, or the error that kept it from being made.
ZipResult makeReport(const LocalTime& now) {
  const std::vector<std::string> profile = profileSpellings();
  std::vector<LogTail> tails = {logTail("launcher.log", kLauncherLogBytes),
                                logTail("server.log", kServerLogBytes),
                                logTail("server-errors.log", kServerLogBytes),
                                logTail("server-errors.previous.log", kServerLogBytes)};
  // A server may write what it was given into its own logs: never the key.
  for (auto& t : tails) t.text = withoutAccessKey(std::move(t.text));
  ReportFacts facts = gatherReportFacts();
  // Absent logs are listed in the summary too, though they get no entry in the zip.
  for (const auto& t : tails) facts.logs.push_back(t.facts);
  std::vector<ZipEntry> entries;
  entries.push_back({"summary.txt", rewriteProfile(reportSummary(facts), profile), now});
  for (const auto& t : tails) {
    if (t.facts.present) {
      entries.push_back({t.facts.name, rewriteProfile(t.text, profile), writtenAt(t.facts.name)});
    }
  }
  return makeZip(entries);
}

}  // namespace

std::string reportFileName(const LocalTime& t, int number) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  std::string name = std::string(appName) + " problem report " + stamp;
  if (number > 1) name += "-" + std::to_string(number);
  return name + ".zip";
}

std::string reportFolder() {
  if (auto desktop = sys().desktopFolder()) return *desktop;
  return documentsPath();
}

void saveProblemReport() {
  // Read once, so every candidate name and the summary's entry carry the same time.
  const LocalTime now = sys().localTime();
  ZipResult zip = makeReport(now);
  std::string path;
  Error error = zip.error;
  if (!error) {
    const std::string folder = reportFolder();
    // The result is not looked at: if the folder is missing, the write below fails and supplies
    // the error.
    sys().makeDirs(folder);
    for (int number = 1; number <= kMostNames; ++number) {
      const std::string candidate = joinPath({folder, reportFileName(now, number)});
      NewName written = sys().writeNewFile(candidate, zip.bytes);
      error = written.error;
      if (!error) {
        path = candidate;
        break;
      }
      if (!written.taken) break;
    }
  }
  // Empty after a failed zip, a failed write, or when all 1000 names were taken.
  if (path.empty()) {
    logf("problem report failed: %v", error);
    msg(std::string(appName) + " could not save the problem report:\n\n" + error.value_or("") +
            "\n\nPlease send the files launcher.log, server.log and server-errors.log from " +
            dataDir + " to " + supportAddress + ".",
        iconError);
    return;
  }
  logf("problem report saved: %s", path);
  selectInExplorer(path);
  msg("Problem report saved:\n" + path +
          "\n\nIt holds the program's logs and settings, but not your books.\n\nPlease send this "
          "file to " +
          supportAddress + ".",
      iconInformation);
}

}  // namespace velmo
