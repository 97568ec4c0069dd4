// fft_mag_2d against bare FFTW on the same sizes and data, and the planner
// flag trade-off (planning cost of FFTW_MEASURE, execute speed against
// FFTW_ESTIMATE). Compare figures of one run only: the ratios are what count.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "compute/fft_cpu.h"
#include "compute/hardware_resources.h"

namespace {

using orvane::compute::AutoHardwareResources;

// Memory from fftwf_malloc must go back through fftwf_free, so the unique_ptr carries this deleter
// in place of delete[].
struct FftwFree {
    void operator()(void* p) const { fftwf_free(p); }
};

// Windowed-noise-like input, in an FFTW-aligned block like the DSP's own.
std::unique_ptr<fftwf_complex[], FftwFree> make_block(std::size_t rows, std::size_t n) {
    std::unique_ptr<fftwf_complex[], FftwFree> block(
        static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * rows * n)));
    // The generator is seeded afresh on each call, so blocks of one size hold the same numbers and
    // the cases transform equal data.
    std::mt19937 rng(42);
    std::normal_distribution<float> g;
    for (std::size_t i = 0; i < rows * n; ++i) {
        block[i][0] = g(rng);
        block[i][1] = g(rng);
    }
    return block;
}

// Crosses 1 and 4 rows with four lengths, eight cases in all. The benchmarks that apply it read
// the row count from range(0) and the length from range(1).
void sizes(benchmark::internal::Benchmark* b) {
    for (int rows : {1, 4}) {
        for (int n : {4000, 20000, 32000, 40000})
            b->Args({rows, n});
    }
}

