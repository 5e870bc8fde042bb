#include "slam/records/FeatureGrid.h"

#include "slam/records/KeypointSet.h"

#include <algorithm>
#include <cmath>

namespace bv {
namespace slam {

namespace {

// Cells of an extent: ceil(extent / cell); none for an empty, negative or non-finite extent.
int32_t cellCount(float extent, float cell)
{
    const double count = std::ceil(static_cast<double>(extent) / cell);
    constexpr double kMaxCells = 1 << 20; // far beyond any image; refuses absurd extents
    if (!(count > 0.0) || count > kMaxCells)
        return 0;
    return static_cast<int32_t>(count);
}

} // namespace

void FeatureGrid::build(float cellW, float cellH, float left, float top, float right, float bottom,
                        const KeypointSet& gridded)
{
    cells.clear();
    columns = rows = cellColumns = cellRows = 0;
    cellWidth = cellW;
    cellHeight = cellH;
    inverseCellWidth = 1.0f / cellW;
    inverseCellHeight = 1.0f / cellH;
    minX = left;
    minY = top;
    maxX = right;
    maxY = bottom;
    if (cellW > 0.0f && cellH > 0.0f) {
        columns = cellCount(right - left, cellW);
        rows = cellCount(bottom - top, cellH);
        if (columns == 0 || rows == 0)
            columns = rows = 0;
    }
    cellColumns = columns;
    cellRows = rows;
    cells.resize(static_cast<size_t>(columns) * static_cast<size_t>(rows));

    const auto& keypoints = gridded.keypoints;
    for (size_t i = 0; i < keypoints.size(); ++i) {
        const int32_t cell = cellIndexAt(keypoints[i].x, keypoints[i].y);
        if (cell >= 0)
            cells[static_cast<size_t>(cell)].push_back({static_cast<int32_t>(i), keypoints[i]});
    }
    size_t occupied = 0;
    for (auto& cell : cells) {
        std::sort(cell.begin(), cell.end(), [](const FeatureGridEntry& a, const FeatureGridEntry& b) {
            return a.index < b.index;
        });
        occupied += cell.empty() ? 0 : 1;
    }
    // 0 / 0 for a grid without cells: NaN, as for a grid never built.
    occupancy = static_cast<double>(occupied) / static_cast<double>(cells.size());
}

int32_t FeatureGrid::cellIndexAt(float x, float y) const
{
    if (!(x >= minX && x < maxX && y >= minY && y < maxY))
        return -1;
    // Truncation toward zero, as every grid test of the front end.
    const int32_t column = static_cast<int32_t>((x - minX) * inverseCellWidth);
    const int32_t row = static_cast<int32_t>((y - minY) * inverseCellHeight);
    if (column < 0 || column >= cellColumns || row < 0 || row >= cellRows)
        return -1;
    return column + row * cellColumns;
}

} // namespace slam
} // namespace bv
