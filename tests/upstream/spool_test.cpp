#include "upstream/spool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <csignal>
#include <fstream>

#include "temp_dir.h"
#include "upstream/keep_alive_client.h"

namespace orvane::upstream {
namespace {

std::string spool_batch(int i) {
    return R"({"node_id":"n","seq":)" + std::to_string(i) + "}";
}

TEST(Spool, RowCapRule) {
    const std::pair<long, long> cases[] = {{0, 5000},  {-3, 5000},   {50, 100},
                                           {100, 100}, {5000, 5000}, {7000, 7000}};
    for (const auto& [requested, want] : cases)
        EXPECT_EQ(SqliteSpool::effective_max_rows(requested), want) << requested;
}

TEST(Spool, CreatesParentDirectoryTableAndWal) {
    test::TempDir dir;
    const auto path = dir.path() / "a" / "b" / "upstream_spool.db";
    auto client = UpstreamKeepAliveSpool::create("  " + path.string() + "  ", 0, false);
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(client.value()->spool_path(), path.string());
    EXPECT_EQ(client.value()->max_rows(), 5000);
    EXPECT_TRUE(std::filesystem::exists(path));

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    sqlite3_finalize(st);
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE name='spool_batches'", -1,
                                 &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    const std::string sql = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    EXPECT_NE(sql.find("id INTEGER PRIMARY KEY AUTOINCREMENT"), std::string::npos);
    EXPECT_NE(sql.find("created_at REAL NOT NULL"), std::string::npos);
    EXPECT_NE(sql.find("payload_json TEXT NOT NULL"), std::string::npos);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

TEST(Spool, NoSpoolMeansZeroEverywhere) {
    auto client = UpstreamKeepAliveSpool::create("   ");
    ASSERT_TRUE(client);
    EXPECT_FALSE(client.value()->has_spool());
    auto n = client.value()->enqueue(std::string_view(spool_batch(1)));
    ASSERT_TRUE(n);
    EXPECT_EQ(n.value(), 0);
    EXPECT_EQ(client.value()->pending_count(), 0);
    EXPECT_EQ(client.value()->drain("http://127.0.0.1:1/", {}, {}), 0);
}

TEST(Spool, CapDropsOldestAndOrderSurvivesRestart) {
    test::TempDir dir;
    const auto path = (dir.path() / "s.db").string();
    {
        auto client = UpstreamKeepAliveSpool::create(path, 50);  // raised to 100
        ASSERT_TRUE(client);
        long last = 0;
        for (int i = 1; i <= 101; ++i) {
            auto n = client.value()->enqueue(std::string_view(spool_batch(i)));
            ASSERT_TRUE(n) << n.error();
            last = n.value();
        }
        EXPECT_EQ(last, 100);
        EXPECT_EQ(client.value()->pending_count(), 100);
    }
    auto spool = SqliteSpool::open(path, 100);
    ASSERT_TRUE(spool) << spool.error();
    auto rows = spool.value().oldest(3);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows.value().size(), 3u);
    EXPECT_EQ(rows.value()[0].payload_json, spool_batch(2));  // batch 1 was trimmed
    EXPECT_EQ(rows.value()[1].payload_json, spool_batch(3));
    EXPECT_LT(rows.value()[0].id, rows.value()[1].id);
    EXPECT_GT(rows.value()[0].created_at, 1.6e9);
}

TEST(Spool, PayloadIsStoredVerbatimEvenWithQuotesAndSql) {
    test::TempDir dir;
    auto spool = SqliteSpool::open((dir.path() / "s.db").string(), 100);
    ASSERT_TRUE(spool);
    const std::string nasty = R"({"match_ref":"x'); DROP TABLE spool_batches; --","e":"\u00e9"})";
    ASSERT_TRUE(spool.value().enqueue(nasty, 1.0));
    auto rows = spool.value().oldest(10);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows.value().size(), 1u);
    EXPECT_EQ(rows.value()[0].payload_json, nasty);
}

TEST(Spool, GarbageFileIsAnErrorNotACrash) {
    test::TempDir dir;
    const auto path = dir.path() / "s.db";
    {
        std::ofstream f(path, std::ios::binary);
        f << std::string(8192, 'Z');
    }
    auto client = UpstreamKeepAliveSpool::create(path.string());
    ASSERT_FALSE(client);
    EXPECT_NE(client.error().find(path.string()), std::string::npos);
}

TEST(Spool, PathUnderARegularFileIsAnError) {
    test::TempDir dir;
    const auto blocker = dir.path() / "file";
    std::ofstream(blocker) << "x";
    auto client = UpstreamKeepAliveSpool::create((blocker / "spool.db").string());
    EXPECT_FALSE(client);
}

TEST(Spool, DamagedFileIsRefusedOnReopen) {
    test::TempDir dir;
    const auto path = dir.path() / "s.db";
    auto client = UpstreamKeepAliveSpool::create(path.string());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client.value()->enqueue(std::string_view(spool_batch(1))));
    client.value()->close();
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(0);
        f << std::string(100, '\xEE');
    }
    std::filesystem::remove(path.string() + "-wal");
    std::filesystem::remove(path.string() + "-shm");
    auto reopened = SqliteSpool::open(path.string(), 100);
    EXPECT_FALSE(reopened);
}

// A full disk: the file size limit makes every write beyond it fail, as
// ENOSPC would. The insert fails as a value and the earlier rows stay.
TEST(Spool, FullDiskFailsTheInsertAndKeepsEarlierRows) {
    test::TempDir dir;
    auto client = UpstreamKeepAliveSpool::create((dir.path() / "s.db").string());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client.value()->enqueue(std::string_view(spool_batch(1))));

    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string big(200 * 1024, 'x');
    auto r = client.value()->enqueue(std::string_view(R"({"blob":")" + big + "\"}"));
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(r);
    EXPECT_EQ(client.value()->pending_count(), 1);
    auto again = client.value()->enqueue(std::string_view(spool_batch(2)));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again.value(), 2);
}

}  // namespace
}  // namespace orvane::upstream
