// The template cache hands out shared prepared templates per bins-per-MHz
// value: a holder keeps its templates after the cache dropped the value, and
// a bounded cache drops the oldest inserted value first.
#include "scan/template_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace orvane::scan {
namespace {

std::vector<dsp::ReferenceSource> two_sources() {
    std::vector<dsp::ReferenceSource> out;
    for (int k = 0; k < 2; ++k) {
        dsp::ReferenceSource s;
        s.name = k == 0 ? "tone" : "wide";
        s.freq_mhz = 433.92 + k;
        for (int i = 0; i < 64; ++i)
            s.template_1mhz_db.push_back(
                static_cast<float>(-80.0 + (k == 0 ? 40.0 * std::exp(-0.5 * (i - 32) * (i - 32))
                                                   : 10.0 * std::sin(i / 5.0))));
        out.push_back(std::move(s));
    }
    return out;
}

TEST(TemplateCacheTest, OneSharedCopyPerValueWithTheRequestedBinCount) {
    TemplateCache cache(two_sources());
    const PreparedTemplates a = cache.prepared(16);
    const PreparedTemplates b = cache.prepared(16);
    const PreparedTemplates c = cache.prepared(50);
    ASSERT_TRUE(a && c);
    EXPECT_EQ(a.get(), b.get());  // made once, handed out twice
    EXPECT_NE(a.get(), c.get());
    EXPECT_EQ(cache.size(), 2u);
    ASSERT_EQ(a->size(), 2u);
    EXPECT_EQ((*a)[0].name, "tone");
    EXPECT_EQ((*a)[0].vecs.bins, 16);
    EXPECT_EQ((*c)[1].vecs.bins, 50);
}

TEST(TemplateCacheTest, BoundedCacheDropsTheOldestValueButHoldersKeepTheirs) {
    TemplateCache cache(two_sources(), 2);
    const PreparedTemplates first = cache.prepared(16);
    const auto* first_addr = first.get();
    cache.prepared(20);
    cache.prepared(16);  // a hit does not make a value younger
    cache.prepared(25);  // drops 16, the oldest inserted
    EXPECT_EQ(cache.size(), 2u);
    // The holder's templates are intact although the cache let them go.
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ((*first)[0].vecs.bins, 16);
    // Asked again, the value is prepared anew, and 20 goes in its turn.
    const PreparedTemplates again = cache.prepared(16);
    EXPECT_NE(again.get(), first_addr);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(again->size(), 2u);
}

TEST(TemplateCacheTest, ThreadsAskingTogetherGetEqualTemplates) {
    TemplateCache cache(two_sources(), 3);
    std::vector<PreparedTemplates> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = cache.prepared(16 + static_cast<int>(i % 4)); });
    for (auto& t : threads)
        t.join();
    EXPECT_LE(cache.size(), 3u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(got[i]) << i;
        EXPECT_EQ((*got[i])[0].vecs.bins, 16 + static_cast<int>(i % 4)) << i;
    }
}

TEST(BinsPerMhzTest, FromSpanAndValueCount) {
    struct Case {
        double span_hz;
        std::size_t n;
        int expected;
    };
    for (const Case& c : {Case{20e6, 20000, 1000}, Case{20e6, 4000, 200}, Case{20e6, 100, 16},
                          Case{20e6, 0, 16}, Case{0.0, 100, 16}, Case{-5e6, 100, 16},
                          Case{20e6, 330, 16}, Case{20e6, 350, 18}}) {
        EXPECT_EQ(bins_per_mhz_of(c.span_hz, c.n), c.expected) << c.span_hz << " " << c.n;
    }
}

}  // namespace
}  // namespace orvane::scan
