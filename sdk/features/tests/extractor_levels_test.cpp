// The keypoint extractor's level steps: budgets, the detection grid, single- and two-pass
// detection with the mask and the score image, prior matching and the merge of re-found keypoints.

#include "FeatureTestImages.h"

#include "features/descriptors/RotatedBrief.h"
#include "features/extractor/KeypointExtractor.h"
#include "features/keypoints/KeypointResponse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <tuple>
#include <random>
#include <string>

namespace {

using bv::KeyPoint;
using bv::KeypointExtractor;

TEST(KeypointExtractorLevels, BudgetsAsOneTable)
{
    const struct {
        int32_t n;
        double factor;
        int32_t levels;
        std::vector<int32_t> budgets;
    } cases[] = {
        {1000, 1.2, 8, {217, 181, 151, 126, 105, 87, 73, 60}},
        {1000, 1.2, 1, {1000}},
        {7, 1.2, 8, {2, 1, 1, 1, 1, 1, 1, 0}}, // the shares exceed 7: the last gets 0
        {0, 1.2, 3, {0, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KeypointExtractor::levelBudgets(c.n, c.factor, c.levels), c.budgets) << c.n;
}

TEST(KeypointExtractorLevels, DetectionGridAsOneTable)
{
    const struct {
        int32_t width, height, border;
        bool made;
        bv::DetectionGrid grid;
    } cases[] = {
        {100, 80, 19, true, {16, 16, 68, 48, 3, 2, 23, 24}},
        {640, 480, 19, true, {16, 16, 608, 448, 21, 15, 29, 30}},
        {38, 200, 19, false, {}},
        {39, 39, 19, true, {16, 16, 7, 7, 1, 1, 7, 7}},
    };
    for (const auto& c : cases) {
        bv::DetectionGrid g;
        ASSERT_EQ(bv::DetectionGrid::make(c.width, c.height, c.border, g), c.made) << c.width;
        if (!c.made)
            continue;
        EXPECT_EQ(g.originX, c.grid.originX);
        EXPECT_EQ(g.originY, c.grid.originY);
        EXPECT_EQ(g.width, c.grid.width);
        EXPECT_EQ(g.height, c.grid.height);
        EXPECT_EQ(g.columns, c.grid.columns) << c.width;
        EXPECT_EQ(g.rows, c.grid.rows) << c.width;
        EXPECT_EQ(g.cellWidth, c.grid.cellWidth) << c.width;
        EXPECT_EQ(g.cellHeight, c.grid.cellHeight) << c.width;
    }
    bv::DetectionGrid g;
    bv::DetectionGrid::make(100, 80, 19, g);
    EXPECT_EQ(g.cellOf(16, 16), 0);
    EXPECT_EQ(g.cellOf(39, 16), 1);
    EXPECT_EQ(g.cellOf(80, 60), 5);
}

// A 100 × 80 level: a strong square (contrast 150) and a weak one (contrast 14) in cell 0, a weak
// square in cell 1, nothing in cell 2.
std::shared_ptr<CameraImage> twoCellImage()
{
    const int w = 100, h = 80;
    std::vector<uint8_t> px(size_t(w) * h, 50);
    const auto square = [&](int x0, int y0, int side, uint8_t value) {
        for (int y = y0; y < y0 + side; ++y)
            for (int x = x0; x < x0 + side; ++x)
                px[size_t(y) * w + x] = value;
    };
    square(20, 20, 6, 200);
    square(30, 30, 6, 64);
    square(45, 24, 6, 64);
    // Softened by a 3 × 3 binomial filter, so that neighbouring corner scores differ (a sharp
    // corner ties with its neighbours under strict suppression).
    std::vector<uint8_t> soft(px);
    for (int y = 1; y + 1 < h; ++y)
        for (int x = 1; x + 1 < w; ++x) {
            int sum = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    sum += (2 - std::abs(dx)) * (2 - std::abs(dy)) * px[size_t(y + dy) * w + x + dx];
            soft[size_t(y) * w + x] = uint8_t(sum / 16);
        }
    auto image = std::make_shared<CameraImage>();
    featuretest::fillCameraImage(*image, soft, w, h);
    return image;
}

bv::PyramidLevel levelOf(const std::shared_ptr<CameraImage>& image)
{
    bv::PyramidLevel level;
    level.image = image;
    level.smoothed = image;
    return level;
}

TEST(KeypointExtractorLevels, SingleAndTwoPassDetectionMaskAndScores)
{
    const bv::PyramidLevel level = levelOf(twoCellImage());
    bv::DetectionGrid grid;
    bv::DetectionGrid::make(100, 80, 19, grid);
    for (bool singlePass : {true, false}) {
        SCOPED_TRACE(singlePass ? "single pass" : "two passes");
        KeypointExtractor::Settings s;
        s.singlePassDetection = singlePass;
        const KeypointExtractor extractor(s, nullptr);
        std::vector<KeyPoint> found, refound;
        extractor.detectLevel(level, {}, 100, 0, found, refound, nullptr);
        int strongInCell0 = 0, weakInCell0 = 0, weakInCell1 = 0, elsewhere = 0;
        for (const KeyPoint& k : found) {
            const int cell = grid.cellOf(k.x, k.y);
            const bool strong = k.response >= 20;
            strongInCell0 += cell == 0 && strong;
            weakInCell0 += cell == 0 && !strong;
            weakInCell1 += cell == 1 && !strong && k.response >= 7;
            elsewhere += cell != 0 && cell != 1;
            EXPECT_TRUE(k.x >= 19 && k.x < 81 && k.y >= 19 && k.y < 61);
        }
        EXPECT_GT(strongInCell0, 0);
        EXPECT_EQ(weakInCell0, 0);
        EXPECT_GT(weakInCell1, 0);
        EXPECT_EQ(elsewhere, 0);
        for (size_t i = 1; i < found.size(); ++i)
            EXPECT_GE(found[i - 1].response, found[i].response); // sorted, strongest first

        // A mask refusing everything empties the level; the mask sees level-0 positions.
        bv::PyramidLevel scaled = level;
        scaled.scaleX = scaled.scaleY = 2.0f;
        int asked = 0;
        extractor.detectLevel(scaled, [&](float x, float y) {
            ++asked;
            EXPECT_TRUE(x >= 38 && x < 162 && y >= 38 && y < 122) << x << ", " << y;
            return false;
        }, 100, 0, found, refound, nullptr);
        EXPECT_TRUE(found.empty());
        EXPECT_GT(asked, 0);
    }

    // Without the cull (cell-pyramid selection) the weak square of cell 0 is there.
    KeypointExtractor::Settings uncut;
    uncut.cellPyramidSelection = true;
    std::vector<KeyPoint> all, none;
    KeypointExtractor(uncut, nullptr).detectLevel(level, {}, 100, 0, all, none, nullptr);
    int weakInCell0 = 0;
    for (const KeyPoint& k : all)
        weakInCell0 += grid.cellOf(k.x, k.y) == 0 && k.response < 20;
    EXPECT_GT(weakInCell0, 0);

    // Cull directly: a weak corner (10 under 20) goes only from a cell with a strong one.
    KeypointExtractor::Settings s;
    std::vector<KeyPoint> list = {KeyPoint(20, 20, 7, -1, 10), KeyPoint(25, 25, 7, -1, 20),
                                  KeyPoint(45, 20, 7, -1, 10), KeyPoint(30, 30, 7, -1, NAN)};
    bv::cullWeakCornersInStrongCells(s, *level.image, list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].x, 45.0f); // the last moved into the first's place, then examined
    EXPECT_EQ(list[1].x, 25.0f);

    // Score image: zeros except a 5 at (b, b) and a 9 in the border margin: one keypoint.
    bv::PyramidLevel scored = level;
    scored.scores = std::make_shared<CameraImage>();
    featuretest::fillCameraImage(*scored.scores, std::vector<uint8_t>(100 * 80, 0), 100, 80);
    scored.scores->pixels.data()[19 * 100 + 19] = 5;
    scored.scores->pixels.data()[19 * 100 + 18] = 9;
    scored.scores->pixels.data()[61 * 100 + 40] = 9;
    KeypointExtractor::Settings fromScores;
    fromScores.singlePassDetection = true;
    fromScores.cellPyramidSelection = true; // no culling: the score keypoint alone
    std::vector<KeyPoint> found, refound;
    KeypointExtractor(fromScores, nullptr).detectLevel(scored, {}, 10, 0, found, refound, nullptr);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].x, 19.0f);
    EXPECT_EQ(found[0].y, 19.0f);
    EXPECT_EQ(found[0].response, 5.0f);
    EXPECT_EQ(found[0].size, 7.0f);
    EXPECT_EQ(found[0].angle, -1.0f);

