#include "base/log.h"

#include <cstdio>

#include "base/paths.h"
#include "base/unicode.h"
#include "constants.h"
#include "state.h"

namespace velmo {

std::mutex logMu;

namespace {

// Whatever an argument holds (the first command-line argument can hold a line
// feed), its record stays one line and reads in order: control characters,
// line separators and bidirectional controls are written escaped. Backslashes
// stay as they are, so that paths still read as paths.
void appendEscaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    std::size_t len = decodeUtf8(text, i, c);
    if (len == 0) {
      out += text[i++];  // a stray byte, never a line break
      continue;
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || isBidiOrLineControl(c)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, c < 0x80 ? "\\x%02x" : "\\u%04x", unsigned(c));
      out += hex;
    } else {
      out += text.substr(i, len);
    }
    i += len;
  }
}

}  // namespace

std::string formatMessage(std::string_view format, const std::vector<LogArg>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
    } else if (next < args.size()) {
      appendEscaped(out, args[next++].text);
    } else {
      out += "%!";
      out += verb;
      out += "(MISSING)";
    }
  }
  return out;
}

std::string timeStamp(const LocalTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

void writeLog(std::string_view format, const std::vector<LogArg>& args) {
  std::lock_guard lock(logMu);
  // Opened, written in one write and closed per line, so other processes can
  // append too and the file can be read or moved between lines.
  std::string line = timeStamp(sys().localTime()) + " " + formatMessage(format, args) + "\n";
  sys().appendFile(joinPath({dataDir, "launcher.log"}), line);
}

void msg(const std::string& text, unsigned icon) {
  constexpr unsigned foregroundTopmost = 0x50000;  // MB_SETFOREGROUND | MB_TOPMOST
  sys().messageBox(text, appName, icon | foregroundTopmost);
}

}  // namespace velmo
