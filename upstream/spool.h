#pragma once
// The offline spool: an SQLite file of ingest batches that could not be
// delivered, oldest first. Every statement is parameterised.
//
// Thread-safety: none of its own; UpstreamKeepAliveSpool serialises all use
// under its lock (the handle is opened so that any thread may use it).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct sqlite3;

namespace orvane::upstream {

struct SpooledBatch {
    std::int64_t id = 0;
    double created_at = 0.0;
    std::string payload_json;
};

class SqliteSpool {
  public:
    static constexpr long DEFAULT_MAX_ROWS = 5000;
    static constexpr long MIN_MAX_ROWS = 100;
    // 0 or less gives the default; anything below the minimum is raised to it.
    static long effective_max_rows(long requested);

    // Creates the parent directory when missing, opens or creates the file,
    // switches on WAL with synchronous NORMAL and creates the table.
    static Result<SqliteSpool> open(const std::string& path, long max_rows,
                                    int busy_timeout_ms = 10000);

    SqliteSpool(SqliteSpool&& other) noexcept;
    SqliteSpool& operator=(SqliteSpool&& other) noexcept;
    SqliteSpool(const SqliteSpool&) = delete;
    SqliteSpool& operator=(const SqliteSpool&) = delete;
    ~SqliteSpool();

    // Inserts one batch, trims the oldest rows beyond the cap, commits; the
    // row count afterwards. On any error nothing of this call is kept.
    Result<long> enqueue(std::string_view payload_json, double created_at_epoch);
    Result<long> count();
    Result<std::vector<SpooledBatch>> oldest(long limit);
    Status remove(std::int64_t id);
    long max_rows() const { return max_rows_; }
    void close();

  private:
    SqliteSpool(sqlite3* db, long max_rows) : db_(db), max_rows_(max_rows) {}
    Status exec(const char* sql);
    std::string last_error(std::string_view what) const;

    sqlite3* db_ = nullptr;
    long max_rows_ = DEFAULT_MAX_ROWS;
};

}  // namespace orvane::upstream
