/*
 * Wraps SQLite's C handles in owning types and turns its return codes into Result and Status
 * values. A Db prepares a Stmt, which is bound, stepped and read by column; a bind failure is held
 * back and comes out of the next step. Transaction and ReadScope send BEGIN and COMMIT or ROLLBACK
 * through a Db they only point to, so that Db must stay in place until they are gone.
 */
#include "core/index/sqlite.h"

namespace morrowen {

ErrorCode code_for_sqlite(int rc) {
  // For example 517 (SQLITE_BUSY_SNAPSHOT) is 5 + 2 * 256; the mask leaves 5, SQLITE_BUSY.
  switch (rc & 0xff) {  // an extended code's low byte is its primary code
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ErrorCode::kBusy;
    case SQLITE_FULL: return ErrorCode::kNoSpace;
    default: return ErrorCode::kOther;
  }
}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    if (h_) sqlite3_close_v2(h_);
    h_ = o.h_;
    o.h_ = nullptr;
  }
  return *this;
}

// The v2 close lets statements outlive the Db: SQLite frees the connection once the last of them
// is finalized.
Db::~Db() {
  if (h_) sqlite3_close_v2(h_);
}

Result<Db> Db::open(const std::filesystem::path& path, int flags) {
  sqlite3* h = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &h, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite mostly hands back a handle even when opening fails. The message belongs to it, so it
    // is copied into the error before the close.
    Error e(code_for_sqlite(rc), h ? sqlite3_errmsg(h) : sqlite3_errstr(rc));
    if (h) sqlite3_close_v2(h);
    return e;
  }
  return Db(h);
}

Error Db::last_error() const { return Error(code_for_sqlite(sqlite3_extended_errcode(h_)), sqlite3_errmsg(h_)); }

// Compiles only the first statement in `sql` and ignores what follows it; exec_batch is for
// several.
Result<Stmt> Db::prepare(std::string_view sql) const {
  sqlite3_stmt* s = nullptr;
  const int rc = sqlite3_prepare_v2(h_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    if (s) sqlite3_finalize(s);
    return last_error();
  }
  if (!s) return Error("empty statement");
  return Stmt(h_, s);
}

// Each statement runs before the next is compiled, so a later one can use a table an earlier one
// creates. The first failure stops the batch, and what ran before it stays unless the caller's
// transaction undoes it.
Status Db::exec_batch(std::string_view sql) const {
  const char* p = sql.data();
  const char* end = sql.data() + sql.size();
  while (p < end) {
    sqlite3_stmt* s = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(h_, p, static_cast<int>(end - p), &s, &tail);
    if (rc != SQLITE_OK) {
      if (s) sqlite3_finalize(s);
      return last_error();
    }
    p = tail;
    if (!s) continue;  // whitespace or a comment
    Stmt st(h_, s);
    MORROWEN_TRY_STATUS(st.run());
  }
  return {};
}

Status Db::exec(std::string_view sql) const {
  MORROWEN_TRY(st, prepare(sql));
  return st.run();
}

Result<std::int64_t> Db::query_int(std::string_view sql) const {
  MORROWEN_TRY(st, prepare(sql));
  MORROWEN_TRY(row, st.step());
  if (!row) return Error("no answer to " + std::string(sql));
  // NULL is an error here, so max() over an empty table fails instead of giving 0.
  return st.col_int(0);
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    if (s_) sqlite3_finalize(s_);
    db_ = o.db_;
    s_ = o.s_;
    bind_rc_ = o.bind_rc_;
    o.s_ = nullptr;
  }
  return *this;
}

Stmt::~Stmt() {
  if (s_) sqlite3_finalize(s_);
}

namespace {
void keep_first(int& slot, int rc) {
  if (slot == SQLITE_OK) slot = rc;
}
}  // namespace

