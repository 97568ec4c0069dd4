#include "base/utc_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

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

TEST(LocalTimeText, UsesTheLocalZoneAndDropsTheFraction) {
    const char* old_tz = std::getenv("TZ");
    const std::optional<std::string> saved =
        old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
    // A zone two hours east of UTC, so a UTC formatter would show other hours.
    setenv("TZ", "XYZ-2", 1);
    tzset();
    const UtcCase cases[] = {
        {3601.9, "03:00:01"},
        {-0.5, "01:59:59"},  // the fraction is dropped towards the earlier second
        {86399.999, "01:59:59"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(local_time_text(c.epoch, "%H:%M:%S"), c.text) << "epoch " << c.epoch;
    EXPECT_EQ(local_time_text(0.0, "%Y%m%d_%H%M%S"), "19700101_020000");
    if (saved)
        setenv("TZ", saved->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace orvane
