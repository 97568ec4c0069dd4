// Records of a failed post going back into the pending map.
#include <gtest/gtest.h>

#include <string>

#include "scan/pending_map.h"

namespace orvane::scan {
namespace {

using Map = PendingMap<std::string>;
using Records = std::vector<std::pair<std::int64_t, std::string>>;

// Builds records with consecutive keys whose values repeat the key: numbered(1, 2, "old") gives
// {1, "old1"} and {2, "old2"}.
Records numbered(std::int64_t from, std::int64_t count, const std::string& tag) {
    Records r;
    for (std::int64_t k = from; k < from + count; ++k)
        r.emplace_back(k, tag + std::to_string(k));
    return r;
}

TEST(PendingPutBack, StopsAtTheLimitKeepingTheOldestInOrder) {
    Map map(4000);
    const Records taken = numbered(1, 2500, "old");
    // Keys 1 to 2000 go back and 2001 to 2500 are left out; the return value counts the records
    // really inserted.
    EXPECT_EQ(map.put_back_if_absent(taken, 2000), 2000u);
    const auto back = map.take_all();
    ASSERT_EQ(back.size(), 2000u);
    for (std::size_t i = 0; i < back.size(); ++i)
        EXPECT_EQ(back[i].first, taken[i].first);
}

TEST(PendingPutBack, NeverOverwritesANewerCopyAndCountsWhatIsAlreadyThere) {
    Map map(4000);
    map.put(2, "new2");
    map.put(100, "new100");
    // Two present keys: only three slots below the limit of five remain.
    const Records taken = numbered(1, 6, "old");
    // Key 2 is skipped without using a slot, so 1, 3 and 4 fill the three free ones and 5 and 6
    // are left out.
    EXPECT_EQ(map.put_back_if_absent(taken, 5), 3u);
    const auto back = map.take_all();
    // Order is by insertion, not by key: live records stay in front and returned ones follow.
    const Records expected = {{2, "new2"}, {100, "new100"}, {1, "old1"}, {3, "old3"}, {4, "old4"}};
    EXPECT_EQ(back, expected);
}

TEST(PendingPutBack, AFullMapTakesNothingBack) {
    Map map(10);
    for (const auto& [k, v] : numbered(1, 4, "live"))
        map.put(k, v);
    // Four live records already meet the limit of 4 passed here, even though the map was built
    // with 10.
    EXPECT_EQ(map.put_back_if_absent(numbered(50, 3, "old"), 4), 0u);
    EXPECT_EQ(map.size(), 4u);
}

}  // namespace
}  // namespace orvane::scan