void BM_FftMag2d(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const auto n = static_cast<std::size_t>(state.range(1));
    auto block = make_block(rows, n);
    // The cast relies on fftwf_complex, a float[2], having the layout of std::complex<float>: real
    // part first, then imaginary.
    const auto* in = reinterpret_cast<const std::complex<float>*>(block.get());
    std::vector<float> out(rows * n);
    AutoHardwareResources& hw = AutoHardwareResources::get_global();
    hw.fft_mag_2d(in, rows, n, out.data(), 1.0f);  // plan outside the timing
    for (auto _ : state) {
        hw.fft_mag_2d(in, rows, n, out.data(), 1.0f);
        // Together with ClobberMemory this makes the compiler treat the output as read in each
        // round, so the stores of a repeated, identical transform cannot be dropped.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FftMag2d)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// Same, with rows off FFTW's alignment: every row is copied first.
void BM_FftMag2dUnaligned(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const auto n = static_cast<std::size_t>(state.range(1));
    auto block = make_block(rows, n);
    // The spare element lets the data begin at index 1, 8 bytes past the start of the storage. The
    // row lengths are even, so later rows keep the same offset from a 16-byte boundary as the
    // first.
    std::vector<std::complex<float>> shifted(rows * n + 1);
    for (std::size_t i = 0; i < rows * n; ++i)
        shifted[i + 1] = {block[i][0], block[i][1]};
    std::vector<float> out(rows * n);
    AutoHardwareResources& hw = AutoHardwareResources::get_global();
    // Run once untimed, as in BM_FftMag2d, so that first-call work stays out of the figures.
    hw.fft_mag_2d(shifted.data() + 1, rows, n, out.data(), 1.0f);
    for (auto _ : state) {
        hw.fft_mag_2d(shifted.data() + 1, rows, n, out.data(), 1.0f);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FftMag2dUnaligned)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// The baseline: one batched FFTW plan over the same block, executed in
// place of its own arrays; no shift, no magnitude.
void BM_BareFftwExecute(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const auto n = static_cast<std::size_t>(state.range(1));
    auto block = make_block(rows, n);
    auto in = make_block(rows, n);
    auto out = make_block(rows, n);
    const int len = static_cast<int>(n);
    // Stride 1 and distance len describe rows packed end to end: four rows of 4000 start at
    // elements 0, 4000, 8000 and 12000. The noise waits in block meanwhile, since planning may
    // overwrite both arrays given here.
    fftwf_plan plan =
        fftwf_plan_many_dft(1, &len, static_cast<int>(rows), in.get(), nullptr, 1, len, out.get(),
                            nullptr, 1, len, FFTW_FORWARD, orvane::compute::fft_planner_flags());
    std::memcpy(in.get(), block.get(), sizeof(fftwf_complex) * rows * n);  // planning clobbers
    for (auto _ : state) {
        fftwf_execute(plan);
        benchmark::DoNotOptimize(out.get());
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(plan);
}
BENCHMARK(BM_BareFftwExecute)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// The pass fft_mag_2d adds to the FFT: shift, magnitude and scale of a row.
void BM_ShiftMagScale(benchmark::State& state) {
    // Only the length is read; the leading 1 in the Args below keeps it in the second slot, as in
    // the other cases.
    const auto n = static_cast<std::size_t>(state.range(1));
    auto block = make_block(1, n);
    const auto* dft = reinterpret_cast<const std::complex<float>*>(block.get());
    std::vector<float> out(n);
    for (auto _ : state) {
        orvane::compute::shift_mag_scale_row(dft, n, out.data(), 0.5f);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ShiftMagScale)
    ->Args({1, 4000})
    ->Args({1, 20000})
    ->Args({1, 40000})
    ->Unit(benchmark::kMicrosecond);

// Planning cost of one size with nothing learnt before.
void BM_PlanMeasure(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    auto a = make_block(1, static_cast<std::size_t>(n));
    auto b = make_block(1, static_cast<std::size_t>(n));
    for (auto _ : state) {
        // Wisdom is kept for the whole process. Without clearing it in each round, FFTW would
        // reuse what it learnt about this size and the planning would look almost free.
        fftwf_forget_wisdom();
        fftwf_plan p = fftwf_plan_dft_1d(n, a.get(), b.get(), FFTW_FORWARD, FFTW_MEASURE);
        // Destroying the plan is not part of the planning cost, so the clock stops around it.
        state.PauseTiming();
        fftwf_destroy_plan(p);
        state.ResumeTiming();
    }
}
// One fixed iteration keeps the library from repeating the slow planning until its minimum time is
// filled.
BENCHMARK(BM_PlanMeasure)
    ->Arg(4000)
    ->Arg(20000)
    ->Arg(32000)
    ->Arg(40000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Times execution alone for a plan made with the given flags. Planning and filling the input come
// before the loop, so the two callers differ only in the plan they run.
void exec_with_flags(benchmark::State& state, unsigned flags) {
    const int n = static_cast<int>(state.range(0));
    auto a = make_block(1, static_cast<std::size_t>(n));
    auto b = make_block(1, static_cast<std::size_t>(n));
    // FFTW_ESTIMATE would otherwise pick up wisdom left by an earlier measured plan of this size
    // and run that faster plan, hiding the difference being compared.
    fftwf_forget_wisdom();
    fftwf_plan p = fftwf_plan_dft_1d(n, a.get(), b.get(), FFTW_FORWARD, flags);
    auto data = make_block(1, static_cast<std::size_t>(n));
    // FFTW_MEASURE overwrites both arrays while planning, so the input goes in afterwards. One
    // copy serves all the rounds, because this out-of-place complex transform leaves its input
    // intact.
    std::memcpy(a.get(), data.get(), sizeof(fftwf_complex) * static_cast<std::size_t>(n));
    for (auto _ : state) {
        fftwf_execute(p);
        benchmark::DoNotOptimize(b.get());
        benchmark::ClobberMemory();
    }
    fftwf_destroy_plan(p);
}
void BM_ExecEstimate(benchmark::State& state) {
    exec_with_flags(state, FFTW_ESTIMATE);
}
void BM_ExecMeasure(benchmark::State& state) {
    exec_with_flags(state, FFTW_MEASURE);
}
BENCHMARK(BM_ExecEstimate)
    ->Arg(4000)
    ->Arg(20000)
    ->Arg(32000)
    ->Arg(40000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExecMeasure)
    ->Arg(4000)
    ->Arg(20000)
    ->Arg(32000)
    ->Arg(40000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
