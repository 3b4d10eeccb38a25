/*
 * Collects what a problem report tells from the platform layer and the launcher's own state, and
 * hands it back as plain data in one ReportFacts. gatherReportFacts runs the collection from top
 * to bottom, while small helpers turn a signature, a port or a folder into one fact. Order counts,
 * since later steps read fields that earlier ones filled, such as the folders and the launcher's
 * path. The server's pid and the relay flag are copied out under their mutexes.
 */
#include "report/report_facts.h"

#include <algorithm>

#include "base/log.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "books/automatic_backup.h"
#include "books/backup.h"
#include "books/backup_record.h"
#include "books/good_backups.h"
#include "books/second_copy.h"
#include "books/second_place.h"
#include "constants.h"
#include "report/profile_rewrite.h"
#include "server/access_key.h"
#include "server/current_server.h"
#include "server/loopback_relay.h"
#include "state.h"
#include "tray/autostart.h"
#include "tray/program_window.h"

namespace velmo {

namespace {

FileFact fileFact(const std::string& name, const FileStatus& status) {
  FileFact f;
  f.name = name;
  f.present = status.ok;
  f.folder = status.directory;
  f.size = status.size;
  if (status.ok) f.written = sys().localTimeAt(status.lastWrite);
  return f;
}

// Whether and by whom the launcher is signed, as WinVerifyTrust sees it.
std::optional<std::string> signatureFact(const CodeSignature& s) {
  // An unknown state falls out of the switch to the empty optional, which the summary prints as
  // "not known". An invalid signature without a subject reads "by an unknown signer, not accepted
  // (...)".
  switch (s.state) {
    case SignatureState::none:
      return "no";
    case SignatureState::valid:
      return "yes, by " + s.subject;
    case SignatureState::invalid:
      return "by " + (s.subject.empty() ? std::string("an unknown signer") : s.subject) +
             ", not accepted (" + s.detail + ")";
    case SignatureState::unknown:
      break;
  }
  return std::nullopt;
}

// Whether a file can be made there: one made under a name of its own and removed again.
WriteFact writeFact(const std::string& folder) {
  WriteFact w;
  const FileStatus status = sys().statFile(folder);
  w.there = status.ok && status.directory;
  if (!w.there) return w;
  // Only a taken name leads to another try; any other error ends the check at once, with its text
  // as the reason.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string probe =
        joinPath({folder, "velmo-books-write-check-" + std::to_string(sys().steadyMs()) + "-" +
                              std::to_string(attempt) + ".tmp"});
    const NewName made = sys().createNewFile(probe);
    if (made.taken) continue;
    if (made.error) {
      w.error = *made.error;
      return w;
    }
    // A probe that stays behind does not change the answer: making it has already shown that the
    // folder can be written.
    if (!sys().removeFile(probe)) logf("problem report: %s could not be removed again", probe);
    w.writable = true;
    return w;
  }
  w.error = "every name tried was taken";
  return w;
}

// The two questions are independent: a port can answer without a known owner, and portText in the
// summary has words for that.
PortFact portFact(const std::string& address) {
  PortFact p;
  p.answers = sys().tcpConnect(address, portNumber, 400);
  p.owner = sys().listenerOwner(address, portNumber);
  return p;
}

}  // namespace

std::string documentsPath() {
  if (auto known = sys().documentsFolder()) return *known;
  return joinPath({sys().getEnv("USERPROFILE").value_or(""), "Documents"});
}

