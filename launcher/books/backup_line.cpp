#include "books/backup_line.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "books/backup_record.h"
#include "books/backup_rules.h"
#include "books/good_backups.h"
#include "platform/platform.h"

namespace velmo {

namespace {

struct LineFacts {
  std::optional<std::uint64_t> good;     // when the newest good backup was made
  std::optional<std::string> failedWhy;  // the newest attempt failed after it
};

std::mutex lineMu;
int lineItem = -1;                 // none until the menu has its line
std::optional<LineFacts> known;    // none until they were first read
std::atomic<bool> reading{false};  // one read at a time; a slow folder is not read twice
std::atomic<bool> again{false};    // asked for while one was under way: read once more after it

std::string lineText(const std::optional<LineFacts>& facts) {
  if (!facts) return kBackupLineUnknown;
  const std::optional<LocalTime> good =
      facts->good ? std::optional(sys().localTimeAt(*facts->good)) : std::nullopt;
  return lastBackupLine(good, facts->failedWhy, sys().localTime());
}

LineFacts readFacts() {
  LineFacts facts;
  const auto newest = newestGoodBackup();
  if (newest) facts.good = newest->lastWrite;
  const BackupRecord record = loadBackupRecord();
  if (record.failedAt != 0 && (!newest || record.failedAt > newest->lastWrite)) {
    facts.failedWhy = record.failedWhy;
  }
  return facts;
}

void show() {
  int item;
  std::string text;
  {
    std::lock_guard lock(lineMu);
    item = lineItem;
    text = lineText(known);
  }
  if (item >= 0) sys().traySetItemTitle(item, text);
}

}  // namespace

void startBackupLine(int item) {
  {
    std::lock_guard lock(lineMu);
    lineItem = item;
  }
  refreshBackupLine();
}

void backupLineOnMenuOpen() {
  show();  // today's clock on the facts last known
  refreshBackupLine();
}

void forgetBackupLine() {
  std::lock_guard lock(lineMu);
  lineItem = -1;
  known.reset();
  reading = false;
  again = false;
}

void refreshBackupLine() {
  {
    std::lock_guard lock(lineMu);
    if (lineItem < 0) return;  // no menu: a "--backup" process
  }
  again = true;
  if (reading.exchange(true)) return;
  sys().startTask([] {
    do {
      again = false;
      const LineFacts facts = readFacts();
      {
        std::lock_guard lock(lineMu);
        known = facts;
      }
      show();
      reading = false;
      // A backup that ended during the read is in the next one.
    } while (again && !reading.exchange(true));
  });
}

}  // namespace velmo