    // A level no larger than twice the border has no corners.
    bv::PyramidLevel tiny = levelOf(std::make_shared<CameraImage>());
    featuretest::fillCameraImage(*tiny.image, std::vector<uint8_t>(38 * 38, 9), 38, 38);
    KeypointExtractor(s, nullptr).detectLevel(tiny, {}, 10, 0, found, refound, nullptr);
    EXPECT_TRUE(found.empty());
}

// A textured level and candidates on it, with their descriptors as the prior matching makes them.
struct PriorFixture {
    std::shared_ptr<CameraImage> image = std::make_shared<CameraImage>();
    std::vector<KeyPoint> candidates;
    std::vector<std::vector<uint8_t>> rows;
    KeypointExtractor::Settings settings;

    PriorFixture()
    {
        const int side = 160;
        std::vector<uint8_t> px(size_t(side) * side);
        std::mt19937 rng(5);
        for (uint8_t& p : px)
            p = uint8_t(rng() & 0xFF);
        featuretest::fillCameraImage(*image, px, side, side);
        std::vector<bv::PatternPoint> pattern;
        bv::makeDescriptorPattern(0, 31, 2, 32, pattern);
        for (int i = 0; i < 6; ++i) {
            KeyPoint k(30.0f + 20 * i, 40.0f + 10 * i, 7, -1, float(10 + i));
            k.angle = bv::intensityCentroidAngle(*image, k.x, k.y);
            std::vector<uint8_t> row(32);
            bv::computeRotatedBriefDescriptor(k, *image, pattern, row.data(), 32, 2);
            candidates.push_back(k);
            rows.push_back(row);
        }
    }

