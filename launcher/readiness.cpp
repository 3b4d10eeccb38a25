#include "readiness.h"

#include <deque>

#include "constants.h"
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
      kept.push_back(std::move(line));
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
  msg(std::string(appName) + " could not start.\n\n" + tailErrors() +
          "\n\nPlease run the latest setup again. Your books are not affected. If it still does "
          "not start, send the file " +
          errorFilePath() + " to " + supportAddress + ".",
      iconError);
  return false;
}

}  // namespace velmo
