#pragma once
// The test double of the platform: records what the logic asked for in public
// fields and answers from values that a test sets. Time is virtual: sleeping
// advances the clock at once, so a 90 s wait takes no real time.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/click_hub.h"
#include "platform/platform.h"

namespace velmo::testing {

struct Box {
  std::string text, caption;
  unsigned style;
};

struct StartedProcess {
  ProcessSpec request;
  Handle handle;
  std::uint32_t pid;
};

struct MenuEntry {
  std::string kind;  // "item", "check", "info" or "separator"
  std::string title, tooltip;
  int id = -1;
  bool visible = true;
};

struct Notice {
  std::string title, text;
  bool warning = false;
};

struct Timer {
  std::int64_t dueMs = 0, periodMs = 0;
};

class FakePlatform final : public Platform {
 public:
  static constexpr const char* kInUse =
      "The process cannot access the file because it is being used by another process.";
  // Everything below is guarded by mu; tests read it after syncing with waitUntil.
  std::recursive_mutex mu;

  std::string exe = "C:\\Program Files\\Velmo Books\\Velmo Books.exe";
  std::string line = "\"C:\\Program Files\\Velmo Books\\Velmo Books.exe\"";
  std::string cwd = "C:\\Users\\ana";
  std::map<std::string, std::string> files;         // path -> contents
  std::map<std::string, std::uint64_t> writeTimes;  // path -> last-write time (0 when unset)
  std::set<std::string> dirs;
  std::set<std::string> readOnlyDirs;  // appends and creates below fail
  std::vector<std::string> madeDirs;
  std::vector<std::string> truncated;      // createOutputFile calls in order
  std::map<std::string, std::string> env;  // getEnv answers
  std::vector<std::string> envBlock;
  LocalTime now{2026, 12, 21, 9, 5, 7};

  std::map<std::string, Handle> events;  // name -> handle
  std::map<Handle, bool> eventSet;
  std::vector<Handle> setEvents;       // SetEvent calls
  bool mutexTaken = false;             // a primary launcher holds the "running" mutex
  std::set<std::string> otherMutexes;  // other names that another process of this user holds
  std::vector<std::string> mutexNames;
  std::vector<Handle> mutexHandles;     // what createMutex handed out, in turn
  std::vector<std::string> mutexOpens;  // openMutex calls
  std::set<std::string> foreignNames;   // objects another account made first
  // The labels of objects that exist, by name (else: read, at the launcher's level).
  std::map<std::string, IntegrityLabel> labels;
  std::optional<std::uint32_t> ownLevel = kIntegrityMedium;  // integrityLevel's answer
  std::vector<Handle> closed;

  std::vector<Box> boxes;
  // What the launcher did to other programs and the user, in order: "start
  // <program>", "open <target>", "terminate job", "terminate process", "box".
  std::vector<std::string> calls;

  // Processes.
  Error jobError, killOnCloseError;
  std::vector<std::pair<Handle, std::uint32_t>> assigned;
  bool jobAtCreation = false;  // the system takes a process into its job as it is created
  std::vector<std::pair<Handle, std::uint32_t>> createdInJob;
  std::vector<Handle> terminatedJobs;
  std::vector<std::pair<Handle, unsigned>> terminatedProcesses;
  std::vector<StartedProcess> started;
  std::function<Started(const ProcessSpec&)> onStart;  // optional answer of startProcess
  std::map<Handle, ExitResult> exits;                  // set when a process ended
  std::vector<std::string> ports;                      // tcpConnect calls
  std::function<bool()> portAnswers = [] { return false; };
  // When set, whether a connection to that address is answered, in place of portAnswers.
  std::function<bool(const std::string&)> answersAt;
  std::function<void()> onProbe;  // runs inside tcpConnect
  std::function<void()> onSleep;  // runs inside sleepMs, after the clock moved on
  // waitProcessFor on a process for which this says true runs out at once (the
  // clock moves on by its time); on others it waits until the process ends.
  std::function<bool(Handle)> timesOut;
  std::vector<std::int64_t> waitLimits;                     // waitProcessFor calls' time limits
  std::map<std::string, std::vector<std::string>> holders;  // programsHolding answers
  std::vector<std::string> holderLookups;                   // programsHolding calls
  // The process listening on an address at the port, where the system names it.
  std::function<std::optional<ListenerOwner>(const std::string&)> listener =
      [](const std::string&) { return std::nullopt; };
  std::vector<std::string> listenerLookups;
  RelayResult relayAnswer{RelayOutcome::listening, std::nullopt};
  std::vector<std::string> relays;  // "from -> to:port" of each relay call
  std::function<bool()>
      relayAdmit;  // what the last relay call was given, to ask as a connection comes
  std::optional<RelayLimits> relayLimits;
  std::function<void(const std::string&)> onAppend;
  std::function<CopyResult(const std::string&, const std::string&)> onCopy;
  std::function<void(const std::string&)> onRemove;  // runs after removeFile
  // Runs inside statFile, readFileTail and listFolder, before they answer.
  std::function<void(const std::string&)> onDisk;

