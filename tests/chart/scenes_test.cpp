#include <gtest/gtest.h>

#include "chart_scenes.h"
#include "chart_test_util.h"

namespace orvane::chart {
namespace {

TEST(Scenes, SpectrumAnalyzerFigureRendersAndSaves) {
    scenes::SpectrumFrames frames(20000, 4);
    scenes::SpectrumScene scene;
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

}  // namespace
}  // namespace orvane::chart
