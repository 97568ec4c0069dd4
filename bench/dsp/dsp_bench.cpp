// Speed of the DSP core, each figure against a baseline of the same run:
//  - the Welch spectrum against the bare FFTW transforms of its frames;
//  - the whole 20 MHz block (spectrum, 31 slices, four templates), from the
//    radio's bytes, against the numpy chain in numpy_chain.py doing the same
//    from the same bytes (run_dsp_bench.py prints the ratios), and each of the
//    block's stages on its own, as a share of the block and against its floor
//    (the same reads and writes without the arithmetic);
//  - the block's latency (wall time) with its frames on 1 and on 2 threads,
//    beside the bare transforms spread the same way;
//  - the sweep path (parse, assemble, analyse) in values per second.
//
// `bench_dsp --capture_out=<path>` writes the capture's bytes for the numpy
// side and exits.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "compute/dsp_pool.h"
#include "compute/fft_cpu.h"
#include "dsp/engine.h"
#include "dsp/fast_log.h"
#include "dsp/self_test.h"
#include "dsp/welch_kernels.h"
#include "radio/sweep_assembler.h"
#include "radio/sweep_parser.h"

namespace {

using orvane::dsp::cfloat;
using E = orvane::dsp::Orvane20MHzEngine;

constexpr int BLOCK_SAMPLES = 1'000'000;
constexpr int FFT_POINTS = 40000;
constexpr int FRAMES = 8;

// A 20 MSPS capture with the self-test's signals and noise, built once.
const std::vector<cfloat>& capture() {
    static const std::vector<cfloat> cap = [] {
        std::vector<cfloat> c(BLOCK_SAMPLES);
        std::mt19937_64 rng(7);
        std::normal_distribution<float> n(0.0f, 0.05f);
        for (auto& s : c)
            s = cfloat(n(rng), n(rng));
        const auto a =
            orvane::dsp::_synth_signature_iq(BLOCK_SAMPLES, 20e6, -3.68e6, "target_a", 0.2);
        const auto b =
            orvane::dsp::_synth_signature_iq(BLOCK_SAMPLES, 20e6, 1.98e6, "target_b", 0.18);
        for (std::size_t i = 0; i < c.size(); ++i)
            c[i] += a[i] + b[i] + cfloat(0.18f, -0.14f);
        return c;
    }();
    return cap;
}

// The same capture as hackrf_transfer would write it: interleaved signed
// bytes of 128 times the sample, rounded and clipped.
const std::vector<std::int8_t>& capture_bytes() {
    static const std::vector<std::int8_t> bytes = [] {
        const auto& c = capture();
        std::vector<std::int8_t> b(2 * c.size());
        auto q = [](float v) {
            return static_cast<std::int8_t>(std::clamp(std::nearbyint(v * 128.0f), -128.0f, 127.0f));
        };
        for (std::size_t i = 0; i < c.size(); ++i) {
            b[2 * i] = q(c[i].real());
            b[2 * i + 1] = q(c[i].imag());
        }
        return b;
    }();
    return bytes;
}

// Planning is once per length and process; no figure includes it.
void plan_ahead() {
    const std::size_t n = FFT_POINTS;
    orvane::compute::prepare_fft_plans(std::span<const std::size_t>(&n, 1));
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using AlignedFrames = std::unique_ptr<cfloat[], FreeDeleter>;
AlignedFrames aligned_frames(std::size_t count) {
    return AlignedFrames(
        static_cast<cfloat*>(std::aligned_alloc(64, (count * sizeof(cfloat) + 63) / 64 * 64)));
}

std::vector<orvane::dsp::PreparedSource> templates(int bins) {
    std::vector<orvane::dsp::ReferenceSource> raw;
    const char* kinds[] = {"target_a", "target_b", "decoy", "target_a"};
    const double offsets[] = {0.62e6, -0.85e6, 0.3e6, -0.4e6};
    for (int i = 0; i < 4; ++i) {
        auto iq = orvane::dsp::_synth_signature_iq(200000, 4e6, offsets[i], kinds[i], 0.35,
                                                   40u + static_cast<unsigned>(i));
        std::mt19937_64 rng(static_cast<unsigned>(i));
        std::normal_distribution<float> n(0.0f, 0.08f);
        for (auto& s : iq)
            s += cfloat(n(rng), n(rng));
        raw.push_back({"ref" + std::to_string(i), 100.0,
                       E::extract_1mhz_template_from_iq(iq, 4.0, 1000).template_1mhz_db});
    }
    return E::prepare_sources_for_bin_count(raw, bins);
}

void BM_WelchPsd(benchmark::State& state) {
    const auto& cap = capture();
    std::vector<float> psd;
    plan_ahead();
    E::compute_welch_psd_db_into(cap, 20e6, FFT_POINTS, "Blackman", FRAMES, true, psd);
    for (auto _ : state) {
        E::compute_welch_psd_db_into(cap, 20e6, FFT_POINTS, "Blackman", FRAMES, true, psd);
        benchmark::DoNotOptimize(psd.data());
    }
}
BENCHMARK(BM_WelchPsd)->Unit(benchmark::kMillisecond);

void BM_WelchFromBytes(benchmark::State& state) {
    const auto& raw = capture_bytes();
    std::vector<float> psd;
    plan_ahead();
    E::compute_welch_psd_db_from_int8(raw, true, 20e6, FFT_POINTS, "Blackman", FRAMES, true, psd);
    for (auto _ : state) {
        E::compute_welch_psd_db_from_int8(raw, true, 20e6, FFT_POINTS, "Blackman", FRAMES, true,
                                          psd);
        benchmark::DoNotOptimize(psd.data());
    }
}
BENCHMARK(BM_WelchFromBytes)->Unit(benchmark::kMillisecond);

// Baseline: the same eight transforms on FFTW alone, with the planner flags the
// engine uses, nothing else.
void BM_BareFftw8Frames(benchmark::State& state) {
    const auto& cap = capture();
    const std::size_t n = FFT_POINTS;
    auto* in = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n * FRAMES));
    auto* out = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n));
    std::memcpy(in, cap.data(), sizeof(fftwf_complex) * n * FRAMES);
    fftwf_plan plan = fftwf_plan_dft_1d(static_cast<int>(n), in, out, FFTW_FORWARD,
                                        orvane::compute::fft_planner_flags());
    std::memcpy(in, cap.data(), sizeof(fftwf_complex) * n * FRAMES);
    for (auto _ : state) {
        for (std::size_t f = 0; f < FRAMES; ++f)
            fftwf_execute_dft(plan, in + f * n, out);
        benchmark::DoNotOptimize(out);
    }
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}
BENCHMARK(BM_BareFftw8Frames)->Unit(benchmark::kMillisecond);

