/*
 * Checks the calculations behind the spectrum view without opening a window. Text from the
 * controls becomes an SaConfig, and sa_view_changed decides whether a new config makes the
 * collected data useless. Spectra then feed SaHolds, the peak search and SaWaterfall. The last two
 * classes keep state between calls: both start afresh when the spectrum's width changes, and the
 * waterfall also marks this with a new generation number. The remaining helpers are checked
 * through tables of input and expected result, with cases on and next to each limit.
 */
#include "ui/spectrum_analyzer_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace orvane::ui {
namespace {

TEST(SaConfig, DefaultControlsGiveTheDefaultConfiguration) {
    // The defaults exist twice, as control entries and as config values, so a change on one side
    // has to be made on the other.
    EXPECT_EQ(sa_config_from_controls(SaControls{}), SaConfig{});
}

TEST(SaConfig, EachUnparsableFieldTakesItsOwnFallback) {
    SaControls c;
    // One bad entry must not spoil the rest: each of these falls back by itself, while window, amp
    // and dc_remove below still get through. The amp switch turns into the text that goes on the
    // command line.
    c.freq = "abc";
    c.sr = "";
    c.fft_size = "4096.5";
    c.lna = "x";
    c.vga = "nan";
    c.avg = "four";
    c.window = "Kaiser";
    c.amp = true;
    c.dc_remove = false;
    const SaConfig cfg = sa_config_from_controls(c);
    EXPECT_EQ(cfg.freq, 100.0);
    EXPECT_EQ(cfg.sr, 20.0);
    EXPECT_EQ(cfg.fft_size, 4096);
    EXPECT_EQ(cfg.lna, 24);
    EXPECT_EQ(cfg.vga, 20);
    EXPECT_EQ(cfg.avg, 4);
    // The fields that parsed keep their values.
    EXPECT_EQ(cfg.window, "Kaiser");
    EXPECT_EQ(cfg.amp, "1");
    EXPECT_FALSE(cfg.dc_remove);
}

TEST(SaConfig, FrequencyIsClampedAndAveragingKeptAtLeastOne) {
    struct Case {
        const char* freq;
        const char* avg;
        double want_freq;
        int want_avg;
    };
    // Numbers outside 1 to 6000 MHz move to the nearer limit, and blanks around a number are
    // accepted. Infinity counts as unparsable, so it gives the fallback 100 and not the upper
    // limit 6000.
    for (const Case& c : {Case{"0.5", "0", 1.0, 1}, Case{"7000", "-3", 6000.0, 1},
                          Case{" 433.92 ", "32", 433.92, 32}, Case{"inf", "8", 100.0, 8}}) {
        SaControls in;
        in.freq = c.freq;
        in.avg = c.avg;
        const SaConfig cfg = sa_config_from_controls(in);
        EXPECT_EQ(cfg.freq, c.want_freq) << c.freq;
        EXPECT_EQ(cfg.avg, c.want_avg) << c.avg;
    }
}

TEST(SaConfig, OnlyCentreRateAndFftSizeRestartTheView) {
    const SaConfig base;
    SaConfig c = base;
    c.window = "Hamming";
    c.lna = 32;
    c.vga = 40;
    c.amp = "1";
    c.avg = 16;
    c.dc_remove = false;
    EXPECT_FALSE(sa_view_changed(base, c));
    for (int field = 0; field < 3; ++field) {
        // Starts again from base, so that each pass differs in one field and a missed field cannot
        // hide behind another.
        SaConfig d = base;
        if (field == 0)
            d.freq = 101.0;
        if (field == 1)
            d.sr = 10.0;
        if (field == 2)
            d.fft_size = 8192;
        EXPECT_TRUE(sa_view_changed(base, d)) << field;
    }
}

// Starting is stricter than reading the controls: a value out of range gives no result where
// sa_config_from_controls would clamp it. Both limits are themselves allowed.
TEST(SaStart, FrequencyMustBeANumberWithinTheRadioRange) {
    EXPECT_EQ(sa_start_freq_mhz("1"), 1.0);
    EXPECT_EQ(sa_start_freq_mhz("6000"), 6000.0);
    EXPECT_EQ(sa_start_freq_mhz("433.92"), 433.92);
    for (const char* bad : {"0.999", "6000.001", "", "abc", "nan", "-5"})
        EXPECT_FALSE(sa_start_freq_mhz(bad)) << bad;
}

TEST(SaStep, StepsRoundClampAndWriteTheGeneralFormat) {
    struct Case {
        const char* entry;
        double step;
        const char* want;
    };
    // The sum is clamped to 1 to 6000, rounded to three decimals and written without trailing
    // zeros: 433.9204 + 1 gives 434.92 and 0.1234 + 1 gives 1.123. An unreadable entry counts as
    // 100, hence 101.
    for (const Case& c : {Case{"100.0", -1.0, "99"}, Case{"100.0", 1.0, "101"},
                          Case{"6000", 1.0, "6000"}, Case{"1", -1.0, "1"},
                          Case{"98.5", 1.0, "99.5"}, Case{"garbage", 1.0, "101"},
                          Case{"433.9204", 1.0, "434.92"}, Case{"0.1234", 1.0, "1.123"}}) {
        EXPECT_EQ(sa_step_freq_text(c.entry, c.step), c.want) << c.entry << " " << c.step;
    }
}

// LNA moves in steps of 8 up to 40, VGA in steps of 2 up to 62. For 12, 12 / 8 = 1.5 rounds to 2
// and gives 16; for 20, 2.5 also rounds to 2 and gives 16 again. For 63, 31.5 rounds to 32, and 64
// is cut to 62.
TEST(SaGains, SlidersSnapToTheRadiosSteps) {
    struct Case {
        double value;
        int lna;
        int vga;
    };
    // Halfway values go to the even step, as the radio's own alignment does.
    for (const Case& c : {Case{0.0, 0, 0}, Case{3.9, 0, 4}, Case{4.0, 0, 4}, Case{12.0, 16, 12},
                          Case{20.0, 16, 20}, Case{21.0, 24, 20}, Case{39.0, 40, 40},
                          Case{61.0, 40, 60}, Case{63.0, 40, 62}, Case{-1.0, 0, 0}}) {
        EXPECT_EQ(snap_sa_lna(c.value), c.lna) << c.value;
        EXPECT_EQ(snap_sa_vga(c.value), c.vga) << c.value;
    }
}

TEST(SaLevels, ReferenceStaysAtLeastFiveDecibelsAboveTheFloor) {
    struct Case {
        double ref;
        double floor;
        double want_ref;
    };
    // The floor stays and the reference gives way: -108 over -110 is raised to -110 + 5 = -105,
    // while a reference already 5 dB above is left alone.
    for (const Case& c : {Case{-100.0, -110.0, -100.0}, Case{-108.0, -110.0, -105.0},
                          Case{-105.0, -110.0, -105.0}, Case{-60.0, -40.0, -35.0},
                          Case{0.0, -110.0, 0.0}}) {
        const SaLevelRange r = sa_level_range(c.ref, c.floor);
        EXPECT_EQ(r.floor_db, c.floor);
        EXPECT_EQ(r.ref_db, c.want_ref) << c.ref << " over " << c.floor;
    }
}

TEST(SaHolds, FollowMaximumAndMinimumAndRestartOnAWidthChange) {
    SaHolds h;
    EXPECT_TRUE(h.empty());
    const std::vector<float> a{-50.0f, -60.0f, -70.0f};
    const std::vector<float> b{-55.0f, -40.0f, -80.0f};
    h.update(a);
    EXPECT_EQ(h.max_db(), a);
    EXPECT_EQ(h.min_db(), a);
    h.update(b);
    // Each bin is held separately: bin 1 rises from -60 to -40 and moves just the maximum, while
    // bins 0 and 2 fall and move just the minimum.
    EXPECT_EQ(h.max_db(), (std::vector<float>{-50.0f, -40.0f, -70.0f}));
    EXPECT_EQ(h.min_db(), (std::vector<float>{-55.0f, -60.0f, -80.0f}));

    const std::vector<float> wider{-1.0f, -2.0f, -3.0f, -4.0f};
    h.update(wider);
    EXPECT_EQ(h.max_db(), wider);
    EXPECT_EQ(h.min_db(), wider);

    // Without a max hold the next spectrum starts both afresh.
    h.drop_max();
    h.update(a);
    EXPECT_EQ(h.max_db(), a);
    EXPECT_EQ(h.min_db(), a);

    h.reset();
    EXPECT_TRUE(h.empty());
    EXPECT_TRUE(h.min_db().empty());
}

TEST(SaPeak, StrongestBinWinsAndTheFirstOnTies) {
    const std::vector<float> f{99.0f, 99.5f, 100.0f, 100.5f};
    const std::vector<float> p{-70.0f, -20.5f, -20.5f, -90.0f};
    const auto peak = sa_find_peak(f, p);
    ASSERT_TRUE(peak);
    // Bins 1 and 2 tie at -20.5, so a later bin has to be strictly stronger to win.
    EXPECT_EQ(peak->index, 1u);
    EXPECT_EQ(sa_peak_label(*peak), "Peak: 99.500 MHz | -20.50 dBFS");
    EXPECT_EQ(sa_peak_annotation(*peak), "99.500 MHz\n-20.5 dBFS");
    // No bins means no peak, so a caller must test the result before using it.
    EXPECT_FALSE(sa_find_peak({}, {}));
}

TEST(SaAxis, RunsFromEdgeToEdgeBothIncluded) {
    const auto axis = sa_frequency_axis(100.0, 20.0, 4096);
    ASSERT_EQ(axis.size(), 4096u);
    EXPECT_EQ(axis.front(), 90.0f);
    EXPECT_EQ(axis.back(), 110.0f);
    // Including both edges leaves 4095 gaps between 4096 points, so a step is slightly wider than
    // 20 / 4096 MHz.
    EXPECT_NEAR(axis[1] - axis[0], 20.0 / 4095.0, 1e-4);
    for (std::size_t i = 1; i < axis.size(); ++i)
        ASSERT_GT(axis[i], axis[i - 1]) << i;
}

TEST(SaContrast, DarkColoursGetWhiteTextAndLightOnesBlack) {
    // The leading # is optional, but six hex digits are required: the short #fff and the non-hex
    // #gggggg count as unreadable and get white, even though #ffffff gets black.
    struct Case {
        const char* color;
        const char* want;
    };
    // #969696 has luminance exactly 150, which is not above it.
    for (const Case& c : {Case{"#00e5ff", "black"}, Case{"#000000", "white"},
                          Case{"#ffffff", "black"}, Case{"969696", "white"},
                          Case{"#979797", "black"}, Case{"#FF0000", "white"},
                          Case{"#ffff00", "black"}, Case{"#fff", "white"},
                          Case{"#gggggg", "white"}, Case{"", "white"}, Case{"##00e5ff", "white"}}) {
        EXPECT_EQ(_contrast_fg(c.color), c.want) << c.color;
    }
}

}  // namespace
}  // namespace orvane::ui

