// FAST corners: the two scores, the 3 × 3 peak fit, the detection rules on small fixtures, an
// independent reference of the whole detection for all twelve combinations (vector and scalar
// paths alike), and OpenCV's FAST as the oracle of the 16-pixel ring on real and synthetic
// frames.

#include "FeatureTestImages.h"

#include "base/Exception.h"
#include "features/keypoints/FastCorners.h"
#include "kvtest/SyntheticImages.h"

#include <gtest/gtest.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bv::KeyPoint;
using bv::PeakFitStatus;

// Offsets are {dx, dy} from the centre in walking order, so entries k and k + 1 (modulo the ring
// size) are neighbours on the ring. The arc tests depend on this order: a shuffled table would
// name the same pixels but break contiguity. Entry k + 8 lies opposite entry k, for example {3, 1}
// at index 3 and {-3, -1} at index 11.
const int kRing16[16][2] = {{0, 3},  {1, 3},  {2, 2},   {3, 1},   {3, 0},   {3, -1},
                            {2, -2}, {1, -3}, {0, -3},  {-1, -3}, {-2, -2}, {-3, -1},
                            {-3, 0}, {-3, 1}, {-2, 2},  {-1, 3}};
// Opposite points are 6 entries apart here. A step of 8 wraps to the entry four places back, which
// decides what the pair test in refIsCorner demands of this ring.
const int kRing12[12][2] = {{0, 2},  {1, 2},   {2, 1},   {2, 0},  {2, -1}, {1, -2},
                            {0, -2}, {-1, -2}, {-2, -1}, {-2, 0}, {-2, 1}, {-1, 2}};
const int kRing8[8][2] = {{0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}, {-1, -1}, {-1, 0}, {-1, 1}};

int ringSizeOf(int pattern) { return pattern == 0 ? 8 : pattern == 1 ? 12 : 16; }

// Hands out a pointer to the first row of a static table, so the result stays valid and reads as
// ring[k][0] for x and ring[k][1] for y. The table length is lost, so callers keep k below n.
const int (*ringOf(int n))[2]
{
    return n == 8 ? kRing8 : n == 12 ? kRing12 : kRing16;
}

// A 7 × 7 patch of value v whose ring pixels (ring of n) take the given values.
std::vector<uint8_t> ringPatch(int n, uint8_t v, const std::vector<int>& ringValues)
{
    // The centre is at (3, 3), index 24, and the 16-ring just reaches the patch border. Its entry
    // {3, 1} lands at (3 + 1) × 7 + 6 = 34. ringValues needs at least n entries within 0 … 255,
    // since the cast would wrap larger ones.
    std::vector<uint8_t> patch(49, v);
    for (int k = 0; k < n; ++k)
        patch[size_t(3 + ringOf(n)[k][1]) * 7 + size_t(3 + ringOf(n)[k][0])] =
            uint8_t(ringValues[size_t(k)]);
    return patch;
}

// The ring size is a template parameter of the scores, so the runtime n has to choose an
// instantiation. The mean form takes precedence over the vector flag and does not use t. The walk
// is built for a row stride of 7 and therefore fits patches from ringPatch.
int32_t scoreOfPatch(int n, const std::vector<uint8_t>& patch, int t, bool vector, bool mean)
{
    ptrdiff_t walk[bv::kFastRingWalk];
    bv::makeFastRingWalk(n, 7, walk);
    const uint8_t* c = patch.data() + 3 * 7 + 3;
    if (mean)
        return n == 8 ? bv::meanRingDifference<8>(c, walk)
               : n == 12 ? bv::meanRingDifference<12>(c, walk)
                         : bv::meanRingDifference<16>(c, walk);
    if (vector)
        return n == 8 ? bv::fastCornerScoreVector<8>(c, walk, t)
               : n == 12 ? bv::fastCornerScoreVector<12>(c, walk, t)
                         : bv::fastCornerScoreVector<16>(c, walk, t);
    return n == 8 ? bv::fastCornerScore<8>(c, walk, t)
           : n == 12 ? bv::fastCornerScore<12>(c, walk, t)
                     : bv::fastCornerScore<16>(c, walk, t);
}

// ---- An independent reference of the detection, written from the rules without shortcuts.

struct RefSettings {
    int t;
    int pattern;
    int scoreKind;
    bool nonMax;
    bool subPixel;
    bool requireFit;
};

