/*
 * Applies the desktop's CPU core settings to a worker pool and to a fake affinity layer, then
 * checks three results: the worker count, the text written back into the spin box and the CPU set.
 * The fake keeps its CPU set in memory, so the checks read from it what was pinned.
 */
#include "ui/core_settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "compute/fake_cpu_affinity.h"

namespace orvane::ui {
namespace {

using compute::testing::FakeCpuAffinity;
using Cpus = std::vector<int>;

TEST(CoreSettings, SpinTextIsWrittenBackOnlyWhenItDiffers) {
    struct Case {
        const char* shown;
        int expected_workers;
        std::optional<std::string> write_back;
    };
    // The count is held between 1 and 12, and unreadable text counts as 1. " 4" parses to 4, yet
    // the text differs from "4" and is therefore written back.
    const Case cases[] = {
        {"abc", 1, "1"}, {"0", 1, "1"}, {"99", 12, "12"}, {"4", 4, std::nullopt}, {" 4", 4, "4"},
    };
    for (const Case& c : cases) {
        compute::DesktopDspPool pool(12, 11);
        compute::AffinityController affinity(std::make_shared<FakeCpuAffinity>(Cpus{0, 1}));
        pool.set_desired_workers(compute::parse_worker_count(c.shown, 12));
        const CoreSettingsOutcome out = apply_cpu_core_settings(c.shown, false, pool, affinity);
        EXPECT_EQ(out.workers, c.expected_workers) << c.shown;
        EXPECT_EQ(out.spin_text, c.write_back) << c.shown;
        EXPECT_EQ(pool.current_size(), c.expected_workers) << "resized at once: " << c.shown;
    }
}

TEST(CoreSettings, PinOnAndOffWithTheSixCpuSet) {
    auto os = std::make_shared<FakeCpuAffinity>(Cpus{0, 2, 4, 6, 8, 10});
    compute::AffinityController affinity(os);
    compute::DesktopDspPool pool(12, 11);
    pool.set_desired_workers(4);

    apply_cpu_core_settings("4", true, pool, affinity);
    // Four workers are pinned to the first four allowed CPUs, which need not be numbered 0 to 3.
    // Switching the pin off brings back all six.
    EXPECT_EQ(os->current, (Cpus{0, 2, 4, 6}));
    apply_cpu_core_settings("4", false, pool, affinity);
    EXPECT_EQ(os->current, (Cpus{0, 2, 4, 6, 8, 10}));
}

TEST(CoreSettings, UnsupportedOrRefusedAffinityStillResizes) {
    auto none = std::make_shared<FakeCpuAffinity>(Cpus{0, 1, 2, 3}, false);
    compute::AffinityController off(none);
    compute::DesktopDspPool pool(4, 3);
    pool.set_desired_workers(2);
    EXPECT_EQ(apply_cpu_core_settings("2", true, pool, off).workers, 2);
    // Without affinity support no attempt to set it is made, but the pool is still resized.
    EXPECT_TRUE(none->sets.empty());
    EXPECT_EQ(pool.current_size(), 2);

    auto refusing = std::make_shared<FakeCpuAffinity>(Cpus{0, 1, 2, 3});
    refusing->refuse = true;
    compute::AffinityController ctl(refusing);
    EXPECT_EQ(apply_cpu_core_settings("2", true, pool, ctl).workers, 2);
    // A refused request leaves the CPU set as it was, and the outcome still reports 2 workers.
    EXPECT_EQ(refusing->current, (Cpus{0, 1, 2, 3}));
}

}  // namespace
}  // namespace orvane::ui
