// I/Q conversion and the averaged, windowed power spectrum.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "base/numeric.h"
#include "compute/fft_cpu.h"
#include "compute/hardware_resources.h"
#include "compute/parallel_for.h"
#include "dsp/engine.h"
#include "dsp/fast_log.h"
#include "dsp/welch_kernels.h"

namespace orvane::dsp {

namespace welch {

namespace {

// The sum of absolute differences against zero adds eight unsigned bytes per
// 64-bit lane in one instruction. Flipping the sign bit turns each signed
// byte b into the unsigned b + 128; masking the odd bytes leaves the in-phase
// ones. 64-bit lanes cannot overflow on any capture. Each returns how many
// bytes it summed (a multiple of its width); the caller adds the rest.
#if defined(__SSE2__) && defined(__GNUC__)
#define ORVANE_HAVE_BYTE_SUMS 1
std::size_t byte_sums_sse2(const std::int8_t* raw, std::size_t bytes, std::int64_t& all,
                           std::int64_t& even) {
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i even_mask = _mm_set1_epi16(0x00ff);
    const __m128i zero = _mm_setzero_si128();
    __m128i sum_all = zero;
    __m128i sum_even = zero;
    std::size_t i = 0;
    for (; i + 16 <= bytes; i += 16) {
        const __m128i v =
            _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(raw + i)), flip);
        sum_all = _mm_add_epi64(sum_all, _mm_sad_epu8(v, zero));
        sum_even = _mm_add_epi64(sum_even, _mm_sad_epu8(_mm_and_si128(v, even_mask), zero));
    }
    alignas(16) std::int64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sum_all);
    all = lanes[0] + lanes[1];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sum_even);
    even = lanes[0] + lanes[1];
    // Undo the +128 of every byte read (i is even: half are in-phase).
    all -= 128 * static_cast<std::int64_t>(i);
    even -= 128 * static_cast<std::int64_t>(i / 2);
    return i;
}

// With AVX2 a multiply-add of unsigned weights by signed bytes sums each pair
// as 1 * I + 0 * Q (or 0 * I + 1 * Q) into 16-bit lanes: two instructions per
// 32 bytes and no sign flip. Alternate vectors go to two sets of sums, so
// the additions of neighbouring vectors do not wait on each other. A run of
// 128 vectors keeps each 16-bit lane within 128 * 128, both sets together;
// its lanes are then widened into 64-bit totals.
__attribute__((target("avx2"))) std::size_t byte_sums_avx2(const std::int8_t* raw,
                                                           std::size_t bytes, std::int64_t& all,
                                                           std::int64_t& even) {
    constexpr std::size_t W = 32;
    constexpr std::size_t RUN_BYTES = 128 * W;
    const __m256i in_phase = _mm256_set1_epi16(0x0001);
    const __m256i quadrature = _mm256_set1_epi16(0x0100);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    __m256i total_i = zero;
    __m256i total_q = zero;
    const std::size_t whole = bytes / W * W;
    std::size_t i = 0;
    while (i < whole) {
        const std::size_t end = std::min(whole, i + RUN_BYTES);
        __m256i sum_i = zero;
        __m256i sum_q = zero;
        __m256i sum_i2 = zero;
        __m256i sum_q2 = zero;
        for (; i + 2 * W <= end; i += 2 * W) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(raw + i));
            const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(raw + i + W));
            sum_i = _mm256_add_epi16(sum_i, _mm256_maddubs_epi16(in_phase, v));
            sum_q = _mm256_add_epi16(sum_q, _mm256_maddubs_epi16(quadrature, v));
            sum_i2 = _mm256_add_epi16(sum_i2, _mm256_maddubs_epi16(in_phase, u));
            sum_q2 = _mm256_add_epi16(sum_q2, _mm256_maddubs_epi16(quadrature, u));
        }
        for (; i < end; i += W) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(raw + i));
            sum_i = _mm256_add_epi16(sum_i, _mm256_maddubs_epi16(in_phase, v));
            sum_q = _mm256_add_epi16(sum_q, _mm256_maddubs_epi16(quadrature, v));
        }
        sum_i = _mm256_add_epi16(sum_i, sum_i2);
        sum_q = _mm256_add_epi16(sum_q, sum_q2);
        const __m256i i32 = _mm256_madd_epi16(sum_i, ones);
        const __m256i q32 = _mm256_madd_epi16(sum_q, ones);
        total_i = _mm256_add_epi64(total_i, _mm256_cvtepi32_epi64(_mm256_castsi256_si128(i32)));
        total_i =
            _mm256_add_epi64(total_i, _mm256_cvtepi32_epi64(_mm256_extracti128_si256(i32, 1)));
        total_q = _mm256_add_epi64(total_q, _mm256_cvtepi32_epi64(_mm256_castsi256_si128(q32)));
        total_q =
            _mm256_add_epi64(total_q, _mm256_cvtepi32_epi64(_mm256_extracti128_si256(q32, 1)));
    }
    alignas(32) std::int64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), total_i);
    even = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), total_q);
    all = even + ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3]));
    return i;
}

bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

}  // namespace

IqSums sum_int8_iq(const std::int8_t* raw, std::size_t samples) {
    const std::size_t bytes = samples * 2;
    std::size_t i = 0;
    std::int64_t all = 0;
    std::int64_t even = 0;
#if defined(ORVANE_HAVE_BYTE_SUMS)
    i = cpu_has_avx2() ? byte_sums_avx2(raw, bytes, all, even)
                       : byte_sums_sse2(raw, bytes, all, even);
#endif
    for (; i < bytes; i += 2) {
        all += raw[i] + raw[i + 1];
        even += raw[i];
    }
    return {even, all - even};
}

// Short runs are summed in float lanes (vector additions without any
// conversion) and each run's lane sums are carried into double accumulators.
// A run is short enough that its float rounding stays far below one float ulp
// of the mean (and is exact for samples that came from bytes), and the
// sixteen lanes (eight per component) never mix real and imaginary parts.
cfloat complex_mean(const cfloat* x, std::size_t count) {
    constexpr std::size_t LANES = 16;
    constexpr std::size_t RUN = 32 * LANES;
    const float* p = reinterpret_cast<const float*>(x);
    const std::size_t n2 = count * 2;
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
    const double n = static_cast<double>(count);
    return {static_cast<float>(re / n), static_cast<float>(im / n)};
}

#if defined(ORVANE_HAVE_BYTE_SUMS)
namespace {
// The compiler's version widens 32 bytes at a time through 16-bit lanes and
// back out of the vector's halves, nine shuffles per 32 bytes; here eight
// bytes widen straight to 32-bit lanes as they are loaded, four per 32 bytes.
// The same float operations: the same samples to the bit. Returns the
// samples done.
__attribute__((target("avx2"))) std::size_t window_int8_avx2(const std::int8_t* raw,
                                                             std::size_t n, float oi, float oq,
                                                             const float* w_pairs, float* d) {
    const __m256 off = _mm256_setr_ps(oi, oq, oi, oq, oi, oq, oi, oq);
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const __m256i b0 =
            _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(raw + 2 * k)));
        const __m256i b1 = _mm256_cvtepi8_epi32(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(raw + 2 * k + 8)));
        _mm256_storeu_ps(d + 2 * k, _mm256_mul_ps(_mm256_sub_ps(_mm256_cvtepi32_ps(b0), off),
                                                  _mm256_loadu_ps(w_pairs + 2 * k)));
        _mm256_storeu_ps(d + 2 * k + 8,
                         _mm256_mul_ps(_mm256_sub_ps(_mm256_cvtepi32_ps(b1), off),
                                       _mm256_loadu_ps(w_pairs + 2 * k + 8)));
    }
    return k;
}
}  // namespace
#endif

void window_int8_frame(const std::int8_t* raw, std::size_t n, cfloat offset, const float* w_pairs,
                       cfloat* dst) {
    const float oi = offset.real();
    const float oq = offset.imag();
    float* d = reinterpret_cast<float*>(dst);
    std::size_t k = 0;
#if defined(ORVANE_HAVE_BYTE_SUMS)
    if (cpu_has_avx2())
        k = window_int8_avx2(raw, n, oi, oq, w_pairs, d);
#endif
    for (; k < n; ++k) {
        d[2 * k] = (static_cast<float>(raw[2 * k]) - oi) * w_pairs[2 * k];
        d[2 * k + 1] = (static_cast<float>(raw[2 * k + 1]) - oq) * w_pairs[2 * k + 1];
    }
}

ORVANE_VECTOR_CLONES void window_frame(const cfloat* src, std::size_t n, cfloat offset,
                                       const float* w_pairs, cfloat* dst) {
    const float oi = offset.real();
    const float oq = offset.imag();
    const float* s = reinterpret_cast<const float*>(src);
    float* d = reinterpret_cast<float*>(dst);
    for (std::size_t k = 0; k < n; ++k) {
        d[2 * k] = (s[2 * k] - oi) * w_pairs[2 * k];
        d[2 * k + 1] = (s[2 * k + 1] - oq) * w_pairs[2 * k + 1];
    }
}

