// SQLite's own check of a database file. SQLite is compiled into the launcher
// (third_party/sqlite).

#include <cstring>

#include "platform/windows/handle.h"
#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"
#include "sqlite3.h"

namespace velmo {

namespace {

constexpr char kHeader[] = "SQLite format 3";  // and its NUL: 16 bytes
constexpr int kBusyMs = 10'000;                // a writer's commit is over long before
constexpr int kMessagesShown = 3;

// Owns a connection; closed even when statements are left unfinalized.
struct Connection {
  sqlite3* db = nullptr;
  ~Connection() { sqlite3_close_v2(db); }
};

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

DatabaseCheck verdict(DatabaseState state, std::string detail) {
  return {state, std::move(detail)};
}

// A failing call: damage where SQLite says so, else a check that could not be made.
DatabaseCheck failure(int code, sqlite3* db) {
  std::string said = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  switch (code & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return verdict(DatabaseState::damaged, said);
    case SQLITE_READONLY:
      // A hot journal: a write that was cut off, which only a writer rolls back.
      if (code == SQLITE_READONLY_ROLLBACK) {
        return verdict(DatabaseState::unreadable,
                       "a write that was cut off must be rolled back first (" + said + ")");
      }
      return verdict(DatabaseState::unreadable, said);
    default:
      return verdict(DatabaseState::unreadable, said);
  }
}

}  // namespace

DatabaseCheck WindowsPlatform::checkDatabase(const std::string& path, bool quick) {
  {
    OwnedFile file(CreateFileW(widen(path).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return verdict(DatabaseState::unreadable, systemMessage(GetLastError()));
    char header[sizeof kHeader] = {};
    DWORD got = 0;
    if (!ReadFile(file.get(), header, sizeof header, &got, nullptr)) {
      return verdict(DatabaseState::unreadable, systemMessage(GetLastError()));
    }
    if (got < sizeof header || std::memcmp(header, kHeader, sizeof header) != 0) {
      return verdict(DatabaseState::notSqlite, "");
    }
  }
  Connection c;
  // Read-only and no URI: the path is a file name and nothing else, and the
  // file is never written (a hot journal is then reported, not rolled back).
  int rc =
      sqlite3_open_v2(path.c_str(), &c.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return failure(rc, c.db);
  sqlite3_extended_result_codes(c.db, 1);
  sqlite3_busy_timeout(c.db, kBusyMs);
  Statement s;
  rc = sqlite3_prepare_v2(c.db, quick ? "PRAGMA quick_check" : "PRAGMA integrity_check", -1,
                          &s.stmt, nullptr);
  if (rc != SQLITE_OK) return failure(rc, c.db);
  std::string found;
  int rows = 0;
  bool ok = false;
  while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, 0));
    const std::string line = text != nullptr ? text : "";
    ok = ++rows == 1 && line == "ok";
    if (rows <= kMessagesShown) found += (found.empty() ? "" : "; ") + line;
  }
  if (rc != SQLITE_DONE) return failure(rc, c.db);
  if (ok && rows == 1) return verdict(DatabaseState::good, "");
  return verdict(DatabaseState::damaged, found.empty() ? "the check gave no answer" : found);
}

}  // namespace velmo
