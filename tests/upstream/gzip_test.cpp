/*
 * Checks that compressing and decompressing give back the same bytes for empty, small, repetitive
 * and random bodies, and that cut, foreign or oversized input is refused.
 */
#include "upstream/gzip.h"

#include <gtest/gtest.h>

#include <random>

namespace orvane::upstream {
namespace {

TEST(Gzip, RoundTripOfTypicalAndAwkwardBodies) {
    // The fixed seed makes the noise the same in every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string noise(70000, '\0');
    for (char& c : noise)
        c = static_cast<char>(rng() & 0xFF);
    std::string batch = R"({"node_id":"n","signals":[)";
    for (int i = 0; i < 500; ++i)
        batch += R"({"freq_mhz":433.92,"power_db":-41.5,"match_tag":"\u00e9"},)";
    // Each signal ends with a comma, so the empty object closes the list as valid JSON.
    batch += "{}]}";
    for (const std::string& body : {std::string(), std::string("{}"), batch, noise}) {
        const std::string z = gzip_compress(body);
        ASSERT_GE(z.size(), 18u);  // 10-byte header + 8-byte trailer at least
        EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x1F);
        EXPECT_EQ(static_cast<unsigned char>(z[1]), 0x8B);
        EXPECT_EQ(z[2], 8);  // deflate
        const auto back = gzip_decompress(z);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back.value(), body);
    }
    // Repetitive JSON shrinks a lot: the point of compressing batches.
    EXPECT_LT(gzip_compress(batch).size() * 10, batch.size());
}

TEST(Gzip, DamagedStreamsAreRefused) {
    const std::string z = gzip_compress(std::string(5000, 'a'));
    // Half a stream lacks its end and its trailer, so it must be refused and not returned as a
    // shorter body.
    EXPECT_FALSE(gzip_decompress(z.substr(0, z.size() / 2)));
    EXPECT_FALSE(gzip_decompress("plain text, not gzip"));
    EXPECT_FALSE(gzip_decompress(z, 100));  // inflates past the limit
}

}  // namespace
}  // namespace orvane::upstream
