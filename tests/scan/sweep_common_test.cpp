// What the sweep engines keep of a tool's non-data lines, and which
// parsed lines they refuse as data.
#include "scan/sweep_common.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace orvane::scan {
namespace {

TEST(SweepToolNotesTest, TailNamesTheFailureNotTheUsageText) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string tail;
    };
    // The tail ends where the usage text starts, whether spelled "Usage:" or "usage:", and takes
    // the last lines before it. In the second case the blank line is skipped, so three real lines
    // are joined. When usage text is all there is, the tail is empty.
    const std::vector<Case> cases = {
        {"no board, then usage",
         {"hackrf_open() failed: HackRF not found (-5)", "Usage:", "\t[-h] # this help",
          "\t[-d serial_number] # Serial number", "Output fields:"},
         "hackrf_open() failed: HackRF not found (-5)"},
        {"argument error after banner lines",
         {"call hackrf_sample_rate_set(20.000 MHz)", "  ", "Sweeping from 500 MHz to 450 MHz",
          "argument error: freq_max must be greater than freq_min.", "usage: whatever",
          "-N num_sweeps"},
         "call hackrf_sample_rate_set(20.000 MHz) ; Sweeping from 500 MHz to 450 MHz ; argument "
         "error: freq_max must be greater than freq_min."},
        {"no usage: the last three",
         {"a", "b", "Stop with Ctrl-C", "Couldn't transfer any data for one second."},
         "b ; Stop with Ctrl-C ; Couldn't transfer any data for one second."},
        {"usage only", {"Usage:", "\t[-h] # this help"}, ""},
        {"nothing", {}, ""},
    };
    for (const auto& c : cases) {
        // A capacity of 10 exceeds the longest case of six lines, so nothing is lost before the
        // tail is formed.
        SweepToolNotes notes(10);
        for (const auto& l : c.lines)
            notes.keep(l);
        EXPECT_EQ(notes.tail_text(3), c.tail) << c.name;
    }
}

TEST(SweepToolNotesTest, KeepsOnlyItsCapacity) {
    // Room for two lines but three are requested: the oldest one is dropped, and asking for more
    // than is stored returns what there is.
    SweepToolNotes notes(2);
    for (const char* l : {"one", "two", "three"})
        notes.keep(l);
    EXPECT_EQ(notes.tail_text(3), "two ; three");
}

TEST(SweepValuesUsableTest, NanAndPositiveInfinityMakeALineUnusable) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> values;
        bool usable;
    };
    // Negative infinity is accepted as a reading, while a single NaN or positive infinity spoils
    // the whole line, wherever it stands. The largest finite float passes, so the test is for
    // infinity itself and not for implausibly high levels.
    const std::vector<Case> cases = {
        {{-80.0f, -30.0f, -80.0f}, true},
        {{-80.0f, -inf, -80.0f}, true},  // an empty bin, as the tool prints it
        {{-80.0f, inf, -80.0f}, false},
        {{-80.0f, nan}, false},
        {{nan}, false},
        {{std::numeric_limits<float>::max()}, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Just the values are filled in; the verdict has to come from them alone.
        radio::SweepSegment seg;
        seg.values = cases[i].values;
        EXPECT_EQ(sweep_values_usable(seg), cases[i].usable) << "case " << i;
    }
}

}  // namespace
}  // namespace orvane::scan
