#pragma once
// The launcher's own log (launcher.log in the data folder, one time-stamped
// line per event, only ever appended to) and the message box.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace velmo {

// One argument of a log format: %s text, %d integer, %v its natural text
// ("<nil>" for an absent error).
struct LogArg {
  std::string text;
  LogArg(std::string_view s) : text(s) {}
  LogArg(const std::string& s) : text(s) {}
  LogArg(const char* s) : text(s) {}
  LogArg(int v) : text(std::to_string(v)) {}
  LogArg(long v) : text(std::to_string(v)) {}
  LogArg(long long v) : text(std::to_string(v)) {}
  LogArg(unsigned v) : text(std::to_string(v)) {}
  LogArg(unsigned long v) : text(std::to_string(v)) {}
  LogArg(unsigned long long v) : text(std::to_string(v)) {}
  LogArg(const Error& e) : text(e ? *e : "<nil>") {}
};

std::string formatMessage(std::string_view format, const std::vector<LogArg>& args);
std::string timeStamp(const LocalTime& t);  // 2026-12-21 08:30:05

// Serialises writers of launcher.log. Nothing takes another lock while holding it.
extern std::mutex logMu;

void writeLog(std::string_view format, const std::vector<LogArg>& args);

template <typename... Args>
void logf(std::string_view format, const Args&... args) {
  writeLog(format, {LogArg(args)...});
}

// A modal box captioned with the product name; returns when the user closes it.
void msg(const std::string& text, unsigned icon);

}  // namespace velmo
