/*
 * Renders whole example figures and saves them as images, to check that the parts of the chart
 * code work together. Each test builds a scene, renders it, checks pixel sizes or probes colours,
 * and writes a PNG. Probes need the transform and the pixels that render() leaves behind, so they
 * come after it.
 */
#include <gtest/gtest.h>

#include "chart_scenes.h"
#include "chart_test_util.h"

namespace orvane::chart {
namespace {

TEST(Scenes, SpectrumAnalyzerFigureRendersAndSaves) {
    scenes::SpectrumFrames frames(20000, 4);
    scenes::SpectrumScene scene;
    // The frames go in one after another before a single render, so the picture shows the state
    // after the last update.
    for (const auto& psd : frames.psd_db)
        scene.update(frames.freq_mhz, psd);
    scene.figure.render();
    ASSERT_EQ(scene.figure.width_px(), 1000);
    ASSERT_EQ(scene.figure.height_px(), 600);
    const Status saved = scene.figure.write_png(test::output_png("spectrum_analyzer"));
    EXPECT_TRUE(saved) << saved.error;
}

TEST(Scenes, MonitorChartRendersAndSaves) {
    scenes::MonitorScene scene(5000);
    scene.figure.render();
    EXPECT_EQ(scene.figure.width_px(), 538);
    EXPECT_EQ(scene.figure.height_px(), 422);
    const Status saved = scene.figure.write_png(test::output_png("monitor_chart"));
    EXPECT_TRUE(saved) << saved.error;
}

TEST(Scenes, GraphsTabMatrixCellsAndColourBar) {
    scenes::GraphsScene scene;
    scene.figure.render();
    const Status saved = scene.figure.write_png(test::output_png("graphs_tab"));
    EXPECT_TRUE(saved) << saved.error;
    const Transform& t = scene.matrix_axes->transform();
    // Equal aspect: a square matrix gets a square plot.
    EXPECT_NEAR(t.area().width, t.area().height, 1.0);
    // Diagonal cells are 100 (viridis top), off-diagonal 64.9; probe away from the texts.
    const auto cell = [&](double col, double row) {
        return test::pixel_at(scene.figure, static_cast<int>(t.x_to_px(col)),
                              static_cast<int>(t.y_to_px(row)));
    };
    EXPECT_TRUE(test::near_color(cell(-0.3, -0.3), 0xfd, 0xe7, 0x25, 0));
    // 64.9 on a scale from 0 to 100 is the fraction 0.649.
    const Rgb8 mid = colormap_at(ColormapId::viridis, 0.649);
    EXPECT_TRUE(test::near_color(cell(1.3, -0.3), mid.r, mid.g, mid.b, 0));
    // The colour bar runs from the map's bottom colour to its top colour.
    const RectPx bar = scene.matrix_axes->colorbar_area();
    // A narrower bar would leave no column clear of its edges for the probes.
    ASSERT_GT(bar.width, 3.0);
    EXPECT_GT(bar.x, t.area().right());
    const int bx = static_cast<int>(bar.x + bar.width / 2.0);
    // The probes sit slightly inside the ends, where the gradient has already moved a little;
    // hence the tolerance of 4.
    EXPECT_TRUE(test::near_color(test::pixel_at(scene.figure, bx, static_cast<int>(bar.y) + 1),
                                 0xfd, 0xe7, 0x25, 4));
    EXPECT_TRUE(test::near_color(
        test::pixel_at(scene.figure, bx, static_cast<int>(bar.bottom()) - 2), 0x44, 0x01, 0x54, 4));
}

}  // namespace
}  // namespace orvane::chart
