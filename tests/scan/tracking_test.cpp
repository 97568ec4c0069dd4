/*
 * Checks the rules that turn raw detections into tracked entries, and the tracker and pending map
 * that apply them. Plain functions are compared with literal values first. The fixture then builds
 * trackers whose events go to one vector and whose uploads go to one pending map, so a test can
 * see both outputs of a call. Times and pass numbers are passed in by hand and aging runs when a
 * test asks for it, so nothing waits on a radio or a clock.
 */
#include <gtest/gtest.h>

#include <map>

#include "base/utc_time.h"
#include "scan/service_tracker.h"
#include "scan/tracking_rules.h"
#include "temp_dir.h"

namespace orvane::scan {
namespace {

TEST(TrackingRules, FrequencyKeys) {
    struct Case {
        double f, r, key;
    };
    // 0.125 and 0.375 at 0.25 are exactly 0.5 and 1.5 steps, so they go to the even counts 0 and
    // 2, giving 0.0 and 0.5. Rounding half up would turn the first into 0.25.
    const Case cases[] = {
        {433.9237, 0.01, 433.92}, {433.921, 0.01, 433.92},
        {433.924, 0.01, 433.92},  {433.925, 0.01, 433.92},  // 43392.5 steps: ties go to even
        {433.935, 0.01, 433.94},  {0.125, 0.25, 0.0},
        {0.375, 0.25, 0.5},       {98.76543, 0.0, 98.7654},  // resolution floored at 0.0001
        {2437.1234, 1.0, 2437.0},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(q_key(c.f, c.r), c.key) << c.f << " @ " << c.r;
    EXPECT_DOUBLE_EQ(exact_freq_mhz(433.92374), 433.9237);
    // The id counts the key in units of 0.0001 MHz: 433.92 * 10000 = 4339200.
    EXPECT_EQ(key_id(433.92), 4339200);
}

TEST(TrackingRules, FadeAlphaTiersAndMetricText) {
    EXPECT_DOUBLE_EQ(_compute_fade_alpha(0, 2), 1.0);
    // The tiers up to the floor fit 1 - 1.08 * first / second: 1 of 2 gives 0.46, 1 of 3 gives
    // 0.64. For 9 of 10 that would be 0.028, so 0.22 is a floor, and reaching the limit drops
    // straight to 0.
    EXPECT_DOUBLE_EQ(_compute_fade_alpha(1, 2), 0.46);
    EXPECT_DOUBLE_EQ(_compute_fade_alpha(1, 3), 0.64);
    EXPECT_DOUBLE_EQ(_compute_fade_alpha(2, 3), 0.28);
    EXPECT_DOUBLE_EQ(_compute_fade_alpha(9, 10), 0.22);
    EXPECT_DOUBLE_EQ(_compute_fade_alpha(3, 3), 0.0);

    // The table tests both sides of each boundary (3/4, 6/7, 10/11). Order 0 shares the last tier
    // with 11 instead of ranking ahead of 1.
    const std::map<std::int64_t, int> tiers = {{1, 1}, {3, 1},  {4, 2},  {6, 2},
                                               {7, 3}, {10, 3}, {11, 4}, {0, 4}};
    for (const auto& [order, tier] : tiers)
        EXPECT_EQ(_get_order_tier(order), tier) << order;

    dsp::MatchInfo m;
    EXPECT_EQ(_format_metric_detail(&m), "");
    EXPECT_EQ(_format_metric_detail(nullptr), "");
    m.has_metrics = true;
    m.cos_pct = 99.04;
    m.corr_pct = 98.5;
    m.js_pct = 90.49;
    m.kl_div = 1.2449;
    m.snr_db = 45.55;
    // 98.5 is exact in binary and rounds to the even 98. 45.55 is not: its stored value lies just
    // below, so it prints as 45.5.
    EXPECT_EQ(_format_metric_detail(&m), " [Cos:99% Corr:98% JS:90% KL:1.24 SNR:45.5dB]");
}

// Owns what the trackers work on. Draining the pending map or switching the mask mode after make()
// affects a tracker already built, so a tracker must not outlive the fixture.
class ServiceTrackerTest : public ::testing::Test {
  protected:
    diag::RFDiagnosticAnalyzer diagnostics{true, "tag", 0.5};
    ServicePendingMap pending{MAX_UPSTREAM_PENDING};
    std::vector<std::pair<std::string, ServiceDiscoveryEntry>> events;

    ServiceTracker make(ServiceTrackerOptions opts = {}) {
        // The callback captures the fixture and not the tracker, so it stays valid when the
        // tracker is returned by value.
        return ServiceTracker(opts, diagnostics, pending,
                              [this](std::string_view ev, const ServiceDiscoveryEntry& e) {
                                  events.emplace_back(std::string(ev), e);
                              });
    }
    static dsp::MatchInfo match(const char* tag, double sim) {
        dsp::MatchInfo m;
        m.tag = tag;
        m.ref = "Input Source A";
        m.sim = sim;
        // Other tags, such as the "No Match" used below, carry a similarity but leave this false,
        // which is what stops them from replacing a stored match.
        m.matched = std::string(tag) == "PRIMARY" || std::string(tag) == "DUPLICATE/HARMONIC";
        return m;
    }
};

TEST_F(ServiceTrackerTest, MergesByKeyKeepsStrongestFrequencyAndStampsTheOffset) {
    ServiceTracker t = make();
    const FixSnapshot no_fix;
    t._record_detection(433.921, -40.0, 10.0, 1000.0, nullptr, 1, 2.5, no_fix);
    t._record_detection(433.924, -30.0, 12.0, 1001.0, nullptr, 1, 2.5, no_fix);
    t._record_detection(433.9225, -30.0, 11.0, 1002.0, nullptr, 2, 2.5, no_fix);  // tie: later wins
    t._record_detection(433.923, -35.0, 9.0, 1003.0, nullptr, 2, 2.5, no_fix);
    ASSERT_EQ(t.active_count(), 1u);
    const ServiceDiscoveryEntry e = t.entries().front();
    EXPECT_DOUBLE_EQ(e.merge_key, 433.92);
    // The frequency goes with the strongest sighting: -30 at 433.924 beats -40, the equal -30 at
    // 433.9225 takes over, and the weaker -35 changes nothing. Level and SNR come from the last
    // sighting instead, while max_db holds the peak.
    EXPECT_DOUBLE_EQ(e.freq_mhz, 433.9225);
    EXPECT_DOUBLE_EQ(e.power_db, -35.0);
    EXPECT_DOUBLE_EQ(e.max_db, -30.0);
    EXPECT_DOUBLE_EQ(e.snr_db, 9.0);
    EXPECT_EQ(e.hits, 4);
    EXPECT_EQ(e.first_pass, 1);
    EXPECT_EQ(e.last_pass, 2);
    // The offset of 2.5 s is added to each capture time, so 1000.0 becomes 1002.5 and the last
    // one, 1003.0, becomes 1005.5.
    EXPECT_DOUBLE_EQ(e.first_seen_epoch, 1002.5);
    EXPECT_DOUBLE_EQ(e.last_seen_epoch, 1005.5);
    EXPECT_EQ(e.first_seen, utc_iso_from_epoch(1002.5));
    EXPECT_EQ(e.captured_at, utc_iso_from_epoch(1005.5));
    EXPECT_EQ(t.total_hits(), 4);
    ASSERT_EQ(events.size(), 1u);  // updates write no event
    EXPECT_EQ(events[0].first, "NEW");
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.take_all().front().second.hits, 4);  // the latest copy
}

TEST_F(ServiceTrackerTest, BaselineLearnsPassOneOnlyInContinuousMode) {
    ServiceTrackerOptions opts;
    opts.baseline = true;
    ServiceTracker t = make(opts);
    t._record_detection(100.0, -30, 10, 1, nullptr, 1, 0, {});
    EXPECT_EQ(t.active_count(), 0u);
    EXPECT_EQ(t.baseline_size(), 1u);
    t._record_detection(100.001, -30, 10, 2, nullptr, 2, 0, {});  // same key: ambient
    t._record_detection(200.0, -30, 10, 3, nullptr, 2, 0, {});
    ASSERT_EQ(t.active_count(), 1u);
    EXPECT_DOUBLE_EQ(t.entries().front().merge_key, 200.0);

    // A single-pass run has no later pass to compare with a baseline, so pass 1 is recorded as
    // ordinary detections even with baseline on.
    opts.continuous = false;
    ServiceTracker single = make(opts);
    single._record_detection(100.0, -30, 10, 1, nullptr, 1, 0, {});
    EXPECT_EQ(single.active_count(), 1u);
}

TEST_F(ServiceTrackerTest, FadesAfterTheLimitAndQueuesTheLastWordPastTheCap) {
    ServiceTracker t = make();
    t._record_detection(300.0, -30, 10, 1, nullptr, 3, 0, {});
    // Removes the copy queued by the detection, so that the count below holds just the fillers and
    // the fade-out.
    pending.take_all();
    t._age_completed_pass(4);
    ASSERT_EQ(t.active_count(), 1u);
    EXPECT_EQ(t.entries().front().missed_passes, 1);
    EXPECT_EQ(t.entries().front().status, "Active");
    // Fill the pending map to its cap: the fade-out still gets in.
    for (int i = 0; i < static_cast<int>(MAX_UPSTREAM_PENDING); ++i) {
        pending.put(1000000 + i, ServiceDiscoveryEntry{});
    }
    // Last seen in pass 3, the entry has now missed 4 and 5. The first miss left it Active; the
    // second reaches the default limit and removes it.
    t._age_completed_pass(5);
    EXPECT_EQ(t.active_count(), 0u);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].first, "INACTIVE");
    EXPECT_EQ(events[1].second.status, "Inactive");
    EXPECT_EQ(events[1].second.missed_passes, 2);
    const auto queued = pending.take_all();
    // One more than the cap: the fade-out is added without pushing out a waiting entry, and
    // without being refused itself.
    ASSERT_EQ(queued.size(), MAX_UPSTREAM_PENDING + 1);
    EXPECT_EQ(queued.back().second.status, "Inactive");
    // Seen again later: a new entry.
    t._record_detection(300.0, -30, 10, 9, nullptr, 7, 0, {});
    EXPECT_EQ(t.entries().front().first_pass, 7);