// Two names count as the same only if their case matches too, so HTTP_PROXY and http_proxy both
// stay. The value is not copied out of the entry.
std::vector<std::string> proxyNames(const std::vector<std::string>& environment) {
  std::vector<std::string> names;
  for (const auto& entry : environment) {
    const std::size_t eq = entry.find('=', 1);  // "=C:=C:\..." entries start with "="
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq);
    if (toUpper(name).find("PROXY") == std::string::npos) continue;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> profileSpellings() {
  std::vector<std::string> spellings = sys().profileFolders();
  // The variable can say otherwise than the known folder: both are hidden.
  if (auto env = sys().getEnv("USERPROFILE")) spellings.push_back(*env);
  // Documents redirected to a network share names the user there.
  if (auto unc = networkProfile(documentsPath())) spellings.push_back(*unc);
  return spellings;
}

namespace {

// With no folder set it stops after the policy flag, so a failure still on record is not told.
void secondPlaceFacts(ReportFacts& f) {
  Platform& p = sys();
  const SecondPlace place = secondPlaceSetting();
  f.secondPlace = place.folder;
  f.secondByPolicy = place.policy;
  if (place.folder.empty()) return;
  // The place may now be found at another path than the one set: free space is asked for where it
  // is, the newest copy by the path that was set.
  const PlaceNow now = locateSecondPlace(place.folder, false);
  f.secondNow = now.folder;
  f.secondAbsent = now.absent;
  if (!now.folder.empty()) f.secondFree = p.freeSpace(now.folder);
  if (const auto copy = newestSecondCopy(place.folder)) {
    f.secondNewest = copy->name + " (of the backup made " +
                     timeStamp(p.localTimeAt(copy->backupMade)) +
                     (copy->automatic ? ", in Automatic)" : ")");
  }
  if (const BackupRecord record = loadBackupRecord(); record.secondFailedAt != 0) {
    f.secondFailure = timeStamp(p.localTimeAt(record.secondFailedAt)) + ", " +
                      record.secondFailedWhy + ": " + record.secondFailure;
  }
}

}  // namespace

ReportFacts gatherReportFacts() {
  Platform& p = sys();
  ReportFacts f;
  f.made = p.localTime();
  f.version = version;
  f.system = p.systemVersion();
  f.installDir = appDir;
  f.dataDir = dataDir;
  f.documentsDir = documentsPath();
  f.backupDir = backupFolder();
  f.installFree = p.freeSpace(appDir);
  f.dataFree = p.freeSpace(dataDir);
  f.documentsFree = p.freeSpace(f.documentsDir);
  // The books are never read into a report: SQLite's quick check reads them,
  // and only its verdict is told.
  const std::string books = joinPath({dataDir, "app.db"});
  f.books = fileFact("app.db", p.statFile(books));
  // A missing file, or a folder of that name, is not checked; booksCheck then stays unset and
  // prints as "not known".
  if (f.books.present && !f.books.folder) {
    f.booksCheck = databaseCheckText(p.checkDatabase(books, true));
  }
  f.engine = fileFact("node.exe", p.statFile(nodeExe));
  if (f.engine.present && !f.engine.folder) f.engineVersion = p.fileVersion(nodeExe);
  f.ipv4 = portFact("127.0.0.1");
  if (f.ipv4.answers) checkKeyAsked(true);
  f.keyNotAsked = keyNotAskedLine();
  f.ipv6 = portFact("::1");
  {
    std::lock_guard lock(serverMu);
    if (serverCmd) f.serverPid = serverCmd->pid;
  }
  {
    std::lock_guard lock(relayMu);
    f.relaying = loopbackHeld;
  }
  f.launcherExe = p.exePath();
  f.signature = signatureFact(p.codeSignature(f.launcherExe));
  f.enginePath = nodeExe;
  f.runValue = p.registryString(runKey, appName);
  f.browser = findAppBrowser();
  f.proxyNames = proxyNames(p.environmentBlock());
  f.dataWrite = writeFact(dataDir);
  f.backupWrite = writeFact(f.backupDir);
  f.documentsWrite = writeFact(f.documentsDir);
  f.automaticDir = automaticFolder();
  // Both folders go through one loop, each paired with the field it fills. A folder that cannot be
  // listed leaves that field unset, while an empty one gives an empty list; the summary words the
  // two differently.
  for (auto [folder, listed] :
       {std::pair{f.backupDir, &f.backups}, std::pair{f.automaticDir, &f.automaticBackups}}) {
    if (auto entries = p.listFolder(folder)) {
      std::vector<FileFact> files;
      for (const auto& e : *entries) files.push_back(fileFact(e.name, e.status));
      *listed = std::move(files);
    }
  }
  if (const BackupRecord record = loadBackupRecord(); record.cleanedAt != 0) {
    f.lastCleanUp = timeStamp(p.localTimeAt(record.cleanedAt)) + ", " + record.cleanUp;
  }
  if (auto good = newestGoodBackup()) {
    f.newestGoodBackup = good->path + " (made " + timeStamp(p.localTimeAt(good->lastWrite)) +
                         (good->automatic ? ", automatic)" : ", by hand)");
  } else {
    // Empty, not unset: unset would print as "not known", empty prints as "none".
    f.newestGoodBackup = "";
  }
  secondPlaceFacts(f);
  return f;
}

}  // namespace velmo