int refPixel(const CameraImage& im, int x, int y) { return im.pixels.data()[y * im.stride + x]; }

// Wrapping k lets an arc run past the end of the table: on the 12-ring, k = 13 reads entry 1. k
// must not be negative.
int refRingValue(const CameraImage& im, int n, int x, int y, int k)
{
    const int (*ring)[2] = ringOf(n);
    return refPixel(im, x + ring[k % n][0], y + ring[k % n][1]);
}

// A corner needs n / 2 + 1 contiguous ring pixels of one class, which is 5, 7 or 9 pixels, and
// must also pass the pair test that comes first.
bool refIsCorner(const CameraImage& im, int n, int x, int y, int t)
{
    const int v = refPixel(im, x, y);
    // The classes are bits (1 darker, 2 brighter, 0 neither) so that they can be combined with |
    // and &. Both comparisons are strict: with v = 100 and t = 20 a ring pixel of 79 is darker,
    // while 80 is neither.
    const auto cls = [&](int k) {
        const int d = refRingValue(im, n, x, y, k) - v;
        return d < -t ? 1 : d > t ? 2 : 0;
    };
    // The quick rejection by opposite pairs of the walk is part of the rule for small rings.
    int m = 3;
    // m keeps a class only if each pair k, k + 8 holds it at least once. On the 16-ring these are
    // opposite pixels, and a 9-pixel arc always covers one of the two. On the 8-ring both are the
    // same pixel, so all eight must agree. On the 12-ring the start matters: the arc 0 … 6 passes,
    // but the arc 4 … 10 holds neither 3 nor 11 and is refused.
    for (int k = 0; k < 8; ++k)
        m &= cls(k) | cls(k + 8);
    const int K = n / 2;
    for (int want = 1; want <= 2; ++want) {
        if (!(m & want))
            continue;
        for (int s = 0; s < n; ++s) {
            bool all = true;
            // The upper end is inclusive, giving K + 1 pixels; the index runs past n for late
            // starts and wraps in refRingValue.
            for (int k = s; k <= s + K; ++k)
                all = all && cls(k) == want;
            if (all)
                return true;
        }
    }
    return false;
}

// Meant for pixels refIsCorner has accepted. Kind 1 is the mean absolute ring difference,
// truncated; otherwise the result is the largest threshold at which some arc of n / 2 + 1 pixels
// still differs strictly.
int refScore(const CameraImage& im, int n, int x, int y, const RefSettings& s)
{
    const int v = refPixel(im, x, y);
    if (s.scoreKind == 1) {
        int sum = 0;
        for (int k = 0; k < n; ++k)
            sum += std::abs(v - refRingValue(im, n, x, y, k));
        return sum / n;
    }
    // Starting from t gives the search a floor, and a corner always beats it, because one of its
    // arcs differs by at least t + 1 throughout. The final - 1 turns the strict comparison into a
    // threshold: an arc whose weakest difference is 31 scores 30, so a corner scores at least t.
    int best = s.t;
    for (int start = 0; start < n; ++start) {
        // 1000 lies above any difference of two bytes, so the first pixel of the arc always
        // replaces it.
        int dark = 1000, bright = 1000;
        for (int k = start; k <= start + n / 2; ++k) {
            const int d = v - refRingValue(im, n, x, y, k);
            dark = std::min(dark, d);
            bright = std::min(bright, -d);
        }
        best = std::max({best, dark, bright});
    }
    return best - 1;
}