    ServiceTrackerOptions no_fade;
    no_fade.fade = false;
    ServiceTracker keep = make(no_fade);
    keep._record_detection(300.0, -30, 10, 1, nullptr, 1, 0, {});
    keep._age_completed_pass(50);
    EXPECT_EQ(keep.active_count(), 1u);
}

TEST_F(ServiceTrackerTest, EveryMatchedSightingReplacesTheMatch) {
    ServiceTracker t = make();
    const dsp::MatchInfo m80 = match("PRIMARY", 80.0);
    const dsp::MatchInfo m75 = match("DUPLICATE/HARMONIC", 75.0);
    const dsp::MatchInfo none = match("No Match", 20.0);
    t._record_detection(96.4, -20, 30, 1, &m80, 1, 0, {});
    EXPECT_EQ(t.entries().front().match_tag, "PRIMARY");
    // The weaker 75 replaces 80, because the latest match counts and not the best one.
    t._record_detection(96.4, -20, 30, 2, &m75, 1, 0, {});
    EXPECT_EQ(t.entries().front().match_tag, "DUPLICATE/HARMONIC");
    EXPECT_DOUBLE_EQ(*t.entries().front().match_sim, 75.0);
    t._record_detection(96.4, -20, 30, 3, &none, 1, 0, {});  // a miss keeps the match
    EXPECT_EQ(t.entries().front().match_tag, "DUPLICATE/HARMONIC");
    EXPECT_DOUBLE_EQ(*t.entries().front().match_sim, 75.0);
}

