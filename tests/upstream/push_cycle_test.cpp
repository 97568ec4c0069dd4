// The pure parts of one push: the back-off after a failure and the URL as
// console lines show it.
#include "upstream/push_cycle.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvane::upstream {
namespace {

TEST(UpstreamBackoff, DoublesFromThePushIntervalUpToThirtySeconds) {
    struct Case {
        double interval;
        std::vector<double> waits;
    };
    const std::vector<Case> cases = {
        {2.0, {4, 8, 16, 30, 30}}, {0.5, {1, 2, 4, 8, 16, 30}}, {20.0, {30, 30}}, {45.0, {30}}};
    for (const auto& c : cases) {
        double b = c.interval;
        for (double want : c.waits) {
            b = next_backoff_sec(b, c.interval);
            EXPECT_DOUBLE_EQ(b, want) << "interval " << c.interval;
        }
    }
}

TEST(UrlForDisplay, HidesUserInfoOnly) {
    EXPECT_EQ(url_for_display("https://ingest.test:8443/api/ingest"),
              "https://ingest.test:8443/api/ingest");
    EXPECT_EQ(url_for_display("https://user:s3cret@ingest.test/api/ingest?a=b@c"),
              "https://***@ingest.test/api/ingest?a=b@c");
}

}  // namespace
}  // namespace orvane::upstream