// Works in two passes, because suppression compares a corner with neighbours to the right and
// below that a single pass would not have scored yet. Pixels are read at r.x + x, r.y + y, but
// keypoints are reported relative to the rectangle, in row order.
std::vector<KeyPoint> refDetect(const CameraImage& im, const bv::PixelRect& r,
                                const RefSettings& s)
{
    const int n = ringSizeOf(s.pattern);
    const int t = std::clamp(s.t, 0, 255);
    RefSettings clamped = s;
    clamped.t = t;
    // Zero stands for border pixels, for non-corners and, with suppression off, for corners too.
    // That is why a separate corner map is kept.
    std::vector<int> score(size_t(r.width) * size_t(r.height), 0);
    std::vector<char> corner(score.size(), 0);
    const auto at = [&](int x, int y) { return size_t(y) * size_t(r.width) + size_t(x); };
    // The margin of 3 keeps the largest ring inside the rectangle and also keeps the 3 × 3 score
    // window in bounds. With a width or height below 7 the loops do not run.
    for (int y = 3; y < r.height - 3; ++y)
        for (int x = 3; x < r.width - 3; ++x)
            if (refIsCorner(im, n, r.x + x, r.y + y, t)) {
                corner[at(x, y)] = 1;
                if (s.nonMax)
                    score[at(x, y)] = refScore(im, n, r.x + x, r.y + y, clamped);
            }
    std::vector<KeyPoint> out;
    for (int y = 3; y < r.height - 3; ++y)
        for (int x = 3; x < r.width - 3; ++x) {
            if (!corner[at(x, y)])
                continue;
            const int c = score[at(x, y)];
            bool keep = true;
            // Ties lose: two neighbouring corners with equal scores remove each other. A corner
            // that scores 0, possible at t = 0 when its weakest difference is 1, is dropped as
            // well, since its neighbours hold at least 0. Without suppression the loop is skipped
            // and the corner stays.
            for (int dy = -1; dy <= 1 && s.nonMax; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if ((dx || dy) && score[at(x + dx, y + dy)] >= c)
                        keep = false;
            if (!keep)
                continue;
            if (!s.subPixel) {
                out.emplace_back(float(x), float(y), 7, -1, float(c));
                continue;
            }
            float fx = 0, fy = 0;
            PeakFitStatus st;
            // The window is passed column by column, x - 1 first, each column from top to bottom;
            // passing it row by row would swap fx and fy. The fitted peak value replaces the raw
            // score as the response. The fit is the library's own, and the PeakFit3x3 test pins
            // its values.
            const float v = bv::fitPeak3x3(
                score[at(x - 1, y - 1)], score[at(x - 1, y)], score[at(x - 1, y + 1)],
                score[at(x, y - 1)], score[at(x, y)], score[at(x, y + 1)],
                score[at(x + 1, y - 1)], score[at(x + 1, y)], score[at(x + 1, y + 1)], fx, fy,
                st);
            // Reached only with refinement on, so requireFit has no effect without subPixel.
            if (s.requireFit && st != PeakFitStatus::Interior)
                continue;
            out.emplace_back(float(x) + fx, float(y) + fy, 7, -1, v);
        }
    return out;
}

// The threshold score with suppression, no refinement.
RefSettings suppressed(int t, int pattern)
{
    return RefSettings{t, pattern, 0, true, false, false};
}

void expectSameKeypoints(const std::vector<KeyPoint>& got, const std::vector<KeyPoint>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(std::memcmp(&got[i], &want[i], sizeof(KeyPoint)), 0)
            << "keypoint " << i << ": got (" << got[i].x << ", " << got[i].y << ", "
            << got[i].response << "), want (" << want[i].x << ", " << want[i].y << ", "
            << want[i].response << ")";
    }
}

std::vector<KeyPoint> detectCorners(const CameraImage& im, const bv::PixelRect& r,
                                    const RefSettings& s, bool vector)
{
    std::vector<KeyPoint> out{KeyPoint(-1, -1, 1, 1, 1)}; // cleared by the detection
    bv::detectFastCorners(im, r, out, s.t, s.nonMax, vector, s.pattern, s.scoreKind, s.subPixel,
                          s.requireFit);
    return out;
}

// An image held at a row stride wider than its width (the padding is noise the detector must
// never read as pixels of the rectangle's rows... it lies beyond the right edge).
CameraImage paddedImage(const std::vector<uint8_t>& pixels, int width, int height, int pad,
                        std::mt19937& rng)
{
    CameraImage im;
    // Allocating the wide image and then narrowing im.width leaves the extra columns as padding.
    // The fill steps by width + pad, which has to equal the stride that refPixel reads with.
    im.allocate(width + pad, height, 1);
    im.width = width;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width + pad; ++x)
            im.pixels.data()[y * (width + pad) + x] =
                x < width ? pixels[size_t(y) * width + x] : uint8_t(rng());
    return im;
}

// Noise with saturated patches: corners of every strength, centres at 0 and 255 included.
std::vector<uint8_t> mixedNoise(int width, int height, std::mt19937& rng)
{
    std::vector<uint8_t> px = kvtest::cornerTexture(width, height, rng());
    std::uniform_int_distribution<int> pick(0, 9);
    for (uint8_t& p : px) {
        // On average one pixel in ten becomes 0, one becomes 255, two become random bytes and six
        // keep the texture.
        const int r = pick(rng);
        p = r == 0 ? 0 : r == 1 ? 255 : r < 4 ? uint8_t(rng()) : p;
    }
    return px;
}

