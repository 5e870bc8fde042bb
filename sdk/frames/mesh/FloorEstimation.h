#pragma once

// The steps of BigMesh::estimateFloorPose that choose the floor height, open for tests and for
// callers that want the height histogram itself. Heights are y in a frame whose +y points down,
// so the floor is the lowest large horizontal surface (the largest y).

#include "frames/mesh/BigMesh.h"

#include <array>
#include <cstdint>

namespace bv {

struct FloorHistogram {
    static constexpr int kBins = 40;
    static constexpr float kBinHeight = 0.1f;
    static constexpr float kLowest = -2.0f; // y of bin 0's lower edge; the bins cover [−2, 2)

    // Area of upward-facing triangles per height bin, by their first vertex.
    std::array<float, kBins> area{};
    // The bin whose total first became the strict maximum; -1 without an upward triangle.
    int32_t bestBin = -1;
    // The largest y of any triangle vertex; -FLT_MAX for a mesh without faces.
    float maxY;

    // The height at the middle of a bin.
    static float binCentre(int32_t bin) { return (float(bin) + 0.5f) * kBinHeight + kLowest; }
};

// The histogram of a mesh already in the levelled frame. A triangle counts when its area vector
// n = (P1 − P0) × (P2 − P0) has |n| ≥ 1e-8, −n.y / |n| > 0.8 (facing up) and its first vertex
// lies strictly between −2 and 2.
FloorHistogram floorHeightHistogram(const BigMesh& levelled);

// The floor bin: the best bin, or a later (lower) bin more than one bin away whose area exceeds
// half of the best one's, taking the largest such (first on ties): a floor under a table top.
int32_t chooseFloorBin(const FloorHistogram& histogram);

} // namespace bv