// Floor of the Welch spectrum beyond its transforms: DC removal needs the mean
// of every input sample (1,000,000 here, of which the eight frames use only
// 320,000), a pass over 8 MB that the bare transforms never make.
void BM_MeanPass1M(benchmark::State& state) {
    const auto& cap = capture();
    for (auto _ : state) {
        double re = 0.0, im = 0.0;
        for (const cfloat& s : cap) {
            re += static_cast<double>(s.real());
            im += static_cast<double>(s.imag());
        }
        benchmark::DoNotOptimize(re);
        benchmark::DoNotOptimize(im);
    }
}
BENCHMARK(BM_MeanPass1M)->Unit(benchmark::kMillisecond);

void BM_Block20MHz(benchmark::State& state) {
    const auto& cap = capture();
    const auto prepared = templates(FFT_POINTS / 20);
    orvane::dsp::SliceAnalysisParams p;
    p.prepared_sources = &prepared;
    p.power_thresh_db = -80.0;
    p.captured_epoch = 0.0;
    std::vector<float> psd;
    std::size_t active = 0;
    plan_ahead();
    for (auto _ : state) {
        E::compute_welch_psd_db_into(cap, 20e6, FFT_POINTS, "Blackman", FRAMES, true, psd);
        const auto r = E::analyze_20mhz_dump_per_1mhz(psd, 90e6, 110e6, p);
        active = static_cast<std::size_t>(r.diagnostics.slices_active);
        benchmark::DoNotOptimize(r.detections.data());
    }
    state.counters["slices_active"] = static_cast<double>(active);
}
BENCHMARK(BM_Block20MHz)->Unit(benchmark::kMillisecond);