TEST(FastCornerScores, RulesAsOneTable)
{
    // A 16-ring with one 9-pixel arc exactly t + 1 darker scores t, wherever the arc starts,
    // in both forms; a brighter arc likewise.
    for (int t : {0, 7, 20, 60}) {
        for (int start = 0; start < 16; ++start) {
            for (int sign : {-1, 1}) {
                std::vector<int> ring(16, 100);
                // The other seven pixels equal the centre, so just one window of nine lies wholly
                // on the arc. With t = 20 and sign -1 the arc is 79, the weakest difference is 21
                // and the score is 20. Starts above 7 wrap past the table's end.
                for (int k = 0; k < 9; ++k)
                    ring[size_t((start + k) % 16)] = 100 + sign * (t + 1);
                const std::vector<uint8_t> patch = ringPatch(16, 100, ring);
                SCOPED_TRACE("t " + std::to_string(t) + " start " + std::to_string(start));
                EXPECT_EQ(scoreOfPatch(16, patch, t, false, false), t);
                EXPECT_EQ(scoreOfPatch(16, patch, t, true, false), t);
            }
        }
    }
    // The arc's weakest pixel sets the score: 9 pixels darker by 50 but one only by 31.
    {
        std::vector<int> ring(16, 100);
        for (int k = 3; k < 12; ++k)
            ring[size_t(k)] = 50;
        // Just nine pixels are dark, so no window of nine can pass over position 7: 100 - 69 = 31
        // gives 30, not the 49 of the other eight.
        ring[7] = 69;
        const std::vector<uint8_t> patch = ringPatch(16, 100, ring);
        EXPECT_EQ(scoreOfPatch(16, patch, 10, false, false), 30);
        EXPECT_EQ(scoreOfPatch(16, patch, 10, true, false), 30);
    }
    // Mean ring difference: uniformly 40 darker gives 40 on every ring; a 12-ring summing to
    // 23 gives 1 (truncated); an 8-ring of 7 × 10 and one 9 gives 9.
    for (int n : {8, 12, 16}) {
        const std::vector<uint8_t> patch = ringPatch(n, 140, std::vector<int>(size_t(n), 100));
        EXPECT_EQ(scoreOfPatch(n, patch, 0, false, true), 40) << "ring " << n;
    }
    {
        std::vector<int> ring(12, 100);
        // Darker and brighter pixels alternate so that a signed sum would show. The signed
        // differences add up to 12 - 10 - 1 = 1 and would give 0, while the absolute ones add up
        // to 23 and give 23 / 12 = 1. Rounding instead of truncating would give 2.
        for (int k = 0; k < 11; ++k)
            ring[size_t(k)] = k % 2 ? 102 : 98;
        ring[11] = 101; // 11 × 2 + 1 = 23
        EXPECT_EQ(scoreOfPatch(12, ringPatch(12, 100, ring), 0, false, true), 1);
        std::vector<int> ring8(8, 110);
        ring8[5] = 109;
        EXPECT_EQ(scoreOfPatch(8, ringPatch(8, 100, ring8), 0, false, true), 9);
    }
}

TEST(FastCornerScores, ScalarAndVectorFormsMatchTheDefinitionOnRandomRings)
{
    std::mt19937 rng(11);
    int checked[3] = {0, 0, 0};
    for (int trial = 0; trial < 60000; ++trial) {
        const int pattern = trial % 3;
        const int n = ringSizeOf(pattern);
        const int t = int(rng() % 60);
        const uint8_t v = uint8_t(rng());
        std::vector<int> ring(static_cast<size_t>(n));
        // Three values in four are 0 or 255, which makes long arcs of one class common enough.
        // Fully random bytes would seldom agree around a whole 8-ring.
        for (int& r : ring)
            r = int(rng() % 4) == 0 ? int(uint8_t(rng())) : (rng() % 2 ? 0 : 255);
        const std::vector<uint8_t> patch = ringPatch(n, v, ring);
        CameraImage im;
        featuretest::fillCameraImage(im, patch, 7, 7);
        // The scores are compared on corners alone, since for other pixels the reference merely
        // returns its floor.
        if (!refIsCorner(im, n, 3, 3, t))
            continue;
        ++checked[pattern];
        const int want = refScore(im, n, 3, 3, RefSettings{t, pattern, 0, true, false, false});
        ASSERT_EQ(scoreOfPatch(n, patch, t, false, false), want) << "ring " << n;
        ASSERT_EQ(scoreOfPatch(n, patch, t, true, false), want) << "ring " << n;
        ASSERT_GE(want, t);
    }
    // Guards against a test that passes because hardly any ring was a corner; the count is kept
    // per ring size.
    for (int c : checked)
        EXPECT_GT(c, 100);
}

