/*
 * Feeds frequency segments to the assembler and checks which frames come out and when. Each
 * segment goes to a block of 20 MHz counted from the base frequency, and a block that is fully
 * covered leaves at once as one frame ordered by frequency. Incomplete blocks leave when the sweep
 * has moved far enough past them, when too many are pending or on flush_all. add_segment returns
 * the frames it released, so most checks look at the return value of the call that should trigger
 * them.
 */
#include "radio/sweep_assembler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace orvane::radio {
namespace {

constexpr double MHZ = 1e6;

// Values that tell which segment they came from: segment starting at L MHz
// holds {L, L + 0.25, ...}.
std::vector<float> marked(double low_mhz, int n = 4) {
    std::vector<float> v;
    for (int i = 0; i < n; ++i)
        v.push_back(static_cast<float>(low_mhz + 0.25 * i));
    return v;
}

// The values are marked with the segment's own low edge, so a frame shows the order in which its
// segments were joined.
std::vector<SweepFrame> add(Sweep20MHzAssembler& a, double low_mhz, double high_mhz) {
    return a.add_segment(low_mhz * MHZ, high_mhz * MHZ, marked(low_mhz));
}

TEST(SweepAssembler, InterleavedQuartersMakeOneOrderedFrame) {
    Sweep20MHzAssembler a(90 * MHZ);
    EXPECT_TRUE(add(a, 90, 95).empty());
    EXPECT_TRUE(add(a, 100, 105).empty());
    EXPECT_TRUE(add(a, 95, 100).empty());
    // The fourth quarter completes the 20 MHz. Arrival was 90, 100, 95, 105, yet the values must
    // come out by frequency.
    const auto frames = add(a, 105, 110);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].f_start_hz, 90 * MHZ);
    EXPECT_EQ(frames[0].f_stop_hz, 110 * MHZ);
    std::vector<float> expected;
    for (double low : {90.0, 95.0, 100.0, 105.0}) {
        const auto m = marked(low);
        expected.insert(expected.end(), m.begin(), m.end());
    }
    EXPECT_EQ(frames[0].values, expected);
    EXPECT_EQ(a.pending_blocks(), 0u);
}

TEST(SweepAssembler, RepeatedSegmentReplacesAndCountsOnce) {
    Sweep20MHzAssembler a(90 * MHZ);
    add(a, 90, 95);
    add(a, 95, 100);
    add(a, 100, 105);
    // Counting this repeat as new coverage would give 4 * 5 = 20 MHz and release the frame too
    // early. It replaces four values with one, so the frame holds 4 + 4 + 1 + 4 = 13 and the new
    // value sits at index 8.
    EXPECT_TRUE(a.add_segment(100 * MHZ, 105 * MHZ, std::vector<float>{-1.0f}).empty());
    const auto frames = add(a, 105, 110);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].values.size(), 13u);
    EXPECT_EQ(frames[0].values[8], -1.0f);
}

TEST(SweepAssembler, PartialBlockLeavesByDistanceLimitOrFlush) {
    {  // A segment three blocks higher: the partial block has been passed.
        Sweep20MHzAssembler a(90 * MHZ);
        add(a, 90, 95);
        add(a, 95, 100);
        add(a, 100, 105);
        EXPECT_TRUE(add(a, 130, 135).empty());  // block 2: block 0 may still complete
        EXPECT_EQ(a.pending_blocks(), 2u);
        const auto passed = add(a, 150, 155);  // block 3: block 0 < 3 - 2
        ASSERT_EQ(passed.size(), 1u);
        EXPECT_EQ(passed[0].f_start_hz, 90 * MHZ);
        EXPECT_EQ(passed[0].f_stop_hz, 105 * MHZ);  // 15 MHz only
        EXPECT_EQ(passed[0].values.size(), 12u);
    }
    {  // The pending limit (at least 4) drops the oldest first.
        Sweep20MHzAssembler a(0.0, 20 * MHZ, 1);
        EXPECT_EQ(a.max_pending_blocks(), 4);
        std::vector<SweepFrame> out;
        // The low edges come as 80, 60, 40, 20 and 0 MHz. The fifth segment makes one block too
        // many, and the block lowest in frequency leaves, here the one just added.
        for (int b = 0; b < 5; ++b) {
            // Descending order keeps every block within distance of the newest.
            auto f = add(a, 20.0 * (4 - b), 20.0 * (4 - b) + 5);
            out.insert(out.end(), f.begin(), f.end());
        }
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].f_start_hz, 0.0);
        EXPECT_EQ(a.pending_blocks(), 4u);
        const auto rest = a.flush_all();
        ASSERT_EQ(rest.size(), 4u);
        for (std::size_t i = 1; i < rest.size(); ++i)
            EXPECT_LT(rest[i - 1].f_start_hz, rest[i].f_start_hz);
        EXPECT_EQ(a.pending_blocks(), 0u);
        EXPECT_TRUE(a.flush_all().empty());
    }
}

TEST(SweepAssembler, BlockIndexByLowEdge) {
    Sweep20MHzAssembler a(90 * MHZ);
    // (85 - 90) / 20 = -0.25 must be rounded down to -1; cutting off the fraction would give 0 and
    // merge it with the next segment. 109 gives 0.95, so block 0, although that segment ends
    // beyond 110.
    add(a, 85, 90);    // block -1
    add(a, 109, 114);  // block 0: its low edge decides
    const auto frames = a.flush_all();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].f_start_hz, 85 * MHZ);
    EXPECT_EQ(frames[1].f_start_hz, 109 * MHZ);
    EXPECT_EQ(frames[1].f_stop_hz, 114 * MHZ);
}

TEST(SweepAssembler, RefusesSegmentsItCannotPlace) {
    Sweep20MHzAssembler a(90 * MHZ);
    const std::vector<float> one = {-50.0f};
    EXPECT_TRUE(a.add_segment(90 * MHZ, 95 * MHZ, {}).empty());
    EXPECT_TRUE(a.add_segment(95 * MHZ, 95 * MHZ, one).empty());
    EXPECT_TRUE(a.add_segment(95 * MHZ, 90 * MHZ, one).empty());
    EXPECT_TRUE(a.add_segment(NAN, 95 * MHZ, one).empty());
    EXPECT_TRUE(a.add_segment(90 * MHZ, INFINITY, one).empty());
    EXPECT_TRUE(a.add_segment(-INFINITY, 0, one).empty());
    // Both edges are finite and in order, but the block number, about 5e292, fits no integer type.
    EXPECT_TRUE(a.add_segment(1e300, 2e300, one).empty());
    EXPECT_EQ(a.pending_blocks(), 0u);
    // A span of zero cannot divide the spectrum into blocks, so the default of 20 MHz is used
    // instead.
    Sweep20MHzAssembler bad_span(0.0, 0.0);
    EXPECT_EQ(bad_span.block_span_hz(), 20 * MHZ);
}

TEST(SweepAssembler, TinySegmentsCannotGrowABlockWithoutBound) {
    Sweep20MHzAssembler a(0.0);
    const std::vector<float> one = {-50.0f};
    std::size_t emitted = 0;
    // These 1 Hz segments all fall into block 0 and cover only 5 kHz of its 20 MHz, so coverage
    // alone would never release it. Frames must still come out along the way.
    for (int i = 0; i < 5000; ++i) {
        emitted += a.add_segment(static_cast<double>(i), static_cast<double>(i) + 1.0, one).size();
    }
    EXPECT_GE(emitted, 4u);
    EXPECT_LE(a.pending_blocks(), 1u);
}

}  // namespace
}  // namespace orvane::radio
