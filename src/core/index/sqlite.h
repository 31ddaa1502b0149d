#pragma once
// A thin RAII layer over the SQLite C API: one owned connection (Db) and one prepared statement at a
// time (Stmt). Statements are prepared per call and finalised when the Stmt goes away. Every SQLite
// failure becomes an Error carrying SQLite's own message and the code of its result (code_for_sqlite).

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace morrowen {

class Stmt;

// The code of an SQLite result code (primary or extended): kBusy for BUSY and LOCKED, kNoSpace for
// FULL, kOther for any other.
ErrorCode code_for_sqlite(int rc);

class Db {
 public:
  Db() = default;
  explicit Db(sqlite3* handle) : h_(handle) {}
  Db(Db&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Opens with the given sqlite3_open_v2 flags; the busy timeout and extended codes are set by callers.
  static Result<Db> open(const std::filesystem::path& path, int flags);

  sqlite3* handle() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

  Result<Stmt> prepare(std::string_view sql) const;
  // Runs every statement of a batch once; rows they yield are ignored.
  Status exec_batch(std::string_view sql) const;
  // Prepares and runs one statement with no parameters, stepping it to the end.
  Status exec(std::string_view sql) const;
  // Runs a one-value query (a pragma, a count): the first column of its first row, which must be
  // an integer. Fails when there is no row.
  Result<std::int64_t> query_int(std::string_view sql) const;
  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(h_); }
  int changes() const { return sqlite3_changes(h_); }

  // The connection's current error as an Error.
  Error last_error() const;

 private:
  sqlite3* h_ = nullptr;
};

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Parameters are numbered from 1.
  Stmt& bind(int i, std::int64_t v);
  Stmt& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const std::optional<std::string>& v);
  Stmt& bind(int i, const std::optional<std::int64_t>& v);
  Stmt& bind_null(int i);
  // Binds text without copying it: the bytes must stay unchanged until the statement is stepped
  // and reset (or bound again). For rows written in a loop from values already in memory.
  Stmt& bind_static(int i, std::string_view v);
  Stmt& bind_static(int i, const std::optional<std::string>& v);
  Stmt& bind_static(int i, const std::string& v) { return bind_static(i, std::string_view(v)); }
  // The first binding failure, reported by the next step().
  bool bind_failed() const { return bind_rc_ != SQLITE_OK; }

  // Steps once: true when a row is ready, false when done.
  Result<bool> step();
  // Steps until done (for statements that yield no rows of interest).
  Status run();
  Status reset();
  // Makes the statement ready to step again, keeping its bindings (for a loop that binds every
  // parameter anew on each row).
  void rewind();

  // Column readers with type checks: a column of another type is an error, as is NULL for the
  // non-optional readers.
  Result<std::int64_t> col_int(int i) const;
  Result<std::optional<std::int64_t>> col_opt_int(int i) const;
  Result<std::string> col_text(int i) const;
  Result<std::optional<std::string>> col_opt_text(int i) const;
  bool col_is_null(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
  // A text column without a copy, valid until the next step or reset; none for NULL or another type.
  std::optional<std::string_view> col_view(int i) const;

  sqlite3_stmt* handle() const { return s_; }

 private:
  Error type_error(int i, const char* wanted) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* s_ = nullptr;
  int bind_rc_ = SQLITE_OK;
};

// A deferred transaction that rolls back unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(const Db& db);
  Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();
  Status commit();
  void rollback();
  // An immediate transaction: the write lock is taken at once.
  static Result<Transaction> begin_immediate(const Db& db);

 private:
  explicit Transaction(const Db* db) : db_(db) {}
  const Db* db_;
};

// Many short reads as one (the look-ups of a rebuild or a comparison): a deferred transaction
// begun when none is open and ended with the scope, so that the reads see one state of the
// database and each statement does not take and drop the file's read lock of its own (two locking
// calls and a check of the file a statement, which cost a look-up of a path half its time). Inside
// a transaction it does nothing.
class ReadScope {
 public:
  explicit ReadScope(const Db& db);
  ~ReadScope();
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;

 private:
  const Db* db_ = nullptr;  // set while the scope holds a transaction of its own
};

// Switches foreign-key enforcement off for its lifetime and back on at its end. Made and dropped
// outside a transaction (the setting cannot change inside one). For deletions that remove the
// children themselves: a cascade, or even the check behind each deleted child row, costs several
// times the deletion.
class ForeignKeysOff {
 public:
  explicit ForeignKeysOff(const Db& db) : db_(db) { (void)db_.exec("PRAGMA foreign_keys=OFF"); }
  ~ForeignKeysOff() { (void)db_.exec("PRAGMA foreign_keys=ON"); }
  ForeignKeysOff(const ForeignKeysOff&) = delete;
  ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;

 private:
  const Db& db_;
};

}  // namespace morrowen