namespace orvane::ui {
namespace {

TEST(SaWaterfall, NewestRowOnTopOldestDropsOutAndAWidthChangeStartsAfresh) {
    SaWaterfall wf;
    EXPECT_FALSE(wf.present());
    wf.push(std::vector<float>{1.0f, 2.0f}, -110.0f);
    ASSERT_TRUE(wf.present());
    EXPECT_EQ(wf.rows(), SA_WATERFALL_ROWS);
    EXPECT_EQ(wf.value(0, 1), 2.0f);
    EXPECT_EQ(wf.value(1, 0), -110.0f);  // the rest starts at the floor
    EXPECT_EQ(wf.value(SA_WATERFALL_ROWS - 1, 1), -110.0f);
    const auto first_generation = wf.generation();

    // Sixty more rows, numbered 2 to 61, push row 1 out at the bottom. Their width is unchanged,
    // so the generation must be too.
    for (int i = 2; i <= SA_WATERFALL_ROWS + 1; ++i)
        wf.push(std::vector<float>{static_cast<float>(i), static_cast<float>(-i)}, -110.0f);
    EXPECT_EQ(wf.generation(), first_generation);
    // 61 rows went in: the newest on top, the first one gone.
    EXPECT_EQ(wf.value(0, 0), static_cast<float>(SA_WATERFALL_ROWS + 1));
    EXPECT_EQ(wf.value(SA_WATERFALL_ROWS - 1, 0), 2.0f);
    std::vector<float> rows;
    // The copy is row by row with the newest first, so at width 2 row r starts at index 2 * r.
    wf.copy_rows(rows);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(2 * SA_WATERFALL_ROWS));
    for (int r = 0; r < SA_WATERFALL_ROWS; ++r) {
        EXPECT_EQ(rows[static_cast<std::size_t>(2 * r)], wf.value(r, 0)) << r;
        EXPECT_EQ(rows[static_cast<std::size_t>(2 * r + 1)], wf.value(r, 1)) << r;
    }

    // Three values instead of two discard the old rows; the rest of the new image takes the floor
    // passed with this push, -90.
    wf.push(std::vector<float>{5.0f, 6.0f, 7.0f}, -90.0f);
    EXPECT_NE(wf.generation(), first_generation);
    EXPECT_EQ(wf.width(), 3);
    EXPECT_EQ(wf.value(0, 2), 7.0f);
    EXPECT_EQ(wf.value(1, 2), -90.0f);

    const auto before_reset = wf.generation();
    wf.reset();
    EXPECT_FALSE(wf.present());
    // Clearing counts as a change too, so a holder of the old number can tell that its rows are
    // gone.
    EXPECT_NE(wf.generation(), before_reset);
}

}  // namespace
}  // namespace orvane::ui
