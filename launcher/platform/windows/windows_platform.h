/*
 * Carries out the launcher's operations on Windows behind the Platform interface, which the
 * readiness and report code reaches through sys(). Each outcome travels in the return type, as an
 * optional, an Error, a bool, a plain value or a small struct, while a void call tells its caller
 * nothing. Between calls the object itself keeps the set of open waits and the tray's state. Both
 * are held by pointer to types that are only named here, so this header needs neither waits.h nor
 * the windows.h which that one includes.
 */
#pragma once
// The Windows side of the seam. Each kind of operation lives in the file of
// its name beside this one (files.cpp for platform/files.h, and so on); a kind
// too big for one file has the others named after it (files_holders.cpp,
// sockets_listener.cpp, sockets_relay.cpp, tray_*.cpp).

#include <memory>

#include "platform/platform.h"

namespace velmo {

struct TrayState;
class WaitSet;

class WindowsPlatform final : public Platform {
 public:
  WindowsPlatform();  // tray.cpp
  // Defined out of line, like the constructor, because unique_ptr must see the whole of WaitSet
  // and TrayState to delete them. An inline or defaulted one here would not compile.
  ~WindowsPlatform() override;

  // Processes and jobs (processes.cpp).
  HandleResult createJob() override;
  // An Error tests true on failure and then holds the text to show, as ensureServer reads the one
  // from startServer: `if (Error e = ...)` is the failure branch.
  Error setKillOnClose(Handle job) override;
  void assignToJob(Handle job, std::uint32_t pid) override;
  void terminateJob(Handle job) override;
  Started startProcess(const ProcessSpec& request) override;
  ExitResult waitProcess(Handle process) override;
  std::optional<ExitResult> waitProcessFor(Handle process, std::int64_t timeoutMs) override;
  void terminateProcess(Handle process, unsigned code) override;
  // Returns nothing, so a caller cannot learn here that a task never ran. startThread in waits.h
  // does tell, with false, when no thread was to be had.
  void startTask(std::function<void()> task) override;

  // Named objects and waits (objects.cpp, with waits.cpp).
  NamedObject createEvent(const std::string& name) override;
  void setEvent(Handle event) override;
  // Windows makes the waiting thread the owner once a wait on a mutex ends. WaitSet counts a mutex
  // abandoned by a dead owner as signalled too and passes the plain index, so its continuation
  // cannot tell the two cases apart.
  NamedObject createMutex(const std::string& name) override;
  NamedObject openMutex(const std::string& name) override;
  // Closing a handle that WaitSet still lists can make the shared wait fail. The loop then hands
  // every open wait to a thread of its own, and later waits get one each as well, until serve() is
  // entered again.
  void closeHandle(Handle handle) override;
  std::optional<std::uint32_t> integrityLevel() override;
  bool takeSignal(Handle event) override;
  // WaitSet calls its continuation once and forgets the wait, so a repeating event needs a new
  // call each time. With handles {a, b} and b signalled the index is 1; an empty list, a 0 among
  // the handles or more than MAXIMUM_WAIT_OBJECTS of them gives -1.
  void whenSignalled(std::vector<Handle> handles, std::function<void(int)> then) override;
  Handle createTimer(std::int64_t dueMs, std::int64_t periodMs) override;
  bool setTimer(Handle timer, std::int64_t dueMs) override;

  // Files and folders (files.cpp; programsHolding in files_holders.cpp).
  bool makeDirs(const std::string& path) override;
  // Look at `ok` before the other fields. The report takes a log as absent when `ok` is false or
  // the path is a folder, and passes `lastWrite` on to localTimeAt.
  FileStatus statFile(const std::string& path) override;
  // An empty list and no list are different answers: the first still tests true as an optional.
  std::optional<std::vector<FolderEntry>> listFolder(const std::string& path) override;
  bool appendFile(const std::string& path, const std::string& bytes) override;
  // May give fewer bytes than asked for when the file is short. The report relies on that: more
  // than its window coming back means the file began earlier.
  std::optional<std::string> readFileTail(const std::string& path, std::uint64_t maxBytes) override;
  Handle createOutputFile(const std::string& path) override;
  CopyResult copyFile(const std::string& from, const std::string& to) override;
  NewName createNewFile(const std::string& path) override;
  // `taken` sets a name already in use apart from other errors. saveProblemReport tries its next
  // name only when it is set and gives up on any other error.
  NewName writeNewFile(const std::string& path, const std::string& bytes) override;
  NewName writeNewPrivateFile(const std::string& path, const std::string& bytes) override;
  NewName renameToNew(const std::string& from, const std::string& to) override;
  bool removeFile(const std::string& path) override;
  bool removeFolder(const std::string& path) override;
  OpenCheck tryOpen(const std::string& path, OpenAs as) override;
  std::vector<std::string> programsHolding(const std::string& path) override;
  Handle holdFile(const std::string& path) override;
  std::optional<std::uint32_t> reparseTag(const std::string& path) override;
  // A full disk can be told from an unknown one: an optional holding 0 tests true, so compare the
  // value and not just the optional.
  std::optional<std::uint64_t> freeSpace(const std::string& folder) override;
  std::vector<std::string> driveRoots() override;

