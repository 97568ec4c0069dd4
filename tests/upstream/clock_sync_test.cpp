/*
 * Pins two rules for reading a clock offset from a server's JSON answer. Both subtract the
 * midpoint of t0 and t1 from the server's time and give nullopt when the body holds no usable
 * value; the service rule accepts more forms than the desktop rule.
 */
#include "upstream/clock_sync.h"

#include <gtest/gtest.h>

namespace orvane::upstream {
namespace {

TEST(ClockOffset, DesktopRule) {
    const double t0 = 1000.0, t1 = 1002.0;  // midpoint 1001
    struct Case {
        const char* body;
        std::optional<double> want;
    };
    // Being a number is not enough: an epoch of 5 yields no offset under this rule.
    const Case cases[] = {
        {R"({"server_epoch": 1700000001.0})", 1700000001.0 - 1001.0},
        {R"({"server_epoch": 5})", std::nullopt},
        {R"({"server_epoch": "1700000001"})", std::nullopt},  // text is not a number here
        {R"({"server_time": 1700000001})", std::nullopt},
        {"", std::nullopt},
        {"{broken", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(desktop_clock_offset(c.body, t0, t1), c.want) << c.body;
}

TEST(ClockOffset, ServiceRule) {
    const double t0 = 1000.0, t1 = 1002.0;
    struct Case {
        const char* body;
        std::optional<double> want;
    };
    // A server_epoch that is missing, 0 or null falls back to server_time, and numeric text is
    // accepted. The fourth case gives 2000 - 1001 = 999.
    const Case cases[] = {
        {R"({"server_epoch": 1700000001.0})", 1700000001.0 - 1001.0},
        {R"({"server_time": "1700000001.5"})", 1700000001.5 - 1001.0},
        {R"({"server_epoch": 0, "server_time": 1700000001})", 1700000001.0 - 1001.0},
        {R"({"server_epoch": null, "server_time": 2000})", 2000.0 - 1001.0},
        {R"({"server_epoch": "soon"})", std::nullopt},
        {R"({"status": "ok"})", std::nullopt},
        {"[1,2]", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(service_clock_offset(c.body, t0, t1), c.want) << c.body;
}

}  // namespace
}  // namespace orvane::upstream