Stmt& Stmt::bind(int i, std::int64_t v) {
  keep_first(bind_rc_, sqlite3_bind_int64(s_, i, v));
  return *this;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so `v` may go away right after the call.
Stmt& Stmt::bind(int i, std::string_view v) {
  keep_first(bind_rc_, sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::bind(int i, const std::optional<std::string>& v) {
  return v ? bind(i, std::string_view(*v)) : bind_null(i);
}

Stmt& Stmt::bind(int i, const std::optional<std::int64_t>& v) { return v ? bind(i, *v) : bind_null(i); }

Stmt& Stmt::bind_null(int i) {
  keep_first(bind_rc_, sqlite3_bind_null(s_, i));
  return *this;
}

// No copy is made: the bytes must stay alive and unchanged until the parameter is bound again,
// cleared or the statement is finalized.
Stmt& Stmt::bind_static(int i, std::string_view v) {
  keep_first(bind_rc_, sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

Stmt& Stmt::bind_static(int i, const std::optional<std::string>& v) {
  return v ? bind_static(i, std::string_view(*v)) : bind_null(i);
}

Result<bool> Stmt::step() {
  if (bind_rc_ != SQLITE_OK) return Error(code_for_sqlite(bind_rc_), sqlite3_errstr(bind_rc_));
  const int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Error(code_for_sqlite(rc), sqlite3_errmsg(db_));
}

// Steps to the end and drops any rows. Binding new values afterwards needs reset() or rewind()
// first.
Status Stmt::run() {
  for (;;) {
    MORROWEN_TRY(row, step());
    if (!row) return {};
  }
}

Status Stmt::reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  bind_rc_ = SQLITE_OK;
  return {};
}

// Unlike reset(), keeps the bound values, so only those that change need binding again; text given
// to bind_static must still be alive.
void Stmt::rewind() {
  sqlite3_reset(s_);
  bind_rc_ = SQLITE_OK;
}

// The view points into SQLite's own memory and ends with the next step, reset or finalize.
std::optional<std::string_view> Stmt::col_view(int i) const {
  if (sqlite3_column_type(s_, i) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
  return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, i)));
}

Error Stmt::type_error(int i, const char* wanted) const {
  static constexpr const char* kNames[] = {"?", "Integer", "Real", "Text", "Blob", "Null"};
  const int t = sqlite3_column_type(s_, i);
  const char* name = sqlite3_column_name(s_, i);
  return Error(std::string("Invalid column type ") + kNames[t >= 1 && t <= 5 ? t : 0] + " at index: " +
               std::to_string(i) + ", name: " + (name ? name : "?") + " (expected " + wanted + ")");
}

Result<std::int64_t> Stmt::col_int(int i) const {
  // SQLite would otherwise convert silently, reading the text 'abc' as 0.
  if (sqlite3_column_type(s_, i) != SQLITE_INTEGER) return type_error(i, "integer");
  return static_cast<std::int64_t>(sqlite3_column_int64(s_, i));
}

Result<std::optional<std::int64_t>> Stmt::col_opt_int(int i) const {
  const int t = sqlite3_column_type(s_, i);
  if (t == SQLITE_NULL) return std::optional<std::int64_t>();
  if (t != SQLITE_INTEGER) return type_error(i, "integer");
  return std::optional<std::int64_t>(sqlite3_column_int64(s_, i));
}

Result<std::string> Stmt::col_text(int i) const {
  if (sqlite3_column_type(s_, i) != SQLITE_TEXT) return type_error(i, "text");
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, i)));
}

Result<std::optional<std::string>> Stmt::col_opt_text(int i) const {
  const int t = sqlite3_column_type(s_, i);
  if (t == SQLITE_NULL) return std::optional<std::string>();
  if (t != SQLITE_TEXT) return type_error(i, "text");
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
  return std::optional<std::string>(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, i))));
}

Result<Transaction> Transaction::begin(const Db& db) {
  MORROWEN_TRY_STATUS(db.exec("BEGIN DEFERRED"));
  return Transaction(&db);
}

// Takes the write lock at once, so a competing writer shows up here and not at the first write
// inside the transaction.
Result<Transaction> Transaction::begin_immediate(const Db& db) {
  MORROWEN_TRY_STATUS(db.exec("BEGIN IMMEDIATE"));
  return Transaction(&db);
}

Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  if (!db_) return Error("transaction already finished");
  auto st = db_->exec("COMMIT");
  // After a failed COMMIT the transaction stays open here: the caller can try again, or the
  // destructor rolls it back.
  if (st.ok()) db_ = nullptr;
  return st;
}

void Transaction::rollback() {
  if (db_) {
    (void)db_->exec("ROLLBACK");
    db_ = nullptr;
  }
}

ReadScope::ReadScope(const Db& db) {
  // Autocommit is off while a transaction is open, and SQLite refuses a nested BEGIN; the scope
  // then joins the outer one and leaves ending it to its owner.
  if (sqlite3_get_autocommit(db.handle()) != 0 && db.exec("BEGIN DEFERRED").ok()) db_ = &db;
}

ReadScope::~ReadScope() {
  // If COMMIT fails, ROLLBACK keeps the connection from staying inside the read transaction.
  if (db_ && !db_->exec("COMMIT").ok()) (void)db_->exec("ROLLBACK");
}

}  // namespace morrowen
