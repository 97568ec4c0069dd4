/*
 * Checks that a bounded peak store drops its oldest entries first, both when adds pass its
 * capacity and when it is trimmed, and that its size stays within the limit while four threads add
 * and the test thread takes snapshots.
 */
#include "logs/scan_peak_store.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvane::logs {
namespace {

TEST(ScanPeakStore, KeepsTheNewestUpToItsCapacity) {
    ScanPeakStore store(3);
    for (int i = 0; i < 5; ++i)
        store.add({100.0 + i, 120.0 + i, -50.0 + i});
    // Five adds into three places leave i = 2, 3 and 4: low_mhz runs from 102 to 104, and the last
    // peak_db is -50 + 4 = -46.
    const auto peaks = store.snapshot();
    ASSERT_EQ(peaks.size(), 3u);
    EXPECT_DOUBLE_EQ(peaks.front().low_mhz, 102.0);
    EXPECT_DOUBLE_EQ(peaks.back().low_mhz, 104.0);
    EXPECT_DOUBLE_EQ(peaks.back().peak_db, -46.0);

    store.trim_to(1);
    ASSERT_EQ(store.size(), 1u);
    EXPECT_DOUBLE_EQ(store.snapshot()[0].low_mhz, 104.0);
    store.clear();
    EXPECT_TRUE(store.snapshot().empty());
}

TEST(ScanPeakStore, StaysBoundedUnderConcurrentWriters) {
    ScanPeakStore store(100);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&store, t] {
            for (int i = 0; i < 2000; ++i)
                store.add({static_cast<double>(t), static_cast<double>(i), 0.0});
        });
    }
    // The reader copies while the writers run; every copy is bounded.
    for (int i = 0; i < 200; ++i)
        EXPECT_LE(store.snapshot().size(), 100u);
    for (auto& w : writers)
        w.join();
    // 4 x 2000 adds far exceed 100, so the store must end exactly full.
    EXPECT_EQ(store.size(), 100u);
}

}  // namespace
}  // namespace orvane::logs
