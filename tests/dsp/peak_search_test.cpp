#include "dsp/peak_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace orvane::dsp {
namespace {

std::size_t reference_index(const std::vector<float>& v) {
    return static_cast<std::size_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

// Every length around the block size, the peak at every place (also in the
// values after the last whole block), ties, signed zeros, infinities and NaN
// anywhere: the index is always the one std::max_element gives.
TEST(PeakSearch, GivesTheIndexMaxElementGives) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    std::mt19937 rng(21);
    std::normal_distribution<float> noise(-70.0f, 3.0f);
    int cases = 0;
    for (std::size_t n : {1u, 2u, 15u, 16u, 17u, 31u, 33u, 47u, 64u, 100u, 2000u, 2001u}) {
        for (std::size_t at = 0; at<n; at += n> 100 ? 97 : 1) {
            for (int shape = 0; shape < 7; ++shape) {
                std::vector<float> v(n);
                for (float& x : v)
                    x = noise(rng);
                switch (shape) {
                    case 0:  // a plain peak
                        v[at] = -10.0f;
                        break;
                    case 1:  // the same peak again after it: the first one counts
                        v[at] = -10.0f;
                        v[(at + n / 2 + 1) % n] = -10.0f;
                        break;
                    case 2:  // all equal
                        std::fill(v.begin(), v.end(), -50.0f);
                        break;
                    case 3:  // -0 and +0 compare equal
                        std::fill(v.begin(), v.end(), -1.0f);
                        v[at] = -0.0f;
                        v[n - 1 - at] = 0.0f;
                        break;
                    case 4:
                        v[at] = inf;
                        break;
                    case 5:  // nothing above -inf
                        std::fill(v.begin(), v.end(), -inf);
                        break;
                    case 6:  // NaN is skipped unless it comes first
                        v[at] = nan;
                        v[n / 3] = -20.0f;
                        break;
                }
                EXPECT_EQ(first_max_index(v), reference_index(v))
                    << "n=" << n << " at=" << at << " shape=" << shape;
                ++cases;
            }
        }
    }
    EXPECT_EQ(first_max_index(std::span<const float>()), 0u);
    EXPECT_GT(cases, 1000);
}

}  // namespace
}  // namespace orvane::dsp
