#pragma once
// Files and folders of the double: paths in maps, with the faults a test sets
// (folders that refuse writes, files held open, links, a full disk).

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fake/core.h"

namespace velmo::testing {

class FakeFiles : public virtual FakeCore {
 public:
  std::map<std::string, std::string> files;         // path -> contents
  std::set<std::string> privateFiles;               // made with writeNewPrivateFile
  std::map<std::string, std::uint64_t> writeTimes;  // path -> last-write time (0 when unset)
  std::set<std::string> dirs;
  std::set<std::string> readOnlyDirs;  // appends and creates below fail
  std::vector<std::string> madeDirs;
  std::vector<std::string> truncated;              // createOutputFile calls in order
  std::set<std::string> unreadableFolders;         // listFolder fails for these
  std::map<std::string, std::uint64_t> freeBytes;  // folder -> free bytes
  std::function<void(const std::string&)> onAppend;
  std::function<CopyResult(const std::string&, const std::string&)> onCopy;
  std::function<void(const std::string&)> onRemove;  // runs after removeFile
  // Runs inside statFile, readFileTail and listFolder, before they answer.
  std::function<void(const std::string&)> onDisk;
  std::function<Error(const std::string&, const std::string&)> onRename;  // an error fails it
  std::map<std::string, std::vector<std::string>> holders;                // programsHolding answers
  std::vector<std::string> holderLookups;                                 // programsHolding calls
  // Open in another program that shares all but deleting: not copied, renamed or removed.
  std::set<std::string> heldOpen;
  // Open in another program that shares nothing: not opened either.
  std::set<std::string> heldAlone;
  std::set<std::string> denied;  // files the system refuses to open (a security program's block)
  std::vector<std::pair<std::string, OpenAs>> openChecks;  // tryOpen calls
  std::map<Handle, std::string> heldFiles;                 // holdFile handles not closed
  std::set<std::string> links;         // names that are symbolic links (unless reparseTags says)
  std::set<std::string> unknownLinks;  // names whose reparse tag cannot be read
  std::map<std::string, std::uint32_t> reparseTags;  // names with this reparse tag
  std::vector<std::string> drives{"C:\\"};           // driveRoots answers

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
  NewName writeNewPrivateFile(const std::string& path, const std::string& bytes) override {
    NewName made = writeNewFile(path, bytes);
    std::lock_guard l(mu);
    if (!made.error) privateFiles.insert(path);
    return made;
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
  Handle holdFile(const std::string& path) override {
    std::lock_guard l(mu);
    if (!files.count(path) || heldOpen.count(path)) return 0;
    const Handle h = newHandle();
    heldOpen.insert(path);
    heldFiles[h] = path;
    return h;
  }
  std::optional<std::uint32_t> reparseTag(const std::string& path) override {
    std::lock_guard l(mu);
    if (unknownLinks.count(path)) return std::nullopt;
    if (auto it = reparseTags.find(path); it != reparseTags.end()) return it->second;
    if (links.count(path)) return 0xA000000C;  // IO_REPARSE_TAG_SYMLINK
    if (!exists(path)) return std::nullopt;
    return 0;
  }
  std::optional<std::uint64_t> freeSpace(const std::string& folder) override {
    std::lock_guard l(mu);
    auto it = freeBytes.find(folder);
    if (it == freeBytes.end()) return std::nullopt;
    return it->second;
  }

  std::vector<std::string> driveRoots() override {
    std::lock_guard l(mu);
    return drives;
  }

 protected:
  bool exists(const std::string& path) { return files.count(path) > 0 || dirs.count(path) > 0; }
  bool blocked(const std::string& path) {
    for (const auto& d : readOnlyDirs) {
      if (path.rfind(d + "\\", 0) == 0) return true;
    }
    return false;
  }
};

}  // namespace velmo::testing