orvane::dsp::SliceAnalysisParams block_params(const std::vector<orvane::dsp::PreparedSource>* p) {
    orvane::dsp::SliceAnalysisParams params;
    params.prepared_sources = p;
    params.power_thresh_db = -80.0;
    params.captured_epoch = 0.0;
    return params;
}

// The block as the engines see it: from the capture's bytes to slices with
// detections and template matches.
void BM_Block20MHzFromBytes(benchmark::State& state) {
    const auto& raw = capture_bytes();
    const auto prepared = templates(FFT_POINTS / 20);
    const auto p = block_params(&prepared);
    std::vector<float> psd;
    std::size_t active = 0;
    plan_ahead();
    for (auto _ : state) {
        E::compute_welch_psd_db_from_int8(raw, true, 20e6, FFT_POINTS, "Blackman", FRAMES, true,
                                          psd);
        const auto r = E::analyze_20mhz_dump_per_1mhz(psd, 90e6, 110e6, p);
        active = static_cast<std::size_t>(r.diagnostics.slices_active);
        benchmark::DoNotOptimize(r.detections.data());
    }
    state.counters["slices_active"] = static_cast<double>(active);
}
BENCHMARK(BM_Block20MHzFromBytes)->Unit(benchmark::kMillisecond);

// The block's latency, bytes to slices with matches, with its frames and its
// slices spread over `lanes` threads: the calling thread and lanes - 1 of a
// DSP pool, as a verification runs it. Wall time: with several threads the
// caller's CPU time says nothing of the wait. One lane is the block as the
// engines run it, each block on one thread.
void BM_BlockLatency(benchmark::State& state) {
    const int lanes = static_cast<int>(state.range(0));
    const auto& raw = capture_bytes();
    const auto prepared = templates(FFT_POINTS / 20);
    auto p = block_params(&prepared);
    auto pool = std::make_shared<orvane::compute::DspPool>(lanes, "bench_dsp");
    orvane::compute::DspPoolParallelFor parallel(orvane::compute::DspExecutor{pool, lanes});
    p.parallel = &parallel;
    std::vector<float> psd;
    std::size_t active = 0;
    plan_ahead();
    // Every thread's buffers made before the timing starts.
    for (int i = 0; i < 3; ++i)
        E::compute_welch_psd_db_from_int8(raw, true, 20e6, FFT_POINTS, "Blackman", FRAMES, true,
                                          psd, &parallel);
    for (auto _ : state) {
        E::compute_welch_psd_db_from_int8(raw, true, 20e6, FFT_POINTS, "Blackman", FRAMES, true,
                                          psd, &parallel);
        const auto r = E::analyze_20mhz_dump_per_1mhz(psd, 90e6, 110e6, p);
        active = static_cast<std::size_t>(r.diagnostics.slices_active);
        benchmark::DoNotOptimize(r.detections.data());
    }
    state.counters["slices_active"] = static_cast<double>(active);
}
BENCHMARK(BM_BlockLatency)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// Ceiling of the figure above in the same run: the eight bare transforms
// alone, spread the same way over `lanes` threads (each with its own output
// array). What two threads gain here is all the load on the machine leaves.
void BM_BareFftwLanes(benchmark::State& state) {
    const int lanes = static_cast<int>(state.range(0));
    const auto& cap = capture();
    const std::size_t n = FFT_POINTS;
    auto* in = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n * FRAMES));
    auto* out = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n * FRAMES));
    fftwf_plan plan = fftwf_plan_dft_1d(static_cast<int>(n), in, out, FFTW_FORWARD,
                                        orvane::compute::fft_planner_flags());
    std::memcpy(in, cap.data(), sizeof(fftwf_complex) * n * FRAMES);
    auto pool = std::make_shared<orvane::compute::DspPool>(lanes, "bench_dsp");
    orvane::compute::DspPoolParallelFor parallel(orvane::compute::DspExecutor{pool, lanes});
    // Each frame's own output row: no two threads ever write the same array.
    auto one_frame = [&](std::size_t f) { fftwf_execute_dft(plan, in + f * n, out + f * n); };
    parallel.run(FRAMES, one_frame);
    for (auto _ : state) {
        parallel.run(FRAMES, one_frame);
        benchmark::DoNotOptimize(out);
    }
    pool.reset();
    fftwf_destroy_plan(plan);
    fftwf_free(in);
    fftwf_free(out);
}
BENCHMARK(BM_BareFftwLanes)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- The block's stages one by one, on the same data ----
// transforms: BM_BareFftw8Frames; scoring: BM_StageSliceAndScore less
// BM_StageSlicing.

