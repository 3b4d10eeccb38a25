#include "server/error_tail.h"

#include <algorithm>
#include <deque>

#include "base/log.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "platform/platform.h"
#include "state.h"

namespace velmo {

namespace {

// The last meaningful lines, as they stand in the text.
struct Kept {
  std::deque<std::string_view> lines;
  bool firstIsCut = false;  // the first of them is the part of a line the text starts inside
};

bool meaningful(std::string_view line) {
  return !trimSpace(line).empty() && line.find("ExperimentalWarning") == std::string_view::npos &&
         line.find("trace-warnings") == std::string_view::npos;
}

Kept keptLines(std::string_view text, bool startsInsideALine) {
  Kept kept;
  std::size_t start = 0;
  for (bool first = true; start <= text.size(); first = false) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // A carriage return is white space to the test, and removed later.
    if (!meaningful(line)) continue;
    kept.lines.push_back(line);
    if (first && startsInsideALine) kept.firstIsCut = true;
    if (kept.lines.size() > 8) {
      kept.lines.pop_front();
      kept.firstIsCut = false;
    }
  }
  return kept;
}

// Only the lines that stay are made fit for a box: a huge file's other lines
// cost no more than finding their ends.
std::string joined(const Kept& kept) {
  std::string out;
  for (std::size_t i = 0; i < kept.lines.size(); ++i) {
    std::string line(kept.lines[i]);
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    if (i == 0 && kept.firstIsCut) line.insert(0, "\u2026");
    if (!out.empty()) out += '\n';
    out += boxLine(line);
  }
  return out;
}

}  // namespace

std::string lastErrorLines(std::string_view text, bool startsInsideALine) {
  return joined(keptLines(text, startsInsideALine));
}

std::string errorFilePath() {
  return joinPath({dataDir, "server-errors.log"});
}

std::string previousErrorFilePath() {
  return joinPath({dataDir, "server-errors.previous.log"});
}

void keepPreviousErrors() {
  if (!sys().statFile(errorFilePath()).ok) return;
  sys().removeFile(previousErrorFilePath());
  // When it cannot move (still open somewhere), the new start's file replaces it as before.
  if (NewName moved = sys().renameToNew(errorFilePath(), previousErrorFilePath()); moved.error) {
    logf("server-errors.log could not be kept as server-errors.previous.log: %v", moved.error);
  }
}

std::string serverTail(const std::shared_ptr<ServerProcess>& server) {
  if (!server || server->errorsFresh) return tailErrors();
  return "(The server's messages could not be written to " + errorFilePath() + " for this start.)";
}

std::string tailErrors() {
  Kept kept;
  std::optional<std::string> tail;  // what kept's lines stand in
  for (std::uint64_t window : {tailWindowBytes, tailWideWindowBytes}) {
    // One byte more than the window tells whether the window starts at a line start.
    tail = sys().readFileTail(errorFilePath(), window + 1);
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
  return joined(kept);
}

}  // namespace velmo
