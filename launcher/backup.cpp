#include "backup.h"

#include "backup_copy.h"
#include "command_line.h"
#include "constants.h"
#include "environment.h"
#include "log.h"
#include "paths.h"
#include "program_search.h"
#include "server.h"
#include "state.h"

namespace velmo {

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

// Where the books now stand, or empty. `reserved` is the name made for this
// backup: the script replaces it only with a complete copy; the plain copy
// goes to a temporary name first, so that a copy that breaks off never has a
// backup's name.
std::string makeCopy(const std::string& source, const std::string& reserved,
                     const std::string& folder, const LocalTime& stamp) {
  Error script = runBackupScript(source, reserved);
  if (!script) {
    if (holdsData(sys().statFile(reserved))) return reserved;
    sys().removeFile(reserved);
    return "";
  }
  logf("backup.js failed: %v, copying file", script);
  const std::string temporary = reserved + ".partial";
  const bool copied = copyStable(source, temporary);
  // The reservation makes way for the copy, or for nothing.
  sys().removeFile(reserved);
  if (!copied) return "";
  // Renamed, never replacing: another backup may have taken the name meanwhile.
  FreeName placed = takeFreeName(
      folder, stamp, [&](const std::string& path) { return sys().renameToNew(temporary, path); });
  if (placed.path.empty()) sys().removeFile(temporary);
  return placed.path;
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
  sys().makeDirs(folder);
  // The name is made as an empty file first: no other backup, in this process
  // or another, can then choose it, and nothing that exists is written to.
  const LocalTime stamp = sys().localTime();
  FreeName reserved = takeFreeName(
      folder, stamp, [](const std::string& path) { return sys().createNewFile(path); });
  std::string destination;
  if (reserved.error) {
    logf("backup failed: %v", reserved.error);
  } else {
    destination = makeCopy(source, reserved.path, folder, stamp);
  }
  if (destination.empty()) {
    msg("The backup failed. Please try again or use Backup & Restore inside the program.",
        iconError);
    return;
  }
  showInExplorer(destination);
  msg("Backup saved:\n" + destination +
          "\n\nCopy this file to a USB drive or cloud folder for safe keeping.",
      iconInformation);
}

void selectInExplorer(const std::string& path) {
  showInExplorer(path);
}

}  // namespace velmo