  std::vector<std::string> opened;    // shellOpen targets
  std::function<void()> onShellOpen;  // runs inside shellOpen
  std::optional<std::string> documents = "C:\\Users\\ana\\Documents";
  std::map<std::string, std::pair<std::uint32_t, std::string>> registry;  // key\name
  std::set<std::string> registryKeys;

  // Tray.
  Error trayError;
  std::vector<unsigned char> icon;
  std::string title;
  std::vector<std::string> tooltips;
  std::vector<MenuEntry> menu;
  std::map<int, bool> checked;
  std::atomic<int> quits{0};
  std::atomic<int> exitRuns{0};
  std::atomic<int> listens{0};  // trayWhenClicked calls
  ClickHub hub;

  // Checked backups and restore. A file is checked by its contents unless
  // `databases` says otherwise: without the SQLite header it is no database;
  // with it, "damaged" anywhere in it makes it damaged, else it is good.
  std::map<std::string, DatabaseCheck> databases;
  std::vector<std::pair<std::string, bool>> dbChecks;  // checkDatabase calls: path, quick
  std::function<void(const std::string&)> onCheck;     // runs inside checkDatabase
  std::set<std::string> links;         // names that are symbolic links (unless reparseTags says)
  std::set<std::string> unknownLinks;  // names whose reparse tag cannot be read
  std::map<std::string, std::uint32_t> reparseTags;          // names with this reparse tag
  std::vector<Box> questions;                                // askYesNo calls
  std::vector<bool> answers;                                 // what they answer, in turn; then No
  std::vector<std::pair<std::string, std::string>> dialogs;  // chooseFile: title, folder
  std::vector<std::optional<std::string>> chosen;            // what it gives, in turn; then none
  // Open in another program that shares all but deleting: not copied, renamed or removed.
  std::set<std::string> heldOpen;
  // Open in another program that shares nothing: not opened either.
  std::set<std::string> heldAlone;
  std::set<std::string> denied;  // files the system refuses to open (a security program's block)
  std::vector<std::pair<std::string, OpenAs>> openChecks;                 // tryOpen calls
  std::function<Error(const std::string&, const std::string&)> onRename;  // an error fails it

  std::atomic<std::int64_t> clock{1'000'000};
  // 2026-12-21 09:05:07 UTC as a system time; the fake's zone is UTC.
  std::atomic<std::uint64_t> systemNow{134423175070000000ull};
  std::map<Handle, Timer> timers;  // createTimer calls not closed
  bool timersFail = false;
  std::set<std::string> unreadableFolders;  // listFolder fails for these
  std::vector<Notice> notices;              // trayNotify and trayNotifyThen calls
  // The shell takes each balloon at once, unless they are held: then
  // trayNotifyThen's wait here, oldest first, until handBalloon.
  bool holdBalloons = false;
  std::vector<std::function<void(int)>> heldBalloons;
  int balloonsShown = 0;  // and the number of the one shown last
  std::function<void(int)> balloonClicked;
  std::function<void()> menuOpens;  // the refresh run before the menu opens

  // Problem report.
  std::optional<std::string> desktop = "C:\\Users\\ana\\Desktop";
  std::vector<std::string> profiles = {"C:\\Users\\ana"};  // profileFolders' answer
  std::map<std::string, std::uint64_t> freeBytes;          // folder -> free bytes
  SystemVersion system{true, 10, 0, 19045, std::nullopt};
  std::map<std::string, std::string> fileVersions;  // path -> version
  std::atomic<int> tasks{0};
  std::atomic<int> waiting{0};  // tasks blocked in a wait for a process
  std::multiset<Handle> waitedProcesses;
  struct Listening {
    std::vector<Handle> handles;
    std::function<void(int)> then;
  };
  std::vector<Listening> listening;           // whenSignalled calls not yet answered
  std::vector<std::vector<Handle>> waitedOn;  // every whenSignalled call's handles
  std::set<Handle> failingWaits;              // a wait that lists one of these fails

  // Updates.
  std::map<std::string, HttpResult> http;           // url -> answer (a download gets its body)
  std::vector<std::string> requests;                // "<url> <user agent>" of each request
  std::vector<std::int64_t> requestLimits;          // the time each request may take
  std::function<void(const std::string&)> onHttp;   // runs inside a request, before its answer
  bool cannotVerify = false;                        // no signature check can be made
  std::map<std::string, CodeSignature> signatures;  // path -> signature (else none)
  std::map<std::string, std::uint32_t> dwords;      // "HKLM\\key\\name" or "HKCU\\..."
  std::optional<std::string> localAppData = "C:\\Users\\ana\\AppData\\Local";
  std::map<Handle, std::string> heldFiles;  // holdFile handles not closed

