/*
 * Keeps ingest batches in one SQLite table that works as a bounded queue. open() hands back an
 * object that owns the database handle; enqueue() appends a row and trims the front in one
 * transaction, while a reader takes rows with oldest() and deletes each by its id with remove().
 * Order rests on the growing id, not on the time stamp, so a clock that jumps back does not
 * reorder batches. After close() or a move the handle is null, and the operations on the table
 * then fail with an error text instead of reaching SQLite.
 */
#include "upstream/spool.h"

#include <sqlite3.h>

#include <filesystem>
#include <memory>

namespace orvane::upstream {

namespace {

// Finalises a statement on every way out of a method, so the early error returns need no cleanup
// of their own.
struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

}  // namespace

long SqliteSpool::effective_max_rows(long requested) {
    // Zero or less gives 5000, 50 is raised to 100, and 200 stays 200.
    const long v = requested <= 0 ? DEFAULT_MAX_ROWS : requested;
    return v < MIN_MAX_ROWS ? MIN_MAX_ROWS : v;
}

Result<SqliteSpool> SqliteSpool::open(const std::string& path, long max_rows, int busy_timeout_ms) {
    using R = Result<SqliteSpool>;
    std::error_code ec;
    const auto abs = std::filesystem::absolute(path, ec);
    if (ec)
        return R::fail("spool path " + path + ": " + ec.message());
    // SQLite creates a missing file but not a missing directory, so the parent has to exist before
    // the open below.
    if (abs.has_parent_path() && !std::filesystem::exists(abs.parent_path(), ec)) {
        std::filesystem::create_directories(abs.parent_path(), ec);
        if (ec)
            return R::fail("cannot create spool directory " + abs.parent_path().string() + ": " +
                           ec.message());
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(
        abs.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
        nullptr);
    // Takes ownership before the result is checked: SQLite usually returns a handle even when
    // opening fails. The handle supplies the error text and must still be closed, which the
    // destructor does on each return.
    SqliteSpool spool(db, effective_max_rows(max_rows));
    if (rc != SQLITE_OK)
        return R::fail(spool.last_error("cannot open spool " + abs.string()));
    sqlite3_busy_timeout(db, busy_timeout_ms);
    for (const char* sql :
         {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
          "CREATE TABLE IF NOT EXISTS spool_batches ("
          "id INTEGER PRIMARY KEY AUTOINCREMENT, "
          "created_at REAL NOT NULL, "
          "payload_json TEXT NOT NULL)",
          // COUNT(*) runs on every insert; over this small index it reads a
          // few pages instead of every batch of a full spool.
          "CREATE INDEX IF NOT EXISTS spool_batches_created_at ON spool_batches (created_at)"}) {
        if (Status st = spool.exec(sql); !st)
            return R::fail("cannot open spool " + abs.string() + ": " + st.error);
    }
    return R::ok(std::move(spool));
}

SqliteSpool::SqliteSpool(SqliteSpool&& other) noexcept
    : db_(other.db_), max_rows_(other.max_rows_) {
    // Leaves the source without a handle, so its destructor does not close the database that now
    // belongs to this object.
    other.db_ = nullptr;
}

SqliteSpool& SqliteSpool::operator=(SqliteSpool&& other) noexcept {
    if (this != &other) {
        // Releases the handle this object already owns, which would leak if it were overwritten.
        close();
        db_ = other.db_;
        max_rows_ = other.max_rows_;
        other.db_ = nullptr;
    }
    return *this;
}

SqliteSpool::~SqliteSpool() {
    close();
}

// May be called repeatedly, as the null handle turns later calls into no-ops. sqlite3_close_v2
// puts off the real close until outstanding statements are finalised.
void SqliteSpool::close() {
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

std::string SqliteSpool::last_error(std::string_view what) const {
    return std::string(what) + ": " + (db_ ? sqlite3_errmsg(db_) : "no database");
}

Status SqliteSpool::exec(const char* sql) {
    if (!db_)
        return Status::fail("spool is closed");
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        // The message is copied before it is freed. It is allocated by SQLite and so has to go
        // back through sqlite3_free, which accepts null.
        std::string text = msg ? msg : sqlite3_errmsg(db_);
        sqlite3_free(msg);
        return Status::fail(text);
    }
    return Status::ok();
}

Result<long> SqliteSpool::enqueue(std::string_view payload_json, double created_at_epoch) {
    using R = Result<long>;
    if (!db_)
        return R::fail("spool is closed");
    // Takes the write lock at the start, so any wait for another writer happens here, and the
    // insert, count and trim all work on the same state.
    if (Status st = exec("BEGIN IMMEDIATE"); !st)
        return R::fail("spool write failed: " + st.error);
    auto rollback = [&](const std::string& what) {
        // The text is fetched before the ROLLBACK, which would replace the connection's last error
        // with its own outcome.
        std::string err = last_error(what);
        exec("ROLLBACK");
        return R::fail(err);
    };
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_,
                           "INSERT INTO spool_batches (created_at, payload_json) VALUES (?, ?)", -1,
                           &raw, nullptr) != SQLITE_OK)
        return rollback("spool write failed");
    Stmt ins(raw);
    sqlite3_bind_double(ins.get(), 1, created_at_epoch);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the statement does not depend on the
    // caller's view. The explicit length is needed because a string_view need not end in a zero
    // byte.
    sqlite3_bind_text(ins.get(), 2, payload_json.data(), static_cast<int>(payload_json.size()),
                      SQLITE_TRANSIENT);
    if (sqlite3_step(ins.get()) != SQLITE_DONE)
        return rollback("spool write failed");

