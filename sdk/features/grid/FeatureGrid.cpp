/*
 * Copies keypoints into a flat array of cell lists and answers window and line queries by visiting
 * only nearby cells, then testing each entry exactly. build() sets the geometry, fills the cells
 * and sorts each by octave; the window query relies on that sort to stop early. An empty grid has
 * zero columns and NaN corners, so queries return nothing until a build succeeds. Cell lists
 * outlive a rebuild to reuse their memory, and the column and row counts tell which of them are in
 * use.
 */
#include "features/grid/FeatureGrid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace bv::slam {

namespace {

// Comparisons with NaN are false, so contains() rejects every point while the grid is empty.
constexpr float kUnsetFloat = std::numeric_limits<float>::quiet_NaN();
// A line is walked along y when |a| exceeds |b| ten times over (0.1 |a| > |b|).
constexpr double kSteepLineRatio = 0.1;
// Cells searched on each side of the walked cell beyond those the distance covers.
constexpr float kExtraNeighbourCells = 1.0f;

} // namespace

FeatureGrid::FeatureGrid() { resetFields(); }

void FeatureGrid::resetFields()
{
    m_cols = 0;
    m_rows = 0;
    m_cellWidth = m_cellHeight = kUnsetFloat;
    m_inverseCellWidth = m_inverseCellHeight = kUnsetFloat;
    m_min = {kUnsetFloat, kUnsetFloat};
    m_max = {kUnsetFloat, kUnsetFloat};
    m_occupancy = std::numeric_limits<double>::quiet_NaN();
}

// Empties just the lists in use; those beyond are already empty. The fields are reset last because
// the column and row counts give the range to clear.
void FeatureGrid::clear()
{
    const int64_t used = int64_t(m_cols) * m_rows;
    for (int64_t i = 0; i < used; ++i)
        m_cells[size_t(i)].clear();
    resetFields();
}

void FeatureGrid::clearAndRelease()
{
    // Swapping with a temporary frees the memory, which clearing the vector would not do.
    std::vector<std::vector<Entry>>().swap(m_cells);
    resetFields();
}

bool FeatureGrid::contains(float x, float y) const
{
    return x >= m_min.x && x <= m_max.x && y >= m_min.y && y <= m_max.y;
}

// Expects a point for which contains() holds, as truncation and the cast are not guarded below.
// From minimum 0 with 10 columns of 64 pixels, x = 640 gives 10 and is pulled back to column 9.
int32_t FeatureGrid::cellColumn(float x) const
{
    return std::min(int32_t((x - m_min.x) * m_inverseCellWidth), m_cols - 1);
}

int32_t FeatureGrid::cellRow(float y) const
{
    return std::min(int32_t((y - m_min.y) * m_inverseCellHeight), m_rows - 1);
}

const std::vector<FeatureGrid::Entry>& FeatureGrid::cell(int32_t cx, int32_t cy) const
{
    if (cx < 0 || cy < 0 || cx >= m_cols || cy >= m_rows)
        throw std::out_of_range("FeatureGrid cell outside the grid");
    return m_cells[size_t(cx) + size_t(cy) * size_t(m_cols)];
}

// With minOctave 0 and maxOctave -1 the filter is off and every octave passes.
bool FeatureGrid::octaveFilterActive(int32_t minOctave, int32_t maxOctave)
{
    return minOctave > 0 || maxOctave >= 0;
}

