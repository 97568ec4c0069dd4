#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "base/numeric.h"
#include "dsp/engine.h"

namespace orvane::dsp {
namespace {

using E = Orvane20MHzEngine;

std::vector<cfloat> tone(std::size_t n, double freq_hz, double sr_hz, float amp = 1.0f,
                         std::size_t from = 0, std::size_t to = SIZE_MAX) {
    std::vector<cfloat> v(n, cfloat(0.0f, 0.0f));
    for (std::size_t k = from; k < std::min(n, to); ++k) {
        const double ph = 2.0 * std::numbers::pi * freq_hz * static_cast<double>(k) / sr_hz;
        v[k] = amp * cfloat(static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph)));
    }
    return v;
}

std::vector<cfloat> noise(std::size_t n, unsigned seed, float amp) {
    std::vector<cfloat> v(n);
    std::uint32_t s = seed;
    auto next = [&] {
        s = s * 1664525u + 1013904223u;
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
    EXPECT_EQ(norm[0], cfloat(127.0f / 128.0f, -1.0f));
    const auto plain = E::int8_to_iq(raw, false);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0], cfloat(127.0f, -128.0f));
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
    const auto hann = E::get_window("blackman", 5);  // names are case-sensitive
    EXPECT_FLOAT_EQ((*hann)[1], 0.5f);
    EXPECT_FLOAT_EQ((*E::get_window("Hamming", 3))[0], 0.08f);
    const auto kaiser = E::get_window("Kaiser", 9);
    EXPECT_FLOAT_EQ((*kaiser)[4], 1.0f);
    EXPECT_NEAR((*kaiser)[0], 0.0013325, 1e-7);  // 1 / I0(8.6)
    for (const char* name : {"Hamming", "Blackman", "Kaiser", "Rectangular", "Hanning"}) {
        const auto one = E::get_window(name, 1);
        ASSERT_EQ(one->size(), 1u);
        EXPECT_EQ((*one)[0], 1.0f) << name;
    }
}

TEST(WindowCache, KeepsAtMostCapacityAndHandedOutWindowsSurviveClearing) {
    E::clear_window_cache();
    const Window kept = E::get_window("Blackman", 1234);
    for (std::size_t n = 100; n < 100 + 2 * E::WINDOW_CACHE_CAPACITY; ++n)
        E::get_window("Hamming", n);
    EXPECT_EQ(E::window_cache_size(), E::WINDOW_CACHE_CAPACITY);
    E::clear_window_cache();
    EXPECT_EQ(E::window_cache_size(), 0u);
    EXPECT_EQ(kept->size(), 1234u);
    EXPECT_FLOAT_EQ((*kept)[617],
                    0.42f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * 617 / 1233) +
                        0.08f * std::cos(4.0f * std::numbers::pi_v<float> * 617 / 1233));
}

TEST(WindowCache, RecentlyUsedEntriesStay) {
    E::clear_window_cache();
    const Window first = E::get_window("Blackman", 10);
    for (std::size_t n = 11; n < 10 + E::WINDOW_CACHE_CAPACITY; ++n)
        E::get_window("Blackman", n);
    EXPECT_EQ(E::get_window("Blackman", 10), first);  // touched: now most recent
    E::get_window("Blackman", 5000);                  // evicts size 11, not size 10
    EXPECT_EQ(E::get_window("Blackman", 10), first);
}

TEST(WindowCache, ConcurrentLookupInsertAndClear) {
    E::clear_window_cache();
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &bad] {
            for (int i = 0; i < 400; ++i) {
                const std::size_t n = 64 + static_cast<std::size_t>((i * 7 + t) % 90);
                const Window w = E::get_window(i % 2 ? "Blackman" : "Hanning", n);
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

class DcNull : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(DcNull, ReplacesTheCentreBinsWithTheMedian) {
    const auto [n, replaced] = GetParam();
    const auto x = noise(static_cast<std::size_t>(n) * 2, 7, 0.2f);
    const auto with = E::compute_welch_psd_db(x, 20e6, n, "Blackman", 8, true);
    const auto without = E::compute_welch_psd_db(x, 20e6, n, "Blackman", 8, false);
    // The replacement is the median of the mean-free spectrum, which the offset
    // of this noise barely moves from the median without DC removal.
    const int c = n / 2;
    const float med = with.psd_db[static_cast<std::size_t>(c)];
    EXPECT_NEAR(med, median(without.psd_db), 0.05);
    const int h = (replaced - 1) / 2;
    int count = 0;
    for (int i = 0; i < n; ++i) {
        if (with.psd_db[static_cast<std::size_t>(i)] == med)
            ++count;
    }
    EXPECT_EQ(count, replaced);
    EXPECT_EQ(with.psd_db[static_cast<std::size_t>(c - h)], med);
    EXPECT_EQ(with.psd_db[static_cast<std::size_t>(c + h)], med);
    EXPECT_NE(with.psd_db[static_cast<std::size_t>(c + h + 1)], med);
    EXPECT_NE(with.psd_db[static_cast<std::size_t>(c - h - 1)], med);
}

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
    const float med = static_cast<float>(median(b.psd_db));
    for (std::size_t i = 9990; i <= 10010; ++i)
        EXPECT_EQ(b.psd_db[i], med);
}

TEST(Welch, ZeroPaddedShortCaptureRemovesOnlyItsOwnMean) {
    // 100 samples of a pure constant: after removing its mean nothing is left,
    // so every bin sits at the -150 dB floor (the zeros must not be shifted).
    std::vector<cfloat> x(100, cfloat(0.5f, 0.5f));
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
                if (E::compute_welch_psd_db(x).psd_db != ref.psd_db)
                    ++mismatches;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace orvane::dsp