void BM_StageMean(benchmark::State& state) {
    const auto& raw = capture_bytes();
    for (auto _ : state) {
        const auto sums = orvane::dsp::welch::sum_int8_iq(raw.data(), raw.size() / 2);
        benchmark::DoNotOptimize(sums);
    }
}
BENCHMARK(BM_StageMean)->Unit(benchmark::kMillisecond);

void BM_StageConvertWindow(benchmark::State& state) {
    const auto& raw = capture_bytes();
    const std::size_t n = FFT_POINTS;
    const auto window = E::get_window("Blackman", n);
    std::vector<float> w(2 * n);
    for (std::size_t i = 0; i < 2 * n; ++i)
        w[i] = (*window)[i / 2] / 128.0f;
    AlignedFrames frame = aligned_frames(n);
    for (auto _ : state) {
        for (std::size_t f = 0; f < FRAMES; ++f) {
            orvane::dsp::welch::window_int8_frame(raw.data() + 2 * f * n, n, cfloat(1.0f, -1.0f),
                                                  w.data(), frame.get());
            benchmark::DoNotOptimize(frame.get());
        }
    }
}
BENCHMARK(BM_StageConvertWindow)->Unit(benchmark::kMillisecond);

// Power sums of the eight transforms, the logarithm and the DC null. In the
// spectrum each frame's transform is summed while it is still in the core's
// cache, so here one transform, kept warm, stands for all eight.
void BM_StageMagnitudesLog(benchmark::State& state) {
    const auto& cap = capture();
    const std::size_t n = FFT_POINTS;
    std::vector<cfloat> spectrum(n);
    {
        auto* in = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n));
        auto* out = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n));
        fftwf_plan plan =
            fftwf_plan_dft_1d(static_cast<int>(n), in, out, FFTW_FORWARD, FFTW_ESTIMATE);
        std::memcpy(in, cap.data(), sizeof(fftwf_complex) * n);
        fftwf_execute(plan);
        std::memcpy(static_cast<void*>(spectrum.data()), out, sizeof(fftwf_complex) * n);
        fftwf_destroy_plan(plan);
        fftwf_free(in);
        fftwf_free(out);
    }
    std::vector<double> acc(n);
    std::vector<float> psd(n);
    std::vector<float> scratch;
    for (auto _ : state) {
        std::fill(acc.begin(), acc.end(), 0.0);
        for (std::size_t f = 0; f < FRAMES; ++f)
            orvane::compute::accumulate_shifted_power(spectrum.data(), n, acc.data());
        orvane::dsp::welch::power_to_db(acc.data(), n, 1e-9, psd.data());
        orvane::dsp::welch::null_dc(psd, scratch);
        benchmark::DoNotOptimize(psd.data());
    }
}
BENCHMARK(BM_StageMagnitudesLog)->Unit(benchmark::kMillisecond);

// The three parts of the stage above, each alone on the same data.
std::vector<double> stage_power_sums() {
    const auto& cap = capture();
    const std::size_t n = FFT_POINTS;
    std::vector<double> acc(n, 0.0);
    for (std::size_t k = 0; k < n; ++k)
        acc[k] = 1e-6 * static_cast<double>(std::norm(cap[k])) + 1e-9;
    return acc;
}

