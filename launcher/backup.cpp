#include "backup.h"

#include <cstdio>

#include "command_line.h"
#include "constants.h"
#include "environment.h"
#include "log.h"
#include "paths.h"
#include "program_search.h"
#include "server.h"
#include "state.h"
#include "unicode.h"

namespace velmo {

std::string backupFileName(const LocalTime& t) {
  std::string base(appName);
  for (char& c : base) {
    if (c == ' ') c = '-';
  }
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return toLower(base) + "-" + stamp + ".db";
}

std::string backupFolder() {
  std::string documents;
  if (auto known = sys().documentsFolder()) {
    documents = *known;
  } else {
    documents = joinPath({sys().getEnv("USERPROFILE").value_or(""), "Documents"});
  }
  return joinPath({documents, std::string(appName) + " Backups"});
}

namespace {

// The bundle's script makes a consistent copy while the server may be writing.
Error runBackupScript(const std::string& source, const std::string& destination) {
  ProcessSpec request;
  request.program = nodeExe;
  request.commandLine =
      buildCommandLine(nodeExe, {joinPath({appDir, "backup.js"}), source, destination});
  request.workDir = appDir;
  request.environment = normaliseEnvironment(sys().environmentBlock(), sys().getEnv("SYSTEMROOT"));
  request.hidden = true;
  Started started = sys().startProcess(request);
  if (started.error) return started.error;
  Error ended = exitError(sys().waitProcess(started.process));
  sys().closeHandle(started.process);
  return ended;
}

// A plain copy is only good when all of the source's bytes arrived.
bool copyDirectly(const std::string& source, const std::string& destination) {
  CopyResult copy = sys().copyFile(source, destination);
  return !copy.error && copy.copied == copy.sourceSize;
}

void showInExplorer(const std::string& destination) {
  std::string explorer = findOnPath("explorer.exe");
  if (explorer.empty()) return;
  ProcessSpec request;
  request.program = explorer;
  request.commandLine = buildCommandLine("explorer.exe", {"/select," + destination});
  Started started = sys().startProcess(request);
  // Never waited for: the handle is not needed.
  if (!started.error) sys().closeHandle(started.process);
}

}  // namespace

void backup() {
  const std::string source = joinPath({dataDir, "app.db"});
  if (!sys().statFile(source).ok) {
    msg("No books found in " + dataDir + ". Nothing to back up.", iconInformation);
    return;
  }
  const std::string folder = backupFolder();
  const std::string destination = joinPath({folder, backupFileName(sys().localTime())});
  sys().makeDirs(folder);

  bool copied = true;
  if (Error e = runBackupScript(source, destination)) {
    logf("backup.js failed: %v, copying file", e);
    copied = copyDirectly(source, destination);
  }
  FileStatus result = sys().statFile(destination);
  if (!copied || !result.ok || result.size < 1) {
    msg("The backup failed. Please try again or use Backup & Restore inside the program.",
        iconError);
    return;
  }
  showInExplorer(destination);
  msg("Backup saved:\n" + destination +
          "\n\nCopy this file to a USB drive or cloud folder for safe keeping.",
      iconInformation);
}

}  // namespace velmo