  // What the double takes for the signature of a message under a key, and for
  // the SHA-256 of some bytes: stand-ins of the right size, not cryptography.
  static std::string fakeSignature(const std::string& key, const std::string& message) {
    std::string out;
    for (int i = 0; out.size() < 64; ++i) {
      const std::size_t h = std::hash<std::string>{}(key + "|" + message + "|" + std::to_string(i));
      for (int b = 0; b < 8 && out.size() < 64; ++b) out += char((h >> (8 * b)) & 0xff);
    }
    return out;
  }
  static std::string fakeDigest(const std::string& bytes) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; out.size() < 64; ++i) {
      std::size_t h = std::hash<std::string>{}(std::to_string(i) + ":" + bytes);
      for (int d = 0; d < 16; ++d, h >>= 4) out += hex[h & 15];
    }
    return out;
  }

  // --- Helpers for tests ------------------------------------------------
  bool waitUntil(const std::function<bool()>& done, int seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard l(mu);
        if (done()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::lock_guard l(mu);
    return done();
  }
  // Ends a started process with an exit code; its waiter then goes on.
  void endProcess(Handle h, std::uint32_t code) {
    std::lock_guard l(mu);
    exits[h] = ExitResult{std::nullopt, code};
    dispatch();
    cv.notify_all();
  }
  // Clicks the item as soon as something listens for it.
  bool click(int item) {
    ClickHub::Then then;
    if (!waitUntil([&] { return bool(then = hub.take(item)); })) return false;
    startTask([then, item] { then(item); });
    return true;
  }
  // Clicks the item only if something listens for it right now, as a user does.
  bool clickNow(int item) {
    ClickHub::Then then = hub.take(item);
    if (then) startTask([then, item] { then(item); });
    return bool(then);
  }
  // Signals a timer as its due time would.
  void fireTimer(Handle h) { setEvent(h); }
  // What happens on the window thread as the user opens the menu.
  void openMenu() {
    std::function<void()> refresh;
    {
      std::lock_guard l(mu);
      refresh = menuOpens;
    }
    if (refresh) refresh();
  }
  // The shell takes the oldest balloon held back (or refuses it).
  bool handBalloon(bool taken = true) {
    std::function<void(int)> handed;
    int number = 0;
    {
      std::lock_guard l(mu);
      if (heldBalloons.empty()) return false;
      handed = std::move(heldBalloons.front());
      heldBalloons.erase(heldBalloons.begin());
      if (taken) number = ++balloonsShown;
    }
    if (handed) startTask([handed, number] { handed(number); });
    return true;
  }
  // A click on a balloon: the shell reports the one shown last.
  bool clickBalloon() {
    std::function<void(int)> then;
    int number = 0;
    {
      std::lock_guard l(mu);
      then = balloonClicked;
      number = balloonsShown;
    }
    if (!then || number == 0) return false;
    startTask([then, number] { then(number); });
    return true;
  }
  MenuEntry entry(int item) {
    std::lock_guard l(mu);
    for (auto& e : menu) {
      if (e.id == item) return e;
    }
    return {};
  }
  int itemId(const std::string& title) {
    std::lock_guard l(mu);
    for (auto& e : menu) {
      if (e.title == title) return e.id;
    }
    return -1;
  }
  std::string log() {
    std::lock_guard l(mu);
    return files["C:\\Program Files\\Velmo Books\\data\\launcher.log"];
  }

  // --- Platform ---------------------------------------------------------
  std::string exePath() override { return exe; }
  std::string commandLine() override { return line; }
  std::string currentDir() override { return cwd; }
  bool makeDirs(const std::string& path) override {
    std::lock_guard l(mu);
    madeDirs.push_back(path);
    if (readOnlyDirs.count(path)) return false;
    // With every missing parent, as the system makes them.
    for (std::size_t at = path.find('\\'); at != std::string::npos; at = path.find('\\', at + 1)) {
      if (path.find('\\') < at) dirs.insert(path.substr(0, at));
    }
    dirs.insert(path);
    return true;
  }
  FileStatus statFile(const std::string& path) override {
    if (onDisk) onDisk(path);
    std::lock_guard l(mu);
    if (dirs.count(path)) return {true, true, 0};
    auto it = files.find(path);
    if (it == files.end()) return {};
    auto time = writeTimes.find(path);
    return {true, false, it->second.size(), time == writeTimes.end() ? 0 : time->second};
  }
  bool appendFile(const std::string& path, const std::string& bytes) override {
    if (onAppend) onAppend(bytes);
    std::lock_guard l(mu);
    if (blocked(path)) return false;
    files[path] += bytes;
    return true;
  }
  std::optional<std::string> readFileTail(const std::string& path,
                                          std::uint64_t maxBytes) override {
    if (onDisk) onDisk(path);
    std::lock_guard l(mu);
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    const std::string& s = it->second;
    return s.size() > maxBytes ? s.substr(s.size() - maxBytes) : s;
  }
  Handle createOutputFile(const std::string& path) override {
    std::lock_guard l(mu);
    truncated.push_back(path);
    if (blocked(path) || heldAlone.count(path)) return 0;
    files[path].clear();
    return newHandle();
  }
  CopyResult copyFile(const std::string& from, const std::string& to) override {
    if (onCopy) return onCopy(from, to);
    std::lock_guard l(mu);
    if (heldOpen.count(from)) {
      CopyResult held{"open " + from + ": " + kInUse, 0, 0};
      held.sourceFailed = true;
      return held;
    }
    auto it = files.find(from);
    if (it == files.end()) {
      CopyResult failed{"open " + from + ": not found", 0, 0};
      failed.sourceFailed = true;
      return failed;
    }
    if (exists(to)) return {"create " + to + ": The file exists.", it->second.size(), 0};
    if (blocked(to)) return {"create " + to + ": Access is denied.", it->second.size(), 0};
    files[to] = it->second;
    return {std::nullopt, it->second.size(), it->second.size(), true};
  }
  NewName createNewFile(const std::string& path) override {
    std::lock_guard l(mu);
    // A folder of that name is refused in other words, as some systems do.
    if (dirs.count(path)) return {"create " + path + ": Access is denied.", false};
    if (exists(path)) return {"create " + path + ": The file exists.", true};
    if (blocked(path)) return {"create " + path + ": Access is denied.", false};
    files[path];
    return {};
  }
  NewName renameToNew(const std::string& from, const std::string& to) override {
    if (onRename) {
      if (Error e = onRename(from, to)) return {e, false};
    }
    std::lock_guard l(mu);
    if (heldOpen.count(from)) return {"rename " + from + " to " + to + ": " + kInUse, false};
    auto it = files.find(from);
    if (it == files.end()) return {"rename " + from + ": not found", false};
    if (exists(to)) return {"rename " + from + " to " + to + ": The file exists.", true};
    if (blocked(to)) return {"rename " + from + " to " + to + ": Access is denied.", false};
    files[to] = it->second;
    files.erase(it);
    return {};
  }
  bool removeFile(const std::string& path) override {
    bool found;
    {
      std::lock_guard l(mu);
      found = !heldOpen.count(path) && files.erase(path) > 0;
    }
    if (onRemove) onRemove(path);
    return found;
  }
  bool removeFolder(const std::string& path) override {
    std::lock_guard l(mu);
    if (!dirs.count(path)) return false;
    const std::string inside = path + "\\";
    for (const auto& d : dirs) {
      if (d.rfind(inside, 0) == 0) return false;
    }
    for (const auto& [f, contents] : files) {
      if (f.rfind(inside, 0) == 0) return false;
    }
    dirs.erase(path);
    return true;
  }

  std::vector<std::string> programsHolding(const std::string& path) override {
    std::lock_guard l(mu);
    holderLookups.push_back(path);
    auto it = holders.find(path);
    return it == holders.end() ? std::vector<std::string>{} : it->second;
  }
  OpenCheck tryOpen(const std::string& path, OpenAs as) override {
    std::lock_guard l(mu);
    openChecks.emplace_back(path, as);
    // A folder opened as a file is refused as access denied, as the system does.
    if (denied.count(path) || dirs.count(path)) return {OpenOutcome::denied, "Access is denied."};
    if (!files.count(path)) {
      return {OpenOutcome::missing, "The system cannot find the file specified."};
    }
    if (heldAlone.count(path)) return {OpenOutcome::inUse, kInUse};
    return {OpenOutcome::opened, std::nullopt};
  }

  // An object handed out: an existing one with its label.
  NamedObject object(Handle h, bool existed, const std::string& name) {
    NamedObject o;
    o.handle = h;
    o.alreadyExists = existed;
    if (!existed) return o;
    auto it = labels.find(name);
    o.label = it != labels.end() ? it->second : IntegrityLabel{true, ownLevel};
    return o;
  }
  static NamedObject foreignObject() {
    NamedObject o;
    o.alreadyExists = o.foreign = true;
    return o;
  }
  NamedObject createEvent(const std::string& name) override {
    std::lock_guard l(mu);
    if (foreignNames.count(name)) return foreignObject();
    auto& h = events[name];
    const bool existed = h != 0;
    if (h == 0) h = newHandle();
    return object(h, existed, name);
  }
  void setEvent(Handle event) override {
    std::lock_guard l(mu);
    setEvents.push_back(event);
    eventSet[event] = true;
    dispatch();
    cv.notify_all();
  }
  NamedObject createMutex(const std::string& name) override {
    std::lock_guard l(mu);
    mutexNames.push_back(name);
    if (foreignNames.count(name)) return foreignObject();
    mutexHandles.push_back(newHandle());
    return object(mutexHandles.back(), mutexHeld(name), name);
  }
  NamedObject openMutex(const std::string& name) override {
    std::lock_guard l(mu);
    mutexOpens.push_back(name);
    if (foreignNames.count(name)) return foreignObject();
    if (!mutexHeld(name)) return {};
    return object(newHandle(), true, name);
  }
  std::optional<std::uint32_t> integrityLevel() override {
    std::lock_guard l(mu);
    return ownLevel;
  }
  // Whether another process holds a mutex of that name: "running" follows mutexTaken.
  bool mutexHeld(const std::string& name) {
    const bool running = name.find("-running-") != std::string::npos;
    return (running && mutexTaken) || otherMutexes.count(name) > 0;
  }
  bool takeSignal(Handle event) override {
    std::lock_guard l(mu);
    if (!eventSet[event]) return false;
    eventSet[event] = false;
    return true;
  }
  void closeHandle(Handle handle) override {
    std::lock_guard l(mu);
    if (handle != 0) closed.push_back(handle);
    if (auto held = heldFiles.find(handle); held != heldFiles.end()) {
      heldOpen.erase(held->second);
      heldFiles.erase(held);
    }
    timers.erase(handle);
  }
  void whenSignalled(std::vector<Handle> handles, std::function<void(int)> then) override {
    std::lock_guard l(mu);
    waitedOn.push_back(handles);
    listening.push_back({std::move(handles), std::move(then)});
    dispatch();
  }

  Handle createTimer(std::int64_t dueMs, std::int64_t periodMs) override {
    std::lock_guard l(mu);
    if (timersFail) return 0;
    Handle h = newHandle();
    timers[h] = {dueMs, periodMs};
    return h;
  }
  std::uint64_t systemTimeNow() override { return systemNow.load(); }
  LocalTime localTimeAt(std::uint64_t systemTime) override {
    // Days since 1601-01-01 to a civil date (proleptic Gregorian).
    const std::int64_t secs = std::int64_t(systemTime / kFileTimePerSecond);
    std::int64_t days = secs / 86400, rest = secs % 86400;
    days -= 134774;  // to days since 1970-01-01
    days += 719468;
    const std::int64_t era = days / 146097, doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = int(doy - (153 * mp + 2) / 5 + 1), month = int(mp < 10 ? mp + 3 : mp - 9);
    const int year = int(yoe + era * 400 + (month <= 2));
    return {year, month, day, int(rest / 3600), int(rest / 60 % 60), int(rest % 60)};
  }
  std::optional<std::vector<FolderEntry>> listFolder(const std::string& path) override {
    if (onDisk) onDisk(path);
    std::lock_guard l(mu);
    if (unreadableFolders.count(path) || !dirs.count(path)) return std::nullopt;
    std::vector<FolderEntry> out;
    const std::string prefix = path + "\\";
    auto direct = [&](const std::string& p) {
      return p.rfind(prefix, 0) == 0 && p.find('\\', prefix.size()) == std::string::npos;
    };
    for (const auto& d : dirs) {
      if (direct(d)) out.push_back({d.substr(prefix.size()), {true, true, 0, 0}});
    }
    for (const auto& [p, contents] : files) {
      if (!direct(p)) continue;
      auto time = writeTimes.find(p);
      out.push_back({p.substr(prefix.size()),
                     {true, false, contents.size(), time == writeTimes.end() ? 0 : time->second}});
    }
    return out;
  }

  LocalTime localTime() override {
    std::lock_guard l(mu);
    return now;
  }
  std::int64_t steadyMs() override { return clock.load(); }
  void sleepMs(int ms) override {
    clock += ms;
    if (onSleep) onSleep();
    std::this_thread::yield();
  }
  void startTask(std::function<void()> task) override {
    ++tasks;
    std::thread([this, task = std::move(task)] {
      task();
      --tasks;
    }).detach();
  }
  void messageBox(const std::string& text, const std::string& caption, unsigned style) override {
    std::lock_guard l(mu);
    boxes.push_back({text, caption, style});
    calls.push_back("box");
  }

  std::vector<std::string> environmentBlock() override {
    std::lock_guard l(mu);
    return envBlock;
  }
  std::optional<std::string> getEnv(const std::string& name) override {
    std::lock_guard l(mu);
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }

  HandleResult createJob() override {
    if (jobError) return {0, jobError};
    return {newHandle(), std::nullopt};
  }
  Error setKillOnClose(Handle) override { return killOnCloseError; }
  void assignToJob(Handle job, std::uint32_t pid) override {
    std::lock_guard l(mu);
    assigned.emplace_back(job, pid);
  }
  void terminateJob(Handle job) override {
    std::lock_guard l(mu);
    terminatedJobs.push_back(job);
    calls.push_back("terminate job");
    // Kill-on-close: every process put into the job ends.
    for (auto& s : started) {
      std::vector<std::pair<Handle, std::uint32_t>> members = assigned;
      members.insert(members.end(), createdInJob.begin(), createdInJob.end());
      for (auto& a : members) {
        if (a.first == job && a.second == s.pid && !exits.count(s.handle)) {
          exits[s.handle] = ExitResult{std::nullopt, 0};
        }
      }
    }
    dispatch();
    cv.notify_all();
  }
  Started startProcess(const ProcessSpec& request) override {
    if (onStart) {
      Started s = onStart(request);
      if (s.error) return s;
    }
    std::lock_guard l(mu);
    Handle h = newHandle();
    std::uint32_t pid = std::uint32_t(1000 + started.size());
    started.push_back({request, h, pid});
    calls.push_back("start " + request.program);
    const bool inJob = jobAtCreation && request.job != 0;
    if (inJob) createdInJob.emplace_back(request.job, pid);
    return {std::nullopt, h, pid, inJob};
  }
  ExitResult waitProcess(Handle process) override {
    std::unique_lock l(mu);
    Waiting w(waiting);
    waitedProcesses.insert(process);
    cv.wait(l, [&] { return exits.count(process) > 0; });
    waitedProcesses.erase(waitedProcesses.find(process));
    return exits[process];
  }
  std::optional<ExitResult> waitProcessFor(Handle process, std::int64_t timeoutMs) override {
    std::unique_lock l(mu);
    waitLimits.push_back(timeoutMs);
    if (!exits.count(process) && timesOut && timesOut(process)) {
      clock += timeoutMs;
      return std::nullopt;
    }
    Waiting w(waiting);
    waitedProcesses.insert(process);
    cv.wait(l, [&] { return exits.count(process) > 0; });
    waitedProcesses.erase(waitedProcesses.find(process));
    return exits[process];
  }
  // No task runs but those blocked for good in a wait; call with mu held.
  bool quiescent() {
    if (tasks.load() != waiting.load()) return false;
    for (Handle h : waitedProcesses) {
      if (exits.count(h)) return false;
    }
    return true;
  }
  void terminateProcess(Handle process, unsigned code) override {
    std::lock_guard l(mu);
    terminatedProcesses.emplace_back(process, code);
    calls.push_back("terminate process");
    if (!exits.count(process)) exits[process] = ExitResult{std::nullopt, code};
    dispatch();
    cv.notify_all();
  }
  bool tcpConnect(const std::string& address, int port, int timeoutMs) override {
    if (onProbe) onProbe();
    {
      std::lock_guard l(mu);
      ports.push_back(address + ":" + std::to_string(port) + "/" + std::to_string(timeoutMs));
    }
    return answersAt ? answersAt(address) : portAnswers();
  }
  std::optional<ListenerOwner> listenerOwner(const std::string& address, int port) override {
    std::function<std::optional<ListenerOwner>(const std::string&)> answer;
    {
      std::lock_guard l(mu);
      listenerLookups.push_back(address + ":" + std::to_string(port));
      answer = listener;
    }
    return answer(address);
  }
  RelayResult relay(const std::string& from, const std::string& to, int port,
                    std::function<bool()> admit, const RelayLimits& limits) override {
    std::lock_guard l(mu);
    relays.push_back(from + " -> " + to + ":" + std::to_string(port));
    relayAdmit = std::move(admit);
    relayLimits = limits;
    return relayAnswer;
  }
  // A connection comes to the relay: whether it goes on to the server.
  bool relayConnection() {
    std::function<bool()> admit;
    {
      std::lock_guard l(mu);
      admit = relayAdmit;
    }
    return admit && admit();
  }

  void shellOpen(const std::string& target) override {
    if (onShellOpen) onShellOpen();
    std::lock_guard l(mu);
    opened.push_back(target);
    calls.push_back("open " + target);
  }
  std::optional<std::string> documentsFolder() override {
    std::lock_guard l(mu);
    return documents;
  }

  std::optional<std::uint32_t> registryValueType(const std::string& key,
                                                 const std::string& name) override {
    std::lock_guard l(mu);
    auto it = registry.find(key + "\\" + name);
    if (it == registry.end()) return std::nullopt;
    return it->second.first;
  }
  void setRegistryString(const std::string& key, const std::string& name,
                         const std::string& data) override {
    std::lock_guard l(mu);
    registryKeys.insert(key);
    registry[key + "\\" + name] = {1, data};
  }
  void deleteRegistryValue(const std::string& key, const std::string& name) override {
    std::lock_guard l(mu);
    registryKeys.insert(key);
    registry.erase(key + "\\" + name);
  }

  Error runTray(std::function<void()> onReady, std::function<void()> onExit) override {
    if (trayError) return trayError;
    {
      std::lock_guard l(mu);
      exitHandler = std::move(onExit);
    }
    startTask(std::move(onReady));
    std::unique_lock l(mu);
    cv.wait(l, [&] { return loopEnded; });
    return std::nullopt;
  }
  void traySetIcon(const std::vector<unsigned char>& ico) override {
    std::lock_guard l(mu);
    icon = ico;
  }
  void traySetTitle(const std::string& t) override {
    std::lock_guard l(mu);
    title = t;
  }
  void traySetTooltip(const std::string& text) override {
    std::lock_guard l(mu);
    tooltips.push_back(text);
  }
  int trayAddItem(const std::string& t, const std::string& tip) override {
    return addEntry("item", t, tip);
  }
  int trayAddCheckItem(const std::string& t, const std::string& tip, bool on) override {
    int id = addEntry("check", t, tip);
    std::lock_guard l(mu);
    checked[id] = on;
    return id;
  }
  void trayAddSeparator() override { addEntry("separator", "", ""); }
  bool trayChecked(int item) override {
    std::lock_guard l(mu);
    return checked[item];
  }
  void traySetChecked(int item, bool on) override {
    std::lock_guard l(mu);
    checked[item] = on;
  }
  void trayWhenClicked(std::vector<int> items, std::function<void(int)> then) override {
    hub.listen(std::move(items), std::move(then));
    ++listens;
  }
  void trayQuit() override {
    ++quits;
    runExitOnce();
  }
  int trayAddInfoItem(const std::string& t) override { return addEntry("info", t, ""); }
  void traySetItemTitle(int item, const std::string& t) override {
    std::lock_guard l(mu);
    for (auto& e : menu) {
      if (e.id == item) e.title = t;
    }
  }
  void traySetItemVisible(int item, bool visible) override {
    std::lock_guard l(mu);
    for (auto& e : menu) {
      if (e.id == item) e.visible = visible;
    }
  }
  void trayWhenMenuOpens(std::function<void()> refresh) override {
    std::lock_guard l(mu);
    menuOpens = std::move(refresh);
  }
  void trayNotify(const std::string& t, const std::string& text, bool warning) override {
    std::lock_guard l(mu);
    notices.push_back({t, text, warning});
    ++balloonsShown;
  }
  void trayNotifyThen(const std::string& t, const std::string& text, bool warning,
                      std::function<void(int)> handed) override {
    std::lock_guard l(mu);
    notices.push_back({t, text, warning});
    if (holdBalloons) {
      heldBalloons.push_back(std::move(handed));
      return;
    }
    const int number = ++balloonsShown;
    if (handed) startTask([handed, number] { handed(number); });
  }
  void trayWhenBalloonClicked(std::function<void(int)> then) override {
    std::lock_guard l(mu);
    balloonClicked = std::move(then);
  }

  std::optional<std::string> desktopFolder() override {
    std::lock_guard l(mu);
    return desktop;
  }
  std::vector<std::string> profileFolders() override {
    std::lock_guard l(mu);
    return profiles;
  }
  NewName writeNewFile(const std::string& path, const std::string& bytes) override {
    std::lock_guard l(mu);
    if (exists(path)) return {"create " + path + ": The file exists.", true};
    if (blocked(path)) return {"create " + path + ": Access is denied.", false};
    // As the system does, unlike the double's other writes: the folder must be there.
    if (!dirs.count(path.substr(0, path.rfind('\\')))) {
      return {"create " + path + ": The system cannot find the path specified.", false};
    }
    files[path] = bytes;
    return {};
  }
  std::optional<std::uint64_t> freeSpace(const std::string& folder) override {
    std::lock_guard l(mu);
    auto it = freeBytes.find(folder);
    if (it == freeBytes.end()) return std::nullopt;
    return it->second;
  }
  SystemVersion systemVersion() override {
    std::lock_guard l(mu);
    return system;
  }
  std::optional<std::string> fileVersion(const std::string& path) override {
    std::lock_guard l(mu);
    auto it = fileVersions.find(path);
    if (it == fileVersions.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> registryString(const std::string& key,
                                            const std::string& name) override {
    std::lock_guard l(mu);
    auto it = registry.find(key + "\\" + name);
    if (it == registry.end() || (it->second.first != 1 && it->second.first != 2)) {
      return std::nullopt;
    }
    return it->second.second;
  }
  DatabaseCheck checkDatabase(const std::string& path, bool quick) override {
    if (onCheck) onCheck(path);
    std::lock_guard l(mu);
    dbChecks.emplace_back(path, quick);
    if (auto it = databases.find(path); it != databases.end()) return it->second;
    auto it = files.find(path);
    if (it == files.end()) return {DatabaseState::unreadable, "The system cannot find the file."};
    static const std::string header("SQLite format 3\0", 16);
    if (it->second.compare(0, 16, header) != 0) return {DatabaseState::notSqlite, ""};
    if (it->second.find("damaged") != std::string::npos) {
      return {DatabaseState::damaged, "database disk image is malformed"};
    }
    return {DatabaseState::good, ""};
  }
  std::optional<std::uint32_t> reparseTag(const std::string& path) override {
    std::lock_guard l(mu);
    if (unknownLinks.count(path)) return std::nullopt;
    if (auto it = reparseTags.find(path); it != reparseTags.end()) return it->second;
    if (links.count(path)) return 0xA000000C;  // IO_REPARSE_TAG_SYMLINK
    if (!exists(path)) return std::nullopt;
    return 0;
  }
  bool askYesNo(const std::string& text, const std::string& caption, unsigned style) override {
    std::lock_guard l(mu);
    calls.push_back("ask");
    bool yes = questions.size() < answers.size() && answers[questions.size()];
    questions.push_back({text, caption, style});
    return yes;
  }
  std::optional<std::string> chooseFile(const std::string& title,
                                        const std::string& folder) override {
    std::lock_guard l(mu);
    std::optional<std::string> pick;
    if (dialogs.size() < chosen.size()) pick = chosen[dialogs.size()];
    dialogs.emplace_back(title, folder);
    return pick;
  }

  HttpResult httpGet(const std::string& url, const std::string& userAgent, std::uint64_t maxBytes,
                     std::int64_t limitMs) override {
    std::function<void(const std::string&)> during;
    {
      std::lock_guard l(mu);
      requests.push_back(url + " " + userAgent);
      requestLimits.push_back(limitMs);
      during = onHttp;
    }
    if (during) during(url);
    std::lock_guard l(mu);
    auto it = http.find(url);
    HttpResult none;
    none.error = "connect: no connection could be made (12029)";
    if (it == http.end()) return none;
    HttpResult r = it->second;
    if (!r.error && r.body.size() > maxBytes) {
      r.body.resize(maxBytes);
      r.tooLong = true;
    }
    r.bytes = r.body.size();
    return r;
  }
  HttpResult httpDownload(const std::string& url, const std::string& userAgent,
                          const std::string& path, std::uint64_t maxBytes,
                          std::int64_t limitMs) override {
    HttpResult r = httpGet(url, userAgent, maxBytes, limitMs);
    std::lock_guard l(mu);
    if (r.error) return r;
    if (exists(path) || blocked(path)) {
      r.error = "create " + path + (exists(path) ? ": The file exists." : ": Access is denied.");
      return r;
    }
    files[path] = r.body;
    r.body.clear();
    return r;
  }
  std::optional<bool> verifyEcdsaP256(const std::string& publicKey, const std::string& message,
                                      const std::string& signature) override {
    std::lock_guard l(mu);
    if (cannotVerify) return std::nullopt;
    return signature == fakeSignature(publicKey, message);
  }
  std::optional<std::string> sha256File(const std::string& path) override {
    std::lock_guard l(mu);
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return fakeDigest(it->second);
  }
  CodeSignature codeSignature(const std::string& path) override {
    std::lock_guard l(mu);
    auto it = signatures.find(path);
    if (it != signatures.end()) return it->second;
    return {exists(path) ? SignatureState::none : SignatureState::unknown, "", "", ""};
  }
  std::optional<std::uint32_t> registryDword(bool machine, const std::string& key,
                                             const std::string& name) override {
    std::lock_guard l(mu);
    auto it = dwords.find(std::string(machine ? "HKLM\\" : "HKCU\\") + key + "\\" + name);
    if (it == dwords.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> localAppDataFolder() override {
    std::lock_guard l(mu);
    return localAppData;
  }
  Handle holdFile(const std::string& path) override {
    std::lock_guard l(mu);
    if (!files.count(path) || heldOpen.count(path)) return 0;
    const Handle h = newHandle();
    heldOpen.insert(path);
    heldFiles[h] = path;
    return h;
  }

 private:
  struct Waiting {
    std::atomic<int>& n;
    explicit Waiting(std::atomic<int>& count) : n(count) { ++n; }
    ~Waiting() { --n; }
  };
  std::condition_variable_any cv;
  Handle nextHandle = 100;
  std::function<void()> exitHandler;
  std::once_flag exitOnce;
  bool loopEnded = false;

  // Answers every listener with a signalled handle, as the system would: the
  // lowest such index, taking an event's signal. Processes stay signalled.
  void dispatch() {
    std::lock_guard l(mu);
    for (auto it = listening.begin(); it != listening.end();) {
      int index = -1;
      bool answer = it->handles.empty();
      for (std::size_t i = 0; i < it->handles.size() && !answer; ++i) {
        Handle h = it->handles[i];
        if (h == 0 || failingWaits.count(h)) {
          answer = true;  // the wait fails
        } else if (exits.count(h) || eventSet[h]) {
          eventSet[h] = false;
          index = int(i);
          answer = true;
        }
      }
      if (!answer) {
        ++it;
        continue;
      }
      startTask([then = std::move(it->then), index] { then(index); });
      it = listening.erase(it);
    }
  }
  Handle newHandle() {
    std::lock_guard l(mu);
    return nextHandle++;
  }
  bool exists(const std::string& path) { return files.count(path) > 0 || dirs.count(path) > 0; }
  bool blocked(const std::string& path) {
    for (const auto& d : readOnlyDirs) {
      if (path.rfind(d + "\\", 0) == 0) return true;
    }
    return false;
  }
  int addEntry(const std::string& kind, const std::string& t, const std::string& tip) {
    std::lock_guard l(mu);
    int id = kind == "separator" ? -1 : int(menu.size()) + 1;
    menu.push_back({kind, t, tip, id});
    return id;
  }
  void runExitOnce() {
    std::call_once(exitOnce, [this] {
      std::function<void()> handler;
      {
        std::lock_guard l(mu);
        handler = exitHandler;
      }
      if (handler) handler();
      ++exitRuns;
      std::lock_guard l(mu);
      loopEnded = true;
      cv.notify_all();
    });
  }
};

// A fake outlives every detached task: it is never destroyed, and stays
// reachable so that leak checks do not count it.
inline FakePlatform& freshFake() {
  static auto* all = new std::vector<FakePlatform*>;
  auto* fake = new FakePlatform;
  all->push_back(fake);
  setPlatform(*fake);
  return *fake;
}

}  // namespace velmo::testing
