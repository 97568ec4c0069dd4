#include "base/utc_time.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

struct UtcCase {
    double epoch;
    const char* text;
};

TEST(UtcIsoFromEpoch, FormatsRoundsToMicrosThenTruncatesToMillis) {
    const UtcCase cases[] = {
        {0.0, "1970-01-01T00:00:00.000Z"},
        {1700000000.123987, "2023-11-14T22:13:20.123Z"},
        {1700000000.9999996, "2023-11-14T22:13:21.000Z"},  // rounds up to the next second
        {1700000000.9994, "2023-11-14T22:13:20.999Z"},     // millis truncated, not rounded
        {951782400.5, "2000-02-29T00:00:00.500Z"},
        {-0.25, "1969-12-31T23:59:59.750Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utc_iso_from_epoch(c.epoch), c.text) << "epoch " << c.epoch;
    }
}

TEST(UtcIsoFromEpoch, NoArgumentUsesTheCurrentTime) {
    const std::string before = utc_iso_from_epoch(now_epoch());
    const std::string now = utc_iso_from_epoch();
    const std::string after = utc_iso_from_epoch(now_epoch());
    ASSERT_EQ(now.size(), 24u);
    EXPECT_LE(before, now);  // fixed-width text orders like the time it shows
    EXPECT_LE(now, after);
}

}  // namespace
}  // namespace orvane