TEST(PeakFit3x3, GoldenWindowsAsOneTable)
{
    struct Case {
        const char* name;
        int s[9]; // column by column
        PeakFitStatus status;
        float dx, dy, value;
    };
    // The values are those of a least-squares quadratic over the nine samples, so a lone 10 gives
    // 50 / 9 at the centre, not 10. In the third case the rows sum to 4, 12 and 8: slope 4 / 6,
    // curvature (4 + 8 - 24) / 3 = -4, hence dy = 1 / 6. In the edge case the free peak lies near
    // x = 3.3 and is held at 1.
    const Case cases[] = {
        {"flat", {10, 10, 10, 10, 10, 10, 10, 10, 10}, PeakFitStatus::Flat, 0, 0, 10.0f},
        {"interior peak at the centre", {0, 0, 0, 0, 10, 0, 0, 0, 0}, PeakFitStatus::Interior, 0,
         0, 100.0f / 18},
        {"interior, towards the lower row", {1, 3, 2, 2, 6, 4, 1, 3, 2}, PeakFitStatus::Interior,
         0, 1.0f / 6, 97.0f / 18},
        {"edge", {10, 12, 10, 30, 33, 30, 45, 48, 45}, PeakFitStatus::Edge, 1, 0, 860.0f / 18},
        {"minimum: corner", {5, 0, 5, 0, 0, 0, 5, 0, 5}, PeakFitStatus::Corner, 1, 1,
         80.0f / 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // NaN and an impossible status make an output that was never written fail the checks
        // below.
        float dx = NAN, dy = NAN;
        PeakFitStatus status = PeakFitStatus(-1);
        const float v = bv::fitPeak3x3(c.s[0], c.s[1], c.s[2], c.s[3], c.s[4], c.s[5], c.s[6],
                                       c.s[7], c.s[8], dx, dy, status);
        EXPECT_EQ(status, c.status);
        EXPECT_NEAR(dx, c.dx, 1e-6f);
        EXPECT_NEAR(dy, c.dy, 1e-6f);
        EXPECT_NEAR(v, c.value, 1e-4f);
    }
    // Mirrored windows give mirrored offsets; results always stay inside the window.
    std::mt19937 rng(5);
    for (int trial = 0; trial < 20000; ++trial) {
        int s[9];
        for (int& v : s)
            v = int(rng() % 256);
        float dx = NAN, dy = NAN, mx = NAN, my = NAN;
        PeakFitStatus a, b;
        const float v = bv::fitPeak3x3(s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], dx,
                                       dy, a);
        // The first and last columns change places, which mirrors the window in x, so dx should
        // change sign while dy and the value stay.
        const float w = bv::fitPeak3x3(s[6], s[7], s[8], s[3], s[4], s[5], s[0], s[1], s[2], mx,
                                       my, b);
        ASSERT_TRUE(dx >= -1 && dx <= 1 && dy >= -1 && dy <= 1) << dx << ", " << dy;
        ASSERT_TRUE(std::isfinite(v));
        // Mirroring is checked for interior peaks only. On the border equal candidates can tie, as
        // in the table's minimum, where all four corners are equally high and (1, 1) is expected;
        // its mirror would give the same answer.
        if (a == PeakFitStatus::Interior) {
            ASSERT_EQ(b, PeakFitStatus::Interior);
            ASSERT_NEAR(mx, -dx, 1e-5f);
            ASSERT_NEAR(my, dy, 1e-5f);
            ASSERT_NEAR(w, v, 1e-3f);
        }
    }
}