FeatureGrid& FeatureGrid::build(int32_t cellWidth, int32_t cellHeight, Corner min, Corner max,
                                const std::vector<KeyPoint>& keypoints)
{
    // Clearing first means that each early return below leaves a valid empty grid, not the
    // previous contents.
    clear();
    if (cellWidth < 1 || cellHeight < 1 || !std::isfinite(min.x) || !std::isfinite(min.y) ||
        !std::isfinite(max.x) || !std::isfinite(max.y) || !(max.x > min.x) || !(max.y > min.y))
        return *this;
    const float cols = std::ceil((max.x - min.x) / float(cellWidth));
    const float rows = std::ceil((max.y - min.y) / float(cellHeight));
    // Compared in double before the conversion to int32_t, so an oversized request cannot
    // overflow. A 752 × 480 rectangle with 10-pixel cells gives 76 × 48 = 3648 cells.
    if (double(cols) * double(rows) > double(kMaxCells))
        return *this;

    m_cellWidth = float(cellWidth);
    m_cellHeight = float(cellHeight);
    m_inverseCellWidth = float(1.0 / cellWidth);
    m_inverseCellHeight = float(1.0 / cellHeight);
    m_min = min;
    m_max = max;
    m_cols = int32_t(cols);
    m_rows = int32_t(rows);
    const size_t cellCount = size_t(m_cols) * size_t(m_rows);
    // The storage only grows here; a smaller grid uses the front of it and leaves the remaining
    // lists empty.
    if (m_cells.size() < cellCount)
        m_cells.resize(cellCount);

    size_t occupied = 0;
    for (size_t i = 0; i < keypoints.size(); ++i) {
        const KeyPoint& k = keypoints[i];
        if (!contains(k.x, k.y))
            continue;
        std::vector<Entry>& cell =
            m_cells[size_t(cellColumn(k.x)) + size_t(cellRow(k.y)) * size_t(m_cols)];
        // Counts a cell once, on its first keypoint, for the occupancy share.
        if (cell.empty())
            ++occupied;
        // Stores the position in the caller's list, so skipped keypoints leave gaps in the indices
        // and queries can refer back to that list.
        cell.push_back({uint64_t(i), k});
    }
    m_occupancy = double(occupied) / double(cellCount);
    // featuresInArea stops at the first octave that is too high, which is correct only in sorted
    // cells. The stable sort keeps list order within an octave.
    for (size_t c = 0; c < cellCount; ++c)
        std::stable_sort(m_cells[c].begin(), m_cells[c].end(),
                         [](const Entry& a, const Entry& b) {
                             return a.keypoint.octave < b.keypoint.octave;
                         });
    return *this;
}

void FeatureGrid::featuresInArea(float x, float y, float radius, int32_t minOctave,
                                 int32_t maxOctave, std::vector<KeyPoint>& keypoints,
                                 std::vector<uint64_t>& indices) const
{
    keypoints.clear();
    indices.clear();
    if (!contains(x, y) || std::isnan(radius))
        return;
    // The window is clipped to the rectangle before it is turned into cell numbers, so even an
    // infinite radius stays within range.
    const float lowX = std::max(x - radius, m_min.x);
    const float lowY = std::max(y - radius, m_min.y);
    const float highX = std::min(x + radius, m_max.x - 1);
    const float highY = std::min(y + radius, m_max.y - 1);
    if (highX < m_min.x || highY < m_min.y || lowX > m_max.x || lowY > m_max.y)
        return;
    // The low corner is not pulled into the last column: at the maximum edge its cell lies
    // beyond the high corner's and the window is empty.
    const int32_t c0 = int32_t((lowX - m_min.x) * m_inverseCellWidth);
    const int32_t r0 = int32_t((lowY - m_min.y) * m_inverseCellHeight);
    const int32_t c1 = cellColumn(highX);
    const int32_t r1 = cellRow(highY);
    const bool filter = octaveFilterActive(minOctave, maxOctave);
    for (int32_t cx = c0; cx <= c1; ++cx) {
        for (int32_t cy = r0; cy <= r1; ++cy) {
            for (const Entry& e : m_cells[size_t(cx) + size_t(cy) * size_t(m_cols)]) {
                if (filter) {
                    if (e.keypoint.octave < minOctave)
                        continue;
                    if (maxOctave >= 0 && e.keypoint.octave > maxOctave)
                        break; // the rest of the cell has higher octaves
                }
                // Cells select only coarsely; this test decides. With radius 5, offsets (5, 5)
                // pass and (6, 0) do not.
                if (std::max(std::fabs(e.keypoint.x - x), std::fabs(e.keypoint.y - y)) <=
                    radius) {
                    keypoints.push_back(e.keypoint);
                    indices.push_back(e.index);
                }
            }
        }
    }
}

