// Pixel probes of rendered figures: where lines, fills, stems and images land.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "chart/figure.h"
#include "chart_test_util.h"

namespace orvane::chart {
namespace {

using test::near_color;
using test::pixel_at;

constexpr int BG = 0x10;  // axes face #101010

// A 400 x 300 figure with one axes of fixed limits 0 ... 100 on both axes.
struct Plot {
    Figure fig{4.0, 3.0, 100.0};
    Axes* ax = nullptr;
    // The axes cover 320 x 240 pixels starting at column 40 and row 30, so one data unit is 3.2
    // pixels wide and 2.4 high. Figure and axes faces differ, which lets a probe tell the margin
    // from the plot.
    Plot() {
        fig.face = rgb("#000000");
        ax = &fig.add_axes({0.1, 0.1, 0.8, 0.8});
        ax->style.face = rgb("#101010");
        ax->set_xlim(0.0, 100.0);
        ax->set_ylim(0.0, 100.0);
    }
    // Gives the pixel row that contains a value; for example 73.3 lies at 270 - 175.92 = 94.08, so
    // row 94. The transform must be up to date, so the tests call this after render().
    int row_of(double y) const { return static_cast<int>(std::floor(ax->transform().y_to_px(y))); }
    int col_of(double x) const { return static_cast<int>(std::floor(ax->transform().x_to_px(x))); }
};

// Evenly spaced values with both ends included. n must be at least 2, because the step divides by
// n - 1.
std::vector<double> linspace(double a, double b, int n) {
    std::vector<double> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        v[static_cast<std::size_t>(i)] = a + (b - a) * i / (n - 1);
    return v;
}

// Sparse lines go through cairo's stroker, dense ones through the column spans.
class HorizontalLine : public ::testing::TestWithParam<std::tuple<double, int>> {};

TEST_P(HorizontalLine, LandsOnTheExpectedRow) {
    const auto [value, points] = GetParam();
    Plot p;
    const auto x = linspace(0.0, 100.0, points);
    const std::vector<double> y(x.size(), value);
    // A width of 1.5 points is about 2.1 pixels at 100 dpi. That covers the row holding the centre
    // completely for the values used here, so a full-strength red can be expected.
    p.ax->plot(x, y, LineStyle{rgb("#ff0000"), 1.5, 1.0, {}});
    p.fig.render();
    const int row = p.row_of(value);
    for (double at : {10.0, 50.0, 90.0}) {
        const int col = p.col_of(at);
        EXPECT_TRUE(near_color(pixel_at(p.fig, col, row), 255, 0, 0, 3))
            << "value " << value << " col " << col;
        // Three rows away is past the antialiased edge on either side, so a line drawn too thick
        // or off its row shows up here.
        for (int off : {-3, 3})
            EXPECT_TRUE(near_color(pixel_at(p.fig, col, row + off), BG, BG, BG))
                << "value " << value << " off " << off;
    }
    const Status saved = p.fig.write_png(test::output_png("hline_" + std::to_string(points)));
    EXPECT_TRUE(saved) << saved.error;
}

// Six cases. 50 points leave several pixels between neighbours, while 20,000 put about 62 points
// into each of the 320 columns and so reach the dense path.
INSTANTIATE_TEST_SUITE_P(Values, HorizontalLine,
                         ::testing::Combine(::testing::Values(12.5, 50.0, 73.3),
                                            ::testing::Values(50, 20000)));

TEST(Fill, CoversBelowTheCurveAndNothingAbove) {
    // Both densities must give the same picture. With 40 points the step is a slope between about
    // 48.7 and 51.3, well away from the probes at 20 and 80.
    for (int points : {40, 20000}) {
        Plot p;
        const auto x = linspace(0.0, 100.0, points);
        std::vector<double> y(x.size());
        for (std::size_t i = 0; i < x.size(); ++i)
            y[i] = x[i] < 50.0 ? 30.0 : 70.0;  // a step: 30 on the left, 70 on the right
        Fill& f = p.ax->add<Fill>();
        f.color = rgb("#00ff00");
        f.alpha = 0.5;
        f.baseline = 0.0;
        f.set_data(x, y);
        p.fig.render();
        // 0.5 green over #101010.
        const int g = (255 + BG + 1) / 2;
        const int bg_half = BG / 2;
        // Each side is probed just under its level, near the baseline and just above its level.
        // Level 30 is row 198 and level 70 is row 102, so mixing up the sides would be noticed.
        for (const auto& [xs, level] : {std::pair{20.0, 30.0}, std::pair{80.0, 70.0}}) {
            const int col = p.col_of(xs);
            EXPECT_TRUE(
                near_color(pixel_at(p.fig, col, p.row_of(level) + 3), bg_half, g, bg_half, 3))
                << points << " below at " << xs;
            EXPECT_TRUE(near_color(pixel_at(p.fig, col, p.row_of(5.0)), bg_half, g, bg_half, 3))
                << points;
            EXPECT_TRUE(near_color(pixel_at(p.fig, col, p.row_of(level) - 3), BG, BG, BG))
                << points << " above";
        }
    }
}

TEST(Stems, ReachTheirValuesFromTheBaseline) {
    Plot p;
    const std::vector<double> x{20.0, 40.0, 60.0, 80.0};
    // The last stem runs only from 5 to 10.5, about 13 pixels, to check that short stems keep both
    // ends.
    const std::vector<double> y{30.0, 90.0, 55.0, 10.5};
    Stems& s = p.ax->add<Stems>();
    // A baseline above the lower limit puts the stem's foot at row 258, inside the plot, where the
    // pixels below it can be checked too.
    s.baseline = 5.0;
    s.style = LineStyle{rgb("#ffffff"), 2.0, 1.0, {}};
    s.set_data(x, y);
    p.fig.render();
    for (std::size_t i = 0; i < x.size(); ++i) {
        const int col = p.col_of(x[i]);
        const double top = p.ax->transform().y_to_px(y[i]);
        const double base = p.ax->transform().y_to_px(5.0);
        // The probes stay one pixel inside each end, and the background probes two pixels outside,
        // because the end rows may be only partly covered.
        EXPECT_TRUE(near_color(pixel_at(p.fig, col, static_cast<int>(top) + 1), 255, 255, 255, 8))
            << x[i];
        EXPECT_TRUE(
            near_color(pixel_at(p.fig, col, static_cast<int>((top + base) / 2)), 255, 255, 255, 8))
            << x[i];
        EXPECT_TRUE(near_color(pixel_at(p.fig, col, static_cast<int>(base) - 1), 255, 255, 255, 8))
            << x[i];
        EXPECT_TRUE(near_color(pixel_at(p.fig, col, static_cast<int>(top) - 2), BG, BG, BG))
            << "above " << x[i];
        EXPECT_TRUE(near_color(pixel_at(p.fig, col, static_cast<int>(base) + 2), BG, BG, BG))
            << "below " << x[i];
        // The stem is 2 points or about 2.8 pixels wide, so four columns to the side is clear of
        // it.
        EXPECT_TRUE(near_color(pixel_at(p.fig, col + 4, static_cast<int>(top) + 1), BG, BG, BG))
            << "beside " << x[i];
    }
}

TEST(Stems, DashedStemsLeaveGaps) {
    Plot p;
    const std::vector<double> x{50.0};
    const std::vector<double> y{95.0};
    Stems& s = p.ax->add<Stems>();
    s.style = LineStyle{rgb("#ffffff"), 2.0, 1.0, dashed_pattern(2.0)};
    s.set_data(x, y);
    p.fig.render();
    int lit = 0;
    int dark = 0;
    const int col = p.col_of(50.0);
    // Rows grow downwards, so the scan runs from value 90 to value 5. It starts below the tip at
    // 95, so that background above the stem is not counted as a gap.
    for (int r = p.row_of(90.0); r < p.row_of(5.0); ++r) {
        const auto px = pixel_at(p.fig, col, r);
        // Rows at the edge of a dash are partly covered and fall between the two thresholds; they
        // count as neither lit nor dark.
        lit += px.r > 200 ? 1 : 0;
        dark += px.r < 40 ? 1 : 0;
    }
    // The pattern is 7.4 on, 3.2 off (points): about 70% lit.
    EXPECT_GT(lit, dark * 1.5);
    EXPECT_GT(dark, 20);
}

// The dense path must cover the pixels a cairo stroke covers. The same noisy
// polyline given in reverse order is not sorted, so cairo strokes it.
TEST(DenseLine, CoversWhatAStrokeCovers) {
    const auto x = linspace(0.0, 100.0, 20000);
    std::vector<double> y(x.size());
    // The fixed seed gives the same noise on each run, so the limits below do not pass or fail by
    // chance.
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(40.0, 6.0);
    // The plateau at 90 between 60 and 62 adds two jumps of about 120 pixels, which the dense path
    // has to join up as a stroke would.
    for (std::size_t i = 0; i < x.size(); ++i)
        y[i] = x[i] > 60.0 && x[i] < 62.0 ? 90.0 : noise(rng);
    Plot fast;
    fast.ax->plot(x, y, LineStyle{rgb("#ffffff"), 1.2, 1.0, {}});
    fast.fig.render();
    Plot stroked;
    std::vector<double> rx(x.rbegin(), x.rend());
    std::vector<double> ry(y.rbegin(), y.rend());
    stroked.ax->plot(rx, ry, LineStyle{rgb("#ffffff"), 1.2, 1.0, {}});
    stroked.fig.render();
    int lit_fast = 0;
    int lit_stroked = 0;
    int disagree = 0;
    for (int yy = 0; yy < fast.fig.height_px(); ++yy) {
        for (int xx = 0; xx < fast.fig.width_px(); ++xx) {
            // A pixel counts as lit from about half coverage on. The two paths may differ in the
            // faint edge pixels, which this leaves out.
            const bool a = pixel_at(fast.fig, xx, yy).r > 128;
            const bool b = pixel_at(stroked.fig, xx, yy).r > 128;
            lit_fast += a ? 1 : 0;
            lit_stroked += b ? 1 : 0;
            disagree += a != b ? 1 : 0;
        }
    }
    // Two empty pictures would agree perfectly, so first make sure that a good part of the plot
    // was drawn.
    ASSERT_GT(lit_stroked, 5000);
    // Equal counts alone would also fit a shifted line, so the pixels that differ are limited as
    // well. For 10,000 lit pixels the totals may differ by 200 and fewer than 400 pixels may
    // disagree.
    EXPECT_NEAR(lit_fast, lit_stroked, lit_stroked * 0.02);
    EXPECT_LT(disagree, lit_stroked * 0.04);
    EXPECT_TRUE(fast.fig.write_png(test::output_png("dense_line_fast")));
    EXPECT_TRUE(stroked.fig.write_png(test::output_png("dense_line_stroked")));
}

TEST(ImageArtist, ColormapEndsLandInTheirCells) {
    struct Case {
        ColormapId map;
        int lo_r, lo_g, lo_b, hi_r, hi_g, hi_b;
    };
    for (const Case& c : {Case{ColormapId::viridis, 0x44, 0x01, 0x54, 0xfd, 0xe7, 0x25},
                          Case{ColormapId::jet, 0x00, 0x00, 0x80, 0x80, 0x00, 0x00}}) {
        Plot p;
        Image& img = p.ax->add<Image>();
        img.colormap = c.map;
        // The four values cover both ends of the range and both overflows: -300 must clamp to the
        // bottom colour and 40 to the top colour, without wrapping round.
        img.vmin = -110.0;
        img.vmax = -20.0;
        // Row 0 (top): vmin then vmax; row 1: below and above the range.
        const std::vector<float> values{-110.0f, -20.0f, -300.0f, 40.0f};
        ASSERT_TRUE(img.set_data(2, 2, values));
        img.extent = Extent{0.0, 100.0, 0.0, 100.0};
        p.fig.render();
        // Each of the 2 x 2 cells is 50 units wide and high, so 25 and 75 are the cell centres. No
        // blending between cells is accepted there, hence the tolerance of 0.
        const int top = p.row_of(75.0);
        const int bottom = p.row_of(25.0);
        const int left = p.col_of(25.0);
        const int right = p.col_of(75.0);
        EXPECT_TRUE(near_color(pixel_at(p.fig, left, top), c.lo_r, c.lo_g, c.lo_b, 0));
        EXPECT_TRUE(near_color(pixel_at(p.fig, right, top), c.hi_r, c.hi_g, c.hi_b, 0));
        EXPECT_TRUE(near_color(pixel_at(p.fig, left, bottom), c.lo_r, c.lo_g, c.lo_b, 0));
        EXPECT_TRUE(near_color(pixel_at(p.fig, right, bottom), c.hi_r, c.hi_g, c.hi_b, 0));
    }
}

TEST(ImageArtist, WaterfallRowsPushInAtTheTopAndNarrowPeaksSurvive) {
    Plot p;
    Image& img = p.ax->add<Image>();
    img.vmin = 0.0;
    img.vmax = 1.0;
    // At 320 pixels for 20,000 bins, one column stands for about 62 bins. Averaging them would
    // fade the single peak almost to the bottom colour, and picking one bin could miss it; the
    // exact top colour is expected.
    const int cols = 20000;
    ASSERT_TRUE(img.set_data(4, cols, std::vector<float>(4 * cols, 0.0f)));
    img.extent = Extent{0.0, 100.0, 0.0, 100.0};
    std::vector<float> row(cols, 0.0f);
    row[cols / 2] = 1.0f;  // one bin of 20,000: far narrower than a pixel
    EXPECT_TRUE(img.push_row_top(row));
    // A row of the wrong length is refused and must leave the image alone. The values read next
    // prove it: had the rows moved, the peak would no longer be in row 0.
    EXPECT_FALSE(img.push_row_top(std::vector<float>(10, 0.0f)));
    EXPECT_EQ(img.value(0, cols / 2), 1.0f);
    EXPECT_EQ(img.value(1, cols / 2), 0.0f);
    p.fig.render();
    const int col = p.col_of(50.0);
    // Four rows share 100 units, so the newest covers 75 to 100 and the one before it 50 to 75.
    const int newest = p.row_of(90.0);
    const int older = p.row_of(60.0);
    // The bin's column shows the top colour in the newest row only.
    EXPECT_TRUE(near_color(pixel_at(p.fig, col, newest), 0xfd, 0xe7, 0x25, 0));
    EXPECT_TRUE(near_color(pixel_at(p.fig, col, older), 0x44, 0x01, 0x54, 0));
    // Pushing again moves it down a row.
    EXPECT_TRUE(img.push_row_top(std::vector<float>(cols, 0.0f)));
    // Changing the data is not enough: the probes read the rendered pixels, so the figure is drawn
    // again.
    p.fig.render();
    EXPECT_TRUE(near_color(pixel_at(p.fig, col, newest), 0x44, 0x01, 0x54, 0));
    EXPECT_TRUE(near_color(pixel_at(p.fig, col, p.row_of(65.0)), 0xfd, 0xe7, 0x25, 0));
}

TEST(ImageArtist, ExtentFromTopToBottomTurnsTheAutoAxis) {
    Figure fig(4.0, 3.0, 100.0);
    Axes& ax = fig.add_axes({0.1, 0.1, 0.8, 0.8});
    Image& img = ax.add<Image>();
    ASSERT_TRUE(img.set_data(60, 3, std::vector<float>(180, 0.0f)));
    img.extent = Extent{90.0, 110.0, 60.0, 0.0};
    // The limits follow the extent before any layout has run. Its last two numbers are the bottom
    // and top values, and 60 below 0 makes the axis turned.
    EXPECT_EQ(ax.y_limits(), (Range{60.0, 0.0}));
    EXPECT_EQ(ax.x_limits(), (Range{90.0, 110.0}));
    fig.layout();
    EXPECT_LT(ax.transform().y_to_px(0.0), ax.transform().y_to_px(60.0));
    // Three values cannot fill a 2 x 2 image, so the call fails.
    EXPECT_FALSE(img.set_data(2, 2, std::vector<float>(3, 0.0f)));
}

TEST(Markers, StampedMarkersSitOnTheirPoints) {
    Plot p;
    Markers& m = p.ax->add<Markers>();
    // A size of 10 points is about 14 pixels across. The centre is therefore solid, and 12 columns
    // to the side lies outside the roughly 7-pixel radius.
    m.marker = MarkerStyle{MarkerShape::circle, 10.0, rgb("#ffff00"), std::nullopt, 1.0, 1.0};
    const std::vector<double> x{25.0, 50.0, 75.0, 150.0};
    const std::vector<double> y{25.0, 50.0, 75.0, 50.0};
    m.set_data(x, y);
    p.fig.render();
    for (int i = 0; i < 3; ++i) {
        const int col = p.col_of(x[static_cast<std::size_t>(i)]);
        const int row = p.row_of(y[static_cast<std::size_t>(i)]);
        EXPECT_TRUE(near_color(pixel_at(p.fig, col, row), 255, 255, 0, 0));
        EXPECT_TRUE(near_color(pixel_at(p.fig, col + 12, row), BG, BG, BG));
    }
    // The marker beyond the right limit is clipped away, the figure margin stays black.
    EXPECT_TRUE(near_color(pixel_at(p.fig, 395, p.row_of(50.0)), 0, 0, 0));
}

TEST(Text, DataLabelsOutsideThePlotAreNotDrawn) {
    Plot inside;
    inside.ax->annotate("MMMM", 50.0, 50.0, FontStyle{rgb("#ffffff"), 20.0, true});
    inside.fig.render();
    Plot outside;
    outside.ax->annotate("MMMM", 150.0, 50.0, FontStyle{rgb("#ffffff"), 20.0, true});
    outside.fig.render();
    // Counts bright pixels over the whole figure, margins included, so text spilling out of the
    // plot is found as well. Faces, frame and tick labels have to stay dark for the zero below to
    // hold.
    const auto count_white = [](const Figure& f) {
        int n = 0;
        for (int y = 0; y < f.height_px(); ++y)
            for (int x = 0; x < f.width_px(); ++x)
                n += pixel_at(f, x, y).r > 200 ? 1 : 0;
        return n;
    };
    // Shows that the counter does see this text; without it the zero for the other figure would
    // prove nothing.
    EXPECT_GT(count_white(inside.fig), 100);
    EXPECT_EQ(count_white(outside.fig), 0);
}

TEST(EmptyData, AxesWithoutDataStillDrawFrameTicksAndLegendKeys) {
    const double nan = std::nan("");
    const std::vector<double> nans{nan, nan, nan};
    const std::vector<double> none;
    // Empty data and data made only of NaN must behave alike. In the first round the line and the
    // fill never receive data at all.
    for (bool with_nan : {false, true}) {
        Figure fig(4.0, 3.0, 100.0);
        Axes& ax = fig.add_axes({0.15, 0.15, 0.75, 0.7});
        ax.title = "Live Signals: 0 | Logged: 0 | Matches: 0";
        ax.grid.visible = true;
        ax.legend.visible = true;
        // Legend-only entries, as the monitor adds for categories that only fade.
        Line& fading = ax.add<Line>();
        fading.label = "Fading Out";
        fading.style.dash_pt = dashed_pattern(1.0);
        Stems& stems = ax.add<Stems>();
        stems.label = "Signal";
        stems.marker.shape = MarkerShape::circle;
        Fill& fill = ax.add<Fill>();
        if (with_nan) {
            fading.set_data(nans, nans);
            stems.set_data(nans, nans);
            fill.set_data(nans, nans);
        } else {
            stems.set_data(none, none);
        }
        fig.render();
        // With no finite value to take limits from, both axes fall back to 0 to 1, so the
        // transform and the ticks have a usable range.
        EXPECT_EQ(ax.x_limits(), (Range{0.0, 1.0}));
        EXPECT_EQ(ax.y_limits(), (Range{0.0, 1.0}));
        // The frame is drawn in the spine colour (black) on the white figure.
        const RectPx a = ax.transform().area();
        EXPECT_LT(pixel_at(fig, static_cast<int>(a.x), static_cast<int>(a.y + a.height / 2)).r,
                  100);
        EXPECT_TRUE(fig.write_png(test::output_png(with_nan ? "empty_nan" : "empty")));
    }
}

TEST(Text, BoxAndOffsetInPoints) {
    Plot p;
    Text& t = p.ax->annotate("Peak", 0.5, 0.5, FontStyle{rgb("#000000"), 10.0, false});
    // Without this, 0.5 would be read in data units and the text would sit in the lower left
    // corner instead of the middle of the plot.
    t.coords = TextCoords::axes_fraction;
    t.h_align = HAlign::center;
    t.v_align = VAlign::center;
    t.box = TextBox{rgb("#ff0000"), rgb("#ffffff"), 1.0, 6.0};
    // 36 points right and 18 points up at 100 dpi: 50 and 25 pixels.
    t.offset_x_pt = 36.0;
    t.offset_y_pt = 18.0;
    p.fig.render();
    const RectPx a = p.ax->transform().area();
    // The plot centre is (200, 150), so the text is expected around (250, 125). The upward offset
    // is subtracted because rows grow downwards.
    const int cx = static_cast<int>(a.x + a.width / 2.0 + 50.0);
    const int cy = static_cast<int>(a.y + a.height / 2.0 - 25.0);
    // The pad (6 pt = 8 px) is box colour just inside the box's left and top edge.
    EXPECT_TRUE(near_color(pixel_at(p.fig, cx - 20, cy - 9), 255, 0, 0, 2));
    EXPECT_TRUE(near_color(pixel_at(p.fig, cx + 20, cy + 9), 255, 0, 0, 2));
    // Outside the box, and where the text would be without the offset, only the face.
    EXPECT_TRUE(near_color(pixel_at(p.fig, cx, cy - 25), BG, BG, BG));
    // This is the plot centre itself, (200, 150).
    EXPECT_TRUE(near_color(pixel_at(p.fig, cx - 50, cy + 25), BG, BG, BG));
}

TEST(PixelOutput, StraightRgbaUndoesPremultiplication) {
    Figure fig(0.1, 0.1, 100.0);  // 10 x 10
    // Cairo stores colour multiplied by alpha, here about 128, 64, 0 with alpha 128. Dividing it
    // out must give 255, 128, 0 again.
    fig.face = Color{1.0, 0.5, 0.0, 0.5};
    fig.render();
    std::vector<std::uint8_t> rgba;
    fig.to_straight_rgba(rgba);
    // The output is packed without the padding that a cairo row may have.
    ASSERT_EQ(rgba.size(), 10u * 10u * 4u);
    EXPECT_EQ(rgba[3], 128);
    EXPECT_EQ(rgba[0], 255);
    // The stored 64 has already been rounded, so the division can end one step off.
    EXPECT_NEAR(rgba[1], 128, 1);
    EXPECT_EQ(rgba[2], 0);
}

// Opaque rows take a faster pass than rows with any transparency; both must
// give the same bytes, whatever the mix.
TEST(PixelOutput, OpaqueAndTranslucentRowsGiveTheSameStraightBytes) {
    Figure fig(0.2, 0.1, 100.0);  // 20 x 10
    fig.face = Color{0.2, 0.6, 0.9, 1.0};
    fig.render();
    std::vector<std::uint8_t> opaque;
    fig.to_straight_rgba(opaque);
    ASSERT_EQ(opaque.size(), 20u * 10u * 4u);
    for (std::size_t i = 0; i < opaque.size(); i += 4) {
        ASSERT_EQ(opaque[i + 0], 51) << i;  // 0.2 * 255
        ASSERT_EQ(opaque[i + 1], 153) << i;
        // 0.9 * 255 is 229.5, which rounds up.
        ASSERT_EQ(opaque[i + 2], 230) << i;
        ASSERT_EQ(opaque[i + 3], 255) << i;
    }
    // A translucent face around an opaque plot: the rows through the plot
    // mix both kinds of pixel and take the general path.
    fig.face = Color{0.2, 0.6, 0.9, 0.5};
    // Covers columns 5 to 14 and rows 2 to 7 of the 20 x 10 figure. Row 5 then holds both the
    // translucent margin probed at column 1 and the opaque plot probed at column 10.
    Axes& ax = fig.add_axes({0.25, 0.2, 0.5, 0.6});
    ax.style.face = Color{1.0, 0.0, 0.0, 1.0};
    // The frame gets the colour of the face, so in a plot this small it cannot disturb the probe.
    ax.style.spine = Color{1.0, 0.0, 0.0, 1.0};
    ax.set_xlim(0.0, 1.0);
    ax.set_ylim(0.0, 1.0);
    fig.render();
    std::vector<std::uint8_t> mixed;
    fig.to_straight_rgba(mixed);
    const auto at = [&](int x, int y) { return mixed.data() + (y * 20 + x) * 4; };
    const std::uint8_t* margin = at(1, 5);
    EXPECT_EQ(margin[3], 128);
    EXPECT_NEAR(margin[0], 51, 1);
    EXPECT_NEAR(margin[2], 230, 1);
    const std::uint8_t* inside = at(10, 5);
    EXPECT_EQ(inside[0], 255);
    EXPECT_EQ(inside[1], 0);
    EXPECT_EQ(inside[2], 0);
    EXPECT_EQ(inside[3], 255);
}

TEST(PixelOutput, PngErrorsAreReturned) {
    Figure fig(1.0, 1.0, 50.0);
    fig.render();
    const Status bad = fig.write_png("/nonexistent-folder/x.png");
    EXPECT_FALSE(bad);
    // The message has to name the path, so that the user can see which file failed.
    EXPECT_NE(bad.error.find("/nonexistent-folder/x.png"), std::string::npos);
    const Status good = fig.write_png(test::output_png("tiny"));
    EXPECT_TRUE(good) << good.error;
}

TEST(FigureSize, PixelsFollowInchesAndDpiWithinLimits) {
    EXPECT_EQ(Figure(10.0, 6.0, 100.0).width_px(), 1000);
    // 4.4 * 96 is 422.4 and becomes 422. The next two lines show the limits: a negative size still
    // gives one pixel, and 100,000 pixels are cut to 8192.
    EXPECT_EQ(Figure(5.6, 4.4, 96.0).height_px(), 422);
    EXPECT_EQ(Figure(-1.0, 2.0, 100.0).width_px(), 1);
    EXPECT_EQ(Figure(1000.0, 1.0, 100.0).width_px(), 8192);
    Figure resized(1.0, 1.0, 100.0);
    resized.set_size_inches(2.0, 1.5);
    resized.render();
    EXPECT_EQ(resized.width_px(), 200);
    EXPECT_EQ(resized.height_px(), 150);
    // A row needs at least 200 * 4 bytes, but cairo may pad it, so the exact stride is not fixed
    // here.
    EXPECT_GE(resized.stride(), 800);
    const std::string v = cairo_version_text();
    // Two dots stand for the three parts of a cairo version number.
    EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 2) << v;
}

}  // namespace
}  // namespace orvane::chart
