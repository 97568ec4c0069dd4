// Frame times of the desktop's two busiest figures; run_chart_bench.py sets
// them against matplotlib drawing the same figures in the same run.
#include <benchmark/benchmark.h>

#include <vector>

#include "chart_scenes.h"

namespace {

using namespace orvane::chart;

// One live frame: new trace, holds, fill, peak and a waterfall row, then a
// full draw of the 1000 x 600 figure.
void BM_SpectrumFrame(benchmark::State& state) {
    const scenes::SpectrumFrames frames(20000, 8);
    scenes::SpectrumScene scene;
    scene.update(frames.freq_mhz, frames.psd_db[0]);
    scene.figure.render();
    std::size_t k = 0;
    for (auto _ : state) {
        scene.update(frames.freq_mhz, frames.psd_db[k++ % frames.psd_db.size()]);
        scene.figure.render();
        benchmark::DoNotOptimize(scene.figure.pixels());
    }
}
BENCHMARK(BM_SpectrumFrame)->Unit(benchmark::kMillisecond);

// The monitor chart with 5,000 stems and six match markers, redrawn.
void BM_MonitorFrame(benchmark::State& state) {
    scenes::MonitorScene scene(5000, 6);
    scene.figure.render();
    for (auto _ : state) {
        scene.figure.render();
        benchmark::DoNotOptimize(scene.figure.pixels());
    }
}
BENCHMARK(BM_MonitorFrame)->Unit(benchmark::kMillisecond);

// Handing a drawn spectrum frame to a photo image: the un-premultiplied copy
// in the byte order the photo takes in one piece.
void BM_SpectrumPhotoBlock(benchmark::State& state) {
    const scenes::SpectrumFrames frames(20000, 1);
    scenes::SpectrumScene scene;
    scene.update(frames.freq_mhz, frames.psd_db[0]);
    scene.figure.render();
    std::vector<std::uint8_t> block;
    for (auto _ : state) {
        scene.figure.to_straight_rgba(block);
        benchmark::DoNotOptimize(block.data());
    }
}
BENCHMARK(BM_SpectrumPhotoBlock)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