void FeatureGrid::featuresNearLine(float a, float b, float c, float distance, int32_t minOctave,
                                   int32_t maxOctave, std::vector<KeyPoint>& keypoints,
                                   std::vector<uint64_t>& indices) const
{
    keypoints.clear();
    indices.clear();
    if (m_cols == 0 || m_rows == 0 || std::isnan(distance))
        return;
    // For a = 1 and b = 0.05, 0.1 exceeds 0.05, so x is solved from y. This avoids dividing by a
    // small b. On the other path b is zero only if a is too; then no position is inside the grid
    // and the result is empty.
    const bool steep = kSteepLineRatio * std::fabs(double(a)) > std::fabs(double(b));
    const float start = steep ? m_min.y : m_min.x;
    const float end = steep ? m_max.y : m_max.x;
    const float step = steep ? m_cellHeight : m_cellWidth;
    // Multiplying by k solves the line for the other coordinate: a = 1, b = -1, c = 5 gives k = 1
    // and y = x + 5.
    const float k = steep ? -1.0f / a : float(-1.0 / double(b));
    // Cells on each side of the walked one; a band wider than the grid covers all of it.
    const int32_t reachX = int32_t(
        std::min(std::ceil(m_inverseCellWidth * distance) + kExtraNeighbourCells, float(m_cols)));
    // A distance of 15 with 10-pixel cells reaches ceil(1.5) + 1 = 3 cells each way. The cap keeps
    // the cast in range for a huge distance.
    const int32_t reachY = int32_t(
        std::min(std::ceil(m_inverseCellHeight * distance) + kExtraNeighbourCells, float(m_rows)));
    const bool filter = octaveFilterActive(minOctave, maxOctave);
    // Comparing squares avoids a square root: a = 3, b = 4 and a residual of 10 give 100 / 25 = 4,
    // a distance of 2.
    const float normSquared = a * a + b * b;
    const float distanceSquared = distance * distance;

    // Steps counted in integers (a large start would swallow an added cell size): at most one
    // per cell column (row) and the end.
    const int32_t maxSteps = steep ? m_rows : m_cols;
    // Cells already examined in this call (one flag per cell).
    std::vector<uint8_t> visited(size_t(m_cols) * size_t(m_rows), 0);
    for (int32_t n = 0; n <= maxSteps; ++n) {
        const float g = start + float(n) * step;
        if (!(g <= end))
            break;
        const float px = steep ? (b * g + c) * k : g;
        const float py = steep ? g : (a * g + c) * k;
        // Skips the step instead of ending the walk, since the line may enter the rectangle
        // further on.
        if (!contains(px, py))
            continue;
        const int32_t cx = cellColumn(px);
        const int32_t cy = cellRow(py);
        if (visited[size_t(cx) + size_t(cy) * size_t(m_cols)] != 0)
            continue;
        for (int32_t i = -reachX; i <= reachX; ++i) {
            for (int32_t j = -reachY; j <= reachY; ++j) {
                const int32_t nx = cx + i;
                const int32_t ny = cy + j;
                if (nx < 0 || ny < 0 || nx >= m_cols || ny >= m_rows)
                    continue;
                uint8_t& seen = visited[size_t(nx) + size_t(ny) * size_t(m_cols)];
                if (seen != 0)
                    continue;
                // Each keypoint sits in one cell, so flagging cells is enough to report it at most
                // once where neighbourhoods overlap.
                seen = 1;
                for (const Entry& e : m_cells[size_t(nx) + size_t(ny) * size_t(m_cols)]) {
                    if (filter && (e.keypoint.octave < minOctave ||
                                   (maxOctave >= 0 && e.keypoint.octave > maxOctave)))
                        continue;
                    const float residual = a * e.keypoint.x + b * e.keypoint.y + c;
                    if (residual * residual / normSquared < distanceSquared) {
                        keypoints.push_back(e.keypoint);
                        indices.push_back(e.index);
                    }
                }
            }
        }
    }
}

} // namespace bv::slam
