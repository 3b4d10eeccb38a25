/*
 * Turns a bare program name into a full path by walking the PATH folders in order and trying the
 * name with the PATHEXT endings. The first folder that holds the program settles the answer: when
 * that match is relative, or a different file in the current folder would win over it, the result
 * is "" and no later folder is tried.
 */
#include "base/program_search.h"

#include <vector>

#include "base/paths.h"
#include "base/unicode.h"
#include "platform/platform.h"

namespace velmo {

namespace {

// Lower-cased and each with its dot: ".COM;;EXE" gives ".com" and ".exe", the empty piece being
// dropped.
std::vector<std::string> extensions() {
  std::vector<std::string> exts;
  std::string list = sys().getEnv("PATHEXT").value_or("");
  if (list.empty()) return {".com", ".exe", ".bat", ".cmd"};
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string ext = toLower(list.substr(start, end - start));
    if (!ext.empty()) exts.push_back(ext[0] == '.' ? ext : "." + ext);
    start = end + 1;
  }
  return exts;
}

// PATH entries split at ";" outside double quotes, quotes removed.
std::vector<std::string> pathFolders() {
  std::vector<std::string> dirs;
  std::string path = sys().getEnv("PATH").value_or("");
  std::string dir;
  bool quoted = false;
  for (char c : path) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      dirs.push_back(dir);
      dir.clear();
    } else {
      dir += c;
    }
  }
  // The last entry has no ";" after it. An empty PATH thus gives one empty entry, which findOnPath
  // skips.
  dirs.push_back(dir);
  return dirs;
}

bool isProgramFile(const std::string& path) {
  FileStatus st = sys().statFile(path);
  return st.ok && !st.directory;
}

std::string findExecutable(const std::string& file, const std::vector<std::string>& exts) {
  // A dot counts only after the last separator: in "C:\tools.d\app" the dot is at 8 and the
  // separator at 10, so "app" has no ending of its own.
  std::size_t dot = file.rfind('.');
  std::size_t sep = file.find_last_of(":\\/");
  bool hasExt = dot != std::string::npos && (sep == std::string::npos || dot > sep);
  if (hasExt && isProgramFile(file)) return file;
  for (const auto& ext : exts) {
    if (isProgramFile(file + ext)) return file + ext;
  }
  return {};
}

}  // namespace

std::string findOnPath(const std::string& name) {
  const auto exts = extensions();
  std::string inCurrent;
  if (!sys().getEnv("NoDefaultCurrentDirectoryInExePath")) {
    inCurrent = findExecutable(".\\" + name, exts);
  }
  for (const auto& dir : pathFolders()) {
    if (dir.empty()) continue;
    std::string found = findExecutable(joinPath({dir, name}), exts);
    if (found.empty()) continue;
    // A relative PATH entry resolves against the current folder too.
    if (!isAbsolutePath(found)) return {};
    // inCurrent starts with ".\", so it is made absolute before comparing. When the PATH lists the
    // current folder itself, both are the same file and the match stands.
    if (!inCurrent.empty() && !samePath(joinPath({sys().currentDir(), inCurrent}), found)) {
      return {};
    }
    return found;
  }
  return {};
}

}  // namespace velmo
