// The process-wide edge tables of the multi-resolution block mesher: golden keys, the ownership of
// the edges on a block's high sides, the edge classes and the neighbour slots.

#include "mapping/multires/MultiResEdgeTables.h"
#include "mapping/multires/MultiResBlocks.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

using namespace bv;
using namespace bv::multires;

namespace edge_tables_test {

int32_t point(int32_t x, int32_t y, int32_t z) { return x + 5 * y + 25 * z; }

uint16_t keyBetween(int32_t a, int32_t b) { return transitionTables().edgeKeyMatrix[size_t(a)][size_t(b)]; }

TEST(MultiResEdgeTables, GoldenKeys)
{
    buildTransitionTables();
    struct Case {
        int32_t a, b;
        uint16_t key;
    };
    const Case cases[] = {{0, 1, 0}, {0, 5, 1}, {0, 25, 2}, {0, 2, 375}, {0, 4, 456}, {31, 0, 480}, {1, 0, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(keyBetween(c.a, c.b), c.key) << c.a << "-" << c.b;
    EXPECT_EQ(keyBetween(0, 3), kNoEdgeKey); // three voxels apart on one axis

    int32_t largest = -1;
    for (const auto& row : transitionTables().edgeKeyMatrix)
        for (uint16_t key : row)
            if (key != kNoEdgeKey)
                largest = std::max(largest, int32_t(key));
    EXPECT_EQ(largest, kEdgeKeyCount - 1);
}

TEST(MultiResEdgeTables, HighSideEdgesBelongToTheirNeighbours)
{
    const TransitionTables& t = buildTransitionTables();
    EXPECT_EQ(t.neighbourEdge[keyBetween(4, 9)][0], 11);
    EXPECT_EQ(t.neighbourEdge[keyBetween(4, 9)][1], 1);

    std::vector<int32_t> perSlot(kNeighbourSlots, 0);
    int32_t own = 0;
    for (int32_t key = 0; key < kEdgeKeyCount; ++key) {
        const int16_t slot = t.neighbourEdge[size_t(key)][0];
        if (slot < 0) {
            ++own;
            EXPECT_EQ(t.neighbourEdge[size_t(key)][1], key);
            continue;
        }
        ++perSlot[size_t(slot)];
        // The mapped edge is the same segment moved into the neighbour, with the same classes.
        const int32_t mapped = t.neighbourEdge[size_t(key)][1];
        const auto& a = t.endPoints[size_t(key)];
        const auto& b = t.endPoints[size_t(mapped)];
        const int8_t* o = kNeighbourOffsets[slot];
        const int32_t shift = -4 * (o[0] + 5 * o[1] + 25 * o[2]);
        EXPECT_TRUE((b[0] == a[0] + shift && b[1] == a[1] + shift) || (b[0] == a[1] + shift && b[1] == a[0] + shift))
            << key;
        EXPECT_EQ(t.edgeClass[0][size_t(key)], t.edgeClass[0][size_t(mapped)]) << key;
        EXPECT_EQ(t.edgeClass[1][size_t(key)], t.edgeClass[1][size_t(mapped)]) << key;
    }
    EXPECT_EQ(own, 621);
    for (int32_t slot : {11, 13, 17})
        EXPECT_EQ(perSlot[size_t(slot)], 62) << slot;
    for (int32_t slot : {14, 18, 19})
        EXPECT_EQ(perSlot[size_t(slot)], 7) << slot;
}

TEST(MultiResEdgeTables, EdgeClasses)
{
    buildTransitionTables();
    EXPECT_EQ(transitionEdgeClass(keyBetween(point(0, 1, 1), point(1, 1, 1)), 0), 0);
    EXPECT_EQ(transitionEdgeClass(keyBetween(point(0, 0, 1), point(1, 0, 1)), 0), 1);
    // Level-1 edges lie on double-cell faces of level-0 blocks; level-2 edges are unused there.
    EXPECT_EQ(transitionEdgeClass(375, 0), 1);
    EXPECT_EQ(transitionEdgeClass(456, 0), 2);
    EXPECT_EQ(transitionEdgeClass(456, 1), 1);
    // The first diagonal key is inside a level-0 double cell and unused at level 1.
    EXPECT_EQ(transitionEdgeClass(480, 0), 0);
    EXPECT_EQ(transitionEdgeClass(480, 1), 2);
}

TEST(MultiResEdgeTables, NeighbourSlots)
{
    for (int32_t i = 1; i < kNeighbourSlots; ++i) {
        const int8_t* a = kNeighbourOffsets[i];
        const int8_t* b = kNeighbourOffsets[kNeighbourSlots - i];
        EXPECT_EQ(a[0], -b[0]);
        EXPECT_EQ(a[1], -b[1]);
        EXPECT_EQ(a[2], -b[2]);
    }
    // Slot 0 is the block itself; every slot is a distinct offset of the 27, and the six left
    // out include (1, -1, -1).
    EXPECT_EQ(kNeighbourOffsets[0][0], 0);
    EXPECT_EQ(kNeighbourOffsets[0][1], 0);
    EXPECT_EQ(kNeighbourOffsets[0][2], 0);
    std::set<std::array<int, 3>> offsets;
    for (int32_t i = 0; i < kNeighbourSlots; ++i) {
        const int8_t* o = kNeighbourOffsets[i];
        for (int k = 0; k < 3; ++k) {
            EXPECT_GE(o[k], -1);
            EXPECT_LE(o[k], 1);
        }
        EXPECT_TRUE(offsets.insert({o[0], o[1], o[2]}).second) << "slot " << i;
    }
    EXPECT_EQ(27 - int(offsets.size()), 6);
    EXPECT_EQ(offsets.count({1, -1, -1}), 0u);
}

TEST(MultiResEdgeTables, BuiltOnceFromManyThreads)
{
    std::vector<const TransitionTables*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &buildTransitionTables(); });
    for (auto& t : threads)
        t.join();
    for (const TransitionTables* t : seen)
        EXPECT_EQ(t, seen[0]);
}

TEST(MultiResEdgeTables, CleanTriangleCounts)
{
    buildTransitionTables();
    // Corner 0 inside: one triangle on edges 0, 3, 8 (corners 0, 1, 3, 4).
    EXPECT_EQ(cleanTriangleCount(0x01, 0), 1);
    EXPECT_EQ(cleanTriangleCount(0x01, 0x02), 0);
    EXPECT_EQ(cleanTriangleCount(0x01, 0x40), 1);
    // The z-low half inside: two triangles on the vertical edges.
    EXPECT_EQ(cleanTriangleCount(0x0F, 0), 2);
    EXPECT_EQ(cleanTriangleCount(0x0F, 0x80), 1);
}

} // namespace edge_tables_test
