#include "books/good_backups.h"

#include <algorithm>

#include "base/decimal.h"
#include "base/paths.h"
#include "platform/platform.h"
#include "state.h"

namespace velmo {

namespace {

// A record far larger than years of backups make; only its end is read.
constexpr std::uint64_t kRecordWindow = 4u << 20;

// Fields separated by tabs, which no Windows file name can hold.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == line.npos ? line.npos : tab - start));
    if (tab == line.npos) return out;
    start = tab + 1;
  }
}

}  // namespace

std::string goodBackupsFile() {
  return joinPath({dataDir, "good-backups.txt"});
}

std::string goodBackupLine(const GoodBackup& e) {
  return std::string(e.automatic ? "automatic" : "manual") + "\t" + std::to_string(e.size) + "\t" +
         std::to_string(e.lastWrite) + "\t" + std::to_string(e.booksWritten) + "\t" + e.path + "\n";
}

std::vector<GoodBackup> parseGoodBackups(std::string_view text) {
  std::vector<GoodBackup> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A line without its end may be one being written: not yet an entry.
    if (end == text.npos) break;
    std::vector<std::string_view> f = fields(text.substr(start, end - start));
    start = end + 1;
    if (f.size() != 5 || (f[0] != "automatic" && f[0] != "manual") || f[4].empty()) continue;
    auto size = decimalNumber(f[1]), lastWrite = decimalNumber(f[2]), books = decimalNumber(f[3]);
    if (!size || !lastWrite || !books) continue;
    out.push_back({std::string(f[4]), *size, *lastWrite, *books, f[0] == "automatic"});
  }
  return out;
}

bool recordGoodBackup(const std::string& path, std::uint64_t booksWritten, bool automatic) {
  const FileStatus status = sys().statFile(path);
  if (!status.ok || status.directory) return false;
  return sys().appendFile(goodBackupsFile(), goodBackupLine({path, status.size, status.lastWrite,
                                                             booksWritten, automatic}));
}

std::optional<GoodBackup> newestGoodBackup(bool automaticOnly) {
  auto text = sys().readFileTail(goodBackupsFile(), kRecordWindow + 1);
  if (!text) return std::nullopt;
  std::string_view view = *text;
  // A window that starts inside the file starts inside a line: drop that part.
  if (text->size() > kRecordWindow) view.remove_prefix(std::min(view.find('\n') + 1, view.size()));
  const std::vector<GoodBackup> entries = parseGoodBackups(view);
  // In the order they were made, whatever the clock said meanwhile.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (automaticOnly && !it->automatic) continue;
    const FileStatus now = sys().statFile(it->path);
    if (now.ok && !now.directory && now.size == it->size && now.lastWrite == it->lastWrite) {
      return *it;
    }
  }
  return std::nullopt;
}

}  // namespace velmo
