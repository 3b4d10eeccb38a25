/*
 * Handles Windows paths purely as text, without asking the disk. volumeLength finds the drive or
 * share in front, which ".." can never remove, and cleanPath resolves the rest part by part. The
 * joining, the parent folder and the comparison build on cleanPath.
 */
#include "base/paths.h"

#include <vector>

#include "base/unicode.h"

namespace velmo {

namespace {

bool isSep(char c) {
  return c == '\\' || c == '/';
}

// "C:" or "\\server\share"; empty when the path has neither.
std::size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    return 2;
  }
  if (p.size() >= 3 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2])) {
    std::size_t i = 2;
    while (i < p.size() && !isSep(p[i])) ++i;  // server
    // A server without a share after it is no volume.
    if (i >= p.size()) return 0;
    ++i;
    while (i < p.size() && !isSep(p[i])) ++i;  // share
    return i;
  }
  return 0;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  std::size_t vol = volumeLength(path);
  std::string volume(path.substr(0, vol));
  for (char& c : volume) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(vol);
  bool rooted = !rest.empty() && isSep(rest[0]);
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i])) ++i;
    std::size_t start = i;
    while (i < rest.size() && !isSep(rest[i])) ++i;
    std::string_view part = rest.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Takes back the part before it. At the root there is nothing to take back and it is
      // dropped, while a relative path keeps it: C:\a\..\..\b gives C:\b, but ..\b stays.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = volume;
  if (rooted) out += '\\';
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '\\';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    // Skipped, so that an empty first part does not put a separator in front and make a relative
    // path rooted.
    if (part.empty()) continue;
    if (!joined.empty()) joined += '\\';
    joined += part;
  }
  return joined.empty() ? std::string() : cleanPath(joined);
}

std::string dirOf(std::string_view path) {
  std::size_t vol = volumeLength(path);
  std::size_t i = path.size();
  while (i > vol && !isSep(path[i - 1])) --i;
  std::string dir = cleanPath(path.substr(0, i));
  // C:x has no separator after the drive, so its folder is the current one on that drive, written
  // "C:.".
  if (i == vol && vol > 0) return std::string(path.substr(0, vol)) + ".";
  return dir;
}

bool isAbsolutePath(std::string_view path) {
  std::size_t vol = volumeLength(path);
  if (vol == 0) return false;
  // A drive needs a separator after it, since C:x depends on the drive's current folder; a share
  // is absolute by itself.
  if (path[0] != '\\' && path[0] != '/') return vol < path.size() && isSep(path[vol]);
  return true;
}

bool samePath(std::string_view a, std::string_view b) {
  return toUpper(cleanPath(a)) == toUpper(cleanPath(b));
}

}  // namespace velmo