TEST(FastCornerDetection, RulesOnSmallFixtures)
{
    // A 7 × 7 image tests exactly its centre, on every ring; 6 wide or high tests nothing.
    for (int pattern = 0; pattern < 3; ++pattern) {
        const int n = ringSizeOf(pattern);
        CameraImage im;
        featuretest::fillCameraImage(im, ringPatch(n, 200, std::vector<int>(size_t(n), 20)), 7,
                                     7);
        for (const bool vector : {false, true}) {
            const std::vector<KeyPoint> found =
                detectCorners(im, {0, 0, 7, 7}, suppressed(30, pattern), vector);
            ASSERT_EQ(found.size(), 1u) << "ring " << n;
            EXPECT_EQ(found[0].x, 3.0f);
            EXPECT_EQ(found[0].y, 3.0f);
            EXPECT_EQ(found[0].response, 179.0f); // every arc is 180 darker
            EXPECT_EQ(found[0].size, 7.0f);
            EXPECT_EQ(found[0].angle, -1.0f);
            EXPECT_EQ(found[0].octave, 0);
            EXPECT_TRUE(std::isnan(found[0].relativeAngle) && std::isnan(found[0].levelScale));
            EXPECT_EQ(found[0].auxId, -1);
            EXPECT_EQ(found[0].outputIndex, -1);
            // Six columns or rows leave no pixel with three neighbours on both sides. The second
            // rectangle starts at row 1, so it lies inside the image and is valid, just too small.
            EXPECT_TRUE(detectCorners(im, {0, 0, 6, 7}, suppressed(30, pattern), vector).empty());
            EXPECT_TRUE(detectCorners(im, {0, 1, 7, 6}, suppressed(30, pattern), vector).empty());
        }
    }
    // The 8-ring refuses five to seven contiguous darker pixels; all eight pass.
    for (int run = 5; run <= 8; ++run) {
        std::vector<int> ring(8, 100);
        // The run starts at entry 3, so from six pixels on it wraps past the end of the ring. Five
        // pixels would satisfy the n / 2 + 1 arc; it is the pair test that demands all eight.
        for (int k = 0; k < run; ++k)
            ring[size_t((k + 3) % 8)] = 20;
        CameraImage im;
        featuretest::fillCameraImage(im, ringPatch(8, 100, ring), 7, 7);
        EXPECT_EQ(detectCorners(im, {0, 0, 7, 7}, suppressed(30, 0), false).size(),
                  run == 8 ? 1u : 0u)
            << run << " darker";
    }
    // Centres at the ends of the range: nothing is darker than 0 - t or brighter than 255 + t.
    for (const uint8_t v : {uint8_t(5), uint8_t(250)}) {
        CameraImage im;
        featuretest::fillCameraImage(
            im, ringPatch(16, v, std::vector<int>(16, v < 128 ? 0 : 255)), 7, 7);
        for (const bool vector : {false, true})
            EXPECT_TRUE(
                detectCorners(im, {0, 0, 7, 7}, suppressed(10, 2), vector).empty());
    }

    // On a larger texture: suppression off gives response 0; refinement of such corners sees
    // an all-zero window, so requiring the fit leaves none; requiring it without refinement
    // changes nothing; thresholds clamp to 0 … 255.
    CameraImage tex;
    featuretest::fillCameraImage(tex, kvtest::cornerTexture(96, 80, 3), 96, 80);
    const bv::PixelRect whole{0, 0, 96, 80};
    for (const bool vector : {false, true}) {
        const auto run = [&](int t, bool nonMax, bool sub, bool req) {
            return detectCorners(tex, whole, RefSettings{t, 2, 0, nonMax, sub, req}, vector);
        };
        const std::vector<KeyPoint> plain = run(20, false, false, false);
        ASSERT_FALSE(plain.empty());
        for (const KeyPoint& k : plain)
            EXPECT_EQ(k.response, 0.0f);
        // A window of zeros fits as flat with offset 0 and value 0, so the keypoints match to the
        // last bit.
        expectSameKeypoints(run(20, false, true, false), plain);
        // Flat is not Interior, so each of these corners is dropped.
        EXPECT_TRUE(run(20, false, true, true).empty());
        expectSameKeypoints(run(20, true, false, true), run(20, true, false, false));
        expectSameKeypoints(run(-5, true, false, false), run(0, true, false, false));
        // No two bytes differ by more than 255, so both lists are empty here.
        expectSameKeypoints(run(300, true, false, false), run(255, true, false, false));
    }

    // Unknown ring or score kind: the list stays as it was.
    std::vector<KeyPoint> kept{KeyPoint(1, 2, 3, 4, 5)};
    // Pattern 3 is the unknown one in this call, score kind 2 in the next. The single keypoint
    // must survive both, although a valid call clears the list first.
    bv::detectFastCorners(tex, whole, kept, 20, true, true, 3, 0, false, false);
    bv::detectFastCorners(tex, whole, kept, 20, true, true, 2, 2, false, false);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].x, 1.0f);
}

