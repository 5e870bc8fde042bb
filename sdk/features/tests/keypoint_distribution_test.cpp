// Spreading keypoints over a level: region splitting from one root, grid splitting in a caller's
// storage, and selection through the pyramid of cell counts.

#include "features/distribution/KeypointCellPyramid.h"
#include "features/distribution/KeypointRegions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bv::KeyPoint;
using bv::KeypointRegion;
using bv::RegionSplitRequest;

KeyPoint at(float x, float y, float response = 1.0f)
{
    return KeyPoint(x, y, 7, -1, response);
}

RegionSplitRequest request(float width, float height, int64_t n)
{
    RegionSplitRequest r;
    r.width = width;
    r.height = height;
    r.targetCount = n;
    return r;
}

TEST(KeypointRegions, GridSidesAsOneTable)
{
    const std::pair<int64_t, int32_t> cases[] = {{0, 2},    {1, 2},     {16, 4},    {100, 8},
                                                 {500, 32}, {1000, 64}, {2000, 128}, {-5, 2}};
    for (const auto& c : cases)
        EXPECT_EQ(bv::regionGridSide(c.first), c.second) << c.first;
}

TEST(KeypointRegions, RegionSplittingRules)
{
    const std::vector<KeyPoint> quadrantCentres = {at(75, 75), at(25, 75), at(75, 25), at(25, 25)};
    std::vector<KeypointRegion> regions;

    // N <= 1: the root with every contained keypoint (one outside is left out).
    std::vector<KeyPoint> withOutsider = quadrantCentres;
    withOutsider.push_back(at(150, 20));
    for (int64_t n : {0, 1}) {
        EXPECT_EQ(bv::distributeKeypointsByRegionSplitting(request(100, 100, n), withOutsider,
                                                           regions),
                  1);
        EXPECT_EQ(regions[0].keypoints.size(), 4u);
        EXPECT_EQ(regions[0].width, 100.0f);
    }
    // N >= 2: nothing contained gives no region, one keypoint one region.
    EXPECT_EQ(bv::distributeKeypointsByRegionSplitting(request(100, 100, 5), {}, regions), 0);
    EXPECT_EQ(bv::distributeKeypointsByRegionSplitting(request(100, 100, 5), {at(3, 4)}, regions),
              1);
    EXPECT_EQ(regions[0].keypoints.size(), 1u);

    // Four quadrant centres, N = 4: four single regions in quadrant order.
    ASSERT_EQ(bv::distributeKeypointsByRegionSplitting(request(100, 100, 4), quadrantCentres,
                                                       regions),
              4);
    const float expected[4][2] = {{25, 25}, {75, 25}, {25, 75}, {75, 75}};
    for (int q = 0; q < 4; ++q) {
        ASSERT_EQ(regions[size_t(q)].keypoints.size(), 1u);
        EXPECT_EQ(regions[size_t(q)].keypoints[0].x, expected[q][0]) << q;
        EXPECT_EQ(regions[size_t(q)].keypoints[0].y, expected[q][1]) << q;
    }

    // A keypoint on the vertical mid-line goes right in both splits.
    ASSERT_EQ(bv::distributeKeypointsByRegionSplitting(request(100, 100, 4), {at(10, 10), at(50, 10)},
                                                       regions),
              2);
    EXPECT_EQ(regions[1].keypoints[0].x, 50.0f);
    EXPECT_EQ(regions[1].x, 50.0f);
    EXPECT_EQ(regions[1].y, 0.0f);
    KeypointRegion parent;
    parent.x = 0;
    parent.y = 0;
    parent.width = 100;
    parent.height = 100;
    parent.keypoints = {at(50, 10)};
    std::vector<KeypointRegion> storage(4);
    ASSERT_TRUE(parent.splitInPlace(storage, 0));
    EXPECT_EQ(storage[1].keypoints.size(), 1u);
    EXPECT_TRUE(storage[0].keypoints.empty() && storage[2].keypoints.empty());
    EXPECT_FALSE(parent.splitInPlace(storage, 1)); // no room for four at index 1

    // Coincident keypoints keep splitting until the halves can no longer hold them: they are
    // dropped and the loop ends.
    const std::vector<KeyPoint> coincident(3, at(33.3f, 66.6f));
    const int64_t count =
        bv::distributeKeypointsByRegionSplitting(request(100, 100, 10), coincident, regions);
    EXPECT_LE(count, 1);
}

