#pragma once

// Picks up to N keypoints of one pyramid level spread over the level, preferring isolated
// keypoints and, among crowded ones, the strongest. A fine grid keeps one keypoint per cell (the
// strongest); coarser count grids (2 × 2, 4 × 4, … cells) lie above it. Walking from the coarsest
// grid down, a cell counting exactly one take holds one isolated keypoint, which is taken; what
// is left is filled up by response. Made once per extraction, reset to each level's size.

#include "features/keypoints/KeyPoint.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace bv {

class KeypointCellPyramid
{
public:
    // Levels are added while width / side exceeds twice this (pixels).
    static constexpr float kDefaultMinCellSize = 5.0f;

    static std::unique_ptr<KeypointCellPyramid> create();

    // Sets the area (level pixels) and rebuilds the count grids: sides 2, 4, 8, … while the area's
    // width over the side exceeds 2 × minCellSize (a 640-wide area gets sides 2 … 64). The base
    // grid is reallocated only when the finest side changes.
    void reset(float x, float y, float width, float height);

    // Replaces `output` by at most n copies of keypoints of `input` inside the area (fewer when
    // fewer cells are occupied). A cell stores its keypoint's response truncated to 8 bits, and a
    // keypoint's index in 16 bits: meant for corner scores in 0 … 255 and lists within 65,536
    // keypoints. Does nothing useful before reset (no grids).
    void select(const std::vector<KeyPoint>& input, int32_t n, std::vector<KeyPoint>& output);

    // Sides of the count grids, coarsest first.
    std::vector<int32_t> levelSides() const;

    float x = std::numeric_limits<float>::quiet_NaN();
    float y = std::numeric_limits<float>::quiet_NaN();
    float width = std::numeric_limits<float>::quiet_NaN();
    float height = std::numeric_limits<float>::quiet_NaN();
    float minCellSize = kDefaultMinCellSize;

private:
    struct Level {
        float scaleX = 0; // cells per pixel
        float scaleY = 0;
        int32_t side = 0;
        std::vector<uint16_t> counts; // side × side, row by row
    };
    // A base cell: the stored keypoint's index and its response byte.
    struct BaseCell {
        uint16_t index = 0;
        uint8_t response = 0;
        uint8_t unused = 0;
    };

    KeypointCellPyramid() = default;

    std::vector<Level> m_levels;
    std::vector<BaseCell> m_base;
    int32_t m_baseSide = 0;
};

} // namespace bv
