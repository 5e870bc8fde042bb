// The building blocks of the ORB extractor: FAST corners, keypoint list operations, Harris responses,
// intensity-centroid angles, rotated BRIEF and its patterns, and the acceptance quadtree.

#include "FeatureTestImages.h"

#include "base/Exception.h"
#include "features/descriptors/RotatedBrief.h"
#include "features/keypoints/FastCorners.h"
#include "features/keypoints/KeypointList.h"
#include "features/keypoints/KeypointQuadTree.h"
#include "features/keypoints/KeypointResponse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <cmath>
#include <set>
#include <string>
#include <utility>

namespace {

using bv::KeyPoint;

// A dark image with one bright square covering columns and rows [lo, hi).
std::vector<uint8_t> brightSquare(int side, int lo, int hi)
{
    // Background 40 and square 200 give the contrast of 160 that the threshold checks rely on. hi
    // is exclusive, so a square over [20, 40) has its last bright row and column at 39. The size_t
    // cast makes the product size_t arithmetic rather than int.
    std::vector<uint8_t> pixels(size_t(side) * side, 40);
    for (int y = lo; y < hi; ++y)
        for (int x = lo; x < hi; ++x)
            pixels[size_t(y) * side + x] = 200;
    return pixels;
}

// The square with its edges softened by a 3 × 3 binomial filter, so that the corner scores of
// neighbouring pixels differ (a perfectly sharp corner ties with its neighbours).
std::vector<uint8_t> softSquare(int side, int lo, int hi)
{
    const std::vector<uint8_t> sharp = brightSquare(side, lo, hi);
    // Starting from a copy matters: the loops skip the outermost rows and columns, where the 3 × 3
    // window would leave the image, and those pixels keep their sharp values.
    std::vector<uint8_t> soft(sharp);
    for (int y = 1; y + 1 < side; ++y)
        for (int x = 1; x + 1 < side; ++x) {
            // The weights are 4 in the centre, 2 beside it and 1 on the diagonals, 16 in all. At
            // the corner pixel (20, 20) of a [20, 40) square, bright pixels hold weight 4 + 2 + 2
            // + 1 = 9, so the sum is 9 · 200 + 7 · 40 = 2080 and the result 130. The pixel
            // diagonally outside it gets 50.
            int sum = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    sum += (2 - std::abs(dx)) * (2 - std::abs(dy)) *
                           sharp[size_t(y + dy) * side + x + dx];
            // The sum is at most 16 · 200 = 3200, so the quotient fits in 8 bits.
            soft[size_t(y) * side + x] = uint8_t(sum / 16);
        }
    return soft;
}

// Gives every point size 7, angle -1 and response 0, so a test can tell when a later call has
// filled in the angle or the response.
std::vector<KeyPoint> keypointsAt(const std::vector<std::pair<float, float>>& xy)
{
    std::vector<KeyPoint> list;
    for (const auto& p : xy)
        list.emplace_back(p.first, p.second, 7, -1, 0);
    return list;
}

TEST(FastCorners, FindsTheCornersOfASquareWithAndWithoutSuppression)
{
    CameraImage image;
    featuretest::fillCameraImage(image, softSquare(64, 20, 40), 64, 64);
    // The corners are the outermost bright pixels: 20 on the near sides and 39, not 40, on the far
    // ones.
    const float corners[4][2] = {{20, 20}, {39, 20}, {20, 39}, {39, 39}};
    // The list starts with a leftover point far from every corner and of size 1. If detect
    // appended instead of replacing, the distance and size checks below would fail on it.
    std::vector<KeyPoint> found{KeyPoint(1, 1, 1, 1, 1)};
    bv::FastCornerDetector(20, true).detect(image, found, CameraImage());
    ASSERT_FALSE(found.empty());
    for (const auto& c : corners) {
        // This direction finds missed corners: each true corner needs a detection within one pixel
        // in x and in y.
        const bool near = std::any_of(found.begin(), found.end(), [&](const KeyPoint& k) {
            return std::abs(k.x - c[0]) <= 1 && std::abs(k.y - c[1]) <= 1;
        });
        EXPECT_TRUE(near) << "corner " << c[0] << ", " << c[1];
    }
    for (const KeyPoint& k : found) {
        // The opposite direction finds stray detections: each point must lie near some corner. It
        // allows two pixels, since several points may surround one corner. Both directions are
        // needed, as either one alone would pass with extra or with missing points.
        const bool nearCorner = std::any_of(std::begin(corners), std::end(corners), [&](auto& c) {
            return std::abs(k.x - c[0]) <= 2 && std::abs(k.y - c[1]) <= 2;
        });
        EXPECT_TRUE(nearCorner) << k.x << ", " << k.y;
        // The bound is strictly above 19, one below the detection threshold of 20, so a score
        // equal to the threshold passes.
        EXPECT_GT(k.response, 20.0f - 1);
        EXPECT_EQ(k.size, 7.0f);
        EXPECT_EQ(k.angle, -1.0f);
        EXPECT_EQ(k.octave, 0);
    }
    // Rows come out from the top.
    EXPECT_TRUE(std::is_sorted(found.begin(), found.end(),
                               [](const KeyPoint& a, const KeyPoint& b) { return a.y < b.y; }));

    std::vector<KeyPoint> all;
    bv::FastCornerDetector(20, false).detect(image, all, CameraImage());
    // Suppression can only remove points, so the list without it is at least as long.
    EXPECT_GE(all.size(), found.size());
    // Without suppression the points carry no score, so code that ranks by response can't use them
    // as they are.
    for (const KeyPoint& k : all)
        EXPECT_EQ(k.response, 0.0f);

    // A contrast of 160 passes no threshold above it (thresholds clamp to 255), and an image
    // too small for the ring gives nothing.
    bv::FastCornerDetector(1000, true).detect(image, all, CameraImage());
    // The list still held the corners of the previous call, so an empty result also shows that
    // detect clears its output when it finds nothing.
    EXPECT_TRUE(all.empty());
    CameraImage tiny;
    // The FAST ring has radius 3, so a centre needs 3 + 1 + 3 = 7 pixels in each direction and a 6
    // × 6 image has no valid centre, however low the threshold.
    featuretest::fillCameraImage(tiny, brightSquare(6, 2, 4), 6, 6);
    bv::FastCornerDetector(5, true).detect(tiny, all, CameraImage());
    EXPECT_TRUE(all.empty());
}

TEST(KeypointList, BorderRetainAndSortAsOneTable)
{
    struct Case {
        const char* name;
        std::vector<std::pair<float, float>> points;
        int width, height, border;
        size_t kept;
    };
    // The allowed range is [border, width - border). With border 31, width 62 gives the empty
    // range [31, 31), and width 63 gives [31, 32), which keeps 31 and 31.9 but drops 30.99 and 32.
    // The y values in these cases lie inside their own range, so x alone decides.
    const Case borderCases[] = {
        {"b 31 on 62 wide empties", {{31, 40}, {31.5f, 50}}, 62, 100, 31, 0},
        {"b 31 on 63 wide keeps x in [31, 32)", {{30.99f, 40}, {31, 40}, {31.9f, 40}, {32, 40}},
         63, 100, 31, 2},
        {"b 0 keeps everything", {{-5, -5}, {500, 3}}, 10, 10, 0, 2},
        {"NaN positions go", {{NAN, 40}, {40, 40}}, 100, 100, 5, 1},
    };
    for (const Case& c : borderCases) {
        SCOPED_TRACE(c.name);
        std::vector<KeyPoint> list = keypointsAt(c.points);
        bv::filterKeypointsByBorder(list, c.width, c.height, c.border);
        EXPECT_EQ(list.size(), c.kept);
        for (const KeyPoint& k : list) {
            // Border 0 turns the filter off, and even points at -5 and 500 stay, so the range
            // check on the survivors would not hold there.
            if (c.border > 0) {
                EXPECT_TRUE(int(k.x) >= c.border && int(k.x) < c.width - c.border);
            }
        }
    }

    struct RetainCase {
        const char* name;
        std::vector<float> responses;
        int n;
        std::vector<float> kept; // sorted, strongest first
    };
    // The n-th strongest response is the cut and everything equal to it stays, so the result may
    // be longer than n. For {9, 4, 1, 4, 4} and n = 2 the cut is 4, which keeps four points and
    // drops only the 1.
    const RetainCase retainCases[] = {
        {"n equal to the size changes nothing", {3, 1, 2}, 3, {3, 2, 1}},
        {"n 0 empties", {3, 1, 2}, 0, {}},
        {"negative n changes nothing", {3, 1}, -1, {3, 1}},
        {"strongest two", {5, 9, 1, 7, 3}, 2, {9, 7}},
        {"ties at the n-th all stay", {4, 4, 4, 4, 4}, 2, {4, 4, 4, 4, 4}},
        {"ties with the n-th only", {9, 4, 1, 4, 4}, 2, {9, 4, 4, 4}},
    };
    for (const RetainCase& c : retainCases) {
        SCOPED_TRACE(c.name);
        std::vector<KeyPoint> list;
        // Position and response are set to the same number, so a reordering that moved only the
        // responses would show up as a mismatch.
        for (float r : c.responses)
            list.emplace_back(r, r, 7, -1, r);
        bv::retainBestKeypoints(list, c.n);
        // The expected values are listed strongest first. Sorting makes the comparison depend on
        // which points survive and not on the order in which the retain step leaves them.
        bv::sortKeypointsByResponse(list);
        // This has to stop the test on a mismatch, because the loop indexes c.kept by the length
        // of list and could read past its end.
        ASSERT_EQ(list.size(), c.kept.size());
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].response, c.kept[i]);
            EXPECT_EQ(list[i].x, list[i].response); // records moved whole
        }
    }
}

