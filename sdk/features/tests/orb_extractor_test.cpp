// The pyramid ORB extractor: budgets, given keypoints, gravity orientation, the predicate, the
// quadtree, bad input, matching under rotation against OpenCV's ORB, gravity-oriented
// descriptors of a rolled camera, and levels run on a worker pool giving the serial output.

#include "FeatureTestImages.h"

#include "base/Exception.h"
#include "base/threads/ThreadPool.h"
#include "features/orb/OrbFeatureExtractor.h"
#include "frames/camera/CameraModel.h"
#include "kvtest/SyntheticImages.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <bitset>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <numeric>
#include <random>

namespace {

using bv::KeyPoint;
using bv::OrbFeatureExtractor;

// Stands for an absent gravity vector in the calls below: one NaN component is enough to make the
// extractor use centroid angles.
const float kOrbNaN = std::numeric_limits<float>::quiet_NaN();
constexpr int kOrbWidth = 640;
constexpr int kOrbHeight = 480;

// The shared textured input of the extractor tests, with a pinhole camera in its metadata.
const CameraImage& texturedInput()
{
    // Built once, on the first call, and then shared by the tests in this program, so nobody may
    // modify it. A test that needs other metadata copies it first, as the per-keypoint gravity
    // case does.
    static CameraImage image = [] {
        CameraImage i;
        featuretest::fillCameraImage(i, kvtest::cornerTexture(kOrbWidth, kOrbHeight, 7),
                                     kOrbWidth, kOrbHeight);
        i.metadata.intrinsics = featuretest::pinhole(kOrbWidth, kOrbHeight, 400);
        return i;
    }();
    return image;
}

const uint8_t* descriptorRow(const CameraImage& descriptors, size_t row)
{
    // Rows are stepped by stride, not by width, because a CameraImage may pad its rows.
    return descriptors.pixels.data() + row * size_t(descriptors.stride);
}

// Counts the differing bits of two descriptors: XOR leaves a 1 where they differ, so bytes 1010
// and 0110 give 1100, a distance of 2. Both pointers must have kDescriptorBytes readable bytes.
int hamming(const uint8_t* a, const uint8_t* b)
{
    int bits = 0;
    for (int i = 0; i < OrbFeatureExtractor::kDescriptorBytes; ++i)
        bits += int(std::bitset<8>(uint8_t(a[i] ^ b[i])).count());
    return bits;
}

// Keeps the order of the keypoints, so comparing two results with EXPECT_EQ checks the count, the
// order and the exact float values together. A NaN angle would make such a comparison fail even
// against itself.
std::vector<float> anglesOf(const std::vector<KeyPoint>& keypoints)
{
    std::vector<float> angles;
    for (const KeyPoint& k : keypoints)
        angles.push_back(k.angle);
    return angles;
}

OrbFeatureExtractor::Parameters orbParameters(int nfeatures)
{
    OrbFeatureExtractor::Parameters p;
    p.nfeatures = nfeatures;
    return p;
}

// Each entry pairs parameters with a check that gets a fresh extractor built from them. The checks
// return void, as ASSERT_ macros require, and a failing ASSERT_ leaves only its own lambda, so the
// later entries still run.
TEST(OrbFeatureExtractor, BehaviourAsOneTable)
{
    const CameraImage& input = texturedInput();
    struct Case {
        const char* name;
        OrbFeatureExtractor::Parameters parameters;
        std::function<void(const OrbFeatureExtractor&)> check;
    };
    // Three features over eight levels is chosen so that rounding yields a level with budget 0
    // between levels that have some. The check for this entry relies on exactly that split.
    OrbFeatureExtractor::Parameters quadtree = orbParameters(3);
    quadtree.useQuadtree = true;
    quadtree.quadtreeCapacity = 1;
    quadtree.quadtreeDepth = 5;
    OrbFeatureExtractor::Parameters perKeypoint = orbParameters(300);
    perKeypoint.perKeypointGravity = true;
    OrbFeatureExtractor::Parameters offset = orbParameters(200);
    offset.gravityAngleOffset = 37.5f;

    const Case cases[] = {
        {"1000 features, scale 1.2, 8 levels: geometric budgets summing to 1000",
         orbParameters(1000),
         [&](const OrbFeatureExtractor& orb) {
             const std::vector<int32_t> b = OrbFeatureExtractor::levelBudgets(1000, 1.2f, 8);
             ASSERT_EQ(b.size(), 8u);
             EXPECT_EQ(std::accumulate(b.begin(), b.end(), 0), 1000);
             // The budgets form a geometric series with ratio 1/1.2 whose sum is 1000, so the
             // first term is 166.67 / 0.7674 = 217.2, followed by 181.0, 150.8 and so on.
             const double f = 1 / 1.2, first = 1000 * (1 - f) / (1 - std::pow(f, 8));
             // The loop leaves out level 7, which takes what rounding left over: levels 0 to 6
             // round to 217, 181, 151, 126, 105, 87 and 73, together 940, so the last gets 60.
             for (int k = 0; k < 7; ++k)
                 EXPECT_NEAR(b[size_t(k)], first * std::pow(f, k), 0.5) << "level " << k;
             // With a single level there is no series to share out, and that level takes the whole
             // budget.
             EXPECT_EQ(OrbFeatureExtractor::levelBudgets(77, 1.5f, 1),
                       std::vector<int32_t>{77});
             std::vector<KeyPoint> kps;
             CameraImage d;
             orb.detectAndCompute(input, kps, d);
             ASSERT_GT(kps.size(), 500u);
             EXPECT_LE(kps.size(), 1000u);
             // Row i of the descriptor image belongs to keypoint i, so the height must equal the
             // keypoint count.
             ASSERT_EQ(size_t(d.height), kps.size());
             EXPECT_EQ(d.width, OrbFeatureExtractor::kDescriptorBytes);
             std::vector<int> perLevel(8, 0);
             int lastOctave = 0;
             for (const KeyPoint& k : kps) {
                 // This has to be an ASSERT, since the octave indexes perLevel a few lines below.
                 ASSERT_TRUE(k.octave >= 0 && k.octave < 8);
                 EXPECT_GE(k.octave, lastOctave); // appended level by level
                 lastOctave = k.octave;
                 ++perLevel[size_t(k.octave)];
                 const float scale = float(std::pow(1.2, k.octave));
                 EXPECT_FLOAT_EQ(k.levelScale, scale);
                 // The size is the patch of 31 level pixels expressed in input pixels: at octave 2
                 // the scale is 1.44 and the size 44.64.
                 EXPECT_FLOAT_EQ(k.size, 31 * scale);
                 // Keypoints keep 31 input pixels away from the border at every level. The upper
                 // bound allows one more level pixel for rounding, so x may reach 610 at octave 0
                 // and about 612.6 at octave 7.
                 EXPECT_TRUE(k.x >= 31 && k.x <= kOrbWidth - 31 + scale && k.y >= 31 &&
                             k.y <= kOrbHeight - 31 + scale);
             }
             // A level may find fewer corners than its budget but never exceeds it, and unused
             // budget does not pass to another level.
             for (int k = 0; k < 8; ++k)
                 EXPECT_LE(perLevel[size_t(k)], b[size_t(k)]) << "level " << k;
         }},
        {"given keypoints come back in input order, unmoved, with detection's descriptors",
         orbParameters(400),
         [&](const OrbFeatureExtractor& orb) {
             std::vector<KeyPoint> detected;
             CameraImage detectedRows;
             orb.detectAndCompute(input, detected, detectedRows);
             ASSERT_GT(detected.size(), 100u);
             std::vector<size_t> order(detected.size());
             std::iota(order.begin(), order.end(), 0);
             // A fixed seed keeps the permutation the same from run to run. Shuffling mixes the
             // octaves, so an implementation that grouped the keypoints by level without restoring
             // their order would be noticed.
             std::shuffle(order.begin(), order.end(), std::mt19937(3));
             std::vector<KeyPoint> given;
             for (size_t i : order)
                 given.push_back(detected[i]);
             CameraImage rows;
             // The list passed in is also the output, so the originals stay in `detected` for
             // comparison. Entry j of `given` corresponds to entry order[j] of `detected`, and the
             // same holds for the descriptor rows.
             orb.compute(input, given, rows);
             ASSERT_EQ(given.size(), order.size());
             ASSERT_EQ(size_t(rows.height), order.size());
             for (size_t j = 0; j < order.size(); ++j) {
                 const KeyPoint& before = detected[order[j]];
                 // Positions get a small tolerance, while octave and angle must match exactly. A
                 // different angle would turn the sampling pattern and change the descriptor.
                 EXPECT_NEAR(given[j].x, before.x, 1e-3f);
                 EXPECT_NEAR(given[j].y, before.y, 1e-3f);
                 EXPECT_EQ(given[j].octave, before.octave);
                 EXPECT_EQ(given[j].angle, before.angle);
                 EXPECT_EQ(std::memcmp(descriptorRow(rows, j), descriptorRow(detectedRows, order[j]),
                                       32),
                           0)
                     << "keypoint " << j;
             }
         }},
        {"a NaN gravity component falls back to centroid angles", orbParameters(300),
         [&](const OrbFeatureExtractor& orb) {
             std::vector<KeyPoint> plain, nanGravity;
             orb.detect(input, plain, {kOrbNaN, kOrbNaN, kOrbNaN});
             // The x and y components alone would be enough for a uniform angle, so this shows
             // that a NaN in z is not ignored.
             orb.detect(input, nanGravity, {0, 1, kOrbNaN});
             ASSERT_FALSE(plain.empty());
             EXPECT_EQ(anglesOf(plain), anglesOf(nanGravity));
             // A spread above 90 degrees shows that the angles follow the image content. If both
             // runs had produced one uniform angle, the equality above would hold just as well.
             const auto range = std::minmax_element(plain.begin(), plain.end(),
                                                    [](auto& a, auto& b) { return a.angle < b.angle; });
             EXPECT_GT(range.second->angle - range.first->angle, 90.0f);
         }},
        {"gravity (0, 1, 0) without per-keypoint gravity gives every angle the offset", offset,
         [&](const OrbFeatureExtractor& orb) {
             std::vector<KeyPoint> kps;
             orb.detect(input, kps, {0, 1, 0});
             ASSERT_FALSE(kps.empty());
             for (const KeyPoint& k : kps)
                 EXPECT_FLOAT_EQ(k.angle, 37.5f);
             // The uniform angle is measured from straight down in the image, so the z component
             // plays no part. The result here is 37.5 - 90 = -52.5, which is not wrapped into 0 to
             // 360. Reusing the list also shows that detect replaces its old content, as leftover
             // angles of 37.5 would fail.
             orb.detect(input, kps, {1, 0, 0.3f}); // gravity to the right: offset − 90
             for (const KeyPoint& k : kps)
                 EXPECT_FLOAT_EQ(k.angle, 37.5f - 90);
         }},
        {"per-keypoint gravity points along the projected gravity", perKeypoint,
         [&](const OrbFeatureExtractor& orb) {
             const BVVector3<float> g{0.3f, 0.8f, 0.5f};
             std::vector<KeyPoint> kps;
             orb.detect(input, kps, g);
             ASSERT_GT(kps.size(), 100u);
             const KV::Intrinsics& in = input.metadata.intrinsics;
             // Both start outside the range of atan2 in degrees, -180 to 180, so the first
             // keypoint replaces each of them.
             float lowest = 360, highest = -360;
             for (const KeyPoint& k : kps) {
                 // The keypoint's pixel (index coordinates of the input) and where the point at
                 // depth 3 on its ray, moved by gravity, projects.
                 const double x = k.x - 0.5, y = k.y - 0.5;
                 // The ray is scaled to depth 3, shifted by g and projected again at depth 3.5.
                 // For a keypoint at the principal point the shift is (0.3, 0.8) / 3.5 times the
                 // focal lengths, which for equal focal lengths points at atan2(0.8, 0.3), about
                 // 69.4 degrees.
                 const double X = (x - in.cx) / in.fx * 3 + g.x, Y = (y - in.cy) / in.fy * 3 + g.y;
                 const double u = in.fx * X / (3 + g.z) + in.cx, v = in.fy * Y / (3 + g.z) + in.cy;
                 // This is the plain image angle, with x to the right and y down, so straight down
                 // reads 90 here.
                 const double expected = std::atan2(v - y, u - x) * 180 / M_PI;
                 // Level pixels are rounded sizes of the input's, so upper levels differ a little.
                 EXPECT_NEAR(k.angle, expected, k.octave == 0 ? 1e-3 : 1.0) << k.x << ", " << k.y;
                 lowest = std::min(lowest, k.angle);
                 highest = std::max(highest, k.angle);
             }
             EXPECT_GT(highest - lowest, 5.0f); // varies across the image

             // Without intrinsics there is no image of gravity: centroid angles.
             CameraImage bare;
             // The shared input must keep its intrinsics for the other tests, so they are cleared
             // on a copy. Both runs below use that copy and differ only in the gravity given.
             bare.copyFrom(input);
             bare.metadata.intrinsics = KV::Intrinsics();
             std::vector<KeyPoint> fallback, plain;
             orb.detect(bare, fallback, g);
             orb.detect(bare, plain, {kOrbNaN, 0, 0});
             EXPECT_EQ(anglesOf(fallback), anglesOf(plain));
         }},
        {"the predicate empties its region", orbParameters(500),
         [&](const OrbFeatureExtractor& orb) {
             std::vector<KeyPoint> all, right;
             orb.detect(input, all, {kOrbNaN, kOrbNaN, kOrbNaN});
             // Keypoint coordinates put pixel centres at +0.5, so column index 320 has k.x = 320.5
             // and counts as right. This lines up with the predicate below, which keeps x from 320
             // on.
             const auto onLeft = [](const KeyPoint& k) { return k.x < kOrbWidth / 2 + 0.5f; };
             // Without a fair number of corners on the left to begin with, finding none there
             // later would prove nothing.
             ASSERT_GT(std::count_if(all.begin(), all.end(), onLeft), 50);
             int asked = 0;
             orb.detect(input, right, {kOrbNaN, kOrbNaN, kOrbNaN}, [&](float x, float y) {
                 ++asked;
                 // The predicate is asked in input pixels whatever the level. The two extra pixels
                 // leave room for positions on coarse levels that scale back to slightly beyond
                 // the edge.
                 EXPECT_TRUE(x >= 0 && x < kOrbWidth + 2 && y >= 0 && y < kOrbHeight + 2);
                 return x >= kOrbWidth / 2;
             });
             EXPECT_GT(asked, 0);
             ASSERT_FALSE(right.empty());
             EXPECT_EQ(std::count_if(right.begin(), right.end(), onLeft), 0);
         }},
        {"with the quadtree a level of budget 0 ends detection; the tree spreads keypoints",
         quadtree,
         [&](const OrbFeatureExtractor& orb) {
             // The series starts at 3 * 0.1667 / 0.7674 = 0.65, then 0.54 and 0.45, which round to
             // 1, 1 and 0. Levels 3 to 6 are smaller still and get 0, so the last level receives
             // the remainder 3 - 2 = 1.
             const std::vector<int32_t> b = OrbFeatureExtractor::levelBudgets(3, 1.2f, 8);
             ASSERT_EQ(b[0], 1);
             ASSERT_EQ(b[1], 1);
             ASSERT_EQ(b[2], 0);
             ASSERT_EQ(b[7], 1);
             std::vector<KeyPoint> spread;
             orb.detect(input, spread, {kOrbNaN, kOrbNaN, kOrbNaN});
             // One keypoint each from levels 0 and 1. The budget of 1 on level 7 stays unused,
             // because detection stopped at level 2.
             ASSERT_EQ(spread.size(), 2u);
             for (const KeyPoint& k : spread)
                 EXPECT_LT(k.octave, 2);
             // Culling by response alone lets the last level take its remainder.
             OrbFeatureExtractor::Parameters culled = orb.parameters();
             culled.useQuadtree = false;
             std::vector<KeyPoint> best;
             OrbFeatureExtractor(culled).detect(input, best, {kOrbNaN, kOrbNaN, kOrbNaN});
             EXPECT_TRUE(std::any_of(best.begin(), best.end(),
                                     [](const KeyPoint& k) { return k.octave == 7; }));

             // Capacity 1 and depth 5: no two keypoints share a cell of the depth-5 grid.
             OrbFeatureExtractor::Parameters dense = orb.parameters();
             dense.nfeatures = 2000;
             std::vector<KeyPoint> kps;
             OrbFeatureExtractor(dense).detect(input, kps, {kOrbNaN, kOrbNaN, kOrbNaN});
             ASSERT_GT(kps.size(), 100u);
             // Five halvings split the width into 2^5 = 32 cells of 20 pixels. The same 20 pixels
             // serve for y, giving 24 rows over the height of 480.
             const float cell = float(kOrbWidth) / 32;
             // The insert reports false for a cell that is already taken. A keypoint at x = 50.5
             // has index 50 and falls in column 2; the int conversion truncates, which equals
             // rounding down since the indices are not negative.
             std::set<std::pair<int, int>> cells;
             for (const KeyPoint& k : kps)
                 EXPECT_TRUE(cells.insert({int((k.x - 0.5f) / cell), int((k.y - 0.5f) / cell)}).second)
                     << k.x << ", " << k.y;
         }},
        {"an empty image gives nothing", orbParameters(500),
         [&](const OrbFeatureExtractor& orb) {
             CameraImage empty;
             // The list starts with an entry so that the check sees detection clear it rather than
             // merely add nothing. Gravity and a predicate are passed too, so those options also
             // meet the empty image.
             std::vector<KeyPoint> kps{KeyPoint(1, 2, 3, 4, 5)};
             CameraImage d;
             orb.detectAndCompute(empty, kps, d, {0, 1, 0}, [](float, float) { return true; });
             EXPECT_TRUE(kps.empty());
             EXPECT_EQ(d.height, 0);
             // Describing given keypoints on nothing keeps them and gives zero rows.
             std::vector<KeyPoint> given{KeyPoint(10, 10, 31, 0, 1)};
             // Detection and description differ here: detection empties the list, whereas compute
             // must keep one row per given keypoint so that rows and keypoints stay paired.
             orb.compute(empty, given, d);
             ASSERT_EQ(given.size(), 1u);
             ASSERT_EQ(d.height, 1);
             EXPECT_EQ(std::count(d.pixels.data(), d.pixels.data() + 32, 0), 32);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The temporary extractor lives until the check returns, so a check must not keep a
        // reference to it.
        c.check(OrbFeatureExtractor(c.parameters));
    }
}

TEST(OrbFeatureExtractor, RejectsBadParametersAndInput)
{
    // Each change is applied to fresh default parameters, so exactly one value is out of range at
    // a time. For example, firstLevel 8 is one past the last of the eight default levels, 0 to 7.
    const struct {
        const char* name;
        std::function<void(OrbFeatureExtractor::Parameters&)> change;
    } bad[] = {
        {"negative nfeatures", [](auto& p) { p.nfeatures = -1; }},
        {"scale 1", [](auto& p) { p.scaleFactor = 1; }},
        {"NaN scale", [](auto& p) { p.scaleFactor = kOrbNaN; }},
        {"no levels", [](auto& p) { p.nlevels = 0; }},
        {"negative edge", [](auto& p) { p.edgeThreshold = -1; }},
        {"first level beyond the levels", [](auto& p) { p.firstLevel = 8; }},
        {"wtaK 5", [](auto& p) { p.wtaK = 5; }},
        {"patch 1", [](auto& p) { p.patchSize = 1; }},
        {"infinite offset", [](auto& p) { p.gravityAngleOffset = INFINITY; }},
    };
    for (const auto& c : bad) {
        OrbFeatureExtractor::Parameters p;
        c.change(p);
        // Validation happens in the constructor. The braces matter: with parentheses the statement
        // would declare a new variable p instead of building an extractor from the existing one.
        EXPECT_THROW(OrbFeatureExtractor{p}, bv::exception) << c.name;
    }

    // A buffer that cannot hold the rows it claims is refused; keypoints outside the image, at
    // NaN or with NaN angles are described without reading outside memory.
    const OrbFeatureExtractor orb{OrbFeatureExtractor::Parameters()};
    CameraImage shortImage;
    shortImage.allocate8bit(64, 64);
    // The buffer was allocated for 64 rows, so claiming 65 makes the last row lie past its end.
    // The extractor has to notice this from the buffer size before it reads any pixels.
    shortImage.height = 65;
    std::vector<KeyPoint> kps;
    CameraImage d;
    EXPECT_THROW(orb.detectAndCompute(shortImage, kps, d), bv::exception);

    const CameraImage& input = texturedInput();
    std::vector<KeyPoint> corners;
    orb.detect(input, corners, {kOrbNaN, kOrbNaN, kOrbNaN});
    ASSERT_FALSE(corners.empty());
    // A detected corner is used as the position because it has texture and enough room around it
    // to yield a descriptor that is not all zeros.
    const float cx = corners[0].x, cy = corners[0].y;
    // In row order: left of the image, NaN position, far outside, a real corner with a NaN angle,
    // the same corner with angle 0, and a point almost at the image corner. Row 5 has no expected
    // content; it only has to be processed without failing.
    std::vector<KeyPoint> odd{KeyPoint(-50, 10, 31, 0, 1), KeyPoint(kOrbNaN, 10, 31, 0, 1),
                              KeyPoint(5000, 5000, 31, 0, 1), KeyPoint(cx, cy, 31, kOrbNaN, 1),
                              KeyPoint(cx, cy, 31, 0, 1), KeyPoint(1, 1, 31, 45, 1)};
    // Puts the far outside point on an upper level, so the bounds are also tested against a level
    // smaller than the input.
    odd[2].octave = 3;
    odd.push_back(KeyPoint(320, 240, 31, 0, 1));
    odd.back().octave = std::numeric_limits<int32_t>::max(); // beyond the extractor's levels
    orb.compute(input, odd, d);
    ASSERT_EQ(odd.size(), 7u);
    ASSERT_EQ(d.height, 7);
    // Keypoints that cannot be described keep their place and get a row of zeros, so later rows do
    // not shift.
    for (size_t row : {0u, 1u, 2u, 6u})
        EXPECT_EQ(std::count(descriptorRow(d, row), descriptorRow(d, row) + 32, 0), 32) << row;
    // Row 4 must hold real content first, otherwise the comparison with row 3 could succeed on two
    // zero rows. That comparison shows that a NaN angle is described as angle 0.
    EXPECT_LT(std::count(descriptorRow(d, 4), descriptorRow(d, 4) + 32, 0), 32);
    EXPECT_EQ(std::memcmp(descriptorRow(d, 3), descriptorRow(d, 4), 32), 0);
    EXPECT_EQ(odd[6].x, 320.0f);

    // Images too small for a corner, or a single row, give nothing and do not fail.
    for (const auto& size : {std::pair<int, int>{1, 1}, {3, 2}, {640, 1}, {12, 12}}) {
        CameraImage small;
        featuretest::fillCameraImage(
            small, std::vector<uint8_t>(size_t(size.first) * size.second, 100), size.first,
            size.second);
        // kps and d are reused from one size to the next, and d still holds the seven rows from
        // above on the first pass, so the zero height shows that old output is dropped.
        orb.detectAndCompute(small, kps, d, {0, 1, 0});
        EXPECT_TRUE(kps.empty()) << size.first << " x " << size.second;
        EXPECT_EQ(d.height, 0);
    }

    // A first level above 0 enlarges the levels below it from the input.
    OrbFeatureExtractor::Parameters up;
    // Octave 2 is then the input itself, and octaves 0 to 3 have the scales 0.694, 0.833, 1 and
    // 1.2.
    up.firstLevel = 2;
    up.nlevels = 4;
    std::vector<KeyPoint> enlarged;
    OrbFeatureExtractor(up).detectAndCompute(input, enlarged, d);
    ASSERT_FALSE(enlarged.empty());
    bool below = false;
    for (const KeyPoint& k : enlarged) {
        EXPECT_FLOAT_EQ(k.levelScale, k.octave == 2 ? 1.0f : float(std::pow(1.2, k.octave - 2)));
        // Keypoints found on an enlarged level must still be reported in input pixels. Unscaled,
        // an x on octave 0 could reach about 640 * 1.44 = 922.
        EXPECT_TRUE(k.x >= 0 && k.x <= kOrbWidth && k.y >= 0 && k.y <= kOrbHeight);
        below = below || k.octave < 2;
    }
    EXPECT_TRUE(below);
}

// Positions in index pixels (OpenCV's convention) after turning by `degrees` about `centre`.
cv::Point2f turned(cv::Point2f p, cv::Point2f centre, double degrees)
{
    // With y pointing down, a positive angle looks clockwise: at 90 degrees the point 10 to the
    // right of the centre moves to 10 below it.
    const double r = degrees * M_PI / 180, c = std::cos(r), s = std::sin(r);
    const double dx = p.x - centre.x, dy = p.y - centre.y;
    return {float(centre.x + c * dx - s * dy), float(centre.y + s * dx + c * dy)};
}

cv::Mat turnedImage(const cv::Mat& source, cv::Point2f centre, double degrees)
{
    const double r = degrees * M_PI / 180, c = std::cos(r), s = std::sin(r);
    // This is the rotation of turned() written as one matrix, with a translation that leaves the
    // centre fixed. The two must stay in step, since the tests use turned() to predict where a
    // pixel of this image ends up.
    const cv::Matx23d m(c, -s, centre.x - c * centre.x + s * centre.y, s, c,
                        centre.y - s * centre.x - c * centre.y);
    cv::Mat out;
    // The matrix maps source to output, and warpAffine inverts it itself because WARP_INVERSE_MAP
    // is not set. Mirroring at the border fills the exposed corners with texture; a constant fill
    // would add a strong straight edge that the detectors could respond to.
    cv::warpAffine(source, out, m, source.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT_101);
    return out;
}

// Share of cross-checked Hamming matches that land within 3 pixels of the true position.
double inlierRate(const std::vector<cv::Point2f>& a, const cv::Mat& da,
                  const std::vector<cv::Point2f>& b, const cv::Mat& db, cv::Point2f centre,
                  double degrees, size_t* matchCount)
{
    // Cross-checking keeps a pair only if each descriptor is the nearest of the other, so a
    // keypoint appears in at most one match.
    cv::BFMatcher matcher(cv::NORM_HAMMING, true);
    std::vector<cv::DMatch> matches;
    // Match indices are row numbers, so a must be parallel to the rows of da, and b to those of
    // db.
    matcher.match(da, db, matches);
    size_t inliers = 0;
    for (const cv::DMatch& m : matches) {
        const cv::Point2f expected = turned(a[size_t(m.queryIdx)], centre, degrees);
        if (cv::norm(expected - b[size_t(m.trainIdx)]) < 3)
            ++inliers;
    }
    *matchCount = matches.size();
    // With no matches the rate is 0 instead of the NaN that 0 / 0 would give.
    return matches.empty() ? 0 : double(inliers) / double(matches.size());
}

TEST(OrbFeatureExtractor, MatchesARotatedImageAsWellAsOpenCvOrb)
{
    const CameraImage& input = texturedInput();
    // This Mat is a view of the shared pixels, not a copy. The const_cast is needed because the
    // constructor takes a mutable pointer, so source may only be read from.
    const cv::Mat source(input.height, input.width, CV_8UC1,
                         const_cast<uint8_t*>(input.pixels.data()), size_t(input.stride));
    // In index pixels the middle of 640 columns is 319.5, halfway between columns 319 and 320.
    const cv::Point2f centre((kOrbWidth - 1) * 0.5f, (kOrbHeight - 1) * 0.5f);
    const double degrees = 30;
    const cv::Mat rotated = turnedImage(source, centre, degrees);
    CameraImage rotatedImage;
    // Copying from datastart to dataend relies on rows without gaps, which holds for the newly
    // allocated output of warpAffine.
    featuretest::fillCameraImage(
        rotatedImage, std::vector<uint8_t>(rotated.datastart, rotated.dataend), kOrbWidth,
        kOrbHeight);

    const OrbFeatureExtractor orb(orbParameters(1000));
    const auto ours = [&](const CameraImage& image, std::vector<cv::Point2f>& points) {
        std::vector<KeyPoint> kps;
        CameraImage rows;
        orb.detectAndCompute(image, kps, rows);
        for (const KeyPoint& k : kps)
            points.emplace_back(k.x - 0.5f, k.y - 0.5f); // index pixels
        // The Mat only refers to the pixels of rows, which is destroyed when the lambda returns,
        // so the clone is what keeps the descriptors valid.
        return cv::Mat(rows.height, 32, CV_8UC1, rows.pixels.data(), size_t(rows.stride)).clone();
    };
    std::vector<cv::Point2f> pa, pb;
    const cv::Mat da = ours(input, pa), db = ours(rotatedImage, pb);
    size_t ourMatches = 0;
    const double ourRate = inlierRate(pa, da, pb, db, centre, degrees, &ourMatches);

    // Same feature count, scale factor and level count as the extractor under test, so the two
    // rates are comparable.
    const cv::Ptr<cv::ORB> reference = cv::ORB::create(1000, 1.2f, 8);
    const auto theirs = [&](const cv::Mat& image, std::vector<cv::Point2f>& points) {
        std::vector<cv::KeyPoint> kps;
        cv::Mat rows;
        reference->detectAndCompute(image, cv::noArray(), kps, rows);
        // OpenCV already reports index pixels, so the half pixel taken off in the other lambda
        // must not be subtracted here.
        for (const cv::KeyPoint& k : kps)
            points.push_back(k.pt);
        return rows;
    };
    std::vector<cv::Point2f> qa, qb;
    const cv::Mat ea = theirs(source, qa), eb = theirs(rotated, qb);
    size_t theirMatches = 0;
    const double theirRate = inlierRate(qa, ea, qb, eb, centre, degrees, &theirMatches);

    std::cout << "inlier rate at 30 degrees: ours " << ourRate << " of " << ourMatches
              << " matches, cv::ORB " << theirRate << " of " << theirMatches << " matches\n";
    RecordProperty("ours", std::to_string(ourRate));
    RecordProperty("cv_orb", std::to_string(theirRate));
    // The first two limits are absolute, so a poor result cannot pass just because cv::ORB does
    // poorly too. The last is relative: if cv::ORB reaches 0.85, this extractor must exceed 0.75.
    EXPECT_GT(ourMatches, 200u);
    EXPECT_GT(ourRate, 0.6);
    EXPECT_GT(ourRate, theirRate - 0.1);
}

TEST(OrbFeatureExtractor, GravityKeepsDescriptorsOfARolledCamera)
{
    // A textured plane facing a pinhole camera; rolling the camera about its axis turns the
    // image about the principal point and gravity in the camera's axes with it.
    const int side = 480;
    const std::vector<uint8_t> plane = kvtest::cornerTexture(side, side, 11);
    // Refers to the memory of plane, which therefore has to outlive source and the calls of look
    // that read it.
    const cv::Mat source(side, side, CV_8UC1, const_cast<uint8_t*>(plane.data()));
    const cv::Point2f centre((side - 1) * 0.5f, (side - 1) * 0.5f);
    OrbFeatureExtractor::Parameters p = orbParameters(600);
    p.perKeypointGravity = true;
    const OrbFeatureExtractor orb(p);

    struct View {
        std::vector<KeyPoint> keypoints;
        CameraImage rows;
    };
    const auto look = [&](double roll) {
        const cv::Mat pixels = turnedImage(source, centre, roll);
        CameraImage image;
        featuretest::fillCameraImage(image, std::vector<uint8_t>(pixels.datastart, pixels.dataend),
                                     side, side);
        // Principal point at the turning centre (pixel centres lie at +0.5).
        image.metadata.intrinsics = KV::Intrinsics(side, side, 420, 420, centre.x + 0.5f,
                                                   centre.y + 0.5f, 0, 0, 0, 0, 0);
        const double r = roll * M_PI / 180;
        View v;
        // Gravity turns with the image: roll 0 gives (0, 1, 0) and roll 30 gives (-0.5, 0.866, 0).
        // Without a depth component its projected direction is the same at every pixel, so the
        // keypoint angle should be 90 plus the roll, for example 120.
        orb.detectAndCompute(image, v.keypoints, v.rows,
                             {float(-std::sin(r)), float(std::cos(r)), 0});
        return v;
    };
    const View upright = look(0);
    for (const double roll : {0.0, 30.0, 90.0}) {
        SCOPED_TRACE("roll " + std::to_string(roll));
        const View rolled = look(roll);
        std::vector<int> distances;
        for (size_t i = 0; i < upright.keypoints.size(); ++i) {
            const KeyPoint& a = upright.keypoints[i];
            // Only the finest level is compared, because the one-pixel position test below would
            // be too strict for the coarser pixels of upper levels.
            if (a.octave != 0)
                continue;
            const cv::Point2f expected = turned({a.x - 0.5f, a.y - 0.5f}, centre, roll);
            for (size_t j = 0; j < rolled.keypoints.size(); ++j) {
                const KeyPoint& b = rolled.keypoints[j];
                // Not every corner is found again after the turn. Those without a partner within
                // one pixel are left out, and the count checked after the loop keeps this from
                // hiding a failure.
                if (b.octave != 0 || std::hypot(b.x - 0.5f - expected.x, b.y - 0.5f - expected.y) > 1)
                    continue;
                // The same physical corner: its angle turned by the roll (any full turn).
                const double turn = std::remainder(double(b.angle) - a.angle - roll, 360.0);
                EXPECT_NEAR(turn, 0, 0.01) << a.x << ", " << a.y;
                distances.push_back(hamming(descriptorRow(upright.rows, i),
                                            descriptorRow(rolled.rows, j)));
                break;
            }
        }
        ASSERT_GT(distances.size(), 40u);
        std::sort(distances.begin(), distances.end());
        // The median tolerates a few wrong pairings that would distort a mean. The ASSERT above
        // keeps the index valid.
        const int median = distances[distances.size() / 2];
        std::cout << "roll " << roll << ": " << distances.size()
                  << " corners, median descriptor distance " << median << " bits\n";
        // At 0 and 90 degrees pixels land on pixels, as (0, 0) moves to (479, 0) at 90, so
        // descriptors stay nearly identical. At 30 degrees the image is interpolated, which flips
        // some comparisons, hence the wider limit of 24 bits.
        EXPECT_LE(median, roll == 30.0 ? 24 : 2);
    }
}

// Keypoints equal field for field, bit for bit (NaN angles included).
bool sameKeypoints(const std::vector<KeyPoint>& a, const std::vector<KeyPoint>& b)
{
    // The sizes are compared first, so memcmp stays inside both arrays, and the empty case is
    // handled apart because data() may then be null. Whole objects are compared, so padding or a
    // pointer added to KeyPoint would break this check.
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(KeyPoint)) == 0);
}

bool sameRows(const CameraImage& a, const CameraImage& b)
{
    if (a.width != b.width || a.height != b.height)
        return false;
    // Only the visible width of each row is compared, because the strides and the bytes in the
    // padding may differ between the two images.
    for (int32_t row = 0; row < a.height; ++row)
        if (std::memcmp(descriptorRow(a, size_t(row)), descriptorRow(b, size_t(row)),
                        size_t(a.width)) != 0)
            return false;
    return true;
}

// With a pool the levels run as jobs, and the quadtree still takes them in level order: the
// keypoints, their order and every descriptor row are those of the extractor without a pool, for
// each way of scoring, thinning, orienting and keeping, and for given keypoints.
TEST(OrbFeatureExtractor, LevelsOnAPoolGiveTheSerialOutput)
{
    const CameraImage& input = texturedInput();
    const BVVector3<float> noGravity{kOrbNaN, kOrbNaN, kOrbNaN};
    const BVVector3<float> gravity{0.1f, 0.95f, 0.2f};
    // Keeps x below 426.7 and holds no state, so its answers do not depend on the order in which
    // the levels ask.
    const OrbFeatureExtractor::KeypointPredicate leftTwoThirds = [](float x, float) {
        return x < 2.0f * kOrbWidth / 3.0f;
    };
    // An empty `keep` means that no predicate is applied, and a gravity of NaNs selects centroid
    // angles.
    struct Case {
        const char* name;
        std::function<void(OrbFeatureExtractor::Parameters&)> change;
        BVVector3<float> gravity;
        OrbFeatureExtractor::KeypointPredicate keep;
    };
    const Case cases[] = {
        {"FAST scores, culling", [](auto& p) { p.scoreType = 1; }, noGravity, {}},
        {"Harris scores, culling", [](auto&) {}, noGravity, {}},
        {"quadtree", [](auto& p) { p.useQuadtree = true; p.quadtreeCapacity = 2; }, noGravity, {}},
        // Budgets of 1 and 0 on the upper levels: the quadtree stops at the first empty budget.
        {"quadtree, small budget",
         [](auto& p) {
             p.useQuadtree = true;
             p.nfeatures = 6;
         },
         noGravity, {}},
        {"quadtree, FAST scores, predicate",
         [](auto& p) {
             p.useQuadtree = true;
             p.scoreType = 1;
         },
         noGravity, leftTwoThirds},
        {"uniform gravity angle", [](auto&) {}, gravity, {}},
        {"per-keypoint gravity", [](auto& p) { p.perKeypointGravity = true; }, gravity, {}},
        {"first level 2, 4 levels",
         [](auto& p) {
             p.firstLevel = 2;
             p.nlevels = 4;
         },
         noGravity, {}},
    };
    // The extractors receive a raw pointer to the pool, so it is created outside the loop and
    // outlives them all.
    const bv::ThreadPool::Ptr pool = bv::ThreadPool::create("orb test", 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OrbFeatureExtractor::Parameters p = orbParameters(1000);
        // Applied after the budget of 1000 is set, so an entry can still lower it, as the small
        // budget one does.
        c.change(p);
        const OrbFeatureExtractor serial(p);
        const OrbFeatureExtractor pooled(p, pool.get());
        std::vector<KeyPoint> alone, shared;
        CameraImage aloneRows, sharedRows;
        serial.detectAndCompute(input, alone, aloneRows, c.gravity, c.keep);
        pooled.detectAndCompute(input, shared, sharedRows, c.gravity, c.keep);
        // Guards against two empty results comparing equal. The limit follows the budget: more
        // than 500 keypoints for 1000, and at least 4 for a budget of 6.
        ASSERT_GT(alone.size(), size_t(p.nfeatures) / 2);
        // Keypoints on more than one level, so that the jobs have something to interleave.
        EXPECT_NE(alone.front().octave, alone.back().octave);
        EXPECT_TRUE(sameKeypoints(alone, shared));
        EXPECT_TRUE(sameRows(aloneRows, sharedRows));

        std::vector<KeyPoint> detectedOnly;
        // Detection without descriptors must give the same keypoints, so describing them may not
        // alter or drop any.
        pooled.detect(input, detectedOnly, c.gravity, c.keep);
        EXPECT_TRUE(sameKeypoints(alone, detectedOnly));

        // Given keypoints, in reverse order so that rows are written out of level order.
        std::vector<KeyPoint> givenAlone(alone.rbegin(), alone.rend());
        // compute takes the list as input and output, so each extractor needs its own copy for the
        // comparison to mean anything.
        std::vector<KeyPoint> givenShared = givenAlone;
        serial.compute(input, givenAlone, aloneRows);
        pooled.compute(input, givenShared, sharedRows);
        EXPECT_TRUE(sameKeypoints(givenAlone, givenShared));
        EXPECT_TRUE(sameRows(aloneRows, sharedRows));
    }
    // Confirms that the small budget entry really meets an empty level. The shares are 1.30, 1.09,
    // 0.90, 0.75, 0.63, 0.52 and 0.44, which round to six ones and a 0, leaving 0 for the last
    // level as well.
    const std::vector<int32_t> small = OrbFeatureExtractor::levelBudgets(6, 1.2f, 8);
    EXPECT_NE(std::find(small.begin(), small.end(), 0), small.end());
}

} // namespace