    // A prior of keypoints (octave, the candidate it is predicted at, bits flipped).
    bv::KeypointPrior prior(const std::vector<std::tuple<int, int, int>>& entries,
                            float scale = 1.0f) const
    {
        bv::KeypointPrior p;
        p.descriptors.allocate(32, int32_t(entries.size()), 1);
        for (size_t k = 0; k < entries.size(); ++k) {
            const auto [octave, at, flips] = entries[k];
            KeyPoint kp;
            kp.octave = octave;
            p.keypoints.push_back(kp);
            std::vector<uint8_t> row = rows[size_t(at)];
            for (int b = 0; b < flips; ++b)
                row[size_t(b / 8)] ^= uint8_t(1 << (b % 8));
            std::memcpy(p.descriptors.pixels.data() + k * 32, row.data(), 32);
            // Level position x is (x + 0.5) × scale in level-0 pixels.
            p.predictedPositions.push_back({(candidates[size_t(at)].x + 0.5f) * scale,
                                            (candidates[size_t(at)].y + 0.5f) * scale});
        }
        return p;
    }

    std::vector<KeyPoint> match(const bv::KeypointPrior& p, int level, float scale = 1.0f) const
    {
        std::vector<KeyPoint> c = candidates, refound;
        for (KeyPoint& k : c)
            k.angle = -1;
        KeypointExtractor::matchPriorOnLevel(settings, level, *image, scale, scale, p, c,
                                             refound);
        return refound;
    }
};