TEST_F(ServiceTrackerTest, PositionFollowsTheFixAndTheUploadFilters) {
    ServiceTrackerOptions opts;
    opts.gps_only = true;
    ServiceTracker t = make(opts);
    t._record_detection(500.0, -30, 10, 1, nullptr, 1, 0, {});
    // The filter holds back the upload but not the tracking: the entry exists, and the next
    // sighting with a fix queues it.
    EXPECT_EQ(pending.size(), 0u);  // no position: not uploaded
    FixSnapshot fix{52.355, 4.9, 12.5, "3D"};
    t._record_detection(500.0, -30, 10, 2, nullptr, 1, 0, fix);
    ASSERT_EQ(pending.size(), 1u);
    fix.lat = 52.4;
    t._record_detection(500.0, -30, 10, 3, nullptr, 1, 0, fix);
    EXPECT_DOUBLE_EQ(*t.entries().front().lat, 52.4);
    // The second tracker shares this map, so it has to be empty before the counts below mean
    // anything.
    pending.take_all();

    ServiceTrackerOptions matches;
    matches.matches_only = true;
    matches.templates_loaded = true;
    ServiceTracker m = make(matches);
    m._record_detection(700.0, -30, 10, 1, nullptr, 1, 0, {});
    EXPECT_EQ(pending.size(), 0u);
    const dsp::MatchInfo hit = match("PRIMARY", 90.0);
    m._record_detection(700.0, -30, 10, 2, &hit, 1, 0, {});
    EXPECT_EQ(pending.size(), 1u);
}