    long rows = 0;
    if (sqlite3_prepare_v2(db_, "SELECT COUNT(*) FROM spool_batches", -1, &raw, nullptr) !=
        SQLITE_OK)
        return rollback("spool count failed");
    Stmt cnt(raw);
    if (sqlite3_step(cnt.get()) != SQLITE_ROW)
        return rollback("spool count failed");
    rows = static_cast<long>(sqlite3_column_int64(cnt.get(), 0));
    // The excess can be more than one row when a file is reopened with a smaller cap: 5000 stored
    // rows and a cap of 100 make 5001 after the insert, so 4901 are deleted and 100 remain. The
    // new batch has the highest id and survives.
    if (rows > max_rows_) {
        if (sqlite3_prepare_v2(db_,
                               "DELETE FROM spool_batches WHERE id IN "
                               "(SELECT id FROM spool_batches ORDER BY id ASC LIMIT ?)",
                               -1, &raw, nullptr) != SQLITE_OK)
            return rollback("spool trim failed");
        Stmt del(raw);
        sqlite3_bind_int64(del.get(), 1, rows - max_rows_);
        if (sqlite3_step(del.get()) != SQLITE_DONE)
            return rollback("spool trim failed");
        rows = max_rows_;
    }
    if (Status st = exec("COMMIT"); !st) {
        // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail. The
        // error text is already held in st.
        exec("ROLLBACK");
        return R::fail("spool commit failed: " + st.error);
    }
    return R::ok(rows);
}

Result<long> SqliteSpool::count() {
    using R = Result<long>;
    if (!db_)
        return R::fail("spool is closed");
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT COUNT(*) FROM spool_batches", -1, &raw, nullptr) !=
        SQLITE_OK)
        return R::fail(last_error("spool count failed"));
    Stmt st(raw);
    if (sqlite3_step(st.get()) != SQLITE_ROW)
        return R::fail(last_error("spool count failed"));
    return R::ok(static_cast<long>(sqlite3_column_int64(st.get(), 0)));
}

Result<std::vector<SpooledBatch>> SqliteSpool::oldest(long limit) {
    using R = Result<std::vector<SpooledBatch>>;
    if (!db_)
        return R::fail("spool is closed");
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(
            db_, "SELECT id, created_at, payload_json FROM spool_batches ORDER BY id ASC LIMIT ?",
            -1, &raw, nullptr) != SQLITE_OK)
        return R::fail(last_error("spool read failed"));
    Stmt st(raw);
    sqlite3_bind_int64(st.get(), 1, limit);
    std::vector<SpooledBatch> rows;
    int rc = SQLITE_ROW;
    // The loop ends on any code other than a row. Only SQLITE_DONE means the result is complete;
    // otherwise the rows read so far are dropped and an error is returned.
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        SpooledBatch b;
        b.id = sqlite3_column_int64(st.get(), 0);
        b.created_at = sqlite3_column_double(st.get(), 1);
        const auto* text = sqlite3_column_text(st.get(), 2);
        // Asked for after the text, because fetching the text may convert the value and change its
        // byte length.
        const int len = sqlite3_column_bytes(st.get(), 2);
        if (text)
            b.payload_json.assign(reinterpret_cast<const char*>(text),
                                  static_cast<std::size_t>(len));
        rows.push_back(std::move(b));
    }
    if (rc != SQLITE_DONE)
        return R::fail(last_error("spool read failed"));
    return R::ok(std::move(rows));
}

// Deleting an id that is no longer there also succeeds, since the statement completes without
// touching a row.
Status SqliteSpool::remove(std::int64_t id) {
    if (!db_)
        return Status::fail("spool is closed");
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_, "DELETE FROM spool_batches WHERE id = ?", -1, &raw, nullptr) !=
        SQLITE_OK)
        return Status::fail(last_error("spool delete failed"));
    Stmt st(raw);
    sqlite3_bind_int64(st.get(), 1, id);
    if (sqlite3_step(st.get()) != SQLITE_DONE)
        return Status::fail(last_error("spool delete failed"));
    return Status::ok();
}

}  // namespace orvane::upstream
