// SQLite's check of database files, on real files.

#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

#include "base/reparse_tags.h"
#include "platform/windows/handle.h"
#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"
#include "sqlite3.h"

namespace {

using namespace velmo::wintest;
using velmo::DatabaseState;

constexpr int kPage = 4096;

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << error;
}

// Books as the server keeps them: a table with an index, over some pages.
void makeBooks(const std::string& path, int rows = 2000) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  exec(db,
       "PRAGMA page_size=4096; PRAGMA journal_mode=DELETE;"
       "CREATE TABLE entries(id INTEGER PRIMARY KEY, date TEXT, description TEXT);"
       "CREATE INDEX entries_by_date ON entries(date);");
  exec(db, ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(rows) +
            ") INSERT INTO entries(date, description) SELECT printf('2024-%02d-%02d', i % 12 + 1, "
            "i % 28 + 1), printf('entry %d %s', i, hex(randomblob(40))) FROM n")
               .c_str());
  sqlite3_close(db);
}

std::string readAll(const std::string& path) {
  velmo::WindowsPlatform win;
  return win.readFileTail(path, 1ull << 30).value_or("");
}

void writeAll(const std::string& path, const std::string& bytes) {
  velmo::OwnedFile file(CreateFileW(velmo::widen(path).c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file.get(), bytes.data(), DWORD(bytes.size()), &written, nullptr));
}

// A copy of the books taken in the middle of a write: its rollback journal is hot.
void makeInterruptedWrite(const std::string& books, const std::string& to) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(books.c_str(), &db), SQLITE_OK);
  // A one-page cache makes the write spill into the file before it commits.
  exec(db, "PRAGMA cache_size=1; BEGIN; UPDATE entries SET description = description || 'x';");
  ASSERT_TRUE(CopyFileW(velmo::widen(books).c_str(), velmo::widen(to).c_str(), FALSE));
  ASSERT_TRUE(CopyFileW(velmo::widen(books + "-journal").c_str(),
                        velmo::widen(to + "-journal").c_str(), FALSE));
  exec(db, "ROLLBACK");
  sqlite3_close(db);
}

TEST(Database, CheckTellsGoodDamagedTruncatedAndOtherFiles) {
  velmo::WindowsPlatform win;
  TempFolder dir("database");
  const std::string good = dir /
                           "B\xc3\xbc"
                           "cher app.db";
  makeBooks(good);
  const std::string books = readAll(good);
  ASSERT_GT(books.size(), std::size_t(20 * kPage));

  // Pages of the table and the index overwritten in the middle.
  std::string damaged = books;
  for (int page : {6, 12}) damaged.replace(std::size_t(page) * kPage + 8, 200, 200, '\xA5');
  writeAll(dir / "damaged.db", damaged);
  writeAll(dir / "truncated.db", books.substr(0, books.size() / 2));
  writeAll(dir / "header-only.db", books.substr(0, 16) + std::string(3000, '\x5A'));
  writeAll(dir / "random.db", std::string(9000, '\x3C'));
  writeAll(dir / "empty.db", "");
  writeAll(dir / "short.db", "SQLite format 3");
  makeInterruptedWrite(good, dir / "interrupted.db");
  writeAll(dir / "held.db", books);
  velmo::OwnedFile holder(CreateFileW(velmo::widen(dir / "held.db").c_str(), GENERIC_READ, 0,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(holder);

  struct Case {
    std::string path;
    DatabaseState state;
    const char* detail;  // a part of it; "" for any
  } cases[] = {
      {good, DatabaseState::good, ""},
      {dir / "damaged.db", DatabaseState::damaged, ""},
      {dir / "truncated.db", DatabaseState::damaged, ""},
      {dir / "header-only.db", DatabaseState::damaged, ""},
      {dir / "random.db", DatabaseState::notSqlite, ""},
      {dir / "empty.db", DatabaseState::notSqlite, ""},
      {dir / "short.db", DatabaseState::notSqlite, ""},
      // A write cut off by a crash is no damage: the server rolls it back.
      {dir / "interrupted.db", DatabaseState::unreadable, "rolled back"},
      {dir / "held.db", DatabaseState::unreadable, ""},
      {dir / "missing.db", DatabaseState::unreadable, ""},
      {dir.path, DatabaseState::unreadable, ""},
  };
  for (bool quick : {false, true}) {
    for (const auto& c : cases) {
      velmo::DatabaseCheck check = win.checkDatabase(c.path, quick);
      EXPECT_EQ(int(check.state), int(c.state))
          << c.path << " quick=" << quick << ": " << check.detail;
      EXPECT_NE(check.detail.find(c.detail), std::string::npos) << c.path << ": " << check.detail;
      if (c.state == DatabaseState::good || c.state == DatabaseState::notSqlite) {
        EXPECT_EQ(check.detail, "") << c.path;
      } else {
        EXPECT_NE(check.detail, "") << c.path << ": a reason for the log";
      }
    }
  }
  // Checking changes nothing: the journal of the cut-off write stays hot.
  EXPECT_TRUE(win.statFile(dir / "interrupted.db-journal").size > 0);
  EXPECT_EQ(readAll(dir / "damaged.db"), damaged);
  holder.reset();
}

}  // namespace
