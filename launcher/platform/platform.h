#pragma once
// The one seam between the launcher's logic and Windows (or a test double).
// It speaks UTF-8 strings, integers and small structs; every decision stays on
// the logic side, the implementations only translate calls. Its operations
// are grouped by kind below. Each kind has one name throughout: the values it
// speaks in are in the header of that name beside this one (files.h), its
// Windows side in the file of that name in platform/windows/ (files.cpp), and
// its part of the test double in tests/unit/fake/ (files.h).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/database.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/objects.h"
#include "platform/processes.h"
#include "platform/sockets.h"
#include "platform/system.h"
#include "platform/values.h"

namespace velmo {

class Platform {
 public:
  virtual ~Platform() = default;

  // --- Processes and jobs
  virtual HandleResult createJob() = 0;
  virtual Error setKillOnClose(Handle job) = 0;
  virtual void assignToJob(Handle job, std::uint32_t pid) = 0;
  virtual void terminateJob(Handle job) = 0;
  virtual Started startProcess(const ProcessSpec& request) = 0;
  virtual ExitResult waitProcess(Handle process) = 0;
  // waitProcess for at most timeoutMs: nothing when the process still runs then.
  virtual std::optional<ExitResult> waitProcessFor(Handle process, std::int64_t timeoutMs) = 0;
  virtual void terminateProcess(Handle process, unsigned code) = 0;
  virtual void startTask(std::function<void()> task) = 0;

  // --- Named objects and waits
  // Events and mutexes are made so that only the current user can open them,
  // labelled with the launcher's own integrity level; one that exists is
  // checked for its owner, and its label read.
  virtual NamedObject createEvent(const std::string& name) = 0;
  virtual void setEvent(Handle event) = 0;
  virtual NamedObject createMutex(const std::string& name) = 0;
  // An existing mutex only, never a new one: handle 0 when none has the name.
  virtual NamedObject openMutex(const std::string& name) = 0;
  virtual void closeHandle(Handle handle) = 0;
  // The launcher's own integrity level (kIntegrityMedium for a plain user's
  // program); none when the system does not say.
  virtual std::optional<std::uint32_t> integrityLevel() = 0;
  // A wait of no time on an event: true when it was signalled, and then its
  // signal is taken (an auto-reset event's, as any wait takes it).
  virtual bool takeSignal(Handle event) = 0;
  // Once one of the handles is signalled (with no time limit), runs `then` in a
  // task of its own with the index of the lowest signalled one, or -1 when the
  // wait fails. A wait takes an auto-reset event's signal, as any wait does.
  // Waiting holds no thread of its own while the tray loop runs.
  virtual void whenSignalled(std::vector<Handle> handles, std::function<void(int)> then) = 0;
  // A waitable timer: signalled `dueMs` from now, then every `periodMs` (0:
  // once). Waited on with whenSignalled like any handle, each signal
  // satisfying one wait; closed with closeHandle. 0 when none could be made.
  virtual Handle createTimer(std::int64_t dueMs, std::int64_t periodMs) = 0;
  // Sets a timer of createTimer anew: signalled once, `dueMs` from now, and
  // no more (a period it had is dropped). A wait on it stays as it was.
  // False when the system refused.
  virtual bool setTimer(Handle timer, std::int64_t dueMs) = 0;

