#include "error_tail.h"

#include <algorithm>
#include <deque>

#include "paths.h"
#include "platform/platform.h"
#include "state.h"
#include "unicode.h"

namespace velmo {

namespace {

struct Kept {
  std::deque<std::string> lines;
  bool firstIsCut = false;  // the first of them is the part of a line the text starts inside
};

Kept keptLines(std::string_view text, bool startsInsideALine) {
  Kept kept;
  std::size_t start = 0;
  for (bool first = true; start <= text.size(); first = false) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    start = end + 1;
    if (trimSpace(line).empty() || line.find("ExperimentalWarning") != std::string::npos ||
        line.find("trace-warnings") != std::string::npos) {
      continue;
    }
    const bool cut = first && startsInsideALine;
    kept.lines.push_back(boxLine(cut ? "\u2026" + line : line));
    if (cut) kept.firstIsCut = true;
    if (kept.lines.size() > 8) {
      kept.lines.pop_front();
      kept.firstIsCut = false;
    }
  }
  return kept;
}

std::string joined(const std::deque<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace

std::string lastErrorLines(std::string_view text, bool startsInsideALine) {
  return joined(keptLines(text, startsInsideALine).lines);
}

std::string errorFilePath() {
  return joinPath({dataDir, "server-errors.log"});
}

std::string tailErrors() {
  Kept kept;
  for (std::uint64_t window : {tailWindowBytes, tailWideWindowBytes}) {
    // One byte more than the window tells whether the window starts at a line start.
    auto tail = sys().readFileTail(errorFilePath(), window + 1);
    if (!tail) return {};
    std::string_view text = *tail;
    bool inside = false;
    if (text.size() > window) {
      inside = text.front() != '\n';
      text.remove_prefix(1);
    }
    kept = keptLines(text, inside);
    // The cut line is one of the eight: the lines before it are further back.
    if (!kept.firstIsCut) break;
  }
  return joined(kept.lines);
}

}  // namespace velmo