TEST(KeypointList, MaskFilterAndMaskedDetection)
{
    // A 20 × 16 mask with one allowed pixel at row 9, column 10, held at a wider stride.
    CameraImage mask;
    mask.allocate(24, 16, 1);
    // Only the width shrinks; rows stay 24 bytes apart. The allowed pixel is therefore at 9 · 24 +
    // 10 = 226. Code that took the width as the stride would see that byte as row 11, column 6.
    mask.width = 20;
    std::memset(mask.pixels.data(), 0, mask.pixels.size());
    // The value 1 shows that any nonzero mask byte allows a point, not just 255.
    mask.pixels.data()[9 * 24 + 10] = 1;
    struct Case {
        const char* name;
        float x, y;
        bool kept;
    };
    // Coordinates round to the nearest pixel with halves going up: 9.5 becomes 10 and 8.5 becomes
    // 9, where rounding halves to even would give 8. Positions off the mask and NaN must be
    // dropped before they are used as an index.
    const Case cases[] = {
        {"(9.5, 9.4) reads row 9, column 10", 9.5f, 9.4f, true},
        {"(10.49, 8.5) rounds to the same pixel", 10.49f, 8.5f, true},
        {"(9.49, 9.4) reads column 9", 9.49f, 9.4f, false},
        {"(9.5, 9.5) reads row 10", 9.5f, 9.5f, false},
        {"outside the mask is dropped", 25.0f, 9.0f, false},
        {"negative beyond rounding is dropped", -3.0f, 9.0f, false},
        {"NaN is dropped", NAN, 9.0f, false},
    };
    std::vector<KeyPoint> list;
    // The response stores the index of the case, so after filtering each survivor can be traced
    // back to its case and the order can be checked.
    for (const Case& c : cases)
        list.emplace_back(c.x, c.y, 7, -1, float(list.size()));
    std::vector<KeyPoint> masked = list;
    bv::filterKeypointsByMask(masked, mask);
    std::vector<float> want;
    for (size_t i = 0; i < std::size(cases); ++i)
        if (cases[i].kept)
            want.push_back(float(i));
    ASSERT_EQ(masked.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(masked[i].response, want[i]) << cases[size_t(want[i])].name; // order kept

    // A mask without pixels keeps everything; one whose buffer is short is refused.
    std::vector<KeyPoint> untouched = list;
    bv::filterKeypointsByMask(untouched, CameraImage());
    EXPECT_EQ(untouched.size(), list.size());
    CameraImage shortMask;
    shortMask.allocate8bit(4, 4);
    // The buffer holds 4 · 4 = 16 bytes, but the raised height now asks for 32.
    shortMask.height = 8;
    EXPECT_THROW(bv::filterKeypointsByMask(untouched, shortMask), bv::exception);

    // Detection with an empty mask returns every corner; with a mask only those on it.
    CameraImage image;
    featuretest::fillCameraImage(image, softSquare(64, 20, 40), 64, 64);
    const bv::FastCornerDetector detector(20, true);
    std::vector<KeyPoint> all, onLeft;
    detector.detect(image, all, CameraImage());
    // Calls the underlying function over the whole image, which must find as many corners as the
    // detector does with an empty mask. onLeft holds unmasked corners here, and the masked call
    // further down replaces them.
    bv::detectFastCorners(image, bv::PixelRect{0, 0, 64, 64}, onLeft, 20, true, true, 2, 0,
                          false, false);
    ASSERT_EQ(all.size(), onLeft.size());
    CameraImage left;
    // The mask ends at column 32, well between the corner columns 20 and 39, so rounding at its
    // edge can't change which corners count as left.
    left.allocate8bit(64, 64);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            left.pixels.data()[y * 64 + x] = x < 32 ? 255 : 0;
    detector.detect(image, onLeft, left);
    size_t leftCount = 0;
    for (const KeyPoint& k : all)
        leftCount += k.x < 32;
    EXPECT_EQ(onLeft.size(), leftCount);
    // Together with the next check this proves that the mask splits the corners. A count of none
    // or of all would let the comparison above pass without testing anything.
    EXPECT_GT(leftCount, 0u);
    EXPECT_LT(leftCount, all.size());
    for (const KeyPoint& k : onLeft)
        EXPECT_LT(k.x, 32.0f);
}

TEST(KeypointResponse, AtanCircleCentroidAndHarris)
{
    // Angles run from 0 up to 360 and not from -180 to 180, so (y, x) = (-1, 0) gives 270. The
    // origin gives 0 by convention. On the diagonal the approximation is off by about 0.0095
    // degrees, hence 44.990456 and not 45.
    const struct {
        float y, x, degrees, tolerance;
    } atanCases[] = {{0, 0, 0, 0},        {0, 1, 0, 0},         {1, 0, 90, 1e-4f},
                     {0, -1, 180, 1e-4f}, {-1, 0, 270, 1e-4f}, {1, 1, 44.990456f, 1e-4f},
                     {-1, 1, 315.00955f, 1e-3f}};
    for (const auto& c : atanCases)
        EXPECT_NEAR(bv::fastAtan2Degrees(c.y, c.x), c.degrees, c.tolerance) << c.y << ", " << c.x;
    // Steps of 7 touch no axis except at 0, so no sample sits on 90, 180 or 270. The tolerance of
    // 0.0096 only just covers the error on the diagonal.
    for (int degrees = 0; degrees < 360; degrees += 7) {
        const double r = degrees * M_PI / 180;
        EXPECT_NEAR(bv::fastAtan2Degrees(float(std::sin(r)), float(std::cos(r))), degrees, 0.0096);
    }

    // The disc of radius 15, and its symmetry under exchanging rows and columns for every size.
    const std::vector<int32_t> disc15 = {15, 15, 15, 15, 14, 14, 14, 13,
                                         13, 12, 11, 10, 9,  8,  6,  3};
    const std::vector<int32_t> circle = bv::makeCircleTable(15);
    // Entry v is the largest column offset inside the disc at row offset v. Only the 16 entries
    // for rows 0 to 15 are compared.
    EXPECT_EQ(std::vector<int32_t>(circle.begin(), circle.begin() + 16), disc15);
    // A pixel (u, v) is in the disc exactly when (v, u) is. For size 15, (3, 15) is inside both
    // ways, since c[15] = 3 and c[3] = 15, while (4, 15) is outside both ways, since c[4] = 14.
    // Without this symmetry the centroid would favour one axis.
    for (int half = 1; half <= 24; ++half) {
        const std::vector<int32_t> c = bv::makeCircleTable(half);
        for (int v = 0; v <= half; ++v)
            for (int u = 0; u <= half; ++u)
                EXPECT_EQ(u <= c[size_t(v)], v <= c[size_t(u)]) << half << ": " << u << ", " << v;
    }

    // Centroid: uniform → 0; brighter to the right → near 0 (or 360); brighter below → near 90.
    const int side = 48;
    std::vector<uint8_t> uniform(size_t(side) * side, 90), right(uniform), below(uniform);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            // The brightest value is 40 + 3 · 47 = 181, so the ramp doesn't wrap in 8 bits.
            right[size_t(y) * side + x] = uint8_t(40 + 3 * x);
            below[size_t(y) * side + x] = uint8_t(40 + 3 * y);
        }
    CameraImage u, r, b;
    featuretest::fillCameraImage(u, uniform, side, side);
    featuretest::fillCameraImage(r, right, side, side);
    featuretest::fillCameraImage(b, below, side, side);
    // Equal pixels on opposite sides of the disc cancel, so both moments are exactly 0 and the
    // angle is the arctangent of (0, 0), which is 0. That is why this check needs no tolerance.
    EXPECT_EQ(bv::intensityCentroidAngle(u, 24, 24, 15, circle), 0.0f);
    // An angle just below 360 is as close to 0 as one just above it. The smaller of the angle and
    // 360 minus it measures this: 359.8 counts as 0.2.
    const float towardsRight = bv::intensityCentroidAngle(r, 24, 24, 15, circle);
    EXPECT_LT(std::min(towardsRight, 360 - towardsRight), 0.5f);
    EXPECT_NEAR(bv::intensityCentroidAngle(b, 24, 24, 15, circle), 90.0f, 0.5f);
    // Rows grow downwards, so brighter below means 90. The ramp is linear, so the second point
    // must give the same angle as the first.
    std::vector<KeyPoint> list = keypointsAt({{24, 24}, {23, 25}});
    bv::computeKeypointAngles(b, list, 15, 1, nullptr);
    for (const KeyPoint& k : list)
        EXPECT_NEAR(k.angle, 90.0f, 0.5f);

    // Harris: 0 on a uniform block, negative on a straight edge, positive on a corner.
    std::vector<uint8_t> edge(uniform), corner(brightSquare(side, 24, 48));
    for (int y = 0; y < side; ++y)
        for (int x = 24; x < side; ++x)
            edge[size_t(y) * side + x] = 200;
    CameraImage e, c;
    featuretest::fillCameraImage(e, edge, side, side);
    featuretest::fillCameraImage(c, corner, side, side);
    // One keypoint serves all three images, as each call overwrites its response.
    std::vector<KeyPoint> at = keypointsAt({{24, 24}});
    bv::computeHarrisResponses(u, at, 7, 0.04f);
    EXPECT_EQ(at[0].response, 0.0f);
    // Harris is det - k · trace². A straight edge has gradients in one direction only, so det is 0
    // and -0.04 · trace² remains.
    bv::computeHarrisResponses(e, at, 7, 0.04f);
    EXPECT_LT(at[0].response, 0.0f);
    // At a corner both directions contribute. With equal strengths g and no cross term the
    // response would be g² - 0.04 · (2g)² = 0.84 g², which is positive.
    bv::computeHarrisResponses(c, at, 7, 0.04f);
    EXPECT_GT(at[0].response, 0.0f);
}

