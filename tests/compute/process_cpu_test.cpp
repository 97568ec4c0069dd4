#include "compute/process_cpu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace orvane::compute {
namespace {

TEST(ProcessCpuMeter, PercentFromClockDifferences) {
    struct Step {
        double wall_sec;
        double cpu_sec;
        double expected_pct;
    };
    // Starts at wall 100, cpu 10.
    const Step steps[] = {
        {101.0, 10.5, 50.0},    // half a CPU
        {103.0, 14.5, 200.0},   // two busy threads
        {103.05, 15.0, 0.0},    // 0.05 s apart: too short
        {104.05, 15.25, 25.0},  // measured from the short reading, not before it
        {105.05, 15.0, 0.0},    // a clock going back never gives a negative value
        {105.05, 16.0, 0.0},    // no wall time at all
    };
    double wall = 100.0;
    double cpu = 10.0;
    ProcessCpuMeter meter([&] { return wall; }, [&] { return cpu; });
    for (const Step& s : steps) {
        wall = s.wall_sec;
        cpu = s.cpu_sec;
        EXPECT_NEAR(meter._get_process_cpu_pct(), s.expected_pct, 1e-9) << s.wall_sec;
    }
}

TEST(ProcessCpuMeter, RealClocksSeeBusyWork) {
    const double wall0 = monotonic_now_sec();
    const double cpu0 = process_cpu_time_sec();
    volatile double sink = 0.0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < deadline)
        sink = sink + std::sqrt(static_cast<double>(sink) + 2.0);
    EXPECT_GT(monotonic_now_sec(), wall0);
    EXPECT_GT(process_cpu_time_sec(), cpu0 + 0.01);
}

}  // namespace
}  // namespace orvane::compute