ORVANE_VECTOR_CLONES void power_to_db(const double* acc, std::size_t n, double factor, float* psd) {
    // 10 log10(x) as (10 / ln 10) ln(x). The power goes to single precision
    // before its logarithm: its rounding moves the decibels by 3e-7 dB at
    // most, a fraction of what a float of tens of decibels can resolve, and
    // the float logarithm runs eight to a vector instead of four.
    constexpr float DB_PER_NEPER = 4.342944819f;
    for (std::size_t k = 0; k < n; ++k)
        psd[k] = DB_PER_NEPER * fast_logf(static_cast<float>(acc[k] * factor + 1e-15));
}

ORVANE_VECTOR_CLONES void sum_frame_powers(const float* power, std::size_t frames, std::size_t n,
                                           std::size_t from, std::size_t to, double* acc) {
    // A block of sums stays in the first-level cache while every frame's row
    // is added to it.
    constexpr std::size_t BLOCK = 1024;
    for (std::size_t b0 = from; b0 < to; b0 += BLOCK) {
        const std::size_t b1 = std::min(to, b0 + BLOCK);
        for (std::size_t k = b0; k < b1; ++k)
            acc[k] = 0.0;
        for (std::size_t f = 0; f < frames; ++f) {
            const float* row = power + f * n;
            for (std::size_t k = b0; k < b1; ++k)
                acc[k] += static_cast<double>(row[k]);
        }
    }
}

void null_dc(std::vector<float>& psd_db, std::vector<float>& scratch) {
    const std::size_t N = psd_db.size();
    if (N == 0)
        return;
    const std::size_t c = N / 2;
    const std::size_t h = static_cast<std::size_t>(
        std::max<std::int64_t>(2, round_half_even_int(static_cast<double>(N) * 0.0005)));
    const float med = static_cast<float>(median(psd_db, scratch));
    const std::size_t lo = c >= h ? c - h : 0;
    const std::size_t hi = std::min(N - 1, c + h);
    for (std::size_t i = lo; i <= hi; ++i)
        psd_db[i] = med;
}

}  // namespace welch

namespace {

// At most this many frames go to one batched FFT call of a GPU backend, which
// bounds the temporary memory whatever max_frames is.
constexpr std::size_t FRAMES_PER_GROUP = 4;
constexpr std::size_t MIN_SAMPLES = 64;
// FFTW runs its vector code straight on a row aligned like this; any other
// row is copied first.
constexpr std::size_t FRAME_ALIGN = 64;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Per-thread buffers reused from call to call: the scan engines call this for
// every block, and 40000-point frames are too large to allocate each time.
struct WelchScratch {
    std::unique_ptr<cfloat[], FreeDeleter> frames;
    std::size_t frames_cap = 0;
    std::vector<float> mags;
    std::vector<double> acc;
    // Each frame's power, one row per frame, when the frames of one block are
    // transformed on several threads: at most one float per input sample, and
    // kept by the threads that ask for a block's latency only.
    std::vector<float> frame_power;
    std::vector<float> median_scratch;
    // The window's sum is one long dependent chain of additions; windows are
    // shared and immutable, so it is summed once per window, and its
    // coefficients doubled up for the windowing pass (scaled by 1 or 1/128)
    // are made once. Holding the pointer keeps its address from being reused
    // by another window.
    Window summed_window;
    double window_sum = 0.0;
    std::vector<float> window_pairs;
    float pairs_scale = 0.0f;

