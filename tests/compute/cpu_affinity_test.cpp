/*
 * Checks how a worker count becomes a set of CPUs, and how AffinityController applies that set and
 * undoes it. pinned_cpu_set is tested from a table as a plain function. The controller runs on a
 * FakeCpuAffinity, whose `current` and `sets` show what was asked of it. The last test reads and
 * sets the affinity of the test process itself.
 */
#include "compute/cpu_affinity.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "compute/fake_cpu_affinity.h"

namespace orvane::compute {
namespace {

using testing::FakeCpuAffinity;
using Cpus = std::vector<int>;

TEST(PinnedCpuSet, FirstWorkersOfTheInitialSetInAscendingOrder) {
    struct Case {
        Cpus initial;
        int workers;
        int total;
        Cpus expected;
    };
    // The initial set is put in ascending order before it is cut to the worker count, so {10, 8,
    // 6, 4, 2, 0} with two workers gives {0, 2} and not {10, 8}.
    const Case cases[] = {
        {{0, 2, 4, 6, 8, 10}, 4, 12, {0, 2, 4, 6}},
        {{10, 8, 6, 4, 2, 0}, 2, 12, {0, 2}},
        {{3, 1, 5}, 5, 8, {1, 3, 5}},  // fewer CPUs than workers: all of them
        {{}, 2, 4, {0, 1}},             // unknown set: 0 .. total-1
        {{}, 9, 4, {0, 1, 2, 3}},
        {{7}, 1, 8, {7}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pinned_cpu_set(c.initial, c.workers, c.total), c.expected);
}

TEST(AffinityController, PinsThenRestoresTheInitialSet) {
    auto os = std::make_shared<FakeCpuAffinity>(Cpus{0, 2, 4, 6, 8, 10});
    AffinityController ctl(os);
    ASSERT_TRUE(ctl.supported());
    EXPECT_EQ(ctl.initial_cpus(), (Cpus{0, 2, 4, 6, 8, 10}));

    EXPECT_TRUE(ctl.apply(true, 4, 12));
    EXPECT_EQ(os->current, (Cpus{0, 2, 4, 6}));
    EXPECT_TRUE(ctl.apply(false, 4, 12));
    EXPECT_EQ(os->current, (Cpus{0, 2, 4, 6, 8, 10}));
    // Pinning again starts from the initial set, not from the pinned one.
    EXPECT_TRUE(ctl.apply(true, 2, 12));
    // Two CPUs are pinned at this point, so five can only come from the remembered initial set.
    EXPECT_TRUE(ctl.apply(true, 5, 12));
    EXPECT_EQ(os->current, (Cpus{0, 2, 4, 6, 8}));
}

TEST(AffinityController, UnsupportedOrEmptyInitialSetTouchesNothing) {
    auto none = std::make_shared<FakeCpuAffinity>(Cpus{0, 1}, false);
    AffinityController off(none);
    EXPECT_FALSE(off.supported());
    EXPECT_FALSE(off.apply(true, 1, 2));
    // The fake logs refused requests too, so an empty log proves that no request was made.
    EXPECT_TRUE(none->sets.empty());

    auto empty = std::make_shared<FakeCpuAffinity>(Cpus{});
    AffinityController ctl(empty);
    // Having nothing to restore counts as success, unlike the unsupported case above, which
    // returns false.
    EXPECT_TRUE(ctl.apply(false, 2, 4));
    EXPECT_TRUE(empty->sets.empty()) << "nothing known to restore";
    EXPECT_TRUE(ctl.apply(true, 2, 4));
    EXPECT_EQ(empty->sets, (std::vector<Cpus>{{0, 1}}));
}

TEST(AffinityController, ARefusalIsReportedNotThrown) {
    auto os = std::make_shared<FakeCpuAffinity>(Cpus{0, 1, 2, 3});
    os->refuse = true;
    AffinityController ctl(os);
    EXPECT_FALSE(ctl.apply(true, 2, 4));
    EXPECT_EQ(os->current, (Cpus{0, 1, 2, 3}));
}

TEST(SystemCpuAffinity, ReadsAndSetsThisProcess) {
    auto os = system_cpu_affinity();
    ASSERT_TRUE(os->supported());
    auto cpus = os->get_process_cpus();
    ASSERT_TRUE(cpus.has_value());
    ASSERT_FALSE(cpus->empty());
    // Setting the set it already has is always allowed and changes nothing.
    EXPECT_TRUE(os->set_process_cpus(*cpus));
    EXPECT_EQ(os->get_process_cpus(), cpus);
    EXPECT_FALSE(os->set_process_cpus({})) << "an empty set is refused, not applied";
}

}  // namespace
}  // namespace orvane::compute
