#pragma once

// The cell grid that buckets a frame's (or camera record's) gridded keypoints for matching. Each
// cell lists the index of a keypoint in the gridded set and a copy of that keypoint. This is the
// record with the least build the frame records need; the front end's grid builder fills it the
// same way.

#include "features/keypoints/KeyPoint.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace bv {
namespace slam {

struct KeypointSet;

struct FeatureGridEntry {
    int32_t index = -1; // index of the keypoint in the gridded set
    KeyPoint keypoint;
};

struct FeatureGrid {
    static constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

    int32_t columns = 0; // cells across: ceil(width / cell width)
    int32_t rows = 0;    // cells down: ceil(height / cell height)
    float cellWidth = kNaNf;  // pixels
    float cellHeight = kNaNf;
    float inverseCellWidth = kNaNf;
    float inverseCellHeight = kNaNf;
    float minX = kNaNf; // top-left corner of the covered rectangle, pixels
    float minY = kNaNf;
    float maxX = kNaNf; // bottom-right corner
    float maxY = kNaNf;
    int32_t cellColumns = 0; // as columns and rows; cell index = column + row × cellColumns
    int32_t cellRows = 0;
    std::vector<std::vector<FeatureGridEntry>> cells;
    double occupancy = std::numeric_limits<double>::quiet_NaN(); // share of cells with a keypoint

    FeatureGrid() = default;
    FeatureGrid(const FeatureGrid&) = default;
    FeatureGrid(FeatureGrid&&) = default;
    FeatureGrid& operator=(const FeatureGrid&) = default;
    FeatureGrid& operator=(FeatureGrid&&) = default;

    // Rebuilds the grid over the rectangle [minX, maxX) × [minY, maxY) with cells of the given
    // size (pixels, positive) from the keypoints of `gridded`: keypoints outside the rectangle or
    // with a NaN position are skipped, each cell's entries are sorted by keypoint index, and the
    // occupancy is the share of occupied cells (NaN for a grid without cells). A cell size that
    // is not positive leaves an empty grid.
    void build(float cellWidth, float cellHeight, float minX, float minY, float maxX, float maxY,
               const KeypointSet& gridded);
    // The cell of a pixel position, or -1 outside the grid.
    int32_t cellIndexAt(float x, float y) const;
};

} // namespace slam
} // namespace bv