// A crowded level: every keypoint in a region's rectangle, in arrival order, in one region only;
// the single regions first; splitting stops once the regions reach the target (a split adds at
// most three). On a power-of-two rectangle with integer positions no quadrant edge rounds, so
// every keypoint inside is kept; the ones outside are not.
TEST(KeypointRegions, RegionSplittingOfACrowdedLevel)
{
    std::mt19937 generator(11);
    std::uniform_int_distribution<int> coordinate(-8, 135);
    std::set<std::pair<int, int>> taken;
    std::vector<KeyPoint> cloud;
    size_t inside = 0;
    while (cloud.size() < 700) {
        const int x = coordinate(generator), y = coordinate(generator);
        if (!taken.insert({x, y}).second)
            continue;
        cloud.push_back(at(float(x), float(y), float(cloud.size())));
        inside += x >= 0 && y >= 0 && x < 128 && y < 128 ? 1 : 0;
    }
    for (const int64_t target : {2, 37, 150, 400, 5000}) {
        SCOPED_TRACE(target);
        std::vector<KeypointRegion> regions;
        const int64_t count =
            bv::distributeKeypointsByRegionSplitting(request(128, 128, target), cloud, regions);
        ASSERT_EQ(count, int64_t(regions.size()));
        if (target <= int64_t(inside)) {
            EXPECT_GE(count, target);
            EXPECT_LE(count, target + 2);
        } else {
            EXPECT_EQ(count, int64_t(inside));
        }
        std::set<float> seen;
        bool severalSeen = false;
        for (const KeypointRegion& region : regions) {
            ASSERT_FALSE(region.keypoints.empty());
            if (region.keypoints.size() > 1)
                severalSeen = true;
            else
                EXPECT_FALSE(severalSeen) << "a single region after one of several";
            float previous = -1.0f;
            for (const KeyPoint& k : region.keypoints) {
                EXPECT_TRUE(region.contains(k.x, k.y)) << k.x << ", " << k.y;
                EXPECT_GT(k.response, previous) << "out of arrival order";
                previous = k.response;
                EXPECT_TRUE(seen.insert(k.response).second) << "in two regions";
            }
        }
        EXPECT_EQ(seen.size(), inside);
    }
}

TEST(KeypointRegions, GridSplittingInTheCallersStorage)
{
    std::vector<KeypointRegion> storage;
    std::vector<KeypointRegion*> output;
    bool failed = true;

    // 16 keypoints, one per cell of a 4 × 4 grid (N = 16): each its own region, row by row.
    std::vector<KeyPoint> spread;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            spread.push_back(at(10.0f + 20 * c, 10.0f + 20 * r, float(r * 4 + c)));
    ASSERT_EQ(bv::distributeKeypointsByGridSplitting(request(80, 80, 16), spread, storage, output,
                                                     failed),
              16);
    EXPECT_FALSE(failed);
    EXPECT_EQ(storage.size(), size_t(16 + 4 * 16 + 128));
    for (size_t i = 0; i < 16; ++i) {
        ASSERT_EQ(output[i]->keypoints.size(), 1u);
        EXPECT_EQ(output[i]->keypoints[0].response, float(i));
    }

    // Two keypoints in one cell are split apart; a third elsewhere stays single.
    const std::vector<KeyPoint> crowded = {at(5, 5), at(15, 15), at(70, 70)};
    ASSERT_EQ(bv::distributeKeypointsByGridSplitting(request(80, 80, 3), crowded, storage, output,
                                                     failed),
              3);
    EXPECT_FALSE(failed);
    for (KeypointRegion* r : output)
        EXPECT_EQ(r->keypoints.size(), 1u);

    // Coincident keypoints exhaust the storage: failure, with every region found still there.
    std::vector<KeyPoint> coincident(4, at(30, 30));
    coincident.push_back(at(70, 10));
    std::vector<KeypointRegion> small;
    const int64_t n = bv::distributeKeypointsByGridSplitting(request(80, 80, 6), coincident,
                                                             small, output, failed);
    EXPECT_TRUE(failed);
    EXPECT_EQ(small.size(), size_t(16 + 4 * 6 + 128));
    size_t held = 0;
    for (KeypointRegion* r : output)
        held += r->keypoints.size();
    EXPECT_EQ(n, 2);
    EXPECT_EQ(held, 5u);

    // A keypoint outside every cell is refused with the standard error.
    EXPECT_THROW(bv::distributeKeypointsByGridSplitting(request(80, 80, 4), {at(NAN, 3)}, storage,
                                                        output, failed),
                 std::out_of_range);
}

