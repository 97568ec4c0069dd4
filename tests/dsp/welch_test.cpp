/*
 * Checks the Welch spectrum engine from its parts up to whole spectra: byte conversion, windows
 * and their cache, frame averaging, DC removal and the path that starts from raw capture bytes.
 * Inputs are synthetic tones and seeded noise, so expected values come from arithmetic or from
 * reference_welch_db, a slow double-precision model with its own windows and transform. Against
 * that model results are judged within a tolerance, while the byte path, the float path and runs
 * on different threads must agree bit for bit. The window cache is shared between tests, so those
 * that depend on its contents clear it first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/numeric.h"
#include "compute/dsp_pool.h"
#include "compute/parallel_for.h"
#include "dsp/engine.h"
#include "dsp/welch_kernels.h"
#include "reversed_for.h"

namespace orvane::dsp {
namespace {

using E = Orvane20MHzEngine;

// Samples outside [from, to) stay zero, and `to` is clamped to n, so the default means "up to the
// end". The phase counts from sample 0 even when the tone starts later.
std::vector<cfloat> tone(std::size_t n, double freq_hz, double sr_hz, float amp = 1.0f,
                         std::size_t from = 0, std::size_t to = SIZE_MAX) {
    std::vector<cfloat> v(n, cfloat(0.0f, 0.0f));
    for (std::size_t k = from; k < std::min(n, to); ++k) {
        // At 1 MHz and 20 MSPS a cycle takes 20 samples, so a frame of 20000 holds exactly 1000
        // cycles and the tone falls on a bin.
        const double ph = 2.0 * std::numbers::pi * freq_hz * static_cast<double>(k) / sr_hz;
        v[k] = amp * cfloat(static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph)));
    }
    return v;
}

// Repeatable noise: the same seed gives the same sequence. The generator relies on 32-bit unsigned
// wrap-around, and both components stay within half of `amp` either side of zero.
std::vector<cfloat> noise(std::size_t n, unsigned seed, float amp) {
    std::vector<cfloat> v(n);
    std::uint32_t s = seed;
    auto next = [&] {
        s = s * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly, so the quotient lies in [0, 1) and the result in
        // [-0.5, 0.5).
        return static_cast<float>(s >> 8) / static_cast<float>(1u << 24) - 0.5f;
    };
    for (auto& x : v)
        x = cfloat(amp * next(), amp * next());
    return v;
}

TEST(Int8ToIq, ConvertsPairsAndIgnoresTheOddByte) {
    const std::vector<std::int8_t> raw = {127, -128, 5};
    const auto norm = E::int8_to_iq(raw, true);
    ASSERT_EQ(norm.size(), 1u);
    // 127/128 and -128/128 are exact in binary, which is why plain equality holds here.
    EXPECT_EQ(norm[0], cfloat(127.0f / 128.0f, -1.0f));
    const auto plain = E::int8_to_iq(raw, false);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0], cfloat(127.0f, -128.0f));
    // The counts cover empty input, a lone byte that makes no pair, and an odd and an even length:
    // 63 bytes give 31 samples, 64 give 32.
    for (std::size_t bytes : {0u, 1u, 63u, 64u}) {
        const std::vector<std::int8_t> buf(bytes, 3);
        EXPECT_EQ(E::int8_to_iq(buf).size(), bytes / 2) << bytes;
    }
}

TEST(Window, CoefficientsAndNames) {
    const auto black = E::get_window("Blackman", 5);
    ASSERT_EQ(black->size(), 5u);
    EXPECT_NEAR((*black)[0], 0.0f, 1e-7f);  // 0.42 - 0.5 + 0.08
    EXPECT_FLOAT_EQ((*black)[2], 1.0f);
    EXPECT_FLOAT_EQ((*black)[1], (*black)[3]);       // symmetric: denominator N-1
    // An unknown name falls back to Hann. Index 1 tells the two apart: with N = 5 the angle is
    // pi/2, so Hann gives 0.5 and Blackman 0.42 - 0.08 = 0.34.
    const auto hann = E::get_window("blackman", 5);  // names are case-sensitive
    EXPECT_FLOAT_EQ((*hann)[1], 0.5f);
    EXPECT_FLOAT_EQ((*E::get_window("Hamming", 3))[0], 0.08f);
    const auto kaiser = E::get_window("Kaiser", 9);
    EXPECT_FLOAT_EQ((*kaiser)[4], 1.0f);
    EXPECT_NEAR((*kaiser)[0], 0.0013325, 1e-7);  // 1 / I0(8.6)
    // With one coefficient the denominator N-1 would be zero, so size 1 is a case of its own and
    // must give exactly 1 under these names.
    for (const char* name : {"Hamming", "Blackman", "Kaiser", "Rectangular", "Hanning"}) {
        const auto one = E::get_window(name, 1);
        ASSERT_EQ(one->size(), 1u);
        EXPECT_EQ((*one)[0], 1.0f) << name;
    }
}

TEST(WindowCache, KeepsAtMostCapacityAndHandedOutWindowsSurviveClearing) {
    E::clear_window_cache();
    // Held across the evictions and the clearing below; the handle has to keep its coefficients
    // alive by itself.
    const Window kept = E::get_window("Blackman", 1234);
    // Twice as many distinct sizes as the cache can hold, so entries have to be evicted along the
    // way.
    for (std::size_t n = 100; n < 100 + 2 * E::WINDOW_CACHE_CAPACITY; ++n)
        E::get_window("Hamming", n);
    EXPECT_EQ(E::window_cache_size(), E::WINDOW_CACHE_CAPACITY);
    E::clear_window_cache();
    EXPECT_EQ(E::window_cache_size(), 0u);
    EXPECT_EQ(kept->size(), 1234u);
    // Index 617 is next to the middle of 1234 coefficients, and the full formula is evaluated to
    // show that the contents, not just the size, are intact.
    EXPECT_FLOAT_EQ((*kept)[617],
                    0.42f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * 617 / 1233) +
                        0.08f * std::cos(4.0f * std::numbers::pi_v<float> * 617 / 1233));
}

TEST(WindowCache, RecentlyUsedEntriesStay) {
    E::clear_window_cache();
    const Window first = E::get_window("Blackman", 10);
    // Sizes 11 to 9 + capacity add capacity - 1 entries, which together with size 10 fill the
    // cache exactly without evicting anything.
    for (std::size_t n = 11; n < 10 + E::WINDOW_CACHE_CAPACITY; ++n)
        E::get_window("Blackman", n);
    // Equality here is between the handles, so a window rebuilt with the same coefficients would
    // not pass.
    EXPECT_EQ(E::get_window("Blackman", 10), first);  // touched: now most recent
    E::get_window("Blackman", 5000);                  // evicts size 11, not size 10
    EXPECT_EQ(E::get_window("Blackman", 10), first);
}

TEST(WindowCache, ConcurrentLookupInsertAndClear) {
    E::clear_window_cache();
    // The workers only raise this flag; it is judged once they have been joined.
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < 400; ++i) {
                // Sizes run from 64 to 153, and the threads walk through them at different
                // offsets, so they both share entries and insert new ones while another thread
                // clears.
                const std::size_t n = 64 + static_cast<std::size_t>((i * 7 + t) % 90);
                const Window w = E::get_window(i % 2 ? "Blackman" : "Hanning", n);
                // The coefficient at n/2 is at most half a step from the centre, where both
                // windows are close to 1 (about 0.999 at n = 64). A lower value or another size
                // means a wrong or damaged window.
                if (w->size() != n || (*w)[n / 2] < 0.9f)
                    bad = true;
            }
        });
    }
    threads.emplace_back([] {
        for (int i = 0; i < 200; ++i)
            E::clear_window_cache();
    });
    for (auto& th : threads)
        th.join();
    EXPECT_FALSE(bad);
    EXPECT_LE(E::window_cache_size(), E::WINDOW_CACHE_CAPACITY);
}

TEST(Welch, TooFewSamplesGiveAnEmptySpectrum) {
    // 63 samples are one short of the minimum of 64. With 64 the capture is padded to the default
    // 20000 points, and 20 MHz / 20000 gives 1000 Hz per bin.
    const auto r = E::compute_welch_psd_db(noise(63, 1, 0.1f));
    EXPECT_TRUE(r.psd_db.empty());
    EXPECT_EQ(r.hz_per_bin, 0.0);
    const auto padded = E::compute_welch_psd_db(noise(64, 1, 0.1f));
    EXPECT_EQ(padded.psd_db.size(), 20000u);
    EXPECT_EQ(padded.hz_per_bin, 1000.0);
}

TEST(Welch, ToneOnABinReadsZeroDb) {
    const auto r =
        E::compute_welch_psd_db(tone(20000, 1e6, 20e6), 20e6, 20000, "Rectangular", 8, false);
    ASSERT_EQ(r.psd_db.size(), 20000u);
    // Zero frequency sits at index 10000 and 1 MHz is 1000 bins above it. A rectangular window has
    // nulls at the other bins, so five bins away just rounding residue remains.
    EXPECT_NEAR(r.psd_db[11000], 0.0f, 1e-3f);
    EXPECT_LT(r.psd_db[11005], -100.0f);
    // Blackman spreads the tone but the peak bin still reads full scale.
    const auto b = E::compute_welch_psd_db(tone(40000, -2.5e6, 20e6), 20e6, 20000, "Blackman");
    EXPECT_NEAR(b.psd_db[10000 - 2500], 0.0f, 1e-3f);
}

// The averaging uses exactly min(max(1, max_frames), floor(n / N)) leading frames:
// a tone present in only one frame reads -10 log10(F) dB, and one placed after
// the last used frame does not appear at all.
TEST(Welch, FrameCountFollowsInputLengthAndLimit) {
    struct Case {
        std::size_t samples;
        int max_frames;
        double expect_db;
    };
    // 160000 samples are 8 whole frames; 200000 are 10, cut to 8; 50000 are 2.5, rounded down to
    // 2, so the tone reads -3.01 dB. Limits of 0 and -3 count as one frame, which the tone fills
    // completely.
    const Case cases[] = {{160000, 8, -10 * std::log10(8.0)},
                          {200000, 8, -10 * std::log10(8.0)},
                          {50000, 8, -10 * std::log10(2.0)},
                          {50000, 0, 0.0},
                          {50000, -3, 0.0}};
    for (const Case& c : cases) {
        auto x = tone(c.samples, 1e6, 20e6, 1.0f, 0, 20000);
        const auto r = E::compute_welch_psd_db(x, 20e6, 20000, "Rectangular", c.max_frames, false);
        EXPECT_NEAR(r.psd_db[11000], c.expect_db, 1e-3) << c.samples << " " << c.max_frames;
    }
    // Tone only in the samples past the last used frame.
    const auto late = tone(200000, 1e6, 20e6, 1.0f, 160000);
    EXPECT_LT(E::compute_welch_psd_db(late, 20e6, 20000, "Rectangular", 8, false).psd_db[11000],
              -100.0f);
}

// The parameter is the transform size and the number of bins DC removal is expected to overwrite.
class DcNull : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(DcNull, ReplacesTheCentreBinsWithTheMedian) {
    const auto [n, replaced] = GetParam();
    const auto x = noise(static_cast<std::size_t>(n) * 2, 7, 0.2f);
    const auto with = E::compute_welch_psd_db(x, 20e6, n, "Blackman", 8, true);
    const auto without = E::compute_welch_psd_db(x, 20e6, n, "Blackman", 8, false);
    // The replacement is the median of the mean-free spectrum, which the offset
    // of this noise barely moves from the median without DC removal.
    const int c = n / 2;
    // The centre bin is always among the replaced ones, so it gives the value the engine wrote.
    const float med = with.psd_db[static_cast<std::size_t>(c)];
    EXPECT_NEAR(med, median(without.psd_db), 0.05);
    // The replaced band is symmetric, 2h + 1 bins wide; 21 bins give h = 10.
    const int h = (replaced - 1) / 2;
    int count = 0;
    for (int i = 0; i < n; ++i) {
        // Exact comparison is intended: replaced bins hold one identical float. Together with the
        // edge checks below, the count shows that the band is neither wider nor narrower than
        // expected and has no gaps.
        if (with.psd_db[static_cast<std::size_t>(i)] == med)
            ++count;
    }
    EXPECT_EQ(count, replaced);
    EXPECT_EQ(with.psd_db[static_cast<std::size_t>(c - h)], med);
    EXPECT_EQ(with.psd_db[static_cast<std::size_t>(c + h)], med);
    EXPECT_NE(with.psd_db[static_cast<std::size_t>(c + h + 1)], med);
    EXPECT_NE(with.psd_db[static_cast<std::size_t>(c - h - 1)], med);
}

// The half width is max(2, N * 0.0005 rounded half to even). 2000 gives 1, raised to 2, so 5 bins;
// 5000 gives 2.5, rounded to 2; 7000 gives 3.5 and 9000 gives 4.5, both rounded to 4, so 9 bins;
// 40000 gives 20, so 41.
INSTANTIATE_TEST_SUITE_P(Sizes, DcNull,
                         ::testing::Values(std::pair{2000, 5}, std::pair{4096, 5},
                                           std::pair{5000, 5}, std::pair{7000, 9},
                                           std::pair{9000, 9}, std::pair{10000, 11},
                                           std::pair{20000, 21}, std::pair{40000, 41}));

TEST(Welch, ConstantOffsetDisappears) {
    const auto x = noise(160000, 3, 0.3f);
    auto shifted = x;
    for (auto& s : shifted)
        s += cfloat(0.18f, -0.14f);
    const auto a = E::compute_welch_psd_db(x);
    const auto b = E::compute_welch_psd_db(shifted);
    ASSERT_EQ(a.psd_db.size(), b.psd_db.size());
    for (std::size_t i = 0; i < a.psd_db.size(); ++i) {
        ASSERT_NEAR(a.psd_db[i], b.psd_db[i], 0.05f) << i;
    }
    // Taken from the finished spectrum; the replaced bins now sit in the middle of the sorted
    // values, so the median is still the one that was written.
    const float med = static_cast<float>(median(b.psd_db));
    for (std::size_t i = 9990; i <= 10010; ++i)
        EXPECT_EQ(b.psd_db[i], med);
}

TEST(Welch, ZeroPaddedShortCaptureRemovesOnlyItsOwnMean) {
    // 100 samples of a pure constant: after removing its mean nothing is left,
    // so every bin sits at the -150 dB floor (the zeros must not be shifted).
    std::vector<cfloat> x(100, cfloat(0.5f, 0.5f));
    // The mean must come from the 100 real samples: divided by 1000 it would be 0.05 and leave
    // 0.45 behind. With all power gone, the 1e-15 added before the logarithm gives 10 *
    // log10(1e-15) = -150.
    const auto r = E::compute_welch_psd_db(x, 20e6, 1000, "Blackman", 8, true);
    for (float v : r.psd_db)
        EXPECT_NEAR(v, -150.0f, 1e-3f);
}

TEST(Welch, ConcurrentCallsAgree) {
    const auto x = noise(80000, 11, 0.3f);
    const auto ref = E::compute_welch_psd_db(x);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                // Vectors are compared without a tolerance, since the same input has to give the
                // same bits whatever the other threads are doing.
                if (E::compute_welch_psd_db(x).psd_db != ref.psd_db)
                    ++mismatches;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// ---- The spectrum straight from the capture's bytes ----

// Interleaved signed bytes: a tone of `amp` LSB at +1.3 MHz (20 MSPS) over
// noise of a few LSB and a DC offset, as a receiver delivers them.
std::vector<std::int8_t> capture_bytes(std::size_t samples, unsigned seed) {
    // The seed fixes the noise sequence, so two calls with the same arguments in one build return
    // the same bytes.
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 6.0);
    std::vector<std::int8_t> raw(2 * samples);
    for (std::size_t k = 0; k < samples; ++k) {
        const double ph = 2.0 * std::numbers::pi * 1.3e6 * static_cast<double>(k) / 20e6;
        const double i = 11.0 + 40.0 * std::cos(ph) + g(rng);
        const double q = -7.0 + 40.0 * std::sin(ph) + g(rng);
        // Clamping comes before the cast because converting a double outside the target's range to
        // an integer is undefined. It also saturates at the limits of a signed byte.
        raw[2 * k] = static_cast<std::int8_t>(std::clamp(std::round(i), -128.0, 127.0));
        raw[2 * k + 1] = static_cast<std::int8_t>(std::clamp(std::round(q), -128.0, 127.0));
    }
    return raw;
}

// Window formulas in double, written apart from the engine so that a mistake there is not repeated
// here. A name that matches none of the branches gets Hann, as in the engine.
double window_coefficient(const std::string& name, std::size_t n, std::size_t size) {
    // Size 1 has to leave early, because d below would be zero.
    if (size == 1 || name == "Rectangular")
        return 1.0;
    const double d = static_cast<double>(size - 1);
    const double x = 2.0 * std::numbers::pi * static_cast<double>(n) / d;
    if (name == "Blackman")
        return 0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2.0 * x);
    if (name == "Hamming")
        return 0.54 - 0.46 * std::cos(x);
    if (name == "Kaiser") {
        // Power series of the modified Bessel function I0, each term made from the one before. For
        // v = 8.6 the factor is 18.49 / k^2, so terms shrink from k = 5 on and 200 steps are
        // ample.
        auto i0 = [](double v) {
            double sum = 1.0, term = 1.0;
            for (int k = 1; k < 200; ++k) {
                term *= (v / 2.0) * (v / 2.0) / (static_cast<double>(k) * static_cast<double>(k));
                sum += term;
            }
            return sum;
        };
        // Maps the index onto -1 at the first coefficient, 0 at the centre and 1 at the last.
        const double r = (static_cast<double>(n) - d / 2.0) / (d / 2.0);
        // At the edges rounding could push 1 - r * r slightly below zero; the max keeps the square
        // root from returning NaN.
        return i0(8.6 * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0(8.6);
    }
    return 0.5 - 0.5 * std::cos(x);
}

// The averaged spectrum written out plainly in double precision: samples from
// the bytes, mean of all of them, windowed frames, a textbook DFT of each,
// the average of |X|^2 / (sum of w)^2 in dB, the centre bins set to the median.
std::vector<double> reference_welch_db(const std::vector<std::int8_t>& raw, bool normalize,
                                       std::size_t N, const std::string& window, int max_frames,
                                       bool dc_remove) {
    const std::size_t n = raw.size() / 2;
    const double unit = normalize ? 1.0 / 128.0 : 1.0;
    // Padding up to N guarantees one complete frame. 300 samples with N = 1024 leave 724 zeros at
    // the end.
    std::vector<std::complex<double>> x(std::max(n, N), 0.0);
    std::complex<double> mean = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        x[k] = std::complex<double>(raw[2 * k], raw[2 * k + 1]) * unit;
        mean += x[k];
    }
    // Divides by the real sample count, not the padded length, so n must not be zero. Samples
    // after the last used frame still count towards the mean.
    mean /= static_cast<double>(n);
    if (dc_remove) {
        for (std::size_t k = 0; k < n; ++k)
            x[k] -= mean;
    }
    std::vector<double> w(N);
    double wsum = 0.0;
    for (std::size_t i = 0; i < N; ++i) {
        w[i] = window_coefficient(window, i, N);
        wsum += w[i];
    }
    // 2500 samples with N = 1000 and a limit of 2 give 2 frames; 3 whole frames with a limit of 0
    // give 1.
    const std::size_t frames = std::min<std::size_t>(static_cast<std::size_t>(std::max(1, max_frames)),
                                                     std::max<std::size_t>(1, x.size() / N));
    // One full turn of the unit circle. The exponent m * t repeats every N, so the inner loop
    // looks it up modulo N, which also keeps the angles small and accurate.
    std::vector<std::complex<double>> twiddle(N);
    for (std::size_t j = 0; j < N; ++j)
        twiddle[j] = std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(N));
    std::vector<double> power(N, 0.0);
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t k = 0; k < N; ++k) {
            // Adding N first keeps the unsigned expression from wrapping. For N = 1000, k = 500
            // gives m = 0, k = 0 gives 500, and k = 499 gives 999, the bin just below zero
            // frequency.
            const std::size_t m = (k + N - N / 2) % N;  // zero frequency at index N/2
            std::complex<double> acc = 0.0;
            for (std::size_t t = 0; t < N; ++t)
                acc += x[f * N + t] * w[t] * twiddle[(m * t) % N];
            // Dividing by the squared window sum makes a full-scale tone on a bin come out as 1,
            // or 0 dB, whichever window is used.
            power[k] += std::norm(acc) / (wsum * wsum);
        }
    }
    std::vector<double> db(N);
    // Power is averaged over the frames before the logarithm; averaging decibels would give
    // another result.
    for (std::size_t k = 0; k < N; ++k)
        db[k] = 10.0 * std::log10(power[k] / static_cast<double>(frames) + 1e-15);
    if (dc_remove) {
        // Sorting needs a copy, because db must keep its frequency order.
        std::vector<double> sorted = db;
        std::sort(sorted.begin(), sorted.end());
        const double med = N % 2 ? sorted[N / 2] : (sorted[N / 2 - 1] + sorted[N / 2]) / 2.0;
        const std::size_t h = std::max<std::size_t>(
            2, static_cast<std::size_t>(round_half_even(static_cast<double>(N) * 0.0005)));
        // Both ends are limited to the array: without the inner min, N / 2 - h would wrap around
        // for a very small N.
        for (std::size_t k = N / 2 - std::min(N / 2, h); k <= std::min(N - 1, N / 2 + h); ++k)
            db[k] = med;
    }
    return db;
}

// One set of arguments for both parameterised suites below. Captures are measured in bytes, two to
// a sample.
struct BytesCase {
    std::size_t bytes;  // an odd count leaves a final byte over
    int fft_size;
    const char* window;
    int max_frames;
    bool dc_remove;
    bool normalize;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// BytesCase. Failures then show the settings instead of a dump of the object.
void PrintTo(const BytesCase& c, std::ostream* os) {
    *os << c.bytes << " bytes, N " << c.fft_size << ", " << c.window << ", frames " << c.max_frames
        << (c.dc_remove ? ", DC removed" : "") << (c.normalize ? ", normalised" : ", raw");
}

class WelchFromBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(WelchFromBytes, MatchesAPlainDoublePrecisionComputation) {
    const BytesCase c = GetParam();
    // The size doubles as the seed. Halving drops an odd byte, so it is appended afterwards with
    // an extreme value that would show if it were used.
    auto raw = capture_bytes(c.bytes / 2, static_cast<unsigned>(c.fft_size));
    if (c.bytes % 2)
        raw.push_back(127);
    std::vector<float> psd;
    const double hz = E::compute_welch_psd_db_from_int8(raw, c.normalize, 20e6, c.fft_size,
                                                        c.window, c.max_frames, c.dc_remove, psd);
    const std::size_t N = static_cast<std::size_t>(c.fft_size);
    ASSERT_EQ(psd.size(), N);
    EXPECT_EQ(hz, 20e6 / c.fft_size);
    const auto ref = reference_welch_db(raw, c.normalize, N, c.window, c.max_frames, c.dc_remove);
    // Keeps the largest deviation and its bin, so a failure gives one line rather than one for
    // each bin.
    double worst = 0.0;
    std::size_t worst_k = 0;
    for (std::size_t k = 0; k < N; ++k) {
        const double d = std::fabs(static_cast<double>(psd[k]) - ref[k]);
        if (d > worst) {
            worst = d;
            worst_k = k;
        }
    }
    EXPECT_LT(worst, 2e-3) << "bin " << worst_k << ": " << psd[worst_k] << " vs " << ref[worst_k];
}

// The byte path is the converted path without the converted copy: the same
// spectrum to the last bit.
TEST_P(WelchFromBytes, EqualsConversionFollowedByTheFloatPath) {
    const BytesCase c = GetParam();
    const auto raw = capture_bytes(c.bytes / 2, 99);
    std::vector<float> from_bytes, from_floats;
    E::compute_welch_psd_db_from_int8(raw, c.normalize, 20e6, c.fft_size, c.window, c.max_frames,
                                      c.dc_remove, from_bytes);
    E::compute_welch_psd_db_into(E::int8_to_iq(raw, c.normalize), 20e6, c.fft_size, c.window,
                                 c.max_frames, c.dc_remove, from_floats);
    EXPECT_EQ(from_bytes, from_floats);
}

// Several captures do not divide evenly: 2500 samples leave 500 after two frames, and 4096 + 777
// leave 777 after one. Those leftovers belong to the mean but to no frame. The last case has three
// frames and a limit of 0, so one is used.
INSTANTIATE_TEST_SUITE_P(
    SizesAndWindows, WelchFromBytes,
    ::testing::Values(BytesCase{2 * 3 * 250, 250, "Blackman", 8, true, true},
                      BytesCase{2 * 1000 + 1, 1000, "Hamming", 8, true, true},
                      BytesCase{2 * 2500, 1000, "Hanning", 2, true, false},
                      BytesCase{2 * 4096 + 2 * 777, 4096, "Blackman", 8, true, true},
                      BytesCase{2 * 2000, 2000, "Kaiser", 1, false, true},
                      BytesCase{2 * 300, 1024, "Blackman", 8, true, true},  // zero-padded
                      BytesCase{2 * 4000, 4000, "Rectangular", 8, false, false},
                      BytesCase{2 * 3 * 2000, 2000, "Blackman", 0, true, true}));

// ---- One block's frames over several threads ----

class ConcurrentFrames : public ::testing::TestWithParam<BytesCase> {};

// The same bytes on one thread, in reverse order, and over pools of 2 and 3
// threads (each block twice, so the threads' reused buffers are exercised):
// spectra equal to the bit, from bytes and from converted samples alike.
TEST_P(ConcurrentFrames, SpectraEqualTheOneThreadSpectrumToTheBit) {
    const BytesCase c = GetParam();
    auto raw = capture_bytes(c.bytes / 2, 5u + static_cast<unsigned>(c.fft_size));
    if (c.bytes % 2)
        raw.push_back(-128);
    const auto iq = E::int8_to_iq(raw, c.normalize);
    std::vector<float> one_thread, one_thread_floats;
    // The reference calls pass no runner; the loop below repeats them with one.
    const double hz = E::compute_welch_psd_db_from_int8(
        raw, c.normalize, 20e6, c.fft_size, c.window, c.max_frames, c.dc_remove, one_thread);
    E::compute_welch_psd_db_into(iq, 20e6, c.fft_size, c.window, c.max_frames, c.dc_remove,
                                 one_thread_floats);
    ASSERT_EQ(one_thread.size(), static_cast<std::size_t>(c.fft_size));

    test::ReversedFor reversed(4);
    compute::SerialFor serial;
    std::vector<std::unique_ptr<compute::ParallelFor>> pools;
    std::vector<std::shared_ptr<compute::DspPool>> owners;
    for (int threads : {2, 3}) {
        owners.push_back(std::make_shared<compute::DspPool>(threads, "welch_test"));
        pools.push_back(std::make_unique<compute::DspPoolParallelFor>(
            compute::DspExecutor{owners.back(), threads}));
    }
    // These are borrowed pointers; the runners and pools are declared above so that they outlive
    // the loop.
    std::vector<std::pair<std::string, compute::ParallelFor*>> runners = {
        {"serial", &serial},
        {"reversed", &reversed},
        {"pool of 2", pools[0].get()},
        {"pool of 3", pools[1].get()}};
    for (const auto& [name, runner] : runners) {
        for (int repeat = 0; repeat < 2; ++repeat) {
            // The outputs start with a stale value of the wrong length, which the call has to
            // replace.
            std::vector<float> from_bytes = {1.0f}, from_floats = {1.0f};
            EXPECT_EQ(
                E::compute_welch_psd_db_from_int8(raw, c.normalize, 20e6, c.fft_size, c.window,
                                                  c.max_frames, c.dc_remove, from_bytes, runner),
                hz)
                << name;
            E::compute_welch_psd_db_into(iq, 20e6, c.fft_size, c.window, c.max_frames, c.dc_remove,
                                         from_floats, runner);
            // Compared as a boolean, so a failure names the runner and the repeat rather than
            // printing the spectra.
            EXPECT_TRUE(from_bytes == one_thread) << name << ", repeat " << repeat;
            EXPECT_TRUE(from_floats == one_thread_floats) << name << ", repeat " << repeat;
        }
    }
}

// Covers exactly 8 frames; 25 available but cut to 8; 5, fewer than the limit, with 100 samples
// and a byte left over; 3 cut to 2; an odd size; and a single frame, which leaves nothing to
// divide.
INSTANTIATE_TEST_SUITE_P(
    SizesAndFrames, ConcurrentFrames,
    ::testing::Values(BytesCase{2 * 8 * 40000, 40000, "Blackman", 8, true, true},
                      BytesCase{2 * 1'000'000, 40000, "Blackman", 8, true, true},
                      BytesCase{2 * 5 * 4096 + 2 * 100 + 1, 4096, "Hamming", 8, true, false},
                      BytesCase{2 * 3 * 1000, 1000, "Kaiser", 2, false, true},
                      BytesCase{2 * 7 * 999, 999, "Hanning", 7, true, true},
                      BytesCase{2 * 300, 1024, "Blackman", 8, true, true}));  // one padded frame

// The vector sums read 16 or 32 bytes at a time: lengths around those widths,
// and the extreme byte values, against a plain loop.
TEST(WelchFromBytesLimits, ByteSumsAreExactAtEveryLength) {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> byte(-128, 127);
    // 16 and 32 bytes are 8 and 16 samples, hence the neighbours of those counts. The long runs
    // test accumulation: 1000 samples of -128 already sum to -128000, beyond 16 bits.
    for (std::size_t samples : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 1000u, 100003u}) {
        // Here 0 selects random bytes, not zeros; the other two fill the buffer with one extreme
        // value.
        for (int fill : {0, -128, 127}) {
            std::vector<std::int8_t> raw(2 * samples);
            for (auto& b : raw)
                b = static_cast<std::int8_t>(fill == 0 ? byte(rng) : fill);
            std::int64_t i_sum = 0, q_sum = 0;
            for (std::size_t k = 0; k < samples; ++k) {
                i_sum += raw[2 * k];
                q_sum += raw[2 * k + 1];
            }
            const welch::IqSums sums = welch::sum_int8_iq(raw.data(), samples);
            EXPECT_EQ(sums.i, i_sum) << samples << " samples, fill " << fill;
            EXPECT_EQ(sums.q, q_sum) << samples << " samples, fill " << fill;
        }
    }
}

TEST(WelchFromBytesLimits, TooFewSamplesOrNoSize) {
    // Starts non-empty, so the check below shows that a refused call clears the output instead of
    // leaving the old spectrum.
    std::vector<float> psd = {1.0f};
    const std::vector<std::int8_t> short_raw(127, 3);  // 63 samples and a byte over
    EXPECT_EQ(E::compute_welch_psd_db_from_int8(short_raw, true, 20e6, 256, "Blackman", 8, true, psd),
              0.0);
    EXPECT_TRUE(psd.empty());
    const auto raw = capture_bytes(1000, 1);
    // 1000 samples would be enough, but a transform size of 0 is refused in the same way.
    EXPECT_EQ(E::compute_welch_psd_db_from_int8(raw, true, 20e6, 0, "Blackman", 8, true, psd), 0.0);
    EXPECT_TRUE(psd.empty());
}

}  // namespace
}  // namespace orvane::dsp
