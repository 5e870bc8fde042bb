// Fan simplification of a double cell of the transition meshing: when one face pyramid holds only
// inner triangles around a vertex that more than three of them share, and every vertex of the
// double cell is connected to it, the cell's triangles are replaced by one triangle per side on
// the cell's faces, joined to that vertex. The sides on the faces stay as they were, so the cell
// still meets its neighbours.

#include "mapping/multires/MultiResTsdfMapper.h"

#include "mapping/multires/MultiResEdgeTables.h"

#include <vector>

namespace bv {

using namespace multires;

namespace {

// A hub needs more inner triangles around it than this.
constexpr int32_t kLeastHubCount = 3;

} // namespace

void MultiResTsdfMapper::simplifyFacePyramidFan(MultiResBlock& block, TransitionCellOutput& out)
{
    std::vector<MultiResTriangle>& triangles = block.mesh->triangles;
    const size_t n = triangles.size();
    const size_t first = size_t(out.firstTriangle);
    if (n <= 1 || first >= n || out.marks.size() != n - first)
        return;
    auto markOf = [&](size_t i) { return out.marks[i - first][0]; };
    auto pieceOf = [&](size_t i) { return out.marks[i - first][1]; };

    // The hub: the vertex most shared by the inner triangles of a piece without boundary
    // triangles; a later such piece with a larger count makes the choice ambiguous.
    std::vector<int32_t> counts(size_t(kEdgeKeyCount), 0);
    std::vector<int16_t> counted;
    int32_t best = 0;
    bool chosen = false;
    int16_t hub = 0;
    std::array<uint8_t, 2> hubCorners{};
    for (size_t i = first; i < n;) {
        const uint8_t piece = pieceOf(i);
        bool clean = true;
        int32_t most = 0;
        int16_t mostKey = 0;
        std::array<uint8_t, 2> mostCorners{};
        size_t j = i;
        for (; j < n && pieceOf(j) == piece; ++j) {
            if (markOf(j) != kInnerTriangle) {
                clean = false;
                continue;
            }
            const MultiResTriangle& t = triangles[j];
            for (size_t v = 0; v < 3; ++v) {
                int32_t& c = counts[size_t(t.keys[v])];
                if (c == 0)
                    counted.push_back(t.keys[v]);
                if (++c > most) {
                    most = c;
                    mostKey = t.keys[v];
                    mostCorners = t.corners[v];
                }
            }
        }
        for (int16_t key : counted)
            counts[size_t(key)] = 0;
        counted.clear();
        if (clean && most > best) {
            if (chosen)
                return;
            chosen = true;
            best = most;
            hub = mostKey;
            hubCorners = mostCorners;
        }
        i = j;
    }
    if (!chosen || best <= kLeastHubCount)
        return;

    // Every vertex of the cell must be connected to the hub.
    std::vector<int32_t> number(size_t(kEdgeKeyCount), -1);
    std::vector<int16_t> keys;
    for (size_t i = first; i < n; ++i)
        for (int16_t key : triangles[i].keys)
            if (number[size_t(key)] < 0) {
                number[size_t(key)] = int32_t(keys.size());
                keys.push_back(key);
            }
    const size_t k = keys.size();
    std::vector<uint8_t> adjacent(k * k, 0);
    for (size_t i = first; i < n; ++i) {
        const auto& t = triangles[i].keys;
        for (size_t a = 0; a < 3; ++a) {
            const size_t p = size_t(number[size_t(t[a])]);
            const size_t q = size_t(number[size_t(t[(a + 1) % 3])]);
            adjacent[p * k + q] = 1;
            adjacent[q * k + p] = 1;
        }
    }
    std::vector<uint8_t> visited(k, 0);
    std::vector<size_t> stack{size_t(number[size_t(hub)])};
    visited[stack.back()] = 1;
    size_t reached = 1;
    while (!stack.empty()) {
        const size_t p = stack.back();
        stack.pop_back();
        for (size_t q = 0; q < k; ++q)
            if (adjacent[p * k + q] && !visited[q]) {
                visited[q] = 1;
                ++reached;
                stack.push_back(q);
            }
    }
    if (reached < k)
        return;

    // One triangle per boundary triangle: its side on the face, then the hub.
    const uint8_t hubOwn = transitionTables().neighbourEdge[size_t(hub)][0] < 0 ? 1 : 0;
    std::vector<MultiResTriangle> fan;
    for (size_t i = first; i < n; ++i) {
        const uint8_t mark = markOf(i);
        if (mark == kInnerTriangle)
            continue;
        const MultiResTriangle& t = triangles[i];
        const size_t a = (size_t(mark) + 1) % 3;
        const size_t b = (size_t(mark) + 2) % 3;
        MultiResTriangle f;
        f.keys = {t.keys[a], t.keys[b], hub};
        f.corners = {t.corners[a], t.corners[b], hubCorners};
        f.own = {t.own[a], t.own[b], hubOwn};
        if (f.keys[0] == f.keys[1] || f.keys[1] == f.keys[2] || f.keys[0] == f.keys[2])
            return;
        fan.push_back(f);
    }
    triangles.resize(first);
    triangles.insert(triangles.end(), fan.begin(), fan.end());
}

} // namespace bv