TEST(FastCornerDetection, RectanglesOutsideTheImageAreRefused)
{
    CameraImage im;
    featuretest::fillCameraImage(im, std::vector<uint8_t>(40 * 30, 9), 40, 30);
    // The third and fourth entries pass the right and bottom edges by one pixel (31 + 10 > 40, 21
    // + 10 > 30). In the last one x + width overflows 32 bits, and a wrapped negative sum would
    // look as if it fitted.
    const bv::PixelRect bad[] = {{-1, 0, 10, 10}, {0, -1, 10, 10}, {31, 0, 10, 10},
                                 {0, 21, 10, 10}, {0, 0, -3, 10},  {0, 0, 10, -3},
                                 {INT32_MAX, 0, 10, 10}};
    for (const bv::PixelRect& r : bad) {
        std::vector<KeyPoint> out;
        EXPECT_THROW(bv::FastCornerDetector(20, true).detectInRect(im, r, out), bv::exception)
            << r.x << ", " << r.y << ", " << r.width << ", " << r.height;
    }
    // An image whose buffer is shorter than its rows say.
    CameraImage shortBuffer;
    featuretest::fillCameraImage(shortBuffer, std::vector<uint8_t>(40 * 30, 9), 40, 30);
    // Claims a row that the buffer does not hold, so detect has to compare the buffer size with
    // the image's shape before reading.
    shortBuffer.height = 31;
    std::vector<KeyPoint> out;
    EXPECT_THROW(bv::FastCornerDetector(20, true).detect(shortBuffer, out, CameraImage()),
                 bv::exception);
    // An empty image and an empty rectangle give nothing.
    bv::FastCornerDetector(20, true).detect(CameraImage(), out, CameraImage());
    EXPECT_TRUE(out.empty());
    // The empty rectangle sits at the far corner, where x + width equals the image width, and so
    // counts as inside.
    bv::FastCornerDetector(20, true).detectInRect(im, {40, 30, 0, 0}, out);
    EXPECT_TRUE(out.empty());
}

TEST(FastCornerDetection, AllTwelveCombinationsMatchTheReferenceOnBothPaths)
{
    std::mt19937 rng(21);
    // Widths around the vector path's limit (it runs only above 22 columns), strides wider
    // than the rows, rectangles away from the image's origin.
    const struct {
        int width, height, pad;
        bv::PixelRect rect;
    } shapes[] = {{22, 20, 0, {0, 0, 22, 20}},  {23, 20, 5, {0, 0, 23, 20}},
                  {40, 12, 3, {0, 0, 40, 12}},  {71, 43, 9, {0, 0, 71, 43}},
                  {90, 60, 0, {13, 7, 61, 41}}, {64, 64, 16, {1, 2, 39, 30}}};
    size_t total = 0, refined = 0;
    for (const auto& shape : shapes) {
        for (int rep = 0; rep < 3; ++rep) {
            const CameraImage im = paddedImage(mixedNoise(shape.width, shape.height, rng),
                                               shape.width, shape.height, shape.pad, rng);
            for (int pattern = 0; pattern < 3; ++pattern)
                for (int scoreKind = 0; scoreKind < 2; ++scoreKind)
                    for (int mode = 0; mode < 4; ++mode) {
                        // Modes build on each other: 0 is plain, 1 adds suppression, 2 adds
                        // refinement, 3 also requires an interior fit. Braced initialisers are
                        // evaluated left to right, and a single random draw sets t.
                        const RefSettings s{int(rng() % 50), pattern, scoreKind, mode != 0,
                                            mode >= 2, mode == 3};
                        SCOPED_TRACE("pattern " + std::to_string(pattern) + " score " +
                                     std::to_string(scoreKind) + " mode " +
                                     std::to_string(mode) + " width " +
                                     std::to_string(shape.rect.width));
                        const std::vector<KeyPoint> want = refDetect(im, shape.rect, s);
                        expectSameKeypoints(detectCorners(im, shape.rect, s, false), want);
                        expectSameKeypoints(detectCorners(im, shape.rect, s, true), want);
                        total += want.size();
                        // Counts keypoints with a fractional coordinate, to show below that
                        // refinement really moved some of them.
                        if (s.subPixel)
                            for (const KeyPoint& k : want)
                                refined += k.x != std::floor(k.x) || k.y != std::floor(k.y);
                    }
        }
    }
    EXPECT_GT(total, 1000u);
    EXPECT_GT(refined, 50u);
}