TEST(RotatedBrief, PatternsAndDescriptorsAsOneTable)
{
    // Patterns: the learned table for 31 with pairs, fixed seeds otherwise.
    std::vector<bv::PatternPoint> p31;
    bv::makeDescriptorPattern(0, 31, 2, 32, p31);
    // 32 bytes of 8 bits with two points per bit make 512 points.
    ASSERT_EQ(p31.size(), 512u);
    EXPECT_EQ(p31.front().x, 8);
    EXPECT_EQ(p31.front().y, -3);
    EXPECT_EQ(p31[1].x, 9);
    EXPECT_EQ(p31[1].y, 5);
    EXPECT_EQ(p31.back().x, 0);
    EXPECT_EQ(p31.back().y, -11);
    for (const bv::PatternPoint& q : p31)
        EXPECT_TRUE(q.x >= -13 && q.x <= 12 && q.y >= -13 && q.y <= 12);

    // Triples and quadruples yield two bits per group, so 32 bytes need 128 groups: 384 points for
    // triples and 512 for quadruples.
    const struct {
        int patch, tuple;
        size_t points;
    } patternCases[] = {{31, 3, 384}, {31, 4, 512}, {15, 2, 512}, {25, 3, 384}, {9, 4, 512}};
    for (const auto& c : patternCases) {
        SCOPED_TRACE("patch " + std::to_string(c.patch) + " tuple " + std::to_string(c.tuple));
        // Built twice because the pattern must be repeatable: descriptors can only be compared
        // when they were made with the same points.
        std::vector<bv::PatternPoint> a, b;
        bv::makeDescriptorPattern(0, c.patch, c.tuple, 32, a);
        bv::makeDescriptorPattern(0, c.patch, c.tuple, 32, b);
        ASSERT_EQ(a.size(), c.points);
        ASSERT_EQ(b.size(), c.points);
        // Filled only for patch 31, where the larger groups must be drawn from the points of the
        // learned table.
        std::set<std::pair<int, int>> pool;
        if (c.patch == 31)
            for (const bv::PatternPoint& q : p31)
                pool.insert({q.x, q.y});
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_TRUE(a[i].x == b[i].x && a[i].y == b[i].y);
            EXPECT_LE(std::abs(a[i].x), c.patch / 2);
            EXPECT_LE(std::abs(a[i].y), c.patch / 2);
            if (c.patch == 31) {
                EXPECT_TRUE(pool.count({a[i].x, a[i].y}));
            }
        }
        // Pairs are skipped. Within a larger group no point may repeat, but different groups may
        // share points: patch 9 has only 81 positions for its 512 points.
        for (size_t t = 0; c.tuple > 2 && t < a.size(); t += size_t(c.tuple)) {
            for (int i = 0; i < c.tuple; ++i) {
                for (int j = 0; j < i; ++j) {
                    EXPECT_FALSE(a[t + i].x == a[t + j].x && a[t + i].y == a[t + j].y);
                }
            }
        }
    }

    // Descriptors: every point read at its offset turned by the angle; a uniform patch gives
    // 0 for pairs and triples and code 2 (0b10) for every quadruple.
    const int side = 40;
    std::vector<uint8_t> ramp(size_t(side) * side), flat(size_t(side) * side, 77);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            ramp[size_t(y) * side + x] = uint8_t((x * 37 + y * 101 + x * y) & 255);
    CameraImage textured, uniform;
    featuretest::fillCameraImage(textured, ramp, side, side);
    featuretest::fillCameraImage(uniform, flat, side, side);
    std::vector<bv::PatternPoint> pattern;
    // Patch 11 keeps offsets within 5, so every read around (20, 20) stays inside the 40 × 40
    // image.
    bv::makeDescriptorPattern(0, 11, 2, 32, pattern);
    const auto pixel = [&](int x, int y) { return int(ramp[size_t(y) * side + x]); };
    const struct {
        float angle;
        int a, b; // a point (px, py) is read at (a·px − b·py, b·px + a·py)
    } turns[] = {{0, 1, 0}, {90, 0, 1}, {180, -1, 0}, {270, 0, -1}};
    // Quarter turns map whole offsets to whole offsets, so the expected pixel needs no rounding.
    // At 90 degrees the point (3, 1) is read at (-1, 3).
    for (const auto& t : turns) {
        SCOPED_TRACE("angle " + std::to_string(t.angle));
        const KeyPoint k(20, 20, 31, t.angle, 1);
        uint8_t bytes[4];
        bv::computeRotatedBriefDescriptor(k, textured, pattern, bytes, 4, 2);
        for (int i = 0; i < 4; ++i) {
            uint8_t expected = 0;
            for (int bit = 0; bit < 8; ++bit) {
                // Each byte uses 16 consecutive points, two per bit: byte 1, bit 3 compares points
                // 22 and 23.
                const bv::PatternPoint& p = pattern[size_t(16 * i + 2 * bit)];
                const bv::PatternPoint& q = pattern[size_t(16 * i + 2 * bit + 1)];
                const int vp = pixel(20 + t.a * p.x - t.b * p.y, 20 + t.b * p.x + t.a * p.y);
                const int vq = pixel(20 + t.a * q.x - t.b * q.y, 20 + t.b * q.x + t.a * q.y);
                // Bit 0 is the lowest, and a bit is set only when the first point is strictly
                // darker. Equal pixels give 0, which is why a uniform patch yields zero bytes for
                // pairs.
                expected |= uint8_t((vp < vq) << bit);
            }
            EXPECT_EQ(bytes[i], expected) << "byte " << i;
        }
    }
    // A quadruple's code takes two bits, so four codes of 0b10 fill a byte with 0b10101010 = 0xAA.
    const struct {
        int tuple;
        uint8_t byte;
    } uniformCases[] = {{2, 0x00}, {3, 0x00}, {4, 0xAA}};
    for (const auto& c : uniformCases) {
        std::vector<bv::PatternPoint> p;
        bv::makeDescriptorPattern(0, 31, c.tuple, 32, p);
        uint8_t bytes[32];
        // The learned offsets reach at most 13 per axis, about 18.4 pixels along the diagonal, so
        // at any angle they stay inside the image around (20, 20).
        bv::computeRotatedBriefDescriptor(KeyPoint(20, 20, 31, 33, 1), uniform, p, bytes, 32,
                                          uint32_t(c.tuple));
        for (uint8_t v : bytes)
            EXPECT_EQ(v, c.byte) << "tuple " << c.tuple;
    }
    uint8_t unused[32];
    try {
        bv::computeRotatedBriefDescriptor(KeyPoint(20, 20, 31, 0, 1), uniform, p31, unused, 32, 5);
        // Reached only when nothing was thrown; an exception of another type would also fail the
        // test.
        ADD_FAILURE() << "tuple size 5 was accepted";
    } catch (const bv::exception& e) {
        EXPECT_STREQ(e.what(), "Exception");
    }
}

