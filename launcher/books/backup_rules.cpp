/*
 * Works out from the dates in backup names when a backup is due, which automatic ones may go, and
 * how to word this for the user. The clock, the names and the file times come in as arguments, and
 * nothing here touches the disk or keeps state between calls. Names pass through parseBackupName
 * into stamps, and dayNumber turns stamps into plain day counts, so that days and weeks compare as
 * integers. backupsToDelete only picks names; deleting them is left to its caller.
 */
#include "books/backup_rules.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <tuple>

#include "books/backup_names.h"

namespace velmo {

namespace {

// The month must be 1 to 12, since it indexes the table.
int daysIn(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// Digits only, exactly `n` of them.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t n) {
  // Callers ask for four digits at most, so the value cannot overflow an int.
  if (at + n > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Plain division rounds toward zero, which would make the period around zero too long: -1 / 7 is
// 0, while floorDiv(-1, 7) is -1.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

auto key(const LocalTime& t) {
  return std::make_tuple(t.year, t.month, t.day, t.hour, t.minute, t.second);
}

}  // namespace

// Days since 1 January 1970, negative before it. For that date itself y is 1969, era 4, yoe 369,
// doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
std::int64_t dayNumber(int year, int month, int day) {
  // Days from civil (Howard Hinnant's algorithm), March-based years.
  const std::int64_t y = std::int64_t(year) - (month <= 2);
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<BackupName> parseBackupName(std::string_view name) {
  // The part before the stamp, made from the product name as backupFileName makes it.
  const std::string sample = backupFileName({2000, 1, 1, 0, 0, 0});
  const std::string head =
      sample.substr(0, sample.size() - std::string("20000101-000000.db").size());
  if (name.substr(0, head.size()) != head) return std::nullopt;
  std::string_view rest = name.substr(head.size());
  // The shortest rest is 18 characters: eight digits, a dash, six digits and ".db".
  if (rest.size() < 18 || rest[8] != '-' || rest.substr(rest.size() - 3) != ".db") {
    return std::nullopt;
  }
  BackupName b;
  auto y = digits(rest, 0, 4), mo = digits(rest, 4, 2), d = digits(rest, 6, 2);
  auto h = digits(rest, 9, 2), mi = digits(rest, 11, 2), s = digits(rest, 13, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  // The month is tested before daysIn uses it. 29 February passes in 2024 and fails in 2023.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > daysIn(*y, *mo) || *h > 23 || *mi > 59 || *s > 59) {
    return std::nullopt;
  }
  b.stamp = {*y, *mo, *d, *h, *mi, *s};
  // What stands between the stamp and ".db": for "20240305-141500-12.db", 21 characters long, it
  // is the three characters "-12". Without a number it is empty.
  std::string_view number = rest.substr(15, rest.size() - 18);
  if (!number.empty()) {
    // "-2", "-3"...: no sign, no leading zero, and never "-1".
    if (number[0] != '-' || number.size() < 2 || number.size() > 5 || number[1] == '0') {
      return std::nullopt;
    }
    auto n = digits(number, 1, number.size() - 1);
    if (!n || *n < 2) return std::nullopt;
    b.number = *n;
  }
  return b;
}

// Within one second the number decides, compared as a number, so "-10" is later than "-9".
bool earlier(const BackupName& a, const BackupName& b) {
  return std::make_tuple(key(a.stamp), a.number) < std::make_tuple(key(b.stamp), b.number);
}

bool backupDue(const DueFacts& f) {
  if (!f.booksThere) return false;
  if (!f.backupMade) return true;
  // A backup dated ahead of the clock is not old enough by this test; only clockBack can make it
  // due.
  const bool oldEnough = f.now >= *f.backupMade && f.now - *f.backupMade >= kDueAge;
  // A clock put back by more than that still lets a backup happen.
  const bool clockBack = f.now + kDueAge <= *f.backupMade;
  // Any difference counts, not only a later time, so books put back from an older file are backed
  // up too. With no write time known from then, they count as written.
  const bool written = !f.booksWrittenThen || f.booksWritten != *f.booksWrittenThen;
  return (oldEnough || clockBack) && written;
}

// Names that do not parse as backups are never returned, so foreign files in the folder stay.
std::set<std::string> backupsToDelete(const std::vector<std::string>& names, const LocalTime& now,
                                      const std::set<std::string>& keep) {
  struct Dated {
    std::string name;
    BackupName at;
  };
  std::vector<Dated> dated;
  for (const auto& n : names) {
    if (auto b = parseBackupName(n)) dated.push_back({n, *b});
  }
  std::sort(dated.begin(), dated.end(),
            [](const Dated& a, const Dated& b) { return earlier(b.at, a.at); });  // newest first
  const std::int64_t today = dayNumber(now.year, now.month, now.day);
  const std::int64_t thisWeek = floorDiv(today + 3, 7);  // weeks from Monday
  // Months counted in one row across years: December 2023 is 24287 and January 2024 is 24288.
  const std::int64_t thisMonth = std::int64_t(now.year) * 12 + now.month - 1;
  // Per kind of period, the periods that already have their newest.
  std::set<std::int64_t> days, weeks, months, years;
  std::set<std::string> remove;
  for (const Dated& d : dated) {
    const LocalTime& t = d.at.stamp;
    const std::int64_t day = dayNumber(t.year, t.month, t.day);
    const std::int64_t week = floorDiv(day + 3, 7);
    const std::int64_t month = std::int64_t(t.year) * 12 + t.month - 1;
    // Names the caller wants kept stay, and so do stamps ahead of the clock.
    bool kept = keep.count(d.name) > 0 || key(t) > key(now);
    // Each rule takes the newest of its period; a file can be the newest of several.
    if (day > today - 14 && day <= today && days.insert(day).second) kept = true;
    if (week > thisWeek - 8 && week <= thisWeek && weeks.insert(week).second) kept = true;
    if (month > thisMonth - 12 && month <= thisMonth && months.insert(month).second) kept = true;
    if (t.year <= now.year && years.insert(t.year).second) kept = true;
    if (!kept) remove.insert(d.name);
  }
  return remove;
}

std::string cleanUpLine(const CleanUp& c) {
  std::string line = "automatic backups cleaned up: " + std::to_string(c.removed) + " removed, " +
                     std::to_string(c.kept) + " kept";
  if (c.kept > 0 && !c.oldestName.empty()) line += ", the oldest kept " + c.oldestName;
  if (c.stuck > 0) line += "; " + std::to_string(c.stuck) + " could not be deleted";
  return line;
}

std::string cleanUpBalloonText(const CleanUp& c) {
  std::string text = "The clean-up of automatic backups removed " + std::to_string(c.removed) +
                     " older ones and kept " + std::to_string(c.kept);
  if (c.oldestKept) text += ", the oldest from " + dateText(c.oldestKept->stamp);
  return text + ". Backups outside the Automatic folder are never removed.";
}

// Counts calendar days, not spans of 24 hours: 23:50 seen at 00:10 is already "yesterday at
// 23:50".
std::string whenText(const LocalTime& at, const LocalTime& now) {
  const std::int64_t days =
      dayNumber(now.year, now.month, now.day) - dayNumber(at.year, at.month, at.day);
  char clock[8];
  // The remainders hold each part to two digits and a sign, so the text fits the buffer.
  std::snprintf(clock, sizeof clock, "%02d:%02d", at.hour % 100, at.minute % 100);
  if (days <= 0) return std::string("today at ") + clock;
  if (days == 1) return std::string("yesterday at ") + clock;
  return std::to_string(days) + " days ago";
}

std::string lastBackupLine(const std::optional<LocalTime>& at, const LocalTime& now) {
  return at ? "Last backup: " + whenText(*at, now) : "No backup yet";
}

std::string lastBackupLine(const std::optional<LocalTime>& at,
                           const std::optional<std::string>& failedWhy, const LocalTime& now) {
  if (!failedWhy) return lastBackupLine(at, now);
  // A failure recorded without a reason still gets a sentence.
  const std::string why = failedWhy->empty() ? "the backup could not be made" : *failedWhy;
  return "Last backup failed: " + why +
         (at ? " (last good one: " + whenText(*at, now) + ")" : std::string());
}

std::string dateText(const LocalTime& at) {
  static const char* months[] = {"January",   "February", "March",    "April",
                                 "May",       "June",     "July",     "August",
                                 "September", "October",  "November", "December"};
  char text[64];
  // The month is checked before it indexes the names; one out of range prints as "?".
  std::snprintf(text, sizeof text, "%d %s %d at %02d:%02d", at.day,
                at.month >= 1 && at.month <= 12 ? months[at.month - 1] : "?", at.year,
                at.hour % 100, at.minute % 100);
  return text;
}

}  // namespace velmo
