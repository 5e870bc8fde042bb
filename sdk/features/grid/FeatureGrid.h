#pragma once

// The spatial index over the keypoints of one image that the sparse SLAM uses to find candidate
// matches: keypoints are bucketed into a regular grid of cells over an image rectangle, each
// cell's entries sorted by octave, so that the keypoints in a square window or in a band around
// an (epipolar) line are found without scanning them all. Every SLAM frame and camera record
// holds one. The grid keeps copies of the keypoints; it has no lock (it is used under the guard
// of the record that owns it).

#include "features/keypoints/KeyPoint.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bv::slam {

class FeatureGrid
{
public:
    // A corner of the covered rectangle, pixels.
    struct Corner {
        float x;
        float y;
    };
    // One keypoint in a cell: its position in the list given to build(), and a copy of it.
    struct Entry {
        uint64_t index;
        KeyPoint keypoint;
    };
    // Most cells a grid allocates; a larger request leaves the grid empty.
    static constexpr int64_t kMaxCells = int64_t(1) << 24;

    // Empty: no cells, NaN corners, cell sizes and occupancy.
    FeatureGrid();

    // Rebuilds the grid over [min.x, max.x] × [min.y, max.y] (all four sides included) with cells
    // of cellWidth × cellHeight pixels: ceil(extent / cell size) columns and rows. Keypoints
    // outside the rectangle or with NaN coordinates are left out; one exactly on the maximum edge
    // goes into the last column or row. Cell sizes below 1, a rectangle without area or beyond
    // kMaxCells leave the grid empty.
    FeatureGrid& build(int32_t cellWidth, int32_t cellHeight, Corner min, Corner max,
                       const std::vector<KeyPoint>& keypoints);

    // True when the point lies in the rectangle (sides included); NaN gives false.
    bool contains(float x, float y) const;

    // The keypoints within radius of (x, y) by the larger of the two axis distances (inclusive),
    // cell by cell (column-major over the window's cells), within a cell by octave. Octave
    // filter: active when minOctave > 0 or maxOctave >= 0; a maxOctave below 0 means no upper
    // limit. Nothing when the point lies outside the grid. Both outputs are emptied first.
    void featuresInArea(float x, float y, float radius, int32_t minOctave, int32_t maxOctave,
                        std::vector<KeyPoint>& keypoints, std::vector<uint64_t>& indices) const;

    // The keypoints closer than distance to the line a x + b y + c = 0 (strictly), found by
    // walking the line through the grid a cell at a time (along y for a steep line, along x
    // otherwise) and examining each nearby cell once. The same octave filter as
    // featuresInArea; each keypoint comes at most once.
    void featuresNearLine(float a, float b, float c, float distance, int32_t minOctave,
                          int32_t maxOctave, std::vector<KeyPoint>& keypoints,
                          std::vector<uint64_t>& indices) const;

    Corner minCorner() const { return m_min; }
    Corner maxCorner() const { return m_max; }
    int32_t cols() const { return m_cols; }
    int32_t rows() const { return m_rows; }
    float cellWidth() const { return m_cellWidth; }
    float cellHeight() const { return m_cellHeight; }
    // Share of cells holding at least one keypoint; NaN until built.
    double occupancy() const { return m_occupancy; }
    // The entries of cell (cx, cy), by octave. Throws std::out_of_range outside the grid.
    const std::vector<Entry>& cell(int32_t cx, int32_t cy) const;

    // Back to the empty state, keeping the cells' storage for the next build.
    void clear();
    // Back to the empty state, releasing the storage.
    void clearAndRelease();
    // Cell lists held, in use or kept for reuse.
    size_t reservedCells() const { return m_cells.size(); }

private:
    // The cell column and row of a point inside the grid; the maximum edge maps to the last
    // column or row.
    int32_t cellColumn(float x) const;
    int32_t cellRow(float y) const;
    static bool octaveFilterActive(int32_t minOctave, int32_t maxOctave);
    void resetFields();

    int32_t m_cols = 0;
    int32_t m_rows = 0;
    float m_cellWidth;
    float m_cellHeight;
    float m_inverseCellWidth;
    float m_inverseCellHeight;
    Corner m_min;
    Corner m_max;
    std::vector<std::vector<Entry>> m_cells; // the first m_cols × m_rows are in use
    double m_occupancy;
};

} // namespace bv::slam
