#include "books/backup_names.h"

#include <cstdio>

#include "base/paths.h"
#include "base/unicode.h"
#include "constants.h"

namespace velmo {

namespace {

// A bound for a folder where every name looks taken; nobody makes a thousand
// backups in one second.
constexpr int kMostNames = 1000;

}  // namespace

std::string backupFileName(const LocalTime& t, int number) {
  std::string base(appName);
  for (char& c : base) {
    if (c == ' ') c = '-';
  }
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  std::string name = toLower(base) + "-" + stamp;
  if (number > 1) name += "-" + std::to_string(number);
  return name + ".db";
}

FreeName takeFreeName(const std::string& folder, const LocalTime& stamp,
                      const std::function<NewName(const std::string&)>& take) {
  Error last;
  for (int number = 1; number <= kMostNames; ++number) {
    const std::string path = joinPath({folder, backupFileName(stamp, number)});
    NewName got = take(path);
    if (!got.error) return {path, std::nullopt};
    // Some refusals mean a taken name in other words (a folder of that name,
    // a file that is being deleted): whatever is there counts as taken.
    if (!got.taken && !sys().statFile(path).ok) return {"", got.error, got.noSpace};
    last = got.error;
  }
  return {"", last};
}

}  // namespace velmo