  // --- Files and folders
  virtual bool makeDirs(const std::string& path) = 0;
  virtual FileStatus statFile(const std::string& path) = 0;
  // The entries of a folder ("." and ".." left out), or nothing when it cannot be read.
  virtual std::optional<std::vector<FolderEntry>> listFolder(const std::string& path) = 0;
  virtual bool appendFile(const std::string& path, const std::string& bytes) = 0;
  virtual std::optional<std::string> readFileTail(const std::string& path,
                                                  std::uint64_t maxBytes) = 0;
  virtual Handle createOutputFile(const std::string& path) = 0;  // truncated; 0 on failure
  // Copies into a new file `to`, closed when done; a `to` that exists is never opened.
  virtual CopyResult copyFile(const std::string& from, const std::string& to) = 0;
  virtual NewName createNewFile(const std::string& path) = 0;  // empty and closed
  // Makes the file with these bytes, flushed and closed. A name that is taken is
  // never opened; a file that could not be written whole is removed again.
  virtual NewName writeNewFile(const std::string& path, const std::string& bytes) = 0;
  // As writeNewFile, with an access list that lets the current user alone
  // (and no one else, whatever the folder grants) open the file.
  virtual NewName writeNewPrivateFile(const std::string& path, const std::string& bytes) = 0;
  // Renames a file; never replaces what has the new name.
  virtual NewName renameToNew(const std::string& from, const std::string& to) = 0;
  virtual bool removeFile(const std::string& path) = 0;
  // Removes an empty folder; one that holds anything stays as it is.
  virtual bool removeFolder(const std::string& path) = 0;
  virtual OpenCheck tryOpen(const std::string& path, OpenAs as) = 0;
  // The names of the programs that have the file open, as the Restart Manager
  // gives them ("OneDrive"); none when nothing does or the system cannot tell.
  virtual std::vector<std::string> programsHolding(const std::string& path) = 0;
  // Opens the file for reading, sharing only reading, and keeps it so until
  // closeHandle: nothing can change, rename or delete it meanwhile, while it
  // can still be read and run. 0 when it cannot be opened so.
  virtual Handle holdFile(const std::string& path) = 0;
  // The reparse tag of the name itself, looked at without following it: 0 for
  // a name that is no reparse point; nothing when that cannot be told (it is
  // not there, or cannot be opened). What a tag means is the logic's to say.
  virtual std::optional<std::uint32_t> reparseTag(const std::string& path) = 0;
  // The bytes free for this user on the volume that holds the folder.
  virtual std::optional<std::uint64_t> freeSpace(const std::string& folder) = 0;
  // The roots of the drives there are now ("C:\\", "E:\\"), by letter.
  virtual std::vector<std::string> driveRoots() = 0;

  // --- The database check
  // SQLite's check of the database file (PRAGMA integrity_check, or quick_check
  // when `quick`), the file opened read-only, as it stands: nothing is changed.
  virtual DatabaseCheck checkDatabase(const std::string& path, bool quick) = 0;

  // --- The registry
  // The type of a value under HKEY_CURRENT_USER; none when there is no such value.
  virtual std::optional<std::uint32_t> registryValueType(const std::string& key,
                                                         const std::string& name) = 0;
  // A string value (REG_SZ, or REG_EXPAND_SZ unexpanded) under HKEY_CURRENT_USER.
  virtual std::optional<std::string> registryString(const std::string& key,
                                                    const std::string& name) = 0;
  // A REG_DWORD under HKEY_LOCAL_MACHINE (`machine`) or HKEY_CURRENT_USER.
  virtual std::optional<std::uint32_t> registryDword(bool machine, const std::string& key,
                                                     const std::string& name) = 0;
  virtual void setRegistryString(const std::string& key, const std::string& name,
                                 const std::string& data) = 0;
  virtual void deleteRegistryValue(const std::string& key, const std::string& name) = 0;
  // A REG_SZ, or a REG_EXPAND_SZ with its variables expanded, under
  // HKEY_LOCAL_MACHINE (`machine`) or HKEY_CURRENT_USER; none for another type.
  virtual std::optional<std::string> registryExpandedString(bool machine, const std::string& key,
                                                            const std::string& name) = 0;

  // --- Known folders and the shell
  // Hands an address or a file to the shell, which opens it as the user chose.
  virtual void shellOpen(const std::string& target) = 0;
  // The user's Documents (the known folder), or nothing.
  virtual std::optional<std::string> documentsFolder() = 0;
  // The user's Desktop (the known folder), or nothing when there is none.
  virtual std::optional<std::string> desktopFolder() = 0;
  // The user's local application data (the known folder), or nothing.
  virtual std::optional<std::string> localAppDataFolder() = 0;
  // The spellings of the user's profile folder: the known folder's path and its short (8.3) path.
  virtual std::vector<std::string> profileFolders() = 0;