void BM_StagePowerSums(benchmark::State& state) {
    const auto& cap = capture();
    const std::size_t n = FFT_POINTS;
    std::vector<double> acc(n);
    for (auto _ : state) {
        std::fill(acc.begin(), acc.end(), 0.0);
        for (std::size_t f = 0; f < FRAMES; ++f)
            orvane::compute::accumulate_shifted_power(cap.data(), n, acc.data());
        benchmark::DoNotOptimize(acc.data());
    }
}
BENCHMARK(BM_StagePowerSums)->Unit(benchmark::kMillisecond);

void BM_StageDecibels(benchmark::State& state) {
    const auto acc = stage_power_sums();
    std::vector<float> psd(acc.size());
    for (auto _ : state) {
        orvane::dsp::welch::power_to_db(acc.data(), acc.size(), 1.0, psd.data());
        benchmark::DoNotOptimize(psd.data());
    }
}
BENCHMARK(BM_StageDecibels)->Unit(benchmark::kMillisecond);

void BM_StageDcNull(benchmark::State& state) {
    const auto acc = stage_power_sums();
    std::vector<float> psd(acc.size());
    orvane::dsp::welch::power_to_db(acc.data(), acc.size(), 1.0, psd.data());
    std::vector<float> scratch;
    for (auto _ : state) {
        // The nulled bins already hold the median, so every call finds the same one.
        orvane::dsp::welch::null_dc(psd, scratch);
        benchmark::DoNotOptimize(psd.data());
    }
}
BENCHMARK(BM_StageDcNull)->Unit(benchmark::kMillisecond);

const std::vector<float>& block_spectrum() {
    static const std::vector<float> psd = [] {
        std::vector<float> out;
        E::compute_welch_psd_db_from_int8(capture_bytes(), true, 20e6, FFT_POINTS, "Blackman",
                                          FRAMES, true, out);
        return out;
    }();
    return psd;
}

void BM_StageSlicing(benchmark::State& state) {
    const auto& psd = block_spectrum();
    const auto p = block_params(nullptr);
    for (auto _ : state) {
        const auto r = E::analyze_20mhz_dump_per_1mhz(psd, 90e6, 110e6, p);
        benchmark::DoNotOptimize(r.detections.data());
    }
}
BENCHMARK(BM_StageSlicing)->Unit(benchmark::kMillisecond);

void BM_StageSliceAndScore(benchmark::State& state) {
    const auto& psd = block_spectrum();
    const auto prepared = templates(FFT_POINTS / 20);
    const auto p = block_params(&prepared);
    for (auto _ : state) {
        const auto r = E::analyze_20mhz_dump_per_1mhz(psd, 90e6, 110e6, p);
        benchmark::DoNotOptimize(r.detections.data());
    }
}
BENCHMARK(BM_StageSliceAndScore)->Unit(benchmark::kMillisecond);

// ---- Each stage's floor on this machine, in the same run ----
// What no version of a stage can avoid: reading the bytes it must read, once,
// and writing the bytes it must write, once, with no arithmetic. A stage's
// time over its floor is what better code could still win; a stage at its
// floor can only get faster by reading less.

// Reads `bytes` bytes, in AVX2 vectors where the processor has them, and
// returns their exclusive or, so the reads cannot be left out.
ORVANE_VECTOR_CLONES std::uint64_t read_all(const void* data, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    constexpr std::size_t LANES = 8;
    std::uint64_t lane[LANES] = {};
    std::size_t i = 0;
    for (; i + LANES * 8 <= bytes; i += LANES * 8) {
        for (std::size_t l = 0; l < LANES; ++l) {
            std::uint64_t v;
            std::memcpy(&v, p + i + 8 * l, 8);
            lane[l] ^= v;
        }
    }
    std::uint64_t x = 0;
    for (std::size_t l = 0; l < LANES; ++l)
        x ^= lane[l];
    for (; i < bytes; ++i)
        x ^= p[i];
    return x;
}

