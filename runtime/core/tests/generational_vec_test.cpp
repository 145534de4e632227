/*
 * Checks a slot table that hands out an index paired with a generation, so that a handle kept
 * after its slot was freed no longer finds anything. Freed slots are chained for reuse, storage
 * doubles as items arrive, and a full table refuses inserts. The tests go from single inserts and
 * removals up to the limit of kMaxSlots, then cover clearing and the printed form.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/generational_vec.hpp"

namespace runtime {
namespace {

TEST(GenerationalVec, InsertRemoveReuseAndGenerations) {
    GenerationalVec<std::string> v(2);
    auto a = v.insert("a");
    auto b = v.insert("b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->index, 0);
    EXPECT_EQ(b->index, 1);
    EXPECT_NE(a->generation, b->generation);

    EXPECT_EQ(v.remove(a->index), "a");
    EXPECT_EQ(v.get(*a), nullptr);
    EXPECT_FALSE(v.remove(a->index));

    auto c = v.insert("c");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->index, 0);  // the freed slot is reused first
    EXPECT_EQ(v.get(*a), nullptr);  // the old index is stale
    ASSERT_NE(v.get(*c), nullptr);
    EXPECT_EQ(*v.get(*c), "c");
    EXPECT_EQ(v.len(), 2u);
    EXPECT_EQ(v.capacity(), 2u);
}

TEST(GenerationalVec, GrowsByDoublingUpToTheLimit) {
    GenerationalVec<int> v;
    EXPECT_EQ(v.capacity(), 0u);
    // Pairs of item count and expected capacity: the third item no longer fits in 2 slots and
    // doubles them to 4, the fifth doubles 4 to 8.
    const std::pair<int, std::size_t> growth[] = {{1, 1}, {2, 2}, {3, 4}, {5, 8}, {9, 16}};
    int inserted = 0;
    for (auto [count, capacity] : growth) {
        while (inserted < count) {
            ASSERT_TRUE(v.insert(inserted));
            ++inserted;
        }
        EXPECT_EQ(v.capacity(), capacity) << "after " << count;
    }
    while (inserted < static_cast<int>(kMaxSlots)) {
        auto at = v.insert(inserted);
        ASSERT_TRUE(at);
        EXPECT_EQ(at->index, inserted);
        ++inserted;
    }
    EXPECT_FALSE(v.insert(0));
    EXPECT_FALSE(v.next_vacant());
    v.remove(7);
    EXPECT_EQ(v.next_vacant(), 7);
}

TEST(GenerationalVec, ClearChainsAllSlotsInIndexOrder) {
    GenerationalVec<int> v(4);
    for (int i = 0; i < 4; ++i) {
        v.insert(i);
    }
    // The hole at 2 would be handed out first if clear kept the old chain; afterwards the order
    // must be 0, 1, 2, 3.
    v.remove(2);
    v.clear();
    EXPECT_EQ(v.len(), 0u);
    for (std::uint16_t i = 0; i < 4; ++i) {
        EXPECT_EQ(v.insert(0)->index, i);
    }
}

TEST(GenerationalIndex, DisplayForm) {
    EXPECT_EQ((GenerationalIndex{3, 7}).to_string(), "GenerationalIndex(index: 3, generation: 7)");
    EXPECT_EQ(fmt::format("{}", GenerationalIndex{65535, 0}), "GenerationalIndex(index: 65535, generation: 0)");
}

}  // namespace
}  // namespace runtime
