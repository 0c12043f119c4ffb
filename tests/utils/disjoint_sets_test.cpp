/*
 * Checks DisjointSetsNaive. merge joins two groups, and findGroup and getFinalGrouping name each
 * group by its smallest element. getGroupsCombined lists each group's members in ascending order.
 * size() counts groups, not elements. Also checked are addNew, clear and copy, and the checks that
 * reject out-of-range indices.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "test_support.h"
#include "utils/disjoint_sets.h"

TEST(DisjointSets, MergesGroupUnderTheSmallestElement) {
    struct Case {
        unsigned int n;
        std::vector<std::pair<unsigned int, unsigned int>> merges;
        unsigned int groups;
        std::vector<unsigned int> grouping;
        std::vector<std::vector<unsigned int>> combined;
    };
    const std::vector<Case> cases = {
        {5, {{3, 4}, {1, 3}, {0, 2}}, 2, {0, 1, 0, 1, 1}, {{0, 2}, {1, 3, 4}}},
        {3, {}, 3, {0, 1, 2}, {{0}, {1}, {2}}},
        {3, {{2, 2}, {1, 1}}, 3, {0, 1, 2}, {{0}, {1}, {2}}},
        {4, {{0, 1}, {1, 0}, {0, 1}}, 3, {0, 0, 2, 3}, {{0, 1}, {2}, {3}}},
        // A chain built from the top: every lookup walks to element 0.
        {5, {{4, 3}, {3, 2}, {2, 1}, {1, 0}}, 1, {0, 0, 0, 0, 0}, {{0, 1, 2, 3, 4}}},
        // Roots merged in both orders.
        {6, {{5, 1}, {4, 2}, {2, 5}, {3, 0}}, 2, {0, 1, 1, 0, 1, 1}, {{0, 3}, {1, 2, 4, 5}}},
        {0, {}, 0, {}, {}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        DisjointSetsNaive sets(c.n);
        for (const auto& m : c.merges) sets.merge(m.first, m.second);
        EXPECT_EQ(sets.size(), c.groups);
        // The output starts with a stale 99, so the call must replace it rather than append.
        std::vector<unsigned int> grouping = {99};
        sets.getFinalGrouping(grouping);
        EXPECT_EQ(grouping, c.grouping);
        std::vector<std::vector<unsigned int>> combined = {{99}};
        sets.getGroupsCombined(combined);
        EXPECT_EQ(combined, c.combined);
        for (unsigned int e = 0; e < c.n; ++e) EXPECT_EQ(sets.findGroup(e), c.grouping[e]);
    }
}

TEST(DisjointSets, AddClearCopyAndEmpty) {
    DisjointSetsNaive none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.size(), 0u);

    DisjointSetsNaive sets(5);
    sets.merge(3, 4);
    // addNew returns the next index, 5, as a group of its own. size stays 5 because 3 and 4
    // already share a group.
    EXPECT_EQ(sets.addNew(), 5u);
    EXPECT_EQ(sets.size(), 5u);
    EXPECT_EQ(sets.findGroup(5), 5u);
    sets.merge(5, 4);
    // 5 joins the group {3, 4}, whose smallest element is 3.
    EXPECT_EQ(sets.findGroup(5), 3u);

    DisjointSetsNaive other;
    other.copy(sets);
    // other was copied before the clear, so it keeps the 4 groups and the grouping.
    sets.clear();
    EXPECT_TRUE(sets.empty());
    EXPECT_EQ(sets.addNew(), 0u);
    EXPECT_EQ(other.size(), 4u);
    EXPECT_EQ(other.findGroup(5), 3u);
}

TEST(DisjointSets, OutOfRangeIndicesFailTheCheckAndChangeNothing) {
    DisjointSetsNaive sets(5);
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { sets.findGroup(5); },
                                            "Check failed: x < this->groupsList.size() (5 vs. 5)"));
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { sets.merge(1, 7); },
                                            "Check failed: y < this->groupsList.size() (7 vs. 5)"));
    EXPECT_TRUE(vantor_test::failsWithCheck([&] { sets.merge(9, 1); }, "x < this->groupsList.size() (9 vs. 5)"));
    // After each failed check, the sets are as before.
    EXPECT_EQ(sets.size(), 5u);
    EXPECT_EQ(sets.findGroup(1), 1u);
}