TEST(KeypointCellPyramid, SidesIsolationAndFillUp)
{
    std::unique_ptr<bv::KeypointCellPyramid> cells = bv::KeypointCellPyramid::create();
    EXPECT_TRUE(std::isnan(cells->width));
    std::vector<KeyPoint> out;
    cells->select({at(1, 1)}, 5, out); // before any reset: nothing
    EXPECT_TRUE(out.empty());

    cells->reset(0, 0, 640, 480);
    EXPECT_EQ(cells->levelSides(), (std::vector<int32_t>{2, 4, 8, 16, 32, 64}));

    struct Case {
        const char* name;
        std::vector<KeyPoint> input;
        int32_t n;
        std::vector<float> responses; // of the output, in order
    };
    const Case cases[] = {
        {"two keypoints in different coarse cells, upper row first", {at(500, 400, 7), at(10, 10, 9)},
         2, {9, 7}},
        // 50 then 40 in one finest cell: the first stays alone on its path and is taken as
        // isolated before the keypoint elsewhere; 40 then 50: the replacement counts twice, so
        // the keypoint elsewhere comes first and 50 through the fill-up.
        {"50 then 40: isolated step", {at(3, 3, 50), at(4, 4, 40), at(600, 400, 10)}, 2, {50, 10}},
        {"40 then 50: fill-up", {at(3, 3, 40), at(4, 4, 50), at(600, 400, 10)}, 2, {10, 50}},
        {"outside the area ignored", {at(700, 10, 90), at(10, -1, 90), at(10, 10, 5)}, 3, {5}},
        {"N = 0 gives nothing", {at(10, 10, 5)}, 0, {}},
        {"more isolated keypoints than room: strongest first",
         {at(10, 10, 5), at(600, 10, 9), at(10, 400, 7), at(600, 400, 8)}, 2, {9, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cells->select(c.input, c.n, out);
        ASSERT_EQ(out.size(), c.responses.size());
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(out[i].response, c.responses[i]) << i;
    }
    // The 50 is the first keypoint in one case and the second in the other.
    cells->select({at(3, 3, 40), at(4, 4, 50)}, 1, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].x, 4.0f);

    // Width 20: one level of side 2, so only the fill-up runs: by response, strongest first.
    cells->reset(0, 0, 20, 20);
    EXPECT_EQ(cells->levelSides(), (std::vector<int32_t>{2}));
    cells->select({at(2, 2, 5), at(15, 2, 8), at(2, 15, 6), at(3, 3, 4)}, 2, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].response, 8.0f);
    EXPECT_EQ(out[1].response, 6.0f);

    // A dense random level: at most N, no keypoint twice, every one from the input.
    cells->reset(0, 0, 640, 480);
    std::mt19937 rng(3);
    std::vector<KeyPoint> many;
    for (int i = 0; i < 3000; ++i)
        many.push_back(at(float(rng() % 64000) / 100, float(rng() % 48000) / 100,
                          float(rng() % 200)));
    cells->select(many, 500, out);
    EXPECT_EQ(out.size(), 500u);
    std::set<std::pair<float, float>> seen;
    for (const KeyPoint& k : out)
        EXPECT_TRUE(seen.insert({k.x, k.y}).second);
}

} // namespace
