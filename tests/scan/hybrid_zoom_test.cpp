// The hybrid engine's zoom decisions: where a zoom is centred and which
// candidates are zoomed in a pass.
#include "scan/hybrid_zoom.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace orvane::scan {
namespace {

// Above 5985 MHz the centre goes 2.5 MHz below the candidate, otherwise 2.5 MHz above it, and the
// result is then held within 11 to 5990. So 5.0 gives 7.5 and is raised to 11, while 6000 gives
// 5997.5 and is lowered to 5990.
TEST(HybridZoomCentreTest, CentreTable) {
    const std::vector<std::pair<double, double>> cases = {
        {5990.0, 5987.5},                    // above 5985: below the candidate
        {5.0, 11.0},                         // clamped up
        {100.0, 102.5},   {5985.0, 5987.5},  // 5985 itself is not above
        {5985.5, 5983.0}, {6000.0, 5990.0},  // clamped down
        {8.5, 11.0},      {8.6, 11.1},
    };
    for (const auto& [f, centre] : cases)
        EXPECT_NEAR(hybrid_zoom_centre_mhz(f), centre, 1e-9) << f;
}

// Keys run from 1000 to 1009 in input order, so a rank cannot come from position. By SNR, then
// power, the order is 1006, 1002, 1004, 1003, 1001, 1008, 1000, 1009, 1005, 1007; each expected
// list below is this order without the skipped keys, cut at max_zooms.
std::vector<HybridCandidate> ten_candidates() {
    // SNR, power: ties in SNR between 1003 and 1004 go to the higher power.
    const std::vector<std::pair<double, double>> sp = {{10, -40}, {12, -45}, {30, -20}, {25, -30},
                                                       {25, -25}, {8, -50},  {40, -10}, {6, -52},
                                                       {11, -44}, {9, -48}};
    std::vector<HybridCandidate> c;
    for (std::size_t i = 0; i < sp.size(); ++i)
        c.push_back({static_cast<std::int64_t>(1000 + i), 100.0 + static_cast<double>(i),
                     sp[i].first, sp[i].second, 0.0});
    return c;
}

std::vector<std::int64_t> ids(const std::vector<HybridCandidate>& c) {
    std::vector<std::int64_t> out;
    for (const auto& x : c)
        out.push_back(x.key_id);
    return out;
}

// Skipping has to happen before the cut to max_zooms: with 1002 cooling down, 1001 moves up into
// the fourth place instead of leaving three zooms.
TEST(HybridZoomSelectionTest, SelectionTable) {
    const double now = 1000.0;
    struct Case {
        const char* name;
        std::vector<std::pair<std::int64_t, double>> zoomed_ago;  // key, seconds ago
        std::vector<std::int64_t> baseline;
        bool skip_baseline;
        double cooldown_sec;
        int max_zooms;
        std::vector<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"top four by SNR, SNR tie to the higher power",
         {},
         {},
         false,
         30,
         4,
         {1006, 1002, 1004, 1003}},
        {"zoomed 10 s ago: skipped, the next one moves up",
         {{1002, 10}},
         {},
         false,
         30,
         4,
         {1006, 1004, 1003, 1001}},
        {"zoomed 40 s ago: eligible again",
         {{1002, 40}},
         {},
         false,
         30,
         4,
         {1006, 1002, 1004, 1003}},
        {"no cool-down", {{1002, 0.5}}, {}, false, 0, 2, {1006, 1002}},
        {"baseline keys skipped after pass 1", {}, {1006, 1004}, true, 30, 3, {1002, 1003, 1001}},
        {"baseline ignored when not asked", {}, {1006}, false, 30, 1, {1006}},
        {"fewer candidates than zooms",
         {{1006, 1}, {1002, 1}, {1004, 1}, {1003, 1}},
         {},
         false,
         30,
         9,
         {1001, 1008, 1000, 1009, 1005, 1007}},
    };
    for (const auto& c : cases) {
        // A fresh state per case keeps one row's zoom times and baseline keys out of the next.
        HybridState st;
        // Ages become clock readings: 10 s ago is stored as 990 and still blocks at 1000 with a 30
        // s cool-down, while 40 s ago is stored as 960 and no longer does.
        for (const auto& [k, ago] : c.zoomed_ago)
            st.last_zoom_mono_sec[k] = now - ago;
        st.baseline_keys.insert(c.baseline.begin(), c.baseline.end());
        const auto got = select_hybrid_zooms(ten_candidates(), st, c.skip_baseline, c.cooldown_sec,
                                             now, c.max_zooms);
        EXPECT_EQ(ids(got), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace orvane::scan
