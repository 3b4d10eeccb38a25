#include "books/restore_ui.h"

#include "base/command_line.h"
#include "base/log.h"
#include "base/paths.h"
#include "books/backup.h"
#include "books/backup_rules.h"
#include "books/restore.h"
#include "constants.h"
#include "named_objects.h"
#include "platform/platform.h"
#include "server/loopback_relay.h"
#include "server/own_listener.h"
#include "server/quitting.h"
#include "server/server.h"
#include "server/tooltip.h"
#include "state.h"

namespace velmo {

namespace {

constexpr unsigned kIconQuestion = 0x20;
constexpr unsigned kDefaultSecond = 0x100;  // MB_DEFBUTTON2: No
std::optional<std::string> atStart;         // set before the tray starts, read once after
void (*showProgram)() = nullptr;  // set once at start-up, before any task; only read afterwards

std::string requestFile() {
  return joinPath({dataDir, "restore-request.txt"});
}

// Why the file cannot become the books; empty when it can.
std::string refusal(const std::string& file) {
  const DatabaseCheck c = sys().checkDatabase(file, false);
  switch (c.state) {
    case DatabaseState::good:
      return "";
    case DatabaseState::damaged:
      return "it is damaged (" + c.detail + ")";
    case DatabaseState::unreadable:
      return "it cannot be read (" + c.detail + ")";
    case DatabaseState::notSqlite:
      // Books of another format take a backup of that format; SQLite books never.
      if (sys().checkDatabase(booksPath(), true).state == DatabaseState::notSqlite) return "";
      return "it is not a database of the books";
  }
  return "it cannot be read";
}

bool ask(const std::string& text) {
  // No is the default: a restore takes the entries made since the backup out of the books.
  return sys().askYesNo(text, appName, kIconQuestion | kDefaultSecond | 0x50000);
}

// The checks of every start, before the question: with [::1] or the port in
// another program's hands no server of ours could run on the backup (a box
// said so). False then.
bool startPossible() {
  if (!loopbackRelayed()) return false;
  if (portOpen() && !listenerIsOurs()) {
    showNotRunning(nullptr);
    return false;
  }
  return true;
}

}  // namespace

bool restoreFile(const std::string& file) {
  if (std::string why = refusal(file); !why.empty()) {
    logf("restore refused: %s: %s", file, why);
    msg("The file " + file + " cannot be restored: " + why + ".\n\nNothing was changed.",
        iconError);
    return false;
  }
  if (!startPossible()) return false;
  const LocalTime stamp = sys().localTime();
  const std::string keptIn = replacedFolder(stamp);
  const std::string made = dateText(backupMadeAt(file));
  if (!ask("Restore the backup of " + made + "?\n\n" + file + "\n\nEntries made after " + made +
           " will not be in the books: they stay in the books in use now, which will be kept in " +
           keptIn + ". " + appName +
           " stops while the backup is put in place, and starts again on it.")) {
    return false;
  }
  return tellRestoreResult(restoreBooks(file, stamp));
}

bool tellRestoreResult(const RestoreResult& r) {
  if (r.cancelled && r.outcome != RestoreOutcome::booksNotBack) return false;
  switch (r.outcome) {
    case RestoreOutcome::restored:
      sys().trayNotify("Backup restored",
                       "The books are back as they were on " + dateText(r.made) +
                           ". The books you had are kept in " + r.replaced + ".",
                       false);
      if (showProgram) showProgram();
      return true;
    case RestoreOutcome::nothingChanged:
      if (r.onlineOnly) {
        msg("The backup " + r.backup +
                " is kept online only, and Windows could not download it: connect to the "
                "internet and try again.",
            iconError);
        return false;
      }
      msg("The backup could not be restored: " + r.why + ".\n\nNothing was changed: " +
              (r.serverUp ? std::string(appName) + " runs on the books as they were."
                          : std::string("the books are as they were.")),
          iconError);
      return false;
    case RestoreOutcome::booksNotBack:
      msg("The backup could not be restored: " + r.why +
              ", and some of the books' files could not be put back. They are in " + r.replaced +
              ". Please write to " + supportAddress + " before you change anything.",
          iconError);
      return false;
  }
  return false;
}

void whenRestoredShow(void (*show)()) {
  showProgram = show;
}

void restoreFromMenu() {
  const std::string folder = backupFolder();
  auto file = sys().chooseFile("Restore a backup of the books", folder);
  if (file) restoreFile(*file);
}

std::optional<std::string> restoreArgument(const std::string& commandLine) {
  const std::vector<std::string> args = splitCommandLine(commandLine);
  if (args.size() < 3 || args[2].empty()) return std::nullopt;
  if (isAbsolutePath(args[2])) return cleanPath(args[2]);
  return joinPath({sys().currentDir(), args[2]});
}

void handOverRestore(const std::string& commandLine) {
  auto file = restoreArgument(commandLine);
  if (!file) {
    msg("Nothing to restore: \"--restore\" needs the backup file after it.", iconError);
    return;
  }
  // One request at a time; the primary reads it and removes it.
  sys().removeFile(requestFile());
  if (!sys().appendFile(requestFile(), *file + "\n")) {
    msg("The restore could not be handed to the running " + std::string(appName) + ": " +
            requestFile() + " cannot be written.",
        iconError);
    return;
  }
  // One another account made is never signalled: it could be anybody's.
  const NamedObject event = makeEvent(objName("restore"));
  if (event.handle == 0 || event.foreign) {
    sys().removeFile(requestFile());
    msg("The restore could not be handed to the running " + std::string(appName) + ": " +
            objName("restore") + " cannot be used.",
        iconError);
    return;
  }
  sys().setEvent(event.handle);
  sys().closeHandle(event.handle);
}

namespace {

void listenForRestore(Handle event) {
  sys().whenSignalled({event}, [event](int signalled) {
    if (signalled != 0) return;  // the wait failed: no more hand-overs
    if (exiting()) {
      logf("a restore handed over while stopping: not begun");
      return;
    }
    listenForRestore(event);
    auto text = sys().readFileTail(requestFile(), 64 * 1024);
    sys().removeFile(requestFile());
    if (!text) return;
    // The last whole line: a request written twice at once counts once.
    std::string line;
    for (std::size_t at = 0; at < text->size();) {
      std::size_t end = text->find('\n', at);
      if (end == std::string::npos) break;
      if (end > at) line = text->substr(at, end - at);
      at = end + 1;
    }
    if (!line.empty()) restoreFile(line);
  });
}

}  // namespace

// The primary's own handle from the moment it is primary until the watch holds one.
Handle heldUntilWatched = 0;

void prepareRestoreRequests() {
  // The event, and a signal sent to it, last as long as a handle to it does.
  const NamedObject event = makeEvent(objName("restore"));
  heldUntilWatched = event.foreign ? 0 : event.handle;
}

void watchRestoreRequests() {
  const NamedObject event = makeEvent(objName("restore"));
  if (event.foreign) logf("restore hand-overs: %s was made by another account", objName("restore"));
  sys().closeHandle(heldUntilWatched);  // the watch's own handle keeps the event now
  heldUntilWatched = 0;
  // A wait on a 0 (none could be made, or only another account's) fails at
  // once, and ends the watch.
  listenForRestore(event.foreign ? 0 : event.handle);
}

void restoreAtStart(const std::string& commandLine) {
  atStart = restoreArgument(commandLine);
  if (!atStart) msg("Nothing to restore: \"--restore\" needs the backup file after it.", iconError);
}

bool runRestoreAtStart() {
  if (!atStart) return false;
  const std::string file = *atStart;
  atStart.reset();
  // Refused as every start is: the start is over, and its box was shown.
  if (!startPossible()) return true;
  return restoreFile(file);
}

}  // namespace velmo