  // --- Sockets
  // A numeric IPv4 or IPv6 address ("127.0.0.1", "::1"); never a name to look up.
  virtual bool tcpConnect(const std::string& address, int port, int timeoutMs) = 0;
  // The process whose socket listens on address:port (or on that family's
  // wildcard address); none when nothing does or the system cannot tell.
  virtual std::optional<ListenerOwner> listenerOwner(const std::string& address, int port) = 0;
  // The status of "GET path" sent to address:port as HTTP/1.1 (Host the
  // address and port, no proxy); nothing when no status line came within
  // timeoutMs.
  virtual std::optional<int> httpStatusAt(const std::string& address, int port,
                                          const std::string& path, int timeoutMs) = 0;
  // Binds a listening socket there, exclusively, and closes it again at once.
  virtual BindOutcome tryBind(const std::string& address, int port) = 0;
  // Listens on from:port, so that no other program can bind it, until the
  // process ends. Each connection it accepts is relayed to to:port when
  // `admit`, asked as it comes (on the relay's own thread), says so, and
  // reset at once otherwise. One thread serves every open connection, and
  // none runs while no connection is open.
  virtual RelayResult relay(const std::string& from, const std::string& to, int port,
                            std::function<bool()> admit, const RelayLimits& limits) = 0;

  // --- The tray
  // Owns the calling thread until quit and onExit are done; an error when the
  // hidden window or the menu could not be made (onReady then never ran).
  virtual Error runTray(std::function<void()> onReady, std::function<void()> onExit) = 0;
  virtual void traySetIcon(const std::vector<unsigned char>& ico) = 0;
  virtual void traySetTitle(const std::string& title) = 0;
  virtual void traySetTooltip(const std::string& text) = 0;
  virtual int trayAddItem(const std::string& title, const std::string& tooltip) = 0;
  virtual int trayAddCheckItem(const std::string& title, const std::string& tooltip,
                               bool checked) = 0;
  virtual void trayAddSeparator() = 0;
  virtual bool trayChecked(int item) = 0;
  virtual void traySetChecked(int item, bool checked) = 0;
  // The next click on one of the items runs `then` in a task of its own with
  // that item; a click that comes while nothing listens for its item is dropped.
  virtual void trayWhenClicked(std::vector<int> items, std::function<void(int)> then) = 0;
  virtual void trayQuit() = 0;
  // A line of the menu that shows greyed and can never be chosen.
  virtual int trayAddInfoItem(const std::string& title) = 0;
  // A new title for an item of any kind; the menu shows it when it next opens.
  virtual void traySetItemTitle(int item, const std::string& title) = 0;
  // A hidden item takes no room in the menu and gets no clicks.
  virtual void traySetItemVisible(int item, bool visible) = 0;
  // Runs `refresh` on the window thread each time the menu is about to open,
  // before it is built from the items: quick work only, as it holds up the
  // menu. A later call replaces the earlier refresh.
  virtual void trayWhenMenuOpens(std::function<void()> refresh) = 0;
  // A notification balloon from the icon, with the warning or the information icon.
  // One asked for before the icon shows waits for it (a few at most: the oldest
  // waiting one makes way).
  virtual void trayNotify(const std::string& title, const std::string& text, bool warning) = 0;
  // As trayNotify; then `handed` runs in a task of its own with the balloon's
  // number once the shell took it (1, 2, ... over all of the icon's balloons,
  // trayNotify's too), or with 0 when the shell refused it or it made way for
  // a newer one. One still waiting when the tray quits never runs it.
  virtual void trayNotifyThen(const std::string& title, const std::string& text, bool warning,
                              std::function<void(int balloon)> handed) = 0;
  // Runs `then` in a task of its own each time the user clicks a balloon of the
  // icon, with the number of the balloon handed to the shell last: the shell
  // does not say which one was clicked. A later call replaces `then`.
  virtual void trayWhenBalloonClicked(std::function<void(int balloon)> then) = 0;
  // A greyed item shows (with its check mark) but can never be chosen.
  virtual void traySetItemGreyed(int item, bool greyed) = 0;
  // Opens the menu at the pointer, as a click on the icon does (one at a time).
  virtual void trayOpenMenu() = 0;