TEST(KeypointExtractorLevels, PriorMatching)
{
    const PriorFixture f;
    // Octave 3 is tried on levels 2 to 4 only.
    for (int level = 0; level <= 6; ++level)
        EXPECT_EQ(f.match(f.prior({{3, 2, 0}}), level).size(), level >= 2 && level <= 4 ? 1u : 0u)
            << level;
    // Hamming distance 79 is kept, 80 refused.
    const std::vector<KeyPoint> at79 = f.match(f.prior({{0, 1, 79}}), 0);
    ASSERT_EQ(at79.size(), 1u);
    EXPECT_EQ(at79[0].x, f.candidates[1].x);
    EXPECT_EQ(at79[0].angle, f.candidates[1].angle); // the angle the matching computed
    EXPECT_TRUE(f.match(f.prior({{0, 1, 80}}), 0).empty());
    // Two priors whose best is the same candidate keep it once; a candidate out of the search
    // radius is not compared (the prior at candidate 4 does not see candidate 0).
    EXPECT_EQ(f.match(f.prior({{0, 3, 0}, {0, 3, 5}}), 0).size(), 1u);
    // Several priors: the re-found list comes in candidate order.
    const std::vector<KeyPoint> two = f.match(f.prior({{1, 4, 0}, {1, 0, 0}}), 1);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].x, f.candidates[0].x);
    EXPECT_EQ(two[1].x, f.candidates[4].x);
    // Positions are taken to the level by its scale.
    EXPECT_EQ(f.match(f.prior({{2, 5, 0}}, 1.44f), 2, 1.44f).size(), 1u);
    // An empty prior finds nothing.
    EXPECT_TRUE(f.match(f.prior({}), 0).empty());
}

TEST(KeypointExtractorLevels, MergingRefoundKeypoints)
{
    std::vector<KeyPoint> selected;
    for (int i = 0; i < 10; ++i)
        selected.emplace_back(10.0f * i, 5, 7, -1, float(100 - i)); // weakest last
    std::vector<std::vector<KeyPoint>> refound(2);
    refound[1] = {KeyPoint(90.3f, 5, 7, -1, 1), KeyPoint(300, 300, 7, -1, 2),
                  KeyPoint(400, 400, 7, -1, 3)};
    std::vector<KeyPoint> merged = selected;
    bv::mergeRefoundKeypoints(refound, 1, merged);
    ASSERT_EQ(merged.size(), 10u);
    // The one within 0.3 pixels keeps its selected twin (the weakest, 91); the two others
    // replace the two weakest of the rest (92 and 93).
    EXPECT_EQ(merged[9].x, 90.0f);
    EXPECT_EQ(merged[8].x, 300.0f);
    EXPECT_EQ(merged[7].x, 400.0f);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(merged[size_t(i)].x, 10.0f * i);

    // As many re-found as selected: the re-found ones alone.
    std::vector<KeyPoint> five(selected.begin(), selected.begin() + 5);
    refound[0] = std::vector<KeyPoint>(5, KeyPoint(1, 2, 7, -1, 0));
    bv::mergeRefoundKeypoints(refound, 0, five);
    ASSERT_EQ(five.size(), 5u);
    for (const KeyPoint& k : five)
        EXPECT_EQ(k.x, 1.0f);
    // Nothing re-found, or no lists: unchanged.
    refound[0].clear();
    std::vector<KeyPoint> same = selected;
    bv::mergeRefoundKeypoints(refound, 0, same);
    bv::mergeRefoundKeypoints({}, 0, same);
    EXPECT_EQ(same.size(), 10u);
    EXPECT_EQ(same[9].x, 90.0f);
}

} // namespace
