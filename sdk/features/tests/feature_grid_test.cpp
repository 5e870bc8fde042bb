// The keypoint grid of SLAM frames: its shape, where keypoints land (edges included), the
// octave order of cells, and both queries checked against a linear scan over random keypoints.

#include "features/grid/FeatureGrid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

namespace {

using bv::KeyPoint;
using bv::slam::FeatureGrid;

constexpr FeatureGrid::Corner kOrigin{0.0f, 0.0f};
constexpr FeatureGrid::Corner kVga{640.0f, 480.0f};

// Only position and octave vary between these tests; size, angle and response are fixed fillers.
KeyPoint keypoint(float x, float y, int32_t octave = 0)
{
    KeyPoint k(x, y, 31.0f, -1.0f, 1.0f);
    k.octave = octave;
    return k;
}

// Positions lie inside the VGA rectangle and octaves run from 0 to 7. Expected results are
// computed from the returned points, so no test depends on particular positions.
std::vector<KeyPoint> randomKeypoints(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> x(0.0f, 640.0f), y(0.0f, 480.0f);
    std::vector<KeyPoint> k;
    for (size_t i = 0; i < n; ++i)
        k.push_back(keypoint(x(rng), y(rng), int32_t(rng() % 8)));
    return k;
}

// Restates the octave rule for the linear scans. The filter is off when minOctave is at most 0 and
// maxOctave is negative; otherwise a negative maxOctave just means no upper limit. So (0, -1)
// takes everything, (2, -1) takes octaves from 2 up, and (0, 1) takes 0 and 1.
bool octaveTaken(int32_t octave, int32_t minOctave, int32_t maxOctave)
{
    if (!(minOctave > 0 || maxOctave >= 0))
        return true;
    return octave >= minOctave && (maxOctave < 0 || octave <= maxOctave);
}

// Takes a copy, so the caller's indices keep their order and still match the found keypoints one
// to one.
std::vector<uint64_t> sorted(std::vector<uint64_t> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

TEST(FeatureGrid, ShapeFollowsTheCellSize)
{
    struct Case {
        int32_t cell;
        int32_t cols, rows;
    };
    // Counts are rounded up so that the cells cover the whole rectangle: 640 / 30 = 21.3 gives 22
    // columns. Cells larger than the rectangle still give one. With cells but no keypoints the
    // occupancy is 0, whereas an unbuilt grid reports NaN.
    for (const Case& c : {Case{20, 32, 24}, Case{30, 22, 16}, Case{640, 1, 1}, Case{1000, 1, 1}}) {
        FeatureGrid grid;
        grid.build(c.cell, c.cell, kOrigin, kVga, {});
        EXPECT_EQ(grid.cols(), c.cols) << c.cell;
        EXPECT_EQ(grid.rows(), c.rows) << c.cell;
        EXPECT_EQ(grid.occupancy(), 0.0);
    }
    // Cells below a pixel and rectangles without area leave the grid empty.
    FeatureGrid grid;
    grid.build(0, 20, kOrigin, kVga, {keypoint(1, 1)});
    EXPECT_EQ(grid.cols(), 0);
    // The corners are swapped, so the maximum lies below the minimum and the rectangle has no
    // area.
    grid.build(20, 20, kVga, kOrigin, {keypoint(1, 1)});
    EXPECT_EQ(grid.cols(), 0);
    EXPECT_FALSE(grid.contains(1, 1));
}

TEST(FeatureGrid, PlacesKeypointsOnEveryEdge)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<KeyPoint> points = {
        keypoint(0, 0),          // 0: cell (0, 0)
        keypoint(-0.5f, 10),     // 1: left out
        keypoint(nan, 10),       // 2: left out
        keypoint(640, 100),      // 3: maximum x edge: last column
        keypoint(100, 480),      // 4: maximum y edge: last row
        keypoint(640, 480),      // 5: maximum corner
        keypoint(19.99f, 20.0f), // 6: cell (0, 1)
    };
    FeatureGrid grid;
    // Division alone would put x = 640 in column 32 and y = 480 in row 24, both one past the end,
    // so the grid has to pull such points back to column 31 and row 23.
    grid.build(20, 20, kOrigin, kVga, points);
    // An entry's index is the position in the input list. It still counts the points that were
    // left out, which is why the first point on the maximum edge is 3 and not 1.
    auto indicesOf = [&](int cx, int cy) {
        std::vector<uint64_t> out;
        for (const FeatureGrid::Entry& e : grid.cell(cx, cy))
            out.push_back(e.index);
        return out;
    };
    EXPECT_EQ(indicesOf(0, 0), std::vector<uint64_t>{0});
    EXPECT_EQ(indicesOf(31, 5), std::vector<uint64_t>{3});
    EXPECT_EQ(indicesOf(5, 23), std::vector<uint64_t>{4});
    EXPECT_EQ(indicesOf(31, 23), std::vector<uint64_t>{5});
    EXPECT_EQ(indicesOf(0, 1), std::vector<uint64_t>{6});
    EXPECT_THROW(grid.cell(32, 0), std::out_of_range);

    std::vector<KeyPoint> found;
    std::vector<uint64_t> indices;
    // The maximum corner with radius 0: the window lies beyond the last cell.
    grid.featuresInArea(640, 480, 0, 0, -1, found, indices);
    EXPECT_TRUE(indices.empty());
    // Keypoints on the maximum edge are found from inside.
    grid.featuresInArea(639, 100, 1, 0, -1, found, indices);
    EXPECT_EQ(indices, std::vector<uint64_t>{3});
    // The line is given as a x + b y + c = 0, here y = 480; the next query is x = 640. Results are
    // sorted first because the order across cells is not what this test checks.
    grid.featuresNearLine(0, 1, -480, 0.5f, 0, -1, found, indices);
    EXPECT_EQ(sorted(indices), (std::vector<uint64_t>{4, 5}));
    grid.featuresNearLine(1, 0, -640, 0.5f, 0, -1, found, indices);
    EXPECT_EQ(sorted(indices), (std::vector<uint64_t>{3, 5}));
}

TEST(FeatureGrid, SortsCellsByOctaveAndStopsAtTheLimit)
{
    FeatureGrid grid;
    // The octaves arrive as 2, 0, 1, so a cell that merely kept the input order would fail below.
    grid.build(20, 20, kOrigin, kVga, {keypoint(5, 5, 2), keypoint(6, 6, 0), keypoint(7, 7, 1)});
    const std::vector<FeatureGrid::Entry>& cell = grid.cell(0, 0);
    ASSERT_EQ(cell.size(), 3u);
    EXPECT_EQ(cell[0].keypoint.octave, 0);
    EXPECT_EQ(cell[1].keypoint.octave, 1);
    EXPECT_EQ(cell[2].keypoint.octave, 2);
    EXPECT_EQ(cell[0].index, 1u);

    std::vector<KeyPoint> found;
    std::vector<uint64_t> indices;
    grid.featuresInArea(6, 6, 5, 0, 1, found, indices);
    // Compared unsorted on purpose: within one cell the results come in octave order, so index 1
    // (octave 0) precedes index 2 (octave 1).
    EXPECT_EQ(indices, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(found[0].octave, 0);
    grid.featuresInArea(6, 6, 5, 1, -1, found, indices); // no upper limit
    EXPECT_EQ(indices, (std::vector<uint64_t>{2, 0}));
    grid.featuresInArea(6, 6, 0, 0, -1, found, indices); // exactly at the point
    EXPECT_EQ(indices, std::vector<uint64_t>{1});
    grid.featuresInArea(6.5f, 6, 0, 0, -1, found, indices);
    EXPECT_TRUE(indices.empty());
    // The radius of 50 would reach all three keypoints, yet a query centred outside the grid finds
    // nothing.
    grid.featuresInArea(-1, 6, 50, 0, -1, found, indices); // outside the grid
    EXPECT_TRUE(indices.empty());
}

TEST(FeatureGrid, AreaQueriesMatchALinearScan)
{
    const std::vector<KeyPoint> points = randomKeypoints(2000, 1);
    std::mt19937 rng(2);
    // 47 does not divide 640 or 480, so the last column and row reach past the rectangle.
    for (const int32_t cellSize : {20, 30, 47}) {
        FeatureGrid grid;
        grid.build(cellSize, cellSize, kOrigin, kVga, points);
        std::vector<KeyPoint> found;
        std::vector<uint64_t> indices;
        for (int q = 0; q < 300; ++q) {
            const float x = float(rng() % 64000) / 100.0f;
            const float y = float(rng() % 48000) / 100.0f;
            const float r = float(rng() % 8000) / 100.0f;
            const int32_t minOctave = int32_t(rng() % 4);
            // Gives -1 … 7, so some queries have no upper limit and others have a maximum below
            // the minimum, for which both sides must be empty.
            const int32_t maxOctave = int32_t(rng() % 9) - 1;
            grid.featuresInArea(x, y, r, minOctave, maxOctave, found, indices);
            std::vector<uint64_t> expected;
            // The area is a square: the larger of the two axis distances counts, and a distance
            // equal to r is included.
            for (size_t i = 0; i < points.size(); ++i)
                if (octaveTaken(points[i].octave, minOctave, maxOctave) &&
                    std::max(std::fabs(points[i].x - x), std::fabs(points[i].y - y)) <= r)
                    expected.push_back(i);
            ASSERT_EQ(sorted(indices), expected) << x << "," << y << " r " << r;
            ASSERT_EQ(found.size(), indices.size());
            for (size_t i = 0; i < found.size(); ++i)
                ASSERT_EQ(found[i].x, points[indices[i]].x);
        }
    }
}

TEST(FeatureGrid, LineQueriesMatchALinearScan)
{
    const std::vector<KeyPoint> points = randomKeypoints(2000, 3);
    FeatureGrid grid;
    grid.build(20, 20, kOrigin, kVga, points);
    struct Line {
        float a, b, c, distance;
        int32_t minOctave, maxOctave;
    };
    std::vector<Line> lines = {
        {0, 1, -100, 2, 0, -1},   // y = 100: walked along x
        {1, 0, -50, 2, 0, -1},    // x = 50: walked along y
        {1, 0, -50, 2, 2, 5},     // with an octave band
        {0, 1, -240, 60, 0, -1},  // a band wider than a cell
    };
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> slope(-0.1f, 0.1f), offset(100, 380), d(0.5f, 30);
    for (int i = 0; i < 100; ++i) {
        // Lines that stay inside the grid across its whole width or height.
        const float s = slope(rng), o = offset(rng);
        // With slopes up to 0.1 the first kind drifts at most 64 pixels over the width, keeping y
        // within 36 … 444. The second drifts at most 48 over the height, keeping x within 152 …
        // 528.
        if (i % 2 == 0)
            lines.push_back({s, -1, o, d(rng), 0, -1});  // y = s x + o
        else
            lines.push_back({-1, s, o + 100, d(rng), int32_t(rng() % 3), -1}); // x = s y + o'
    }
    std::vector<KeyPoint> found;
    std::vector<uint64_t> indices;
    for (const Line& l : lines) {
        grid.featuresNearLine(l.a, l.b, l.c, l.distance, l.minOctave, l.maxOctave, found,
                              indices);
        std::vector<uint64_t> expected;
        for (size_t i = 0; i < points.size(); ++i) {
            const float r = l.a * points[i].x + l.b * points[i].y + l.c;
            // Dividing by a² + b² makes this the squared perpendicular distance, so a, b and c
            // need no normalising. Unlike the area query, the limit itself is excluded.
            if (octaveTaken(points[i].octave, l.minOctave, l.maxOctave) &&
                r * r / (l.a * l.a + l.b * l.b) < l.distance * l.distance)
                expected.push_back(i);
        }
        const std::vector<uint64_t> got = sorted(indices);
        // A wide band spans several cells at each step along the line, so visiting a cell again
        // would show up as a repeated index.
        ASSERT_EQ(std::set<uint64_t>(got.begin(), got.end()).size(), got.size())
            << "a keypoint came twice";
        ASSERT_EQ(got, expected) << l.a << " " << l.b << " " << l.c << " d " << l.distance;
    }
    // y = 100 with distance 2: exactly the keypoints with 98 < y < 102.
    grid.featuresNearLine(0, 1, -100, 2, 0, -1, found, indices);
    for (const KeyPoint& k : found) {
        EXPECT_GT(k.y, 98.0f);
        EXPECT_LT(k.y, 102.0f);
    }
}

TEST(FeatureGrid, OccupancyCountsCellsWithKeypoints)
{
    FeatureGrid grid;
    // 4 × 4 cells of 10 pixels; four of them hold keypoints (one holds two).
    grid.build(10, 10, kOrigin, {40, 40},
               {keypoint(1, 1), keypoint(2, 2), keypoint(15, 1), keypoint(25, 35),
                keypoint(39, 39)});
    // The first two keypoints share cell (0, 0); the others lie in (1, 0), (2, 3) and (3, 3). That
    // makes 4 of 16 cells, where counting keypoints would give 5 / 16.
    EXPECT_DOUBLE_EQ(grid.occupancy(), 0.25);
}

TEST(FeatureGrid, EmptyAndClearedGridsAnswerNothing)
{
    FeatureGrid grid;
    // Both lists start filled, to show that a query on an unbuilt grid still clears its outputs.
    std::vector<KeyPoint> found{keypoint(1, 1)};
    std::vector<uint64_t> indices{7};
    EXPECT_TRUE(std::isnan(grid.occupancy()));
    EXPECT_TRUE(std::isnan(grid.minCorner().x));
    grid.featuresInArea(10, 10, 100, 0, -1, found, indices);
    EXPECT_TRUE(found.empty() && indices.empty());
    grid.featuresNearLine(0, 1, -10, 5, 0, -1, found, indices);
    EXPECT_TRUE(indices.empty());

    grid.build(20, 20, kOrigin, kVga, randomKeypoints(100, 5));
    // Copied before the clear, so the query on it below would fail if the copy shared its cells
    // with the original.
    const FeatureGrid copy = grid;
    grid.clear();
    EXPECT_EQ(grid.cols(), 0);
    EXPECT_TRUE(std::isnan(grid.maxCorner().y));
    EXPECT_EQ(grid.reservedCells(), 32u * 24u); // storage kept for the next build
    grid.featuresInArea(10, 10, 100, 0, -1, found, indices);
    EXPECT_TRUE(indices.empty());
    // The copy kept its own cells.
    copy.featuresInArea(320, 240, 400, 0, -1, found, indices);
    EXPECT_EQ(indices.size(), 100u);
    // A rebuild over a smaller grid reuses the storage and leaves no stale entries.
    grid.build(40, 40, kOrigin, kVga, {keypoint(5, 5)});
    grid.featuresInArea(320, 240, 400, 0, -1, found, indices);
    EXPECT_EQ(indices, std::vector<uint64_t>{0});
    grid.clearAndRelease();
    EXPECT_EQ(grid.reservedCells(), 0u);
}

} // namespace