  // --- Boxes and dialogs
  virtual void messageBox(const std::string& text, const std::string& caption, unsigned style) = 0;
  // A modal box like messageBox, with the buttons Yes and No: true for Yes.
  virtual bool askYesNo(const std::string& text, const std::string& caption, unsigned style) = 0;
  // The standard Open dialog, starting in `folder`, for one existing file:
  // the chosen path, or nothing when the user cancelled.
  virtual std::optional<std::string> chooseFile(const std::string& title,
                                                const std::string& folder) = 0;
  // The standard folder dialog, starting in `folder`, for one folder of the
  // file system: its path, or nothing when the user cancelled.
  virtual std::optional<std::string> chooseFolder(const std::string& title,
                                                  const std::string& folder) = 0;

  // --- Crypto and signatures
  // CNG: whether the 64 bytes r||s are an ECDSA P-256 signature of SHA-256(message)
  // under the public key X||Y (64 bytes); nothing when the check cannot be made.
  virtual std::optional<bool> verifyEcdsaP256(const std::string& publicKey,
                                              const std::string& message,
                                              const std::string& signature) = 0;
  // CNG: the SHA-256 of a file's bytes, as 64 lowercase hex digits.
  virtual std::optional<std::string> sha256File(const std::string& path) = 0;
  // `count` bytes from the system's generator of random numbers; nothing when
  // it would not give them.
  virtual std::optional<std::string> randomBytes(std::size_t count) = 0;
  // The file's Authenticode signature (WinVerifyTrust) and its signer.
  virtual CodeSignature codeSignature(const std::string& path) = 0;

  // --- HTTP
  // A GET with WinHTTP (the system's proxy settings, time limits on every
  // step; redirects are not followed; https only with TLS 1.2 or later): the
  // body, at most maxBytes of it. The whole request, from the name's lookup to
  // the body's last byte, takes at most limitMs: then it fails as timed out.
  virtual HttpResult httpGet(const std::string& url, const std::string& userAgent,
                             std::uint64_t maxBytes, std::int64_t limitMs) = 0;
  // A GET like httpGet whose body goes into a new file `path` (a name that is
  // taken is never opened); stops as soon as more than maxBytes came. While it
  // runs, the file goes with the process if that ends (a download cut off
  // leaves nothing); once it has returned, what was written stays.
  virtual HttpResult httpDownload(const std::string& url, const std::string& userAgent,
                                  const std::string& path, std::uint64_t maxBytes,
                                  std::int64_t limitMs) = 0;

  // --- System facts
  virtual std::string exePath() = 0;
  virtual std::string commandLine() = 0;
  virtual std::string currentDir() = 0;
  virtual std::vector<std::string> environmentBlock() = 0;
  virtual std::optional<std::string> getEnv(const std::string& name) = 0;
  virtual SystemVersion systemVersion() = 0;
  // The file version of a program's version resource ("22.21.1.0").
  virtual std::optional<std::string> fileVersion(const std::string& path) = 0;

  // --- The clock
  virtual LocalTime localTime() = 0;
  // Now, on the scale of FileStatus::lastWrite.
  virtual std::uint64_t systemTimeNow() = 0;
  // The local date and time of such a moment, in the zone the launcher started in.
  virtual LocalTime localTimeAt(std::uint64_t systemTime) = 0;
  virtual std::int64_t steadyMs() = 0;
  virtual void sleepMs(int ms) = 0;
};

// The platform in use, set once by the entry point (or a test).
Platform& sys();
void setPlatform(Platform& platform);

}  // namespace velmo