TEST(KeypointQuadTree, InsertRuleAsOneTable)
{
    // Every case gets a fresh tree over the same box, since points stored by one case would use up
    // the capacity of the next.
    const auto tree = [](int capacity, int depth) {
        bv::KeypointQuadTree t;
        t.setBounds(0, 0, 8, 8);
        t.capacity = capacity;
        t.maxDepth = depth;
        return t;
    };
    struct Case {
        const char* name;
        int capacity, depth;
        std::vector<std::pair<float, float>> points;
        std::vector<bool> accepted;
    };
    // In the first case (1, 1) and (2, 2) use up the room around (1.5, 1.5) at the depth limit,
    // while (6, 6) falls into the opposite quarter. The box is half-open, so 8 is outside and 7.99
    // inside. Repeated points are stored again as long as the capacity allows.
    const Case cases[] = {
        {"root, split twice, full leaf at the depth", 1, 2,
         {{1, 1}, {2, 2}, {1.5f, 1.5f}, {6, 6}}, {true, true, false, true}},
        {"the far edges lie outside", 1, 2, {{8, 0}, {0, 8}, {-0.01f, 3}, {7.99f, 7.99f}},
         {false, false, false, true}},
        {"capacity 0 stores nothing", 0, 3, {{1, 1}, {5, 5}}, {false, false}},
        {"depth 0 stores up to capacity", 2, 0, {{1, 1}, {5, 5}, {3, 3}}, {true, true, false}},
        {"negative capacity never limits", -1, 0, {{1, 1}, {1, 1}, {1, 1}}, {true, true, true}},
        {"NaN points are refused", 4, 2, {{NAN, 1}, {1, NAN}}, {false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bv::KeypointQuadTree t = tree(c.capacity, c.depth);
        // The insertions build on one another, so the order of the points in a case is part of
        // what it tests.
        for (size_t i = 0; i < c.points.size(); ++i)
            EXPECT_EQ(t.insert({c.points[i].first, c.points[i].second}), c.accepted[i])
                << "point " << i;
    }
    // Capacity and depth alone are not enough: until setBounds has given it a box, the tree
    // refuses every point.
    bv::KeypointQuadTree unbounded;
    unbounded.capacity = 4;
    unbounded.maxDepth = 4;
    EXPECT_FALSE(unbounded.insert({1, 1}));
}

} // namespace