// OpenCV's FAST (9 of 16, suppression on) finds the same corners in the same order with the same
// responses as the 16-pixel ring with the threshold score, on both paths.
void expectSameAsOpenCv(const cv::Mat& grey, int threshold, const std::string& what)
{
    std::vector<cv::KeyPoint> theirs;
    cv::FAST(grey, theirs, threshold, true, cv::FastFeatureDetector::TYPE_9_16);
    CameraImage im;
    // Rows are copied one by one because the two images may have different strides.
    im.allocate8bit(grey.cols, grey.rows);
    for (int y = 0; y < grey.rows; ++y)
        std::memcpy(im.pixels.data() + y * im.stride, grey.ptr(y), size_t(grey.cols));
    for (const bool vector : {false, true}) {
        // Apart from the threshold and suppression only the path flag is set, so the comparison
        // also relies on the detector's defaults being the 16-ring with the threshold score.
        bv::FastCornerDetector d(threshold, true);
        d.useVectorPath = vector;
        std::vector<KeyPoint> ours;
        d.detect(im, ours, CameraImage());
        ASSERT_EQ(ours.size(), theirs.size()) << what << " t " << threshold;
        for (size_t i = 0; i < ours.size(); ++i) {
            ASSERT_EQ(ours[i].x, theirs[i].pt.x) << what << " #" << i;
            ASSERT_EQ(ours[i].y, theirs[i].pt.y) << what << " #" << i;
            ASSERT_EQ(ours[i].response, theirs[i].response) << what << " #" << i;
        }
    }
}

TEST(FastCornerDetection, SameAsOpenCvOnSyntheticImages)
{
    std::mt19937 rng(4);
    for (int seed = 0; seed < 6; ++seed) {
        const int w = 64 + int(rng() % 200), h = 40 + int(rng() % 120);
        const std::vector<uint8_t> px = seed % 2 ? kvtest::cornerTexture(w, h, uint32_t(seed))
                                                 : mixedNoise(w, h, rng);
        // The Mat wraps the vector's memory without copying it, so px has to outlive grey. The
        // const_cast is tolerable because the pixels are only read.
        const cv::Mat grey(h, w, CV_8UC1, const_cast<uint8_t*>(px.data()));
        for (int t : {7, 20, 40})
            expectSameAsOpenCv(grey, t, "synthetic " + std::to_string(seed));
    }
}

TEST(FastCornerDetection, SameAsOpenCvOnEveryTumFrame)
{
    const std::string dir =
        std::string(MARAVEL_SHARED_DATA) + "/tum_fr1_rpy/rgbd_dataset_freiburg1_rpy";
    std::ifstream list(dir + "/associations.txt");
    if (!list)
        GTEST_SKIP() << "no TUM excerpt at " << dir;
    std::string line;
    int frames = 0;
    while (std::getline(list, line)) {
        std::istringstream fields(line);
        std::string stamp, rgb;
        // Takes the first two fields, time stamp and colour image path, and ignores the rest of
        // the line. Blank lines, # lines and lines with fewer than two fields do not count as
        // frames.
        if (line.empty() || line[0] == '#' || !(fields >> stamp >> rgb))
            continue;
        const cv::Mat colour = cv::imread(dir + "/" + rgb, cv::IMREAD_COLOR);
        // imread reports a missing file by an empty Mat, which cvtColor would answer with an
        // exception; this check names the file instead.
        ASSERT_FALSE(colour.empty()) << rgb;
        cv::Mat grey;
        cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
        for (int t : {7, 20, 40})
            expectSameAsOpenCv(grey, t, rgb);
        ++frames;
    }
    // Makes a shortened list or a parsing slip visible, since the loop would pass with no frames
    // at all.
    EXPECT_EQ(frames, 240);
}

} // namespace
