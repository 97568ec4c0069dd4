// I/Q conversion and the averaged, windowed power spectrum.
#include <algorithm>
#include <cmath>

#include "base/numeric.h"
#include "compute/hardware_resources.h"
#include "dsp/engine.h"

namespace orvane::dsp {

namespace {

// At most this many frames go to one batched FFT call, which bounds the
// temporary memory whatever max_frames is.
constexpr std::size_t FRAMES_PER_GROUP = 4;
constexpr std::size_t MIN_SAMPLES = 64;

// Per-thread buffers reused from call to call: the scan engines call this for
// every block, and 40000-point frames are too large to allocate each time.
struct WelchScratch {
    std::vector<cfloat> padded;
    std::vector<cfloat> frames;
    std::vector<float> mags;
    std::vector<double> acc;
    std::vector<float> median_scratch;
    // The window's sum is one long dependent chain of additions; windows are
    // shared and immutable, so it is summed once per window. Holding the
    // pointer keeps its address from being reused by another window.
    Window summed_window;
    double window_sum = 0.0;
};

WelchScratch& welch_scratch() {
    thread_local WelchScratch s;
    return s;
}

// Complex mean. This pass reads the whole capture and is a large share of the
// time, so short runs are summed in float lanes (vector additions without any
// conversion) and each run's lane sums are carried into double accumulators.
// A run is short enough that its float rounding stays far below one float ulp
// of the mean, and the sixteen lanes (eight per component) never mix real
// and imaginary parts.
cfloat complex_mean(std::span<const cfloat> x) {
    constexpr std::size_t LANES = 16;
    constexpr std::size_t RUN = 32 * LANES;
    const float* p = reinterpret_cast<const float*>(x.data());
    const std::size_t n2 = x.size() * 2;
    double acc[LANES] = {};
    std::size_t i = 0;
    for (; i + RUN <= n2; i += RUN) {
        float run[LANES] = {};
        for (std::size_t j = i; j < i + RUN; j += LANES) {
            for (std::size_t k = 0; k < LANES; ++k)
                run[k] += p[j + k];
        }
        for (std::size_t k = 0; k < LANES; ++k)
            acc[k] += static_cast<double>(run[k]);
    }
    for (; i + LANES <= n2; i += LANES) {
        for (std::size_t k = 0; k < LANES; ++k)
            acc[k] += static_cast<double>(p[i + k]);
    }
    double re = 0.0, im = 0.0;
    for (std::size_t k = 0; k < LANES; k += 2) {
        re += acc[k];
        im += acc[k + 1];
    }
    for (; i < n2; i += 2) {
        re += static_cast<double>(p[i]);
        im += static_cast<double>(p[i + 1]);
    }
    const double n = static_cast<double>(x.size());
    return {static_cast<float>(re / n), static_cast<float>(im / n)};
}

}  // namespace

void Orvane20MHzEngine::int8_to_iq(std::span<const std::int8_t> raw, bool normalize,
                                   std::vector<cfloat>& out) {
    const std::size_t count = raw.size() / 2;
    out.resize(count);
    const float scale = normalize ? 1.0f / 128.0f : 1.0f;
    for (std::size_t k = 0; k < count; ++k) {
        out[k] = cfloat(static_cast<float>(raw[2 * k]) * scale,
                        static_cast<float>(raw[2 * k + 1]) * scale);
    }
}

std::vector<cfloat> Orvane20MHzEngine::int8_to_iq(std::span<const std::int8_t> raw,
                                                  bool normalize) {
    std::vector<cfloat> out;
    int8_to_iq(raw, normalize, out);
    return out;
}

WelchSpectrum Orvane20MHzEngine::compute_welch_psd_db(std::span<const cfloat> iq_data,
                                                      double sample_rate_hz, int fft_size,
                                                      std::string_view window_name, int max_frames,
                                                      bool dc_remove) {
    WelchSpectrum out;
    out.hz_per_bin = compute_welch_psd_db_into(iq_data, sample_rate_hz, fft_size, window_name,
                                               max_frames, dc_remove, out.psd_db);
    return out;
}

double Orvane20MHzEngine::compute_welch_psd_db_into(std::span<const cfloat> iq_data,
                                                    double sample_rate_hz, int fft_size,
                                                    std::string_view window_name, int max_frames,
                                                    bool dc_remove, std::vector<float>& psd_db) {
    psd_db.clear();
    const std::size_t n = iq_data.size();
    // A non-positive FFT size cannot describe a spectrum; treat it like too
    // little input rather than dividing by zero below.
    if (n < MIN_SAMPLES || fft_size <= 0)
        return 0.0;
    const std::size_t N = static_cast<std::size_t>(fft_size);
    WelchScratch& ws = welch_scratch();

    std::span<const cfloat> work = iq_data;
    cfloat offset(0.0f, 0.0f);
    if (n < N) {
        // Zero-padded: only the real samples lose their mean, the padding stays 0.
        ws.padded.assign(N, cfloat(0.0f, 0.0f));
        const cfloat m = dc_remove ? complex_mean(iq_data) : cfloat(0.0f, 0.0f);
        for (std::size_t i = 0; i < n; ++i)
            ws.padded[i] = iq_data[i] - m;
        work = ws.padded;
    } else if (dc_remove) {
        offset = complex_mean(iq_data);
    }

    const Window window = get_window(window_name, N);
    const std::vector<float>& w = *window;
    if (ws.summed_window != window) {
        double sum = 0.0;
        for (float c : w)
            sum += static_cast<double>(c);
        ws.summed_window = window;
        ws.window_sum = sum;
    }
    const double wsum = ws.window_sum;
    const float scale = static_cast<float>(1.0 / wsum);

    const std::size_t frames_avail = std::max<std::size_t>(1, work.size() / N);
    const std::size_t frames =
        std::min(static_cast<std::size_t>(std::max(1, max_frames)), frames_avail);

    ws.acc.assign(N, 0.0);
    ws.frames.resize(FRAMES_PER_GROUP * N);
    ws.mags.resize(FRAMES_PER_GROUP * N);
    auto& fft = compute::AutoHardwareResources::get_global();
    for (std::size_t g0 = 0; g0 < frames; g0 += FRAMES_PER_GROUP) {
        const std::size_t rows = std::min(FRAMES_PER_GROUP, frames - g0);
        for (std::size_t r = 0; r < rows; ++r) {
            const cfloat* src = work.data() + (g0 + r) * N;
            cfloat* dst = ws.frames.data() + r * N;
            for (std::size_t i = 0; i < N; ++i)
                dst[i] = (src[i] - offset) * w[i];
        }
        fft.fft_mag_2d(ws.frames.data(), rows, N, ws.mags.data(), scale);
        for (std::size_t r = 0; r < rows; ++r) {
            const float* mag = ws.mags.data() + r * N;
            for (std::size_t i = 0; i < N; ++i) {
                const float sq = mag[i] * mag[i];
                ws.acc[i] += static_cast<double>(sq);
            }
        }
    }

    psd_db.resize(N);
    // 10 log10(x) as (10 / ln 10) ln(x): the natural logarithm is several times
    // faster, and the difference stays far below single precision.
    constexpr double DB_PER_NEPER = 4.342944819032518;  // 10 / ln(10)
    const double frame_count = static_cast<double>(frames);
    for (std::size_t i = 0; i < N; ++i) {
        psd_db[i] = static_cast<float>(DB_PER_NEPER * std::log(ws.acc[i] / frame_count + 1e-15));
    }

    if (dc_remove) {
        const std::size_t c = N / 2;
        const std::size_t h = static_cast<std::size_t>(
            std::max<std::int64_t>(2, round_half_even_int(static_cast<double>(N) * 0.0005)));
        const float med = static_cast<float>(median(psd_db, ws.median_scratch));
        const std::size_t lo = c >= h ? c - h : 0;
        const std::size_t hi = std::min(N - 1, c + h);
        for (std::size_t i = lo; i <= hi; ++i)
            psd_db[i] = med;
    }
    return sample_rate_hz / static_cast<double>(N);
}

}  // namespace orvane::dsp