    cfloat* frame_rows(std::size_t count) {
        if (count > frames_cap) {
            const std::size_t bytes =
                (count * sizeof(cfloat) + FRAME_ALIGN - 1) / FRAME_ALIGN * FRAME_ALIGN;
            frames.reset(static_cast<cfloat*>(std::aligned_alloc(FRAME_ALIGN, bytes)));
            frames_cap = frames ? count : 0;
        }
        return frames.get();
    }
    // Returns the window's coefficients, each twice, times `scale`.
    const float* use_window(const Window& window, float scale) {
        if (summed_window != window) {
            double sum = 0.0;
            for (float c : *window)
                sum += static_cast<double>(c);
            summed_window = window;
            window_sum = sum;
            pairs_scale = 0.0f;
        }
        if (pairs_scale != scale) {
            window_pairs.resize(2 * window->size());
            for (std::size_t i = 0; i < window->size(); ++i) {
                window_pairs[2 * i] = (*window)[i] * scale;
                window_pairs[2 * i + 1] = (*window)[i] * scale;
            }
            pairs_scale = scale;
        }
        return window_pairs.data();
    }
};

WelchScratch& welch_scratch() {
    thread_local WelchScratch s;
    return s;
}

// Writes frame f (zero-padded when the input is shorter than one frame) to dst.
using FrameWriter = void (*)(const void* input, std::size_t samples, std::size_t f, std::size_t N,
                             cfloat offset, const float* w, cfloat* dst);

void write_float_frame(const void* input, std::size_t samples, std::size_t f, std::size_t N,
                       cfloat offset, const float* w, cfloat* dst) {
    const cfloat* x = static_cast<const cfloat*>(input) + f * N;
    const std::size_t take = std::min(N, samples - f * N);
    welch::window_frame(x, take, offset, w, dst);
    std::fill(dst + take, dst + N, cfloat(0.0f, 0.0f));
}

void write_int8_frame(const void* input, std::size_t samples, std::size_t f, std::size_t N,
                      cfloat offset, const float* w, cfloat* dst) {
    const std::int8_t* x = static_cast<const std::int8_t*>(input) + 2 * f * N;
    const std::size_t take = std::min(N, samples - f * N);
    welch::window_int8_frame(x, take, offset, w, dst);
    std::fill(dst + take, dst + N, cfloat(0.0f, 0.0f));
}

// The power spectrum's frames on several threads: each frame is written,
// transformed and squared into its own row by whichever thread takes it, and
// the thread that finishes the last frame sums the rows bin by bin in frame
// order and takes the decibels. Every bin gets the same float squares added
// in the same order as on one thread, so the spectrum is the same to the last
// bit whatever the number of threads. The sums are not spread too: a second
// hand-off would cost a wake-up of the pool's threads, about what the sums
// take. False when a frame could not be transformed.
bool parallel_frames_to_db(const void* input, std::size_t samples, FrameWriter write_frame,
                           cfloat offset, const float* w, std::size_t N, std::size_t frames,
                           double factor, compute::ParallelFor& parallel, WelchScratch& ws,
                           std::vector<float>& psd_db) {
    ws.frame_power.resize(frames * N);
    ws.acc.resize(N);
    psd_db.resize(N);
    float* power = ws.frame_power.data();
    double* acc = ws.acc.data();
    float* psd = psd_db.data();
    std::atomic<bool> failed{false};
    std::atomic<std::size_t> finished{0};
    const bool ran = parallel.run(frames, [&](std::size_t f) {
        // The frame buffer of the thread running this piece, not the caller's.
        cfloat* frame = welch_scratch().frame_rows(N);
        if (frame == nullptr) {
            failed.store(true, std::memory_order_relaxed);
        } else {
            write_frame(input, samples, f, N, offset, w, frame);
            if (!compute::fft_shifted_power_row_cpu(frame, N, power + f * N))
                failed.store(true, std::memory_order_relaxed);
        }
        // acq_rel: the last one sees every other frame's row.
        if (finished.fetch_add(1, std::memory_order_acq_rel) + 1 == frames) {
            welch::sum_frame_powers(power, frames, N, 0, N, acc);
            welch::power_to_db(acc, N, factor, psd);
        }
    });
    return ran && !failed.load();
}

// Steps 4 to 8 of the spectrum, shared by the float and the byte input: the
// caller has chosen the mean `offset` (in the input's own units) and the window
// `w` (coefficient pairs) the input is multiplied by; `window_sum` is the plain
// window's sum. With `parallel` of more than one lane the frames are spread
// over its threads, for the same spectrum.
double welch_core(const void* input, std::size_t samples, FrameWriter write_frame, cfloat offset,
                  const float* w, double window_sum, double sample_rate_hz, std::size_t N,
                  int max_frames, bool dc_remove, compute::ParallelFor* parallel, WelchScratch& ws,
                  std::vector<float>& psd_db) {
    const float scale = static_cast<float>(1.0 / window_sum);
    const std::size_t frames_avail = std::max<std::size_t>(1, samples / N);
    const std::size_t frames =
        std::min(static_cast<std::size_t>(std::max(1, max_frames)), frames_avail);

    auto& hw = compute::AutoHardwareResources::get_global();
    if (parallel != nullptr && parallel->lanes() > 1 && frames > 1 && !hw.gpu_fft_bound()) {
        const double factor =
            static_cast<double>(scale) * static_cast<double>(scale) / static_cast<double>(frames);
        if (!parallel_frames_to_db(input, samples, write_frame, offset, w, N, frames, factor,
                                   *parallel, ws, psd_db)) {
            psd_db.clear();
            return 0.0;
        }
        if (dc_remove)
            welch::null_dc(psd_db, ws.median_scratch);
        return sample_rate_hz / static_cast<double>(N);
    }

    ws.acc.assign(N, 0.0);
    double factor;
    if (!hw.gpu_fft_bound()) {
        // One frame at a time: its samples, its transform and the running sum
        // stay in the core's cache, and the power goes into the sum without a
        // magnitude array in between.
        cfloat* frame = ws.frame_rows(N);
        if (frame == nullptr)
            return 0.0;
        for (std::size_t f = 0; f < frames; ++f) {
            write_frame(input, samples, f, N, offset, w, frame);
            if (!compute::fft_power_sum_rows_cpu(frame, 1, N, ws.acc.data()))
                return 0.0;
        }
        // |X| * s squared is |X|^2 * s^2: the scale is applied once, at the end.
        factor = static_cast<double>(scale) * static_cast<double>(scale) /
                 static_cast<double>(frames);
    } else {
        cfloat* rows = ws.frame_rows(FRAMES_PER_GROUP * N);
        if (rows == nullptr)
            return 0.0;
        ws.mags.resize(FRAMES_PER_GROUP * N);
        for (std::size_t g0 = 0; g0 < frames; g0 += FRAMES_PER_GROUP) {
            const std::size_t count = std::min(FRAMES_PER_GROUP, frames - g0);
            for (std::size_t r = 0; r < count; ++r)
                write_frame(input, samples, g0 + r, N, offset, w, rows + r * N);
            hw.fft_mag_2d(rows, count, N, ws.mags.data(), scale);
            for (std::size_t r = 0; r < count; ++r) {
                const float* mag = ws.mags.data() + r * N;
                for (std::size_t i = 0; i < N; ++i) {
                    const float sq = mag[i] * mag[i];
                    ws.acc[i] += static_cast<double>(sq);
                }
            }
        }
        factor = 1.0 / static_cast<double>(frames);
    }

    psd_db.resize(N);
    welch::power_to_db(ws.acc.data(), N, factor, psd_db.data());
    if (dc_remove)
        welch::null_dc(psd_db, ws.median_scratch);
    return sample_rate_hz / static_cast<double>(N);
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
                                                    bool dc_remove, std::vector<float>& psd_db,
                                                    compute::ParallelFor* parallel) {
    psd_db.clear();
    const std::size_t n = iq_data.size();
    // A non-positive FFT size cannot describe a spectrum; treat it like too
    // little input rather than dividing by zero below.
    if (n < MIN_SAMPLES || fft_size <= 0)
        return 0.0;
    const std::size_t N = static_cast<std::size_t>(fft_size);
    WelchScratch& ws = welch_scratch();
    const Window window = get_window(window_name, N);
    const float* w = ws.use_window(window, 1.0f);
    // The mean of every sample, also those after the last frame; a zero-padded
    // input loses only its own mean, the padding stays 0.
    const cfloat offset =
        dc_remove ? welch::complex_mean(iq_data.data(), n) : cfloat(0.0f, 0.0f);
    return welch_core(iq_data.data(), n, write_float_frame, offset, w, ws.window_sum,
                      sample_rate_hz, N, max_frames, dc_remove, parallel, ws, psd_db);
}

double Orvane20MHzEngine::compute_welch_psd_db_from_int8(std::span<const std::int8_t> raw,
                                                         bool normalize, double sample_rate_hz,
                                                         int fft_size, std::string_view window_name,
                                                         int max_frames, bool dc_remove,
                                                         std::vector<float>& psd_db,
                                                         compute::ParallelFor* parallel) {
    psd_db.clear();
    const std::size_t n = raw.size() / 2;
    if (n < MIN_SAMPLES || fft_size <= 0)
        return 0.0;
    const std::size_t N = static_cast<std::size_t>(fft_size);
    WelchScratch& ws = welch_scratch();
    const Window window = get_window(window_name, N);
    const float* w = ws.use_window(window, normalize ? 1.0f / 128.0f : 1.0f);
    // The mean in raw units is exact from the integer sums; a normalised
    // sample is raw / 128, so (raw - mean) * (w / 128) equals the converted
    // path's (raw / 128 - mean / 128) * w bit for bit.
    cfloat offset(0.0f, 0.0f);
    if (dc_remove) {
        const welch::IqSums sums = welch::sum_int8_iq(raw.data(), n);
        const double count = static_cast<double>(n);
        offset = cfloat(static_cast<float>(static_cast<double>(sums.i) / count),
                        static_cast<float>(static_cast<double>(sums.q) / count));
    }
    return welch_core(raw.data(), n, write_int8_frame, offset, w, ws.window_sum, sample_rate_hz, N,
                      max_frames, dc_remove, parallel, ws, psd_db);
}

}  // namespace orvane::dsp
