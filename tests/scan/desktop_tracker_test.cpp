/*
 * Feeds hand-made batches of radio detections to a desktop tracker and checks both the change set
 * each call returns and the state the tracker keeps. Sightings merge by a rounded frequency key
 * into live entries, which fade as passes end without them and finally turn inactive, while a
 * bounded history keeps their records. The fixture supplies settable clocks and short helpers, so
 * a usual test registers a batch for a pass, ages the entries at a pass end, then looks an entry
 * up by its key. A scan start or a clear resets part or all of that state, so the order of calls
 * decides the expected numbers. The last tests check free functions for text, rows and upload
 * filters, which need no tracker.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/utc_time.h"
#include "scan/desktop_tracker.h"
#include "scan/tracking_rules.h"
#include "temp_dir.h"

namespace orvane::scan {
namespace {

// The matched flag is derived from the tag, so a tag such as "No Match" gives comparison data that
// does not count as a match, even with a similarity set.
dsp::MatchInfo match(const char* tag, double sim, const char* ref = "Input Source A") {
    dsp::MatchInfo m;
    m.tag = tag;
    m.ref = ref;
    m.sim = sim;
    m.matched = is_matched_tag(tag);
    return m;
}

// Leaves the similarity and the matched flag at their defaults, as for a detection whose
// comparison has not happened yet.
dsp::MatchInfo pending_placeholder() {
    dsp::MatchInfo m;
    m.tag = "Pending IQ";
    m.ref = "--";
    return m;
}

// The default capture time of 1000 shows up as "L1000" in labels. Passing nullopt makes the
// tracker stamp the item from its own clock instead.
DetectionItem item(double f, double p, std::optional<double> epoch = 1000.0,
                   std::optional<dsp::MatchInfo> m = std::nullopt) {
    DetectionItem it;
    it.freq_mhz = f;
    it.power_db = p;
    it.match_info = std::move(m);
    it.captured_epoch = epoch;
    return it;
}

// The bypass flag lets pass 1 register its signals even while a baseline is being learned.
DetectionBatch batch(std::int64_t pass, std::vector<DetectionItem> items, bool bypass = false) {
    return DetectionBatch{std::move(items), pass, bypass};
}

// Members initialise in declaration order, so the analyzer and both clock values are ready before
// the tracker is built from them. The clock lambdas read the members at each call, so a test moves
// time simply by assigning to them.
class DesktopTrackerTest : public ::testing::Test {
  protected:
    // Diagnostics off keeps rf_diag empty, so feed lines carry no diagnostic note.
    diag::RFDiagnosticAnalyzer diagnostics{false, "tag", 0.5};
    // Differs from the default capture time of 1000, so a label shows its source: L5000 comes from
    // this clock, L1000 from the item.
    double wall = 5000.0;
    // Drives the minimum gap between chart redraws; a test that expects a second redraw has to
    // move it forward first.
    double mono = 100.0;
    // The label formatter prints the epoch without decimals, so 1000.0 becomes "L1000" and
    // expected texts do not depend on a time zone.
    DesktopTracker tracker{diagnostics,
                           TrackerClock{[this] { return wall; }, [this] { return mono; },
                                        [](double ep) { return fmt::format("L{:.0f}", ep); }}};
    FixSnapshot no_fix;
    FixSnapshot fix{52.355, 4.9, 12.5, "3D Fix"};
    // Only automatic upload is switched on. With no further filter set, each new or updated entry
    // is expected among the upstream copies.
    UpstreamFilters upload{true, false, false, false, false};

    // Registers without a position, so entries read "No GPS Fix" until some other call brings one.
    TrackerDelta reg(std::int64_t pass, std::vector<DetectionItem> items, bool bypass = false) {
        return tracker._register_unified_batch_ui(batch(pass, std::move(items), bypass), no_fix,
                                                  upload);
    }
    // Stands for the end of the given pass. Missed passes come out as that pass minus the entry's
    // last pass, so a test can jump several passes in one call.
    TrackerDelta age(std::int64_t pass, std::int64_t limit = 2) {
        return tracker._age_signals_on_pass_complete(pass, FadeSettings{true, limit}, upload);
    }
    // Takes the merge key, not the frequency that was detected: a sighting at 433.921 is found
    // under 433.92. The result is the tracker's own entry, not a copy, so look it up again after a
    // call that may remove or replace it.
    const DesktopDiscoveryEntry& live(double key_mhz) {
        const DesktopDiscoveryEntry* e = tracker.find(key_id(key_mhz));
        // GoogleTest reports the exception as a failure of the running test, which avoids
        // dereferencing null when the entry is gone.
        if (e == nullptr)
            throw std::runtime_error("no live entry");
        return *e;
    }
};

// All four frequencies round to key 433.92. The maximum goes from -40 to -30 at 433.924, is
// equalled at 433.9225, which takes over the frequency, and the final -35 at 433.923 changes
// neither.
TEST_F(DesktopTrackerTest, SightingsOfOneKeyMergeKeepingTheStrongestFrequency) {
    const TrackerDelta first = reg(1, {item(433.921, -40.0, 1000.0)});
    const TrackerDelta rest = reg(2, {item(433.924, -30.0, 1001.0), item(433.9225, -30.0, 1002.0),
                                      item(433.923, -35.0, 1003.0)});
    ASSERT_EQ(tracker.live_count(), 1u);
    const DesktopDiscoveryEntry& e = live(433.92);
    EXPECT_DOUBLE_EQ(e.merge_key, 433.92);
    EXPECT_DOUBLE_EQ(e.freq_mhz, 433.9225);  // tie with the maximum: the later sighting
    // The power is that of the latest sighting, whereas the maximum below only rises.
    EXPECT_DOUBLE_EQ(e.power_db, -35.0);
    EXPECT_DOUBLE_EQ(e.max_db, -30.0);
    EXPECT_EQ(e.hits, 4);
    EXPECT_EQ(e.first_pass, 1);
    EXPECT_EQ(e.last_pass, 2);
    EXPECT_EQ(e.first_seen, "L1000");
    EXPECT_EQ(e.last_seen, "L1003");
    EXPECT_EQ(e.first_seen_iso, utc_iso_from_epoch(1000.0));
    EXPECT_EQ(e.captured_at, utc_iso_from_epoch(1003.0));

    ASSERT_EQ(first.rows_inserted.size(), 1u);
    EXPECT_EQ(first.rows_inserted[0].row_id, "sig_433.92");
    EXPECT_EQ(first.scroll_to_row, "sig_433.92");
    ASSERT_EQ(first.event_rows.size(), 1u);
    EXPECT_EQ(first.event_rows[0].event, "NEW");
    EXPECT_TRUE(first.summary_dirty);
    // Updates refresh the row through the dirty set and write no event.
    EXPECT_TRUE(rest.rows_inserted.empty());
    // Three updates in one batch leave a single dirty key, so the row is refreshed once.
    EXPECT_EQ(rest.rows_dirty, std::vector<std::int64_t>{key_id(433.92)});
    EXPECT_TRUE(rest.event_rows.empty());
    EXPECT_FALSE(rest.summary_dirty);
    // The pending map is keyed by the entry's current frequency: one copy per
    // frequency it had, each holding its latest state.
    ASSERT_EQ(rest.upstream_copies.size(), 2u);
    EXPECT_EQ(rest.upstream_copies[0].key, key_id(433.924));
    // This copy stopped changing when the third sighting moved the entry to 433.9225, so it holds
    // the state after two hits.
    EXPECT_EQ(rest.upstream_copies[0].entry.hits, 2);
    EXPECT_EQ(rest.upstream_copies[1].key, key_id(433.9225));
    // The weaker fourth sighting left the frequency alone and so replaced the copy under the same
    // key, raising its hits from 3 to 4.
    EXPECT_EQ(rest.upstream_copies[1].entry.hits, 4);
}

// Covers a new entry with a full set of match metrics next to one without match or capture time,
// both in one batch with a position.
TEST_F(DesktopTrackerTest, NewEntryTakesTheBatchFixAndLogsItsDiscovery) {
    dsp::MatchInfo m = match("PRIMARY", 87.46);
    m.has_metrics = true;
    m.cos_pct = 91.2;
    m.corr_pct = 88.8;
    m.js_pct = 80.1;
    m.kl_div = 0.1234;
    m.snr_db = 21.26;
    const TrackerDelta d = tracker._register_unified_batch_ui(
        batch(2, {item(433.9237, -30.04, 1000.0, m), item(915.0, -50.0, std::nullopt)}), fix,
        upload);

    const DesktopDiscoveryEntry& e = live(433.92);
    EXPECT_EQ(e.order, 1);
    EXPECT_DOUBLE_EQ(e.freq_mhz, 433.9237);
    EXPECT_EQ(e.status, "Active");
    EXPECT_DOUBLE_EQ(e.fade_alpha, 1.0);
    EXPECT_EQ(e.gps_str, "52.355000, 4.900000 (12.5m)");
    EXPECT_EQ(e.gps_mode, "3D Fix");
    EXPECT_EQ(e.match_tag, "PRIMARY");
    // A match that arrives with a new entry gets more text appended to its reference after the
    // separator. The expected feed line below is therefore built from the stored reference and
    // does not pin that text.
    EXPECT_TRUE(e.match_ref.starts_with("Input Source A | "));
    EXPECT_EQ(e.match_sim, 87.46);
    EXPECT_TRUE(e.verified);
    // The feed line rounds for display only: 87.46 shows as 87.5%, 0.1234 as 0.12 and 21.26 as
    // 21.3dB, while the entry keeps 87.46.
    EXPECT_EQ(d.feed_lines[0],
              "[NEW #1] 433.9237 MHz | Power: -30.0 dB | Pass 2 @ L1000 | GPS: 52.355000, 4.900000 "
              "(12.5m) | [✓ PRIMARY] " +
                  e.match_ref + " (87.5%) [Cos:91% Corr:89% JS:80% KL:0.12 SNR:21.3dB]");

    // Without its own capture time an item is stamped with the batch's clock.
    const DesktopDiscoveryEntry& unstamped = live(915.0);
    EXPECT_EQ(unstamped.order, 2);
    EXPECT_DOUBLE_EQ(unstamped.captured_epoch, wall);
    EXPECT_EQ(unstamped.first_seen, "L5000");
    EXPECT_FALSE(unstamped.verified);
    EXPECT_FALSE(unstamped.match_sim.has_value());
    EXPECT_EQ(d.feed_lines[1],
              "[NEW #2] 915.0000 MHz | Power: -50.0 dB | Pass 2 @ L5000 | GPS: 52.355000, "
              "4.900000 (12.5m)");

    // The item without match data adds nothing here, so the one record belongs to the first item.
    ASSERT_EQ(tracker.duplicate_matches().size(), 1u);
    EXPECT_EQ(tracker.duplicate_matches()[0].match_ref, e.match_ref);
    EXPECT_EQ(tracker._count_matched_discoveries(), 1u);
    ASSERT_EQ(d.rows_inserted.size(), 2u);
    // With several new rows in a batch the view scrolls to the last one inserted.
    EXPECT_EQ(d.scroll_to_row, "sig_915.0");
    EXPECT_EQ(d.event_rows.size(), 2u);
    // The event is dated by the wall clock, 5000, and not by the item's capture time of 1000.
    EXPECT_DOUBLE_EQ(d.event_rows[0].event_epoch, wall);
    EXPECT_EQ(d.upstream_copies.size(), 2u);
    EXPECT_TRUE(d.redraw_chart);
}

// Three kinds of field behave differently under late data: maxima hold, capture fields follow the
// latest registration, and the position is taken once.
TEST_F(DesktopTrackerTest, CaptureTimesAndFirstPositionRules) {
    reg(1, {item(100.0, -40.0, 1000.0)});
    // An earlier capture registered later: the last-seen epoch holds, the
    // capture fields follow it.
    tracker._register_unified_batch_ui(batch(1, {item(100.0, -41.0, 990.0)}), fix, upload);
    const DesktopDiscoveryEntry& e = live(100.0);
    EXPECT_DOUBLE_EQ(e.last_seen_epoch, 1000.0);
    EXPECT_DOUBLE_EQ(e.captured_epoch, 990.0);
    // The label goes with the capture time just registered, so it reads L990 although the
    // last-seen epoch stays at 1000.
    EXPECT_EQ(e.last_seen, "L990");
    // No position at the first sighting: the first fix that comes is taken...
    EXPECT_EQ(e.lat, 52.355);
    EXPECT_EQ(e.gps_str, "52.355000, 4.900000 (12.5m)");
    // ...and kept when the receiver moves.
    const FixSnapshot moved{48.1, 11.5, std::nullopt, "2D Fix"};
    tracker._register_unified_batch_ui(batch(2, {item(100.0, -41.0, 1010.0)}), moved, upload);
    EXPECT_EQ(live(100.0).lat, 52.355);
    // The mode belongs to the stored position and is kept with it, so the later "2D Fix" does not
    // show.
    EXPECT_EQ(live(100.0).gps_mode, "3D Fix");
    // A lower pass number never moves the last pass back.
    reg(1, {item(100.0, -41.0, 1011.0)});
    EXPECT_EQ(live(100.0).last_pass, 2);
}

// Learning needs the baseline switch, a continuous scan, a pass number of 1 or lower and no
// bypass. The table breaks these conditions one at a time, and pass 0 is learned just like pass 1.
TEST_F(DesktopTrackerTest, BaselineLearnsPassOneOfContinuousScansUnlessBypassed) {
    struct Case {
        bool baseline, continuous, bypass;
        std::int64_t pass;
        bool registered;
    };
    const Case cases[] = {
        {true, true, false, 1, false}, {true, true, false, 0, false}, {true, true, true, 1, true},
        {true, false, false, 1, true}, {false, true, false, 1, true},
    };
    for (const Case& c : cases) {
        // Entries and baseline bins left from the previous case would change the live count, so
        // each case starts empty.
        tracker.clear();
        ScanSettings s;
        s.baseline_enabled = c.baseline;
        s.continuous = c.continuous;
        tracker.begin_scan(s);
        reg(c.pass, {item(100.0, -40.0)}, c.bypass);
        EXPECT_EQ(tracker.live_count(), c.registered ? 1u : 0u)
            << c.baseline << c.continuous << c.bypass << c.pass;
    }

    tracker.clear();
    // The continuous flag keeps its default here. Learning takes place below, so that default has
    // to be on, as the fourth case above shows.
    ScanSettings s;
    s.baseline_enabled = true;
    tracker.begin_scan(s);
    reg(1, {item(100.0, -40.0), item(200.0, -40.0)});
    EXPECT_EQ(tracker.baseline_size(), 2u);
    EXPECT_EQ(tracker.baseline_captured_line(),
              "[✓] Pass 1 baseline captured (2 ambient bins). Watching for NEW signals...");
    // 100.004 rounds to the learned bin 100.0 and is skipped, while 300.0 is new. Baseline signals
    // use up no order number, so the new one gets 1.
    const TrackerDelta d = reg(2, {item(100.004, -40.0), item(300.0, -40.0)});
    ASSERT_EQ(tracker.live_count(), 1u);
    EXPECT_NE(tracker.find(key_id(300.0)), nullptr);
    EXPECT_EQ(live(300.0).order, 1);
    EXPECT_EQ(d.feed_lines.size(), 1u);
    // The verification of a baseline signal in pass 1 is not swallowed.
    tracker.set_pass_count(1);
    // 200.0 is a learned bin, and a normal batch in pass 1 would only feed the baseline. The
    // verification route registers it regardless, even with a "No Match" result.
    tracker.register_verification(item(200.0, -35.0, 1000.0, match("No Match", 30.0)), no_fix,
                                  upload);
    EXPECT_NE(tracker.find(key_id(200.0)), nullptr);
    EXPECT_EQ(live(200.0).first_pass, 1);
}

// Eviction differs from fading out: it removes only the live entry and its row, and leaves the
// history record with the status it had.
TEST_F(DesktopTrackerTest, TheEntryPastTheLiveCapEvictsTheOldestSilently) {
    const auto n = DesktopTracker::MAX_ACTIVE_DISCOVERED;
    std::vector<DetectionItem> items;
    // Steps of 0.01 MHz give each item its own key at the default resolution. Closer items would
    // merge and the cap would not be reached.
    for (std::size_t i = 0; i < n; ++i)
        items.push_back(item(100.0 + 0.01 * static_cast<double>(i), -40.0));
    reg(1, items);
    ASSERT_EQ(tracker.live_count(), n);

    const TrackerDelta d = reg(1, {item(90.0, -40.0)});
    EXPECT_EQ(tracker.live_count(), n);
    EXPECT_EQ(tracker.find(key_id(100.0)), nullptr);
    ASSERT_EQ(d.rows_removed.size(), 1u);
    EXPECT_EQ(d.rows_removed[0].row_id, "sig_100.0");
    // One event, one feed line and one upload: the new entry's, nothing for
    // the evicted one.
    ASSERT_EQ(d.event_rows.size(), 1u);
    EXPECT_DOUBLE_EQ(d.event_rows[0].entry.merge_key, 90.0);
    EXPECT_EQ(d.feed_lines.size(), 1u);
    EXPECT_EQ(d.upstream_copies.size(), 1u);
    // Order numbers count discoveries, not live entries, so the number goes past the cap.
    EXPECT_EQ(live(90.0).order, static_cast<std::int64_t>(n) + 1);
    // The evicted record stays in the history, unchanged.
    EXPECT_EQ(tracker.history_size(), n + 1);
    EXPECT_EQ(tracker.history().front()->order, 1);
    EXPECT_EQ(tracker.history().front()->status, "Active");
    // Live entries keep discovery order.
    EXPECT_EQ(tracker.live_entries().front()->order, 2);
    EXPECT_EQ(tracker.live_entries().back()->order, static_cast<std::int64_t>(n) + 1);
}

// The loop makes two items more than the cap, so 100.00 and 100.01 are evicted by the last two
// items before the delta is returned. They appear neither as inserted nor as removed, yet the
// history holds all n + 2 records.
TEST_F(DesktopTrackerTest, ARowInsertedAndEvictedInOneBatchNeverReachesTheViews) {
    const auto n = DesktopTracker::MAX_ACTIVE_DISCOVERED;
    std::vector<DetectionItem> items;
    for (std::size_t i = 0; i <= n + 1; ++i)
        items.push_back(item(100.0 + 0.01 * static_cast<double>(i), -40.0));
    const TrackerDelta d = reg(1, items);
    EXPECT_TRUE(d.rows_removed.empty());
    ASSERT_EQ(d.rows_inserted.size(), n);
    EXPECT_EQ(d.rows_inserted.front().row_id, tree_row_id(100.02));
    EXPECT_EQ(d.scroll_to_row, d.rows_inserted.back().row_id);
    EXPECT_EQ(tracker.history_size(), n + 2);
}

// 90.0 pushes out 100.0, and then 100.0 returns as a discovery and pushes out 100.01. Row
// "sig_100.0" is thus both removed and inserted in one delta, so a view has to apply removals
// before inserts to end up with the row.
TEST_F(DesktopTrackerTest, AnEvictedKeyFoundAgainInTheSameBatchIsANewEntryOnAFreshRow) {
    const auto n = DesktopTracker::MAX_ACTIVE_DISCOVERED;
    std::vector<DetectionItem> items;
    for (std::size_t i = 0; i < n; ++i)
        items.push_back(item(100.0 + 0.01 * static_cast<double>(i), -40.0));
    reg(1, items);
    const TrackerDelta d = reg(2, {item(90.0, -40.0), item(100.0, -40.0)});
    ASSERT_EQ(d.rows_removed.size(), 2u);
    EXPECT_EQ(d.rows_removed[0].row_id, "sig_100.0");
    EXPECT_EQ(d.rows_removed[1].row_id, "sig_100.01");
    ASSERT_EQ(d.rows_inserted.size(), 2u);
    EXPECT_EQ(d.rows_inserted[1].row_id, "sig_100.0");
    EXPECT_EQ(d.rows_inserted[1].tier, 4);
    // An insert already carries the row's current values, so the returning key must not be queued
    // for a refresh as well.
    EXPECT_TRUE(d.rows_dirty.empty());
    EXPECT_EQ(live(100.0).order, static_cast<std::int64_t>(n) + 2);
    EXPECT_EQ(live(100.0).hits, 1);
    EXPECT_EQ(tracker.history().front()->hits, 1);  // the evicted record, untouched
    EXPECT_EQ(tracker.history().front()->order, 1);
}

// One matched item is followed by as many unmatched ones as the history can hold, which pushes out
// exactly the matched record. The count is read before, between and after, so a value not updated
// on removal would show.
TEST_F(DesktopTrackerTest, HistoryKeepsTheNewestRecordsAndTheMatchedCountFollows) {
    const auto cap = DesktopTracker::MAX_HISTORY_IN_RAM;
    std::vector<DetectionItem> items;
    items.push_back(item(100.0, -40.0, 1000.0, match("PRIMARY", 90.0)));
    for (std::size_t i = 1; i <= cap; ++i)
        items.push_back(item(200.0 + 0.01 * static_cast<double>(i), -40.0));
    EXPECT_EQ(tracker._count_matched_discoveries(), 0u);
    reg(1, std::vector<DetectionItem>(items.begin(), items.begin() + 1));
    EXPECT_EQ(tracker._count_matched_discoveries(), 1u);
    reg(1, std::vector<DetectionItem>(items.begin() + 1, items.end()));
    EXPECT_EQ(tracker.history_size(), cap);
    EXPECT_EQ(tracker.history().front()->order, 2);
    EXPECT_EQ(tracker.history().back()->order, static_cast<std::int64_t>(cap) + 1);
    EXPECT_EQ(tracker._count_matched_discoveries(), 0u);  // the match left with its record

    // Relief trims from the old end too, so the newest record is still the last one.
    tracker.trim_for_memory_relief();
    EXPECT_EQ(tracker.history_size(), DesktopTracker::RELIEF_HISTORY);
    EXPECT_EQ(tracker.history().back()->order, static_cast<std::int64_t>(cap) + 1);
}

// 100.0 is last seen in pass 3 and 200.0 in pass 4. At the end of pass 4 the first has missed 4 -
// 3 = 1 pass and fades; at the end of pass 5 it has missed 2, which reaches the limit.
TEST_F(DesktopTrackerTest, EntriesFadeThenTurnInactiveAfterTheLimit) {
    reg(3, {item(100.0, -40.0), item(200.0, -40.0)});
    reg(4, {item(200.0, -40.0)});

    TrackerDelta d = age(3);
    EXPECT_TRUE(d.rows_dirty.empty());
    EXPECT_FALSE(d.redraw_chart);
    // Asked for even when no entry changed at the pass end.
    EXPECT_TRUE(d.check_summary_flush);

    d = age(4);
    const DesktopDiscoveryEntry& fading = live(100.0);
    EXPECT_EQ(fading.missed_passes, 1);
    EXPECT_DOUBLE_EQ(fading.fade_alpha, 0.46);
    EXPECT_EQ(fading.status, "Fading (1/2)");
    EXPECT_EQ(d.rows_dirty, std::vector<std::int64_t>{key_id(100.0)});
    EXPECT_TRUE(d.redraw_chart);
    EXPECT_TRUE(d.refresh_status);
    EXPECT_TRUE(d.event_rows.empty());
    EXPECT_FALSE(d.summary_dirty);

    // Moved so that the time of fading, L7000, can be told from the last sighting, L1000.
    wall = 7000.0;
    d = age(5);
    EXPECT_EQ(tracker.find(key_id(100.0)), nullptr);
    ASSERT_EQ(d.rows_removed.size(), 1u);
    EXPECT_EQ(d.rows_removed[0].row_id, "sig_100.0");
    ASSERT_EQ(d.event_rows.size(), 1u);
    EXPECT_EQ(d.event_rows[0].event, "INACTIVE");
    // Refers into the delta, because the live entry no longer exists. It must not be used after d
    // is assigned again.
    const DesktopDiscoveryEntry& gone = d.event_rows[0].entry;
    EXPECT_EQ(gone.status, "Inactive");
    EXPECT_EQ(gone.faded_pass, 5);
    EXPECT_EQ(gone.faded_at, "L7000");
    EXPECT_EQ(gone.missed_passes, 2);
    // An inactive entry goes straight to 0, below the lowest alpha a fading one is expected to
    // have.
    EXPECT_DOUBLE_EQ(gone.fade_alpha, 0.0);
    EXPECT_EQ(d.feed_lines, std::vector<std::string>{
                                "[INACTIVE #1] 100 MHz marked Inactive after 2 missed pass(es) "
                                "(Last seen: L1000 | Hits: 1)."});
    ASSERT_EQ(d.upstream_copies.size(), 1u);
    EXPECT_EQ(d.upstream_copies[0].entry.status, "Inactive");
    EXPECT_TRUE(d.summary_dirty);
    // The history record is the same record: it shows the final state.
    EXPECT_EQ(tracker.history().front()->status, "Inactive");
    EXPECT_EQ(tracker.history().front()->faded_pass, 5);
    // The other entry is fading by now.
    EXPECT_EQ(live(200.0).status, "Fading (1/2)");

    // With fading off nothing ages.
    EXPECT_TRUE(tracker._age_signals_on_pass_complete(50, FadeSettings{false, 2}, upload).empty());
    EXPECT_EQ(live(200.0).missed_passes, 1);
}

// The expected alphas fit 1 - 1.08 * missed / limit with a floor of 0.22: one of three gives 0.64,
// two of three 0.28, and nine of ten would give 0.028 and is raised to 0.22.
TEST_F(DesktopTrackerTest, FadeAlphaAndStatusFollowTheLimitReadAtEachPassEnd) {
    struct Case {
        std::int64_t limit, missed;
        double alpha;
        const char* status;
    };
    const Case cases[] = {{3, 1, 0.64, "Fading (1/3)"},
                          {3, 2, 0.28, "Fading (2/3)"},
                          {10, 9, 0.22, "Fading (9/10)"},
                          {1, 0, 1.0, "Active"}};
    for (const Case& c : cases) {
        tracker.clear();
        reg(1, {item(100.0, -40.0)});
        // The item was seen in pass 1, so ending pass 1 + missed yields the wanted count in a
        // single call. Missed passes are a difference, not a counter of calls.
        age(1 + c.missed, c.limit);
        const DesktopDiscoveryEntry& e = live(100.0);
        EXPECT_DOUBLE_EQ(e.fade_alpha, c.alpha) << c.limit << "/" << c.missed;
        EXPECT_EQ(e.status, c.status);
    }
}

TEST_F(DesktopTrackerTest, ResightingRevivesAFadingEntryButNeverAnInactiveOne) {
    reg(1, {item(100.0, -40.0)});
    age(2);
    ASSERT_EQ(live(100.0).missed_passes, 1);
    // Steps over the redraw gap. Without this the request made by the revival would be held back
    // and the check below would fail.
    mono += 10.0;
    TrackerDelta d = reg(3, {item(100.0, -45.0)});
    EXPECT_EQ(live(100.0).status, "Active");
    EXPECT_EQ(live(100.0).missed_passes, 0);
    EXPECT_DOUBLE_EQ(live(100.0).fade_alpha, 1.0);
    EXPECT_TRUE(d.redraw_chart);  // revived, though its maximum did not rise

    // With the last sighting in pass 3, pass 4 is the first miss and pass 5 the second, which
    // reaches the default limit and removes the entry.
    age(4);
    age(5);
    ASSERT_EQ(tracker.live_count(), 0u);
    // The inactive record is closed: the same key now gets order 2 and a hit count from 1, and the
    // history holds both records side by side.
    d = reg(6, {item(100.0, -40.0)});
    EXPECT_EQ(live(100.0).order, 2);
    EXPECT_EQ(live(100.0).hits, 1);
    EXPECT_EQ(d.event_rows.at(0).event, "NEW");
    ASSERT_EQ(tracker.history_size(), 2u);
    EXPECT_EQ(tracker.history()[0]->status, "Inactive");
}

// Pass numbers restart with a scan. Had the entry kept last pass 1 from the old scan, the end of
// the new pass 1 would count 1 - 1 = 0 misses; with last pass 0 it counts 1.
TEST_F(DesktopTrackerTest, AScanStartMakesLiveEntriesStartOverAtPassZero) {
    reg(1, {item(100.0, -40.0)});
    age(2, 3);
    ASSERT_EQ(live(100.0).missed_passes, 1);
    ScanSettings s;
    s.res_mhz = 0.5;
    const TrackerDelta d = tracker.begin_scan(s);
    EXPECT_EQ(tracker.pass_count(), 1);
    EXPECT_DOUBLE_EQ(tracker.merge_res_mhz(), 0.5);
    EXPECT_EQ(live(100.0).last_pass, 0);
    EXPECT_EQ(live(100.0).missed_passes, 0);
    EXPECT_DOUBLE_EQ(live(100.0).fade_alpha, 1.0);
    EXPECT_EQ(d.rows_dirty, std::vector<std::int64_t>{key_id(100.0)});
    // Not seen in pass 1 of the new scan: one missed pass at its end.
    age(1, 3);
    EXPECT_EQ(live(100.0).missed_passes, 1);
    // The new resolution merges 100.3 into key 100.5.
    reg(1, {item(100.3, -40.0)});
    // 100.3 / 0.5 is 200.6, which rounds to 201 steps, or 100.5. The older entry keeps its key of
    // 100.0.
    EXPECT_NE(tracker.find(key_id(100.5)), nullptr);
}

// The replacement has to be strictly better: 75 after 80 and 80 after 80 change nothing, and only
// 80 after 75 writes an event.
TEST_F(DesktopTrackerTest, AMatchIsOnlyReplacedByABetterOne) {
    struct Case {
        double first, second, kept;
        std::size_t match_events;
    };
    const Case cases[] = {{80.0, 75.0, 80.0, 0}, {80.0, 80.0, 80.0, 0}, {75.0, 80.0, 80.0, 1}};
    for (const Case& c : cases) {
        tracker.clear();
        reg(1, {item(100.0, -40.0, 1000.0, match("PRIMARY", c.first, "Ref One"))});
        const TrackerDelta d =
            reg(2, {item(100.0, -38.0, 1001.0, match("DUPLICATE/HARMONIC", c.second, "Ref Two"))});
        EXPECT_DOUBLE_EQ(*live(100.0).match_sim, c.kept) << c.first << " then " << c.second;
        EXPECT_EQ(d.event_rows.size(), c.match_events);
        // The first match always adds one record, and an accepted replacement adds a second
        // instead of overwriting it.
        EXPECT_EQ(tracker.duplicate_matches().size(), 1 + c.match_events);
    }
    // The upgrade of the last case: plain reference, MATCH row and line.
    const DesktopDiscoveryEntry& e = live(100.0);
    EXPECT_EQ(e.match_tag, "DUPLICATE/HARMONIC");
    EXPECT_EQ(e.match_ref, "Ref Two");
    const DuplicateMatch& dup = tracker.duplicate_matches().back();
    EXPECT_EQ(dup.match_ref, "Ref Two");
    // The record takes the power of the sighting that brought the better match, not that of the
    // first one.
    EXPECT_DOUBLE_EQ(dup.power_db, -38.0);
    // Matched entries are counted, not match records, so two records for one entry still count as
    // 1.
    EXPECT_EQ(tracker._count_matched_discoveries(), 1u);
}

// The entry starts with a "No Match" similarity of 41.25. The match that follows has only 30.0,
// which shows that similarities are compared only between two matches.
TEST_F(DesktopTrackerTest, AFirstMatchOnAKnownEntryIsLoggedAndCounted) {
    reg(1, {item(2437.1234, -40.0, 1000.0, match("No Match", 41.25))});
    EXPECT_EQ(live(2437.12).match_sim, 41.25);
    EXPECT_EQ(tracker._count_matched_discoveries(), 0u);
    const TrackerDelta d = tracker._register_unified_batch_ui(
        batch(2, {item(2437.1234, -42.0, 1001.0, match("PRIMARY", 30.0, "WiFi Beacon"))}), fix,
        upload);
    // A first match is taken whatever its similarity.
    EXPECT_EQ(live(2437.12).match_tag, "PRIMARY");
    EXPECT_EQ(live(2437.12).match_sim, 30.0);
    ASSERT_EQ(d.event_rows.size(), 1u);
    EXPECT_EQ(d.event_rows[0].event, "MATCH");
    EXPECT_EQ(d.feed_lines, std::vector<std::string>{
                                "[✓ MATCH #1] 2437.12 MHz -> PRIMARY | WiFi Beacon (30.0%) | GPS: "
                                "52.355000, 4.900000 (12.5m)"});
    EXPECT_TRUE(d.summary_dirty);
    EXPECT_EQ(tracker._count_matched_discoveries(), 1u);
}

TEST_F(DesktopTrackerTest, MatchNotesOfNewEntries) {
    const TrackerDelta d =
        reg(1, {item(100.0, -40.0, 1000.0, pending_placeholder()),
                item(200.0, -40.0, 1000.0, match("No Match", 41.25)), item(300.0, -40.0, 1000.0)});
    ASSERT_EQ(d.feed_lines.size(), 3u);
    EXPECT_TRUE(d.feed_lines[0].ends_with("GPS: No GPS Fix | [Pending IQ Match]"));
    // 41.25 is exact in binary and lies halfway, so formatting rounds it to the even digit and
    // prints 41.2.
    EXPECT_TRUE(d.feed_lines[1].ends_with("GPS: No GPS Fix | [No Match 41.2%]"));
    EXPECT_TRUE(d.feed_lines[2].ends_with("GPS: No GPS Fix"));

    // The placeholder leaves the entry unverified and without a similarity;
    // a later real comparison verifies it.
    EXPECT_FALSE(live(100.0).verified);
    EXPECT_FALSE(live(100.0).match_sim.has_value());
    EXPECT_TRUE(live(200.0).verified);
    reg(2, {item(100.0, -40.0, 1001.0, pending_placeholder())});
    EXPECT_FALSE(live(100.0).verified);
    reg(2, {item(100.0, -40.0, 1002.0, match("No Match", 20.0))});
    EXPECT_TRUE(live(100.0).verified);
    // A new entry does take the similarity of a "No Match" result, as 200.0 does above; an update
    // to a known entry does not.
    EXPECT_FALSE(live(100.0).match_sim.has_value());  // no match: similarity not taken
}

TEST_F(DesktopTrackerTest, ASuppressedSpurCreatesNothingAndUsesNoOrderNumber) {
    test::TempDir dir;
    // The fixture's analyzer has diagnostics off, so this test builds its own filtering analyzer
    // and a tracker on top of it.
    diag::RFDiagnosticAnalyzer filtering{true, "filter", 0.5};
    // Saving the mask also puts it to use in this analyzer, since no load follows and the
    // detection at 375.2, close to the mask line at 375.0, is dropped.
    ASSERT_TRUE(filtering.save_spur_mask((dir.path() / "mask.json").string(), {{375.0, -58.0}}, 1,
                                         6000, 16, 20, false));
    DesktopTracker t(filtering, TrackerClock{[] { return 1.0; }, [] { return 1.0; },
                                             [](double) { return std::string("x"); }});
    const TrackerDelta d = t._register_unified_batch_ui(
        batch(1, {item(375.2, -58.0), item(500.0, -50.0)}), no_fix, upload);
    EXPECT_EQ(t.live_count(), 1u);
    // The dropped detection came first in the batch, so order 1 here shows that it took no number.
    EXPECT_EQ(t.find(key_id(500.0))->order, 1);
    EXPECT_EQ(d.feed_lines.size(), 1u);
    EXPECT_EQ(d.event_rows.size(), 1u);
    // Diagnostics are keyed by the merge key and land in the entry.
    EXPECT_EQ(t.find(key_id(500.0))->band_hint, diag::RFDiagnosticAnalyzer::band_hint(500.0));
}

TEST_F(DesktopTrackerTest, ANewSignalsFeedLineEndsWithItsDiagnosisAfterTheMatchNote) {
    diag::RFDiagnosticAnalyzer on{true, "tag", 0.5};
    DesktopTracker t(on, TrackerClock{[] { return 1.0; }, [] { return 1.0; },
                                      [](double) { return std::string("x"); }});
    const TrackerDelta d = t._register_unified_batch_ui(
        batch(1, {item(98.0, -40.0), item(433.92, -50.0, 1000.0, match("No Match", 41.2))}),
        no_fix, upload);
    ASSERT_EQ(d.feed_lines.size(), 2u);
    // A first sighting is diagnosed by its band alone.
    const std::string fm = diag::RFDiagnosticAnalyzer::band_hint(98.0);
    const std::string ism = diag::RFDiagnosticAnalyzer::band_hint(433.92);
    // With an empty hint the comparisons below would say nothing about the diagnosis, so the test
    // stops here in that case.
    ASSERT_FALSE(fm.empty());
    EXPECT_EQ(t.find(key_id(98.0))->rf_diag, fm);
    EXPECT_EQ(d.feed_lines[0],
              "[NEW #1] 98.0000 MHz | Power: -40.0 dB | Pass 1 @ x | GPS: No GPS Fix | [" + fm +
                  "]");
    EXPECT_EQ(d.feed_lines[1], "[NEW #2] 433.9200 MHz | Power: -50.0 dB | Pass 1 @ x | GPS: No "
                               "GPS Fix | [No Match 41.2%] | [" +
                                   ism + "]");
}

// A redraw needs both a reason and 0.75 s since the last one. 100.5 is too early and 100.76 is
// late enough; at 110.0 the first step brings no higher maximum, and since it draws nothing the
// next step can still redraw at the same time.
TEST_F(DesktopTrackerTest, BatchesRedrawTheChartAtMostEveryThreeQuartersOfASecond) {
    struct Step {
        double mono_sec;
        double power_db;  // a rising maximum asks for a redraw
        bool redraw;
    };
    const Step steps[] = {{100.0, -40.0, true},  {100.5, -39.0, false}, {100.76, -38.0, true},
                          {101.0, -38.0, false}, {110.0, -38.0, false}, {110.0, -37.0, true}};
    for (const Step& s : steps) {
        mono = s.mono_sec;
        EXPECT_EQ(reg(1, {item(100.0, s.power_db)}).redraw_chart, s.redraw) << s.mono_sec;
    }
}

TEST_F(DesktopTrackerTest, UpstreamCopiesPassAutoUpstreamAndTheFilters) {
    reg(1, {item(100.0, -40.0)});
    tracker._register_unified_batch_ui(batch(1, {item(200.0, -40.0)}), fix, upload);
    UpstreamFilters off = upload;
    off.auto_upstream = false;
    EXPECT_TRUE(tracker._register_unified_batch_ui(batch(1, {item(300.0, -40.0)}), fix, off)
                    .upstream_copies.empty());
    UpstreamFilters gps_only = upload;
    gps_only.gps_only = true;
    // Registered without a position on purpose: any valid fix would be stored in the entry, which
    // would then pass the filter.
    EXPECT_TRUE(tracker._register_unified_batch_ui(batch(1, {item(100.0, -40.0)}), no_fix, gps_only)
                    .upstream_copies.empty());
    // The push-all copy ignores the auto switch but not the filters.
    const std::vector<UpstreamCopy> all = tracker.upstream_copies_of_history(gps_only);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_DOUBLE_EQ(all[0].entry.freq_mhz, 200.0);
    EXPECT_DOUBLE_EQ(all[1].entry.freq_mhz, 300.0);
    // All three records come back because these filters only switch off automatic upload, which a
    // push of everything does not look at.
    EXPECT_EQ(tracker.upstream_copies_of_history(off).size(), 3u);
}

// The flags are positional. The second requires a position and the fourth drops spurs. The fifth
// rejects the typed entry only together with the third, while an entry with a real match passes
// both.
TEST(DesktopUpstreamFilters, SwitchesTable) {
    DesktopDiscoveryEntry matched;
    matched.match_tag = "PRIMARY";
    DesktopDiscoveryEntry typed;
    typed.match_tag = "Wi-Fi 2.4 GHz";
    typed.signal_type = "Wi-Fi 2.4 GHz";
    typed.lat = 1.0;
    typed.lon = 2.0;
    DesktopDiscoveryEntry spur = typed;
    spur.is_spur = true;
    struct Case {
        const DesktopDiscoveryEntry* entry;
        UpstreamFilters f;
        bool passes;
    };
    const Case cases[] = {
        {&matched, {true, false, false, false, false}, true},
        {&matched, {true, true, false, false, false}, false},  // no position
        {&typed, {true, true, false, false, false}, true},
        {&typed, {true, false, true, false, true}, false},  // raw sources: templates only
        {&typed, {true, false, true, false, false}, true},
        {&typed, {true, false, false, true, true}, true},
        {&matched, {true, false, true, false, true}, true},
        {&spur, {true, false, false, true, false}, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(_entry_passes_upstream_filters(*cases[i].entry, cases[i].f), cases[i].passes)
            << i;
}

// The first registration inserts 300 rows and the second marks them dirty. One flush takes 250 and
// leaves 50, which clearing must drop so that the next flush returns only key 5.0.
TEST_F(DesktopTrackerTest, DirtyRowsFlushInBoundedSlicesAndSkipGoneEntries) {
    std::vector<DetectionItem> items;
    for (int i = 0; i < 300; ++i)
        items.push_back(item(100.0 + i, -40.0));
    reg(1, items);
    EXPECT_EQ(tracker.dirty_row_count(), 0u);  // new rows are inserted, not refreshed
    reg(2, items);
    EXPECT_EQ(tracker.dirty_row_count(), 300u);
    EXPECT_EQ(tracker.take_dirty_rows().size(), DesktopTracker::MAX_DIRTY_ROWS_PER_FLUSH);
    EXPECT_EQ(tracker.dirty_row_count(), 50u);
    tracker.clear();
    reg(1, {item(5.0, -40.0)});
    // The repeat is needed because a first sighting only inserts the row and leaves nothing to
    // refresh.
    reg(1, {item(5.0, -40.0)});
    EXPECT_EQ(tracker.take_dirty_rows(), std::vector<std::int64_t>{key_id(5.0)});
    EXPECT_TRUE(tracker.take_dirty_rows().empty());
}

// Each container is filled before the clear: pass 1 feeds the baseline, pass 2 creates two entries
// with one match, and pass 3 leaves a dirty row. Otherwise the zero checks would pass without
// proving anything.
TEST_F(DesktopTrackerTest, ClearEmptiesEverythingAndRestartsOrderNumbers) {
    ScanSettings s;
    s.baseline_enabled = true;
    tracker.begin_scan(s);
    reg(1, {item(50.0, -40.0)});
    reg(2, {item(100.0, -40.0, 1000.0, match("PRIMARY", 90.0)), item(200.0, -40.0)});
    reg(3, {item(200.0, -40.0)});
    ASSERT_EQ(tracker.baseline_size(), 1u);
    const TrackerDelta d = tracker.clear();
    EXPECT_EQ(d.rows_removed.size(), 2u);
    EXPECT_TRUE(d.redraw_chart);
    EXPECT_EQ(tracker.live_count(), 0u);
    EXPECT_EQ(tracker.history_size(), 0u);
    EXPECT_EQ(tracker.baseline_size(), 0u);
    EXPECT_EQ(tracker.dirty_row_count(), 0u);
    EXPECT_TRUE(tracker.duplicate_matches().empty());
    EXPECT_EQ(tracker._count_matched_discoveries(), 0u);
    EXPECT_EQ(tracker.pass_count(), 0);
    EXPECT_EQ(tracker.order_counter(), 0);
    reg(5, {item(300.0, -40.0)});
    EXPECT_EQ(live(300.0).order, 1);
}

// Each self test raises the pass count by one and registers under the new number, so two runs give
// passes 1 and 2. It also sets the merge resolution to 0.25 MHz, where 100.05 and 100.1 both round
// to 100.0.
TEST_F(DesktopTrackerTest, SelfTestAndVerificationPasses) {
    tracker.set_pass_count(0);
    const TrackerDelta d =
        tracker.register_self_test({item(100.05, -40.0), item(100.1, -41.0)}, no_fix, upload);
    EXPECT_EQ(tracker.pass_count(), 1);
    EXPECT_DOUBLE_EQ(tracker.merge_res_mhz(), 0.25);
    // 0.25 MHz keys merge both detections.
    EXPECT_EQ(tracker.live_count(), 1u);
    EXPECT_EQ(live(100.0).first_pass, 1);
    EXPECT_EQ(d.rows_inserted.size(), 1u);
    tracker.register_self_test({item(300.0, -40.0)}, no_fix, upload);
    EXPECT_EQ(live(300.0).first_pass, 2);

    // Before any pass has run the count is 0, but the entry is recorded under pass 1.
    tracker.set_pass_count(0);
    tracker.register_verification(item(500.0, -40.0, 1.0, match("PRIMARY", 75.0)), no_fix, upload);
    EXPECT_EQ(live(500.0).first_pass, 1);
}

TEST_F(DesktopTrackerTest, SinglePassLineCountsLiveEntriesAndMatches) {
    reg(1, {item(100.0, -40.0, 1000.0, match("PRIMARY", 90.0)), item(200.0, -40.0)});
    EXPECT_EQ(tracker.single_pass_done_line("Single pass complete"),
              "\n[✓] Single pass complete (2 signals | 1 signature match(es)).");
}

// Surrounding blanks are ignored and fractions cut off, so 2.9 gives 2. Numbers below 1 become 1,
// and text that is not a finite number falls back to 3.
TEST(DesktopTrackerRules, FadeLimitText) {
    struct Case {
        const char* text;
        std::int64_t limit;
    };
    const Case cases[] = {{"2", 2},   {" 4 ", 4}, {"2.9", 2}, {"0", 1},   {"-3", 1},
                          {"abc", 3}, {"", 3},    {"nan", 3}, {"inf", 3}, {"20", 20}};
    for (const Case& c : cases)
        EXPECT_EQ(_get_fade_max_passes(c.text), c.limit) << '"' << c.text << '"';
}

// The text has to read back to exactly the same double, because the key is compared without
// tolerance. Whole numbers keep one decimal, as in "sig_100.0".
TEST(DesktopTrackerRules, RowIdsReadBackToTheirKeys) {
    struct Case {
        double key;
        const char* id;
    };
    const Case cases[] = {{2437.12, "sig_2437.12"},
                          {100.0, "sig_100.0"},
                          {433.9237, "sig_433.9237"},
                          {0.0001, "sig_0.0001"}};
    for (const Case& c : cases) {
        EXPECT_EQ(tree_row_id(c.key), c.id);
        EXPECT_EQ(key_from_row_id(c.id), c.key);
    }
    // Tier rows have ids of this form, so an id without the signal prefix yields no key instead of
    // a wrong one.
    EXPECT_FALSE(key_from_row_id("tier1").has_value());
    EXPECT_FALSE(key_from_row_id("sig_x").has_value());
}

// A missed pass replaces the tier in the label with the fade state. For the tag, one of two is
// still the first fade step, while two of three and one of one are the second. Order 0 falls into
// the last tier.
TEST(DesktopTrackerRules, RowLabelsAndTags) {
    struct Case {
        std::int64_t order, missed, limit;
        const char* tag;
        const char* label;
        const char* row_tag;
    };
    const Case cases[] = {
        {5, 0, 2, "FM Broadcast", "#5 Signal (TIER2)", ""},
        {1, 0, 2, "PRIMARY", "#1 Signal (TIER1)", "match_primary"},
        {8, 0, 2, "DUPLICATE/HARMONIC", "#8 Signal (TIER3)", "match_dup"},
        {12, 0, 2, "Pending IQ", "#12 Signal (TIER4)", "match_pending"},
        {7, 1, 2, "FM Broadcast", "#7 Signal [fade 1/2]", "fade1_normal"},
        {7, 2, 3, "FM Broadcast", "#7 Signal [fade 2/3]", "fade2_normal"},
        {7, 1, 3, "PRIMARY", "#7 Signal [fade 1/3]", "fade1_primary"},
        {7, 1, 1, "DUPLICATE/HARMONIC", "#7 Signal [fade 1/1]", "fade2_dup"},
        {0, 0, 2, "x", "#0 Signal (TIER4)", ""},
    };
    for (const Case& c : cases) {
        DesktopDiscoveryEntry e;
        e.order = c.order;
        e.missed_passes = c.missed;
        e.match_tag = c.tag;
        EXPECT_EQ(tree_row_label(e, c.limit), c.label);
        EXPECT_EQ(_row_tags_for_entry(e, c.limit), c.row_tag) << c.label;
    }
}

TEST(DesktopTrackerRules, RowValues) {
    DesktopDiscoveryEntry e;
    e.order = 4;
    e.merge_key = 2437.12;
    e.freq_mhz = 2437.1234;
    e.power_db = -41.26;
    e.max_db = -33.04;
    e.match_tag = "No Match";
    e.first_pass = 3;
    e.first_seen = "08:30:12";
    e.gps_str = "No GPS Fix";
    e.hits = 17;
    TreeRow row = tree_row_for_entry(e, 2);
    // The row id comes from the merge key, while the first column shows the measured frequency of
    // 2437.1234.
    EXPECT_EQ(row.row_id, "sig_2437.12");
    EXPECT_STREQ(row.tier_id, "tier2");
    // Empty reference, similarity and diagnosis show as "--". Powers are rounded to one decimal,
    // so -41.26 becomes -41.3 and -33.04 becomes -33.0.
    const std::array<std::string, 12> expected{"2437.1234", "-41.3",    "-33.0",      "No Match",
                                               "No Match",  "--",       "--",         "--",
                                               "3",         "08:30:12", "No GPS Fix", "17"};
    EXPECT_EQ(row.values, expected);

    e.match_tag = "2ND_HARM (ISM)";
    e.band_hint = "ISM";
    e.match_ref = "Type: ISM";
    e.match_sim = 64.25;
    e.rf_diag = "2nd Harm?";
    row = tree_row_for_entry(e, 2);
    EXPECT_EQ(row.values[3], "--");
    EXPECT_EQ(row.values[4], "ISM");
    EXPECT_EQ(row.values[5], "Type: ISM");
    // Another exact half that rounds to the even digit: 64.25 prints as 64.2.
    EXPECT_EQ(row.values[6], "64.2%");
    EXPECT_EQ(row.values[7], "2nd Harm?");
    // A signal type takes precedence in this column, so the value changes from ISM to Wi-Fi
    // although the band hint is still set.
    e.signal_type = "Wi-Fi";
    EXPECT_EQ(tree_row_for_entry(e, 2).values[4], "Wi-Fi");
}

// Checks the order numbers on both sides of the tier limits: 3 and 4, then 10 and 11. The last
// tier has no upper end.
TEST(DesktopTrackerRules, OrderTiersAndStatusTexts) {
    EXPECT_STREQ(order_tier_info(3).title, "Tier 1: First Found (#1 - #3)");
    EXPECT_STREQ(order_tier_info(4).title, "Tier 2: Early Found (#4 - #6)");
    EXPECT_STREQ(order_tier_info(10).title, "Tier 3: Mid Found (#7 - #10)");
    EXPECT_STREQ(order_tier_info(11).title, "Tier 4: Latest Found (#11+)");
    EXPECT_STREQ(order_tier_info(2000000).id, "tier4");
    EXPECT_EQ(_build_scan_status_text("Idle", 0, 0, 0, 0),
              "State: Idle | Pass: 0 | Live: 0 | Logged: 0 | Matches: 0");
    // The blanks at both ends belong to the label.
    EXPECT_EQ(scanner_tab_label(3, 12), " 4. 20MHz->1MHz Scanner (3/12) ");
}

}  // namespace
}  // namespace orvane::scan
