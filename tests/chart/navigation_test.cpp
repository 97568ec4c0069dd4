/*
 * Checks the mapping between data values and pixels, and the zooming, panning and view history
 * that rest on it. The navigator tests build a Stacked figure, hand pixel positions or distances
 * to the navigator, and read the resulting limits back from the axes. Pixels come from the
 * transform made by the last layout, so a test that aims at data after changing the limits lays
 * the figure out again first.
 */
#include "chart/navigation.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "chart_test_util.h"
#include "temp_dir.h"

namespace orvane::chart {
namespace {

TEST(Transform, RoundTripsAndMapsLimitsToEdges) {
    struct Case {
        RectPx area;
        Range x;
        Range y;
    };
    const Case cases[] = {
        {{125, 72, 775, 233}, {90.0, 110.0}, {-110.0, -20.0}},
        {{10, 10, 300, 200}, {0.0, 1.0}, {60.0, 0.0}},  // turned y axis of a waterfall
        {{0, 0, 1, 1}, {-1e6, 1e6}, {1e-6, 2e-6}},
    };
    for (const auto& c : cases) {
        const Transform t(c.area, c.x, c.y);
        EXPECT_DOUBLE_EQ(t.x_to_px(c.x.lo), c.area.x);
        EXPECT_DOUBLE_EQ(t.x_to_px(c.x.hi), c.area.right());
        // Pixel rows grow downwards, so the upper limit belongs to the top edge. In the turned
        // case hi is 0, which puts 0 at the top and 60 at the bottom.
        EXPECT_DOUBLE_EQ(t.y_to_px(c.y.hi), c.area.y);
        EXPECT_DOUBLE_EQ(t.y_to_px(c.y.lo), c.area.bottom());
        // The factor 1.7 lies beyond the range: the mapping must extrapolate, not clamp, or the
        // round trip would fail there.
        for (double f : {0.0, 0.13, 0.5, 0.99, 1.7}) {
            const double x = c.x.lo + f * c.x.span();
            const double y = c.y.lo + f * c.y.span();
            // The tolerance scales with the span, since the ranges differ from 2e6 down to 1e-6.
            // The absolute value is needed because a turned axis has a negative span.
            EXPECT_NEAR(t.px_to_x(t.x_to_px(x)), x, std::abs(c.x.span()) * 1e-12);
            EXPECT_NEAR(t.px_to_y(t.y_to_px(y)), y, std::abs(c.y.span()) * 1e-12);
        }
    }
}

// Two stacked plots sharing x, as the spectrum and its waterfall.
struct Stacked {
    Figure fig{10.0, 6.0, 100.0};
    Axes* top = nullptr;
    Axes* bottom = nullptr;
    // Built from fig, so it must stay declared after it: members are initialised in declaration
    // order.
    Navigator nav{fig};
    Stacked() {
        const auto axes = fig.add_stacked_axes({1.35, 1.0}, SubplotParams{});
        top = axes[0];
        bottom = axes[1];
        const std::vector<double> x{90.0, 100.0, 110.0};
        const std::vector<double> y{-100.0, -40.0, -90.0};
        top->plot(x, y, LineStyle{});
        top->margin = 0.0;
        bottom->set_ylim(60.0, 0.0);
        // Gives both axes a transform, so the tests can convert to pixels without rendering.
        fig.layout();
    }
};

TEST(Navigator, ZoomToRectangleUsesTheDataUnderIt) {
    Stacked s;
    const Transform& t = s.top->transform();
    const double px0 = t.x_to_px(95.0), px1 = t.x_to_px(105.0);
    const double py0 = t.y_to_px(-50.0), py1 = t.y_to_px(-80.0);
    ASSERT_TRUE(s.nav.zoom_to_rect(px0, py0, px1, py1));
    EXPECT_NEAR(s.top->x_limits().lo, 95.0, 1e-9);
    EXPECT_NEAR(s.top->x_limits().hi, 105.0, 1e-9);
    // The drag starts at -50 and ends at -80, yet lo is -80: the order of the limits follows the
    // axis, not the direction of the drag.
    EXPECT_NEAR(s.top->y_limits().lo, -80.0, 1e-9);
    EXPECT_NEAR(s.top->y_limits().hi, -50.0, 1e-9);
    // The shared axis follows; its own y stays.
    EXPECT_EQ(s.bottom->x_limits(), s.top->x_limits());
    EXPECT_EQ(s.bottom->y_limits(), (Range{60.0, 0.0}));
}

TEST(Navigator, ZoomKeepsAnAxisWhoseSideIsTooShortAndATurnedAxisStaysTurned) {
    Stacked s;
    const Transform& t = s.bottom->transform();
    // A flat drag over the waterfall zooms x only.
    ASSERT_TRUE(s.nav.zoom_to_rect(t.x_to_px(100.0), t.y_to_px(30.0), t.x_to_px(102.0),
                                   t.y_to_px(30.0) + 2.0));
    EXPECT_NEAR(s.bottom->x_limits().lo, 100.0, 1e-9);
    EXPECT_NEAR(s.bottom->x_limits().hi, 102.0, 1e-9);
    EXPECT_EQ(s.bottom->y_limits(), (Range{60.0, 0.0}));
    // The view is now 100 to 102. The next pixels must be computed from that view, or 100.5 would
    // still be placed as on the old, wider axis.
    s.fig.layout();
    const Transform& t2 = s.bottom->transform();
    ASSERT_TRUE(s.nav.zoom_to_rect(t2.x_to_px(100.5), t2.y_to_px(10.0), t2.x_to_px(101.5),
                                   t2.y_to_px(20.0)));
    // Dragging from 10 down to 20 leaves lo at 20 and hi at 10, so the newest-at-top direction
    // survives the zoom.
    EXPECT_NEAR(s.bottom->y_limits().lo, 20.0, 1e-9);
    EXPECT_NEAR(s.bottom->y_limits().hi, 10.0, 1e-9);
    // A click without a drag, or outside every plot, changes nothing.
    EXPECT_FALSE(s.nav.zoom_to_rect(500.0, 100.0, 502.0, 102.0));
    // This rectangle is large, but it starts in the corner of the figure where no plot lies.
    EXPECT_FALSE(s.nav.zoom_to_rect(2.0, 2.0, 300.0, 300.0));
}

TEST(Navigator, PanMovesTheViewWithThePointerAndHomeRestoresAutoLimits) {
    Stacked s;
    const Range x0 = s.top->x_limits();
    const Range y0 = s.top->y_limits();
    EXPECT_FALSE(s.top->fixed_xlim());
    s.nav.toggle_pan();
    ASSERT_EQ(s.nav.mode(), Navigator::Mode::pan);
    const RectPx a = s.top->transform().area();
    const double cx = a.x + a.width / 2.0, cy = a.y + a.height / 2.0;
    s.nav.press(cx, cy);
    EXPECT_TRUE(s.nav.drag(cx + a.width / 4.0, cy));
    // The shift counts from the press point. A quarter width in the drag and half a width at the
    // release give half a view in total, not three quarters, so 90 to 110 would become 80 to 100.
    EXPECT_TRUE(s.nav.release(cx + a.width / 2.0, cy - a.height / 2.0));
    // Dragging right by half the width shows what was half a view to the left;
    // dragging up by half the height shows what was below.
    EXPECT_NEAR(s.top->x_limits().lo, x0.lo - x0.span() / 2.0, 1e-9);
    EXPECT_NEAR(s.top->x_limits().hi, x0.hi - x0.span() / 2.0, 1e-9);
    EXPECT_NEAR(s.top->y_limits().lo, y0.lo - y0.span() / 2.0, 1e-9);
    EXPECT_EQ(s.bottom->x_limits(), s.top->x_limits());
    ASSERT_TRUE(s.nav.home());
    // Home must bring back the automatic state as well as the numbers; pinned limits would no
    // longer follow new data.
    EXPECT_FALSE(s.top->fixed_xlim());
    EXPECT_FALSE(s.top->fixed_ylim());
    EXPECT_EQ(s.top->x_limits(), x0);
    EXPECT_EQ(s.bottom->y_limits(), (Range{60.0, 0.0}));
    s.nav.toggle_pan();
    EXPECT_EQ(s.nav.mode(), Navigator::Mode::none);
    // The point is inside the plot, so it is the mode alone that makes press() refuse it.
    EXPECT_FALSE(s.nav.press(cx, cy));
}

TEST(Navigator, BackAndForwardWalkTheViews) {
    Stacked s;
    // With no view change recorded there is nothing to return to, and both calls report that.
    EXPECT_FALSE(s.nav.home());
    EXPECT_FALSE(s.nav.back());
    const Range home_x = s.top->x_limits();
    s.nav.pan_by(*s.top, 100.0, 0.0);
    const Range first = s.top->x_limits();
    s.nav.pan_by(*s.top, 100.0, 0.0);
    const Range second = s.top->x_limits();
    EXPECT_NE(first, second);
    ASSERT_TRUE(s.nav.back());
    // The comparison is exact because a stored view is put back as it was, not worked out again by
    // panning the other way.
    EXPECT_EQ(s.top->x_limits(), first);
    ASSERT_TRUE(s.nav.back());
    EXPECT_EQ(s.top->x_limits(), home_x);
    EXPECT_FALSE(s.nav.back());
    ASSERT_TRUE(s.nav.forward());
    ASSERT_TRUE(s.nav.forward());
    EXPECT_EQ(s.top->x_limits(), second);
    EXPECT_FALSE(s.nav.forward());
    // A new view drops the ones ahead.
    ASSERT_TRUE(s.nav.back());
    // The history stands at the first of two panned views here, so this pan takes the place of the
    // second one.
    s.nav.pan_by(*s.top, -50.0, 0.0);
    EXPECT_FALSE(s.nav.forward());
}

TEST(Navigator, ZoomModeRubberBandAndSave) {
    Stacked s;
    s.nav.toggle_zoom();
    const RectPx a = s.top->transform().area();
    s.nav.press(a.x + 10.0, a.y + 10.0);
    s.nav.drag(a.x + 110.0, a.y + 60.0);
    // The band spans from the press point to the latest drag point: 110 - 10 wide and 60 - 10
    // high. It exists only while the button is held.
    const auto band = s.nav.rubber_band();
    ASSERT_TRUE(band);
    EXPECT_DOUBLE_EQ(band->width, 100.0);
    EXPECT_DOUBLE_EQ(band->height, 50.0);
    EXPECT_TRUE(s.nav.release(a.x + 110.0, a.y + 60.0));
    EXPECT_FALSE(s.nav.rubber_band());
    EXPECT_TRUE(s.top->fixed_xlim());
    orvane::test::TempDir dir;
    const auto path = (dir.path() / "view.png").string();
    const Status saved = s.nav.save_png(path);
    EXPECT_TRUE(saved) << saved.error;
    EXPECT_GT(std::filesystem::file_size(path), 1000u);
    // Saving does not create folders; a missing one is reported as a failed status.
    EXPECT_FALSE(s.nav.save_png((dir.path() / "missing" / "view.png").string()));
}

TEST(Navigator, RebuiltFigureForgetsOldViews) {
    Stacked s;
    s.nav.pan_by(*s.top, 50.0, 0.0);
    s.fig.clear();
    Axes& only = s.fig.add_axes({0.1, 0.1, 0.8, 0.8});
    only.set_xlim(0.0, 1.0);
    s.fig.layout();
    // The recorded view belonged to the axes that clear() dropped. Applying it to the new axes
    // would give them foreign limits, so home() must find nothing.
    EXPECT_FALSE(s.nav.home());
    s.nav.pan_by(only, 10.0, 0.0);
    // The first pan on the new axes records 0 to 1 as their home view.
    ASSERT_TRUE(s.nav.home());
    EXPECT_EQ(only.x_limits(), (Range{0.0, 1.0}));
}

}  // namespace
}  // namespace orvane::chart
