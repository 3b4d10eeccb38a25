#include "readiness.h"

#include <deque>

#include "constants.h"
#include "damaged_books.h"
#include "log.h"
#include "paths.h"
#include "server.h"
#include "state.h"
#include "unicode.h"

namespace velmo {

std::string url() {
  return std::string("http://localhost:") + port;
}

bool waitPort(bool want, int timeoutMs) {
  const std::int64_t deadline = sys().steadyMs() + timeoutMs;
  while (sys().steadyMs() < deadline) {
    if (portOpen() == want) return true;
    sys().sleepMs(300);
  }
  return portOpen() == want;
}

namespace {

// A NUL blanks a whole box; other control characters and the bidirectional
// embeddings, overrides and isolates can hide or reorder the text around them.
bool unfitForBox(char32_t c) {
  return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

std::string boxLine(std::string_view line) {
  std::string out;
  std::size_t chars = 0, run = 0, cut = 0;
  for (std::size_t i = 0; i < line.size();) {
    char32_t c;
    std::size_t len = decodeUtf8(line, i, c);
    if (len == 0) c = 0xFFFD;  // not UTF-8: one byte, which Windows shows as U+FFFD
    const std::size_t nextRun = c == ' ' ? 0 : run + (c == '\t' ? 8 : 1);
    if (chars + 1 > tailLineChars || nextRun > tailRunColumns) {
      out.resize(cut);  // after a whole character, never inside one
      return out + "\u2026";
    }
    if (len == 0) {
      out += line[i++];
    } else {
      out += unfitForBox(c) ? std::string_view("\uFFFD") : line.substr(i, len);
      i += len;
    }
    ++chars;
    run = nextRun;
    // The last place where "…" still fits.
    if (chars < tailLineChars && run < tailRunColumns) cut = out.size();
  }
  return out;
}

}  // namespace

std::string lastErrorLines(std::string_view text) {
  std::deque<std::string> kept;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line;
    for (char c : text.substr(start, end - start)) {
      if (c != '\r') line += c;
    }
    if (!trimSpace(line).empty() && line.find("ExperimentalWarning") == std::string::npos &&
        line.find("trace-warnings") == std::string::npos) {
      kept.push_back(boxLine(line));
      if (kept.size() > 8) kept.pop_front();
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& line : kept) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::string errorFilePath() {
  return joinPath({dataDir, "server-errors.log"});
}

std::string tailErrors() {
  // One byte more than the window tells whether the window starts at a line start.
  auto tail = sys().readFileTail(errorFilePath(), tailWindowBytes + 1);
  if (!tail) return {};
  std::string_view text = *tail;
  // A window that starts inside the file starts inside a line: drop that part.
  if (tail->size() > tailWindowBytes) {
    std::size_t nl = text.find('\n');
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return lastErrorLines(text);
}

bool ensureServer() {
  if (portOpen()) return true;
  if (Error e = startServer()) {
    msg(std::string(appName) + " could not start:\n\n" + *e, iconError);
    return false;
  }
  sys().traySetTooltip(std::string(appName) + " - starting...");
  if (waitPort(true, 90'000)) {
    sys().traySetTooltip(std::string(appName) + " - running at " + url());
    return true;
  }
  const std::string opening = std::string(appName) + " could not start.\n\n" + tailErrors();
  if (offerRestoreOfDamagedBooks(opening, iconError)) return false;
  msg(opening +
          "\n\nPlease run the latest setup again. Your books are not affected. If it still does "
          "not start, send the file " +
          errorFilePath() + " to " + supportAddress + ".",
      iconError);
  return false;
}

}  // namespace velmo