  // The database check (database.cpp).
  DatabaseCheck checkDatabase(const std::string& path, bool quick) override;

  // The registry (registry.cpp).
  std::optional<std::uint32_t> registryValueType(const std::string& key,
                                                 const std::string& name) override;
  std::optional<std::string> registryString(const std::string& key,
                                            const std::string& name) override;
  // A stored 0 still tests true as an optional, so read the value before treating it as off.
  std::optional<std::uint32_t> registryDword(bool machine, const std::string& key,
                                             const std::string& name) override;
  void setRegistryString(const std::string& key, const std::string& name,
                         const std::string& data) override;
  void deleteRegistryValue(const std::string& key, const std::string& name) override;
  std::optional<std::string> registryExpandedString(bool machine, const std::string& key,
                                                    const std::string& name) override;

  // Known folders and the shell (shell.cpp).
  void shellOpen(const std::string& target) override;
  std::optional<std::string> documentsFolder() override;
  // Without a Desktop the result is empty, and reportFolder then falls back to Documents.
  std::optional<std::string> desktopFolder() override;
  std::optional<std::string> localAppDataFolder() override;
  std::vector<std::string> profileFolders() override;

  // Sockets (sockets.cpp, sockets_listener.cpp, sockets_relay.cpp).
  bool tcpConnect(const std::string& address, int port, int timeoutMs) override;
  std::optional<ListenerOwner> listenerOwner(const std::string& address, int port) override;
  BindOutcome tryBind(const std::string& address, int port) override;
  std::optional<int> httpStatusAt(const std::string& address, int port, const std::string& path,
                                  int timeoutMs) override;
  RelayResult relay(const std::string& from, const std::string& to, int port,
                    std::function<bool()> admit, const RelayLimits& limits) override;

  // The tray (tray.cpp, with tray_window.cpp, tray_icon.cpp and tray_popup.cpp).
  Error runTray(std::function<void()> onReady, std::function<void()> onExit) override;
  void traySetIcon(const std::vector<unsigned char>& ico) override;
  void traySetTitle(const std::string& title) override;
  void traySetTooltip(const std::string& text) override;
  int trayAddItem(const std::string& title, const std::string& tooltip) override;
  int trayAddCheckItem(const std::string& title, const std::string& tooltip, bool checked) override;
  void trayAddSeparator() override;
  bool trayChecked(int item) override;
  void traySetChecked(int item, bool checked) override;
  void trayWhenClicked(std::vector<int> items, std::function<void(int)> then) override;
  void trayQuit() override;
  int trayAddInfoItem(const std::string& title) override;
  void traySetItemTitle(int item, const std::string& title) override;
  void traySetItemVisible(int item, bool visible) override;
  void trayWhenMenuOpens(std::function<void()> refresh) override;
  void trayNotify(const std::string& title, const std::string& text, bool warning) override;
  void trayNotifyThen(const std::string& title, const std::string& text, bool warning,
                      std::function<void(int)> handed) override;
  void trayWhenBalloonClicked(std::function<void(int)> then) override;
  void traySetItemGreyed(int item, bool greyed) override;
  void trayOpenMenu() override;

  // Boxes and dialogs (dialogs.cpp).
  void messageBox(const std::string& text, const std::string& caption, unsigned style) override;
  bool askYesNo(const std::string& text, const std::string& caption, unsigned style) override;
  std::optional<std::string> chooseFile(const std::string& title,
                                        const std::string& folder) override;
  std::optional<std::string> chooseFolder(const std::string& title,
                                          const std::string& folder) override;

  // Crypto and signatures (crypto.cpp).
  std::optional<bool> verifyEcdsaP256(const std::string& publicKey, const std::string& message,
                                      const std::string& signature) override;
  std::optional<std::string> sha256File(const std::string& path) override;
  std::optional<std::string> randomBytes(std::size_t count) override;
  CodeSignature codeSignature(const std::string& path) override;

  // HTTP (http.cpp).
  HttpResult httpGet(const std::string& url, const std::string& userAgent, std::uint64_t maxBytes,
                     std::int64_t limitMs) override;
  HttpResult httpDownload(const std::string& url, const std::string& userAgent,
                          const std::string& path, std::uint64_t maxBytes,
                          std::int64_t limitMs) override;

  // System facts (system.cpp).
  std::string exePath() override;
  std::string commandLine() override;
  std::string currentDir() override;
  std::vector<std::string> environmentBlock() override;
  std::optional<std::string> getEnv(const std::string& name) override;
  SystemVersion systemVersion() override;
  std::optional<std::string> fileVersion(const std::string& path) override;

  // The clock (clock.cpp).
  LocalTime localTime() override;
  std::uint64_t systemTimeNow() override;
  LocalTime localTimeAt(std::uint64_t systemTime) override;
  // waitPort adds its timeout to one reading and compares later ones with it, so the readings must
  // not jump when the user or the system sets the clock.
  std::int64_t steadyMs() override;
  void sleepMs(int ms) override;

 private:
  // Declared before tray_ and so destroyed after it, since members go in reverse order. Its
  // destructor joins the thread that serves the waits during an open menu, and so blocks until a
  // continuation running there has returned.
  std::unique_ptr<WaitSet> waits_;
  std::unique_ptr<TrayState> tray_;
};

}  // namespace velmo