TEST_F(ServiceTrackerTest, MaskedSpursInFilterModeCreateNothing) {
    test::TempDir dir;
    const std::string path = (dir.path() / "mask.json").string();
    // No load call follows, so saving also puts the mask in force on this analyzer. The detections
    // at 1250.6 lie 0.1 MHz beside the saved spur and still fall under it.
    ASSERT_TRUE(
        diagnostics
            .save_spur_mask(path, {diag::SpurPoint{1250.5, -51.0}}, 1000, 1500, 16, 20, false)
            .has_value());
    diagnostics.set_spur_mask_mode("filter");
    ServiceTracker t = make();
    t._record_detection(1250.6, -40, 10, 1, nullptr, 1, 0, {});
    EXPECT_EQ(t.active_count(), 0u);
    EXPECT_EQ(t.total_hits(), 0);
    EXPECT_TRUE(events.empty());
    // The mode is looked up at each detection: the same tracker that dropped this frequency now
    // creates an entry and marks it as a spur.
    diagnostics.set_spur_mask_mode("tag");
    t._record_detection(1250.6, -40, 10, 1, nullptr, 1, 0, {});
    ASSERT_EQ(t.active_count(), 1u);
    EXPECT_TRUE(t.entries().front().is_spur);
}

TEST(PendingMapTest, ReplacesInPlaceAndDropsTheOldestNewKey) {
    PendingMap<int> m(3);
    m.put(1, 10);
    m.put(2, 20);
    m.put(3, 30);
    m.put(2, 21);  // present: replaced in place, nothing dropped
    m.put(4, 40);  // new: the oldest key (1) makes room
    const auto all = m.take_all();
    ASSERT_EQ(all.size(), 3u);
    // Key 2 keeps its first place in the order although its value is newer, so refreshing a key
    // does not protect it from being dropped next.
    EXPECT_EQ(all[0], (std::pair<std::int64_t, int>{2, 21}));
    EXPECT_EQ(all[1], (std::pair<std::int64_t, int>{3, 30}));
    EXPECT_EQ(all[2], (std::pair<std::int64_t, int>{4, 40}));
    EXPECT_EQ(m.size(), 0u);
}

}  // namespace
}  // namespace orvane::scan
