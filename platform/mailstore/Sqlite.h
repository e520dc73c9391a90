// A thin RAII layer over SQLite for the mail store's index (private).
#pragma once

#include "MailStore.h"

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::mailstore_detail {

class TStatement {
 public:
  // A failed prepare throws, so a TStatement that exists always holds a prepared statement; only
  // the first SQL statement in sql is prepared.
  TStatement(sqlite3* db, std::string_view sql) : FDb(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &FStmt, nullptr) != SQLITE_OK)
      throw EMailStoreError(std::string("index: cannot prepare statement: ") + sqlite3_errmsg(db));
  }
  ~TStatement() { sqlite3_finalize(FStmt); }
  TStatement(const TStatement&) = delete;
  TStatement& operator=(const TStatement&) = delete;

  // Parameter indexes are 1-based, as in SQLite.
  TStatement& Bind(int i, int64_t v) {
    Check(sqlite3_bind_int64(FStmt, i, v));
    return *this;
  }
  TStatement& Bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so v may end right after the call.
    Check(sqlite3_bind_text(FStmt, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
  }
  TStatement& Bind(int i, const char* v) { return Bind(i, std::string_view(v)); }
  TStatement& Bind(int i, const std::string& v) { return Bind(i, std::string_view(v)); }
  // True while a row is there.
  bool Step() {
    int rc = sqlite3_step(FStmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw EMailStoreError(std::string("index: ") + sqlite3_errmsg(FDb));
  }
  // Steps until done and discards any rows.
  void Run() {
    while (Step()) {
    }
  }
  // This must come before a statement is run again; bindings go back to NULL.
  void Reset() {
    sqlite3_reset(FStmt);
    sqlite3_clear_bindings(FStmt);
  }
  int64_t Int(int col) const { return sqlite3_column_int64(FStmt, col); }
  bool IsNull(int col) const { return sqlite3_column_type(FStmt, col) == SQLITE_NULL; }
  std::string Text(int col) const {
    const unsigned char* p = sqlite3_column_text(FStmt, col);
    // The byte count is read after the text pointer, and embedded NUL bytes are kept.
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(FStmt, col)))
             : std::string();
  }

 private:
  void Check(int rc) {
    if (rc != SQLITE_OK) throw EMailStoreError(std::string("index: cannot bind: ") + sqlite3_errmsg(FDb));
  }
  sqlite3* FDb;
  sqlite3_stmt* FStmt = nullptr;
};

inline void Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string text = error ? error : "unknown error";
    sqlite3_free(error);
    throw EMailStoreError("index: " + text);
  }
}

// BEGIN IMMEDIATE ... COMMIT; rolled back when not committed.
class TTransaction {
 public:
  // BEGIN IMMEDIATE takes the write lock at the start, so a busy database throws here rather than
  // partway through the work.
  explicit TTransaction(sqlite3* db) : FDb(db) { Exec(db, "BEGIN IMMEDIATE"); }
  ~TTransaction() {
    // The rollback result is ignored because a destructor must not throw; this also runs during
    // unwinding after an exception.
    if (!FDone) sqlite3_exec(FDb, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void Commit() {
    // FDone is set only after COMMIT succeeds, so a failed commit is still rolled back by the
    // destructor.
    Exec(FDb, "COMMIT");
    FDone = true;
  }

 private:
  sqlite3* FDb;
  bool FDone = false;
};

}  // namespace platform::mailstore_detail
