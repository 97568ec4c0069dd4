// The drains' timing record that the responsiveness benchmarks read: off and
// empty until asked for, then the newest drains in order, never more than
// asked for.
#include <gtest/gtest.h>

#include <vector>

#include "desktop/application.h"
#include "scanner_fixture.h"

namespace orvane::desktop {
namespace {

std::vector<double> starts(const DrainTimings& t) {
    std::vector<double> out;
    for (const auto& s : t.samples())
        out.push_back(s.start_sec);
    return out;
}

TEST(DrainTimingsRecord, KeepsTheNewestInOrderAndNothingWhenOff) {
    DrainTimings t;
    t.add({1.0, 0.1});
    EXPECT_FALSE(t.enabled());
    EXPECT_TRUE(t.samples().empty());

    t.enable(3);
    for (double s : {1.0, 2.0})
        t.add({s, 0.1});
    EXPECT_EQ(starts(t), (std::vector<double>{1.0, 2.0}));
    // Past its size the oldest go, across more than one turn of the ring.
    for (double s : {3.0, 4.0, 5.0, 6.0, 7.0})
        t.add({s, 0.1});
    EXPECT_EQ(starts(t), (std::vector<double>{5.0, 6.0, 7.0}));

    // Asking again starts a new record.
    t.enable(2);
    EXPECT_TRUE(t.samples().empty());
    t.add({8.0, 0.1});
    EXPECT_EQ(starts(t), (std::vector<double>{8.0}));

    t.enable(0);
    t.add({9.0, 0.1});
    EXPECT_FALSE(t.enabled());
    EXPECT_TRUE(t.samples().empty());
}

class DrainTimingsWindow : public test::ScannerFixture {
  protected:
    DrainTimingsWindow() : ScannerFixture("orvane_drain_timings_test") {}
};

TEST_F(DrainTimingsWindow, TheWindowsDrainsAreRecordedOnlyOnceAskedFor) {
    make_app();
    std::uint64_t seen = app->drain_count();
    ASSERT_TRUE(test::pump_until(*tcl, [&] { return app->drain_count() >= seen + 2; }));
    EXPECT_TRUE(app->drain_timings().samples().empty());

    app->record_drain_timings(4);
    seen = app->drain_count();
    ASSERT_TRUE(test::pump_until(*tcl, [&] { return app->drain_count() >= seen + 6; }));
    const auto samples = app->drain_timings().samples();
    ASSERT_EQ(samples.size(), 4u);
    for (std::size_t i = 1; i < samples.size(); ++i) {
        // Each drain starts after the one before it has ended.
        EXPECT_GE(samples[i].start_sec, samples[i - 1].start_sec + samples[i - 1].duration_sec)
            << i;
    }
    for (const auto& s : samples) {
        EXPECT_GE(s.duration_sec, 0.0);
        // One thread's CPU time within a span cannot exceed the span (the
        // margin is the two clocks' granularity).
        EXPECT_GE(s.cpu_sec, 0.0);
        EXPECT_LE(s.cpu_sec, s.duration_sec + 1e-3);
    }
}

}  // namespace
}  // namespace orvane::desktop
