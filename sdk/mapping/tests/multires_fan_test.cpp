// Fan simplification of a double cell: which cells are left as they are (no clean piece, a later
// clean piece with a larger count, a hub of only three triangles, a vertex not connected to the
// hub, a degenerate fan triangle) and the fan that replaces the others.

#include "mapping/multires/MultiResEdgeTables.h"
#include "mapping/multires/MultiResTsdfMapper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace bv;

namespace multires_fan_test {

constexpr uint8_t kInner = MultiResTsdfMapper::kInnerTriangle;
constexpr int16_t kHub = 500; // a centre spoke of the first double cell: owned by the block

struct Tri {
    int16_t a, b, c;
    uint8_t mark;
    uint8_t piece;
};

struct Case {
    std::string name;
    std::vector<Tri> triangles;
    bool simplified;
};

// Four inner triangles around the hub in piece 0, closed into a fan around it.
std::vector<Tri> hubOfFour(uint8_t piece = 0)
{
    return {{kHub, 1, 2, kInner, piece}, {kHub, 2, 3, kInner, piece}, {kHub, 3, 4, kInner, piece},
            {kHub, 4, 1, kInner, piece}};
}

// Boundary triangles of piece 1 whose face sides join the hub's ring.
std::vector<Tri> boundary()
{
    return {{1, 2, 10, 2, 1}, {11, 3, 4, 0, 1}, {4, 12, 1, 1, 1}};
}

std::vector<Tri> concat(std::vector<Tri> a, const std::vector<Tri>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(MultiResFan, WhichDoubleCellsAreSimplified)
{
    multires::buildTransitionTables();
    std::vector<Tri> dirtyPiece = hubOfFour();
    dirtyPiece[3].mark = 0; // its side 4–1 on a face: piece 0 is not clean
    const std::vector<Tri> biggerLater = {{30, 31, 32, kInner, 2}, {30, 32, 33, kInner, 2}, {30, 33, 34, kInner, 2},
                                          {30, 34, 35, kInner, 2}, {30, 35, 31, kInner, 2}, {31, 2, 40, 2, 3}};
    const std::vector<Tri> threeOnly = {{kHub, 1, 2, kInner, 0}, {kHub, 2, 3, kInner, 0}, {kHub, 3, 1, kInner, 0}};
    const std::vector<Tri> smallerLater = {{kHub, 1, 5, kInner, 2}, {kHub, 5, 6, kInner, 2}, {6, 1, 12, 1, 3}};
    const Case cases[] = {
        {"no clean piece", concat(dirtyPiece, boundary()), false},
        {"a later clean piece counts more", concat(concat(hubOfFour(), boundary()), biggerLater), false},
        {"hub of three", concat(threeOnly, {{1, 2, 10, 2, 1}, {2, 3, 11, 2, 1}}), false},
        {"vertex away from the hub", concat(concat(hubOfFour(), boundary()), {{20, 21, 22, 2, 2}}), false},
        {"fan side meets the hub", concat(hubOfFour(), {{1, kHub, 10, 2, 1}}), false},
        {"hub of four", concat(hubOfFour(), boundary()), true},
        {"later clean piece counting less", concat(concat(hubOfFour(), boundary()), smallerLater), true},
    };
    for (const Case& c : cases) {
        MultiResBlock block;
        MultiResTsdfMapper::resetBlockMesh(block, false);
        // Triangles of an earlier double cell stay untouched.
        const MultiResTriangle earlier{{7, 8, 9}, {}, {1, 1, 1}};
        block.mesh->triangles.push_back(earlier);
        MultiResTsdfMapper::TransitionCellOutput out;
        out.reset(1);
        for (const Tri& t : c.triangles) {
            MultiResTriangle tri;
            tri.keys = {t.a, t.b, t.c};
            tri.corners = {{{0, 6}, {1, 6}, {2, 6}}};
            tri.own = {1, 1, 1};
            block.mesh->triangles.push_back(tri);
            out.marks.push_back({t.mark, t.piece});
        }
        const std::vector<MultiResTriangle> before = block.mesh->triangles;
        MultiResTsdfMapper::simplifyFacePyramidFan(block, out);
        const auto& after = block.mesh->triangles;
        ASSERT_GE(after.size(), 1u) << c.name;
        EXPECT_EQ(after[0].keys, earlier.keys) << c.name;
        if (!c.simplified) {
            ASSERT_EQ(after.size(), before.size()) << c.name;
            for (size_t i = 0; i < after.size(); ++i)
                EXPECT_EQ(after[i].keys, before[i].keys) << c.name << " " << i;
            continue;
        }
        // One fan triangle per boundary triangle, in order: its side on the face, then the hub.
        std::vector<Tri> sides;
        for (const Tri& t : c.triangles)
            if (t.mark != kInner)
                sides.push_back(t);
        ASSERT_EQ(after.size(), 1 + sides.size()) << c.name;
        for (size_t i = 0; i < sides.size(); ++i) {
            const int16_t keys[3] = {sides[i].a, sides[i].b, sides[i].c};
            const size_t m = sides[i].mark;
            const MultiResTriangle& f = after[1 + i];
            EXPECT_EQ(f.keys[0], keys[(m + 1) % 3]) << c.name << " " << i;
            EXPECT_EQ(f.keys[1], keys[(m + 2) % 3]) << c.name << " " << i;
            EXPECT_EQ(f.keys[2], kHub) << c.name << " " << i;
            EXPECT_EQ(f.own[2], 1) << c.name;
            EXPECT_EQ(f.corners[2], (std::array<uint8_t, 2>{0, 6})) << c.name;
        }
    }
}

} // namespace multires_fan_test