// The mean reads every byte of the capture.
void BM_FloorMean(benchmark::State& state) {
    const auto& raw = capture_bytes();
    for (auto _ : state)
        benchmark::DoNotOptimize(read_all(raw.data(), raw.size()));
}
BENCHMARK(BM_FloorMean)->Unit(benchmark::kMillisecond);

// Conversion and window read each frame's bytes and write its floats.
void BM_FloorConvertWindow(benchmark::State& state) {
    const auto& raw = capture_bytes();
    const std::size_t n = FFT_POINTS;
    AlignedFrames frame = aligned_frames(n);
    for (auto _ : state) {
        for (std::size_t f = 0; f < FRAMES; ++f) {
            benchmark::DoNotOptimize(read_all(raw.data() + 2 * f * n, 2 * n));
            std::memset(static_cast<void*>(frame.get()), 0, n * sizeof(cfloat));
            benchmark::ClobberMemory();
        }
    }
}
BENCHMARK(BM_FloorConvertWindow)->Unit(benchmark::kMillisecond);

// The power sums read every transform once (one transform, kept warm, as in
// BM_StagePowerSums) and write the sums once.
void BM_FloorPowerSums(benchmark::State& state) {
    const auto& cap = capture();
    const std::size_t n = FFT_POINTS;
    std::vector<double> acc(n);
    for (auto _ : state) {
        for (std::size_t f = 0; f < FRAMES; ++f)
            benchmark::DoNotOptimize(read_all(cap.data(), n * sizeof(cfloat)));
        std::memset(acc.data(), 0, n * sizeof(double));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FloorPowerSums)->Unit(benchmark::kMillisecond);

// The decibels read the double sums and write the float spectrum.
void BM_FloorDecibels(benchmark::State& state) {
    const auto acc = stage_power_sums();
    std::vector<float> psd(acc.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(read_all(acc.data(), acc.size() * sizeof(double)));
        std::memset(psd.data(), 0, psd.size() * sizeof(float));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FloorDecibels)->Unit(benchmark::kMillisecond);

// The DC null's median reads the spectrum.
void BM_FloorDcNull(benchmark::State& state) {
    const auto& psd = block_spectrum();
    for (auto _ : state)
        benchmark::DoNotOptimize(read_all(psd.data(), psd.size() * sizeof(float)));
}
BENCHMARK(BM_FloorDcNull)->Unit(benchmark::kMillisecond);

// The slicing reads every slice once, where the stage puts them.
void BM_FloorSlicing(benchmark::State& state) {
    const auto& psd = block_spectrum();
    const auto p = block_params(nullptr);
    const auto r = E::analyze_20mhz_dump_per_1mhz(psd, 90e6, 110e6, p);
    const auto bins = static_cast<std::size_t>(r.diagnostics.bins_per_mhz);
    const auto slices = static_cast<std::size_t>(r.diagnostics.slices_total);
    const std::size_t trim = static_cast<std::size_t>(p.trim_edge_mhz) * bins;
    const std::size_t last = psd.size() - trim - bins;
    const std::size_t step = static_cast<std::size_t>(p.slice_step_mhz * static_cast<double>(bins));
    for (auto _ : state) {
        for (std::size_t i = 0; i < slices; ++i) {
            const std::size_t a = std::min(trim + i * step, last);
            benchmark::DoNotOptimize(read_all(psd.data() + a, bins * sizeof(float)));
        }
    }
}
BENCHMARK(BM_FloorSlicing)->Unit(benchmark::kMillisecond);

// The scoring reads, for every active slice, the slice and every template's
// vectors once.
void BM_FloorScoring(benchmark::State& state) {
    const auto& psd = block_spectrum();
    const auto prepared = templates(FFT_POINTS / 20);
    const auto p = block_params(&prepared);
    const auto r = E::analyze_20mhz_dump_per_1mhz(psd, 90e6, 110e6, p);
    const auto bins = static_cast<std::size_t>(r.diagnostics.bins_per_mhz);
    const auto active = static_cast<std::size_t>(r.diagnostics.slices_active);
    for (auto _ : state) {
        for (std::size_t i = 0; i < active; ++i) {
            benchmark::DoNotOptimize(read_all(psd.data() + i * bins, bins * sizeof(float)));
            for (const auto& src : prepared) {
                const auto& v = src.vecs;
                benchmark::DoNotOptimize(read_all(v.cos_vec.data(), v.cos_vec.size() * 4));
                benchmark::DoNotOptimize(read_all(v.z_vec.data(), v.z_vec.size() * 4));
                benchmark::DoNotOptimize(read_all(v.prob_vec.data(), v.prob_vec.size() * 8));
                benchmark::DoNotOptimize(
                    read_all(v.log_prob_vec.data(), v.log_prob_vec.size() * 8));
            }
        }
    }
}
BENCHMARK(BM_FloorScoring)->Unit(benchmark::kMillisecond);

// Sweep lines at the finest bin width: 2045 values per 5 MHz line, four lines
// per 20 MHz block, over 100 blocks.
const std::string& sweep_text() {
    static const std::string text = [] {
        std::string t;
        std::mt19937 rng(3);
        // A noise floor of -70 dB with +-2 dB of spread, and one carrier in
        // every fifth block: what a real sweep mostly looks like.
        std::uniform_int_distribution<int> centi(-7200, -6800);
        char buf[64];
        for (int block = 0; block < 100; ++block) {
            for (int q : {0, 2, 1, 3}) {
                const long long low = 1000000000LL + block * 20000000LL + q * 5000000LL;
                t += "2024-05-01, 10:00:00.000001, " + std::to_string(low) + ", " +
                     std::to_string(low + 5000000) + ", 2444.99, 8180";
                for (int i = 0; i < 2045; ++i) {
                    const bool carrier = block % 5 == 0 && q == 1 && i >= 1000 && i < 1040;
                    const int v = carrier ? -4000 - 10 * std::abs(i - 1020) : centi(rng);
                    std::snprintf(buf, sizeof buf, ", %d.%02d", v / 100, -v % 100);
                    t += buf;
                }
                t += '\n';
            }
        }
        return t;
    }();
    return text;
}

void BM_SweepPath(benchmark::State& state) {
    const std::string& text = sweep_text();
    const auto prepared = templates(409);
    orvane::dsp::SliceAnalysisParams p;
    p.prepared_sources = &prepared;
    p.trim_edge_mhz = 0.0;
    p.captured_epoch = 0.0;
    std::size_t values = 0;
    orvane::radio::SweepSegment seg;
    for (auto _ : state) {
        orvane::radio::Sweep20MHzAssembler assembler(1e9);
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            if (orvane::radio::_parse_hackrf_sweep_csv_line(
                    std::string_view(text).substr(start, end - start), seg)) {
                values += seg.values.size();
                for (const auto& f : assembler.add_segment(seg.hz_low, seg.hz_high, seg.values)) {
                    auto r = E::analyze_20mhz_dump_per_1mhz(f.values, f.f_start_hz, f.f_stop_hz, p);
                    benchmark::DoNotOptimize(r.detections.data());
                }
            }
            start = end + 1;
        }
    }
    state.counters["values_per_sec"] =
        benchmark::Counter(static_cast<double>(values), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SweepPath)->Unit(benchmark::kMillisecond);

// Baseline for the sweep path: touching every byte of the same text once.
void BM_SweepTextScan(benchmark::State& state) {
    const std::string& text = sweep_text();
    for (auto _ : state) {
        std::size_t commas = 0;
        for (char c : text)
            commas += c == ',';
        benchmark::DoNotOptimize(commas);
    }
}
BENCHMARK(BM_SweepTextScan)->Unit(benchmark::kMillisecond);

int write_capture(const std::string& path) {
    const auto& raw = capture_bytes();
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    if (!f.flush()) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    constexpr std::string_view CAPTURE_OUT = "--capture_out=";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg.starts_with(CAPTURE_OUT))
            return write_capture(std::string(arg.substr(CAPTURE_OUT.size())));
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
