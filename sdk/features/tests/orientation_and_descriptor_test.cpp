// Orientation and descriptors against their definitions and against OpenCV's ORB: the fast
// arctangent, the fixed disc, centroid angles on a pool, the two 31-pixel tables and the seeded
// patterns, and rotated BRIEF bits of the published pattern.

#include "FeatureTestImages.h"
#include "TumFrames.h"

#include "base/Exception.h"
#include "base/threads/ThreadPool.h"
#include "features/descriptors/RotatedBrief.h"
#include "features/keypoints/KeypointResponse.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <random>
#include <string>

namespace {

using bv::KeyPoint;
using bv::PatternPoint;

// An image of random bytes drawn from rng, rows packed; pixels keeps the bytes.
void fillRandomImage(std::mt19937& rng, int width, int height, std::vector<uint8_t>& pixels,
                     CameraImage& image)
{
    pixels.assign(size_t(width) * size_t(height), 0);
    for (uint8_t& p : pixels)
        p = uint8_t(rng() & 0xFF);
    featuretest::fillCameraImage(image, pixels, width, height);
}

TEST(KeypointOrientation, FastArctangentEqualsOpenCvOverAGrid)
{
    EXPECT_EQ(bv::fastAtan2Degrees(1, 1), 44.990456f);
    EXPECT_EQ(bv::fastAtan2Degrees(-1, 1), 315.00955f);
    EXPECT_EQ(bv::fastAtan2Degrees(0, 0), 0.0f);
    for (int iy = -40; iy <= 40; ++iy)
        for (int ix = -40; ix <= 40; ++ix) {
            const float y = float(iy) * 0.37f, x = float(ix) * 0.53f;
            ASSERT_EQ(bv::fastAtan2Degrees(y, x), cv::fastAtan2(y, x)) << y << ", " << x;
        }
    for (float big : {1e-30f, 1e30f, 12345.0f})
        EXPECT_EQ(bv::fastAtan2Degrees(big, -big * 0.25f), cv::fastAtan2(big, -big * 0.25f));
}

// The moments of the disc by their definition, the centre row across the whole diameter and
// row ±v across −disc[v] … disc[v], against the angles the detector computes (sixteen columns at
// a time), bit for bit: the fixed disc, a general one of radius 15 with narrow rows, and a disc of
// another radius; keypoints up to the last position the disc fits at.
TEST(KeypointOrientation, CentroidAnglesFollowTheMomentsDefinition)
{
    const int side = 64;
    std::mt19937 rng(5);
    std::vector<uint8_t> pixels;
    CameraImage image;
    fillRandomImage(rng, side, side, pixels, image);
    const auto definition = [&](float x, float y, int half, const int32_t* disc) {
        const int cx = int(std::lrint(x)), cy = int(std::lrint(y));
        const auto at = [&](int u, int v) { return int(pixels[size_t(cy + v) * side + size_t(cx + u)]); };
        int m01 = 0, m10 = 0;
        for (int u = -half; u <= half; ++u)
            m10 += u * at(u, 0);
        for (int v = 1; v <= half; ++v)
            for (int u = -disc[v]; u <= disc[v]; ++u) {
                m10 += u * (at(u, v) + at(u, -v));
                m01 += v * (at(u, v) - at(u, -v));
            }
        return bv::fastAtan2Degrees(float(m01), float(m10));
    };
    std::vector<int32_t> narrow(16);
    for (int v = 0; v <= 15; ++v)
        narrow[size_t(v)] = (v * 7) % 16;
    const std::vector<int32_t> radius9 = bv::makeCircleTable(9);
    std::vector<std::pair<float, float>> positions = {{15.0f, 15.0f}, {48.0f, 48.0f},
                                                      {15.4f, 48.4f}, {31.5f, 32.5f}};
    for (int i = 0; i < 100; ++i)
        positions.emplace_back(15.0f + float(rng() % 3300) / 100.0f,
                               15.0f + float(rng() % 3300) / 100.0f);
    for (const auto& [x, y] : positions) {
        ASSERT_EQ(bv::intensityCentroidAngle(image, x, y), definition(x, y, 15, bv::kCentroidDisc))
            << x << ", " << y;
        ASSERT_EQ(bv::intensityCentroidAngle(image, x, y, 15, narrow),
                  definition(x, y, 15, narrow.data()))
            << x << ", " << y;
        ASSERT_EQ(bv::intensityCentroidAngle(image, x, y, 9, radius9),
                  definition(x, y, 9, radius9.data()))
            << x << ", " << y;
    }
}

TEST(KeypointOrientation, FixedDiscHalfPatchesAndPools)
{
    const std::vector<int32_t> circle = bv::makeCircleTable(bv::kCentroidHalfPatch);
    for (int v = 0; v <= bv::kCentroidHalfPatch; ++v)
        EXPECT_EQ(bv::kCentroidDisc[v], circle[size_t(v)]) << v;

    // A textured image; keypoints at least 15 pixels inside.
    const int side = 96;
    std::mt19937 rng(21);
    std::vector<uint8_t> pixels;
    CameraImage image;
    fillRandomImage(rng, side, side, pixels, image);
    std::vector<KeyPoint> keypoints;
    for (int i = 0; i < 300; ++i)
        keypoints.emplace_back(16.0f + float(rng() % 6400) / 100.0f,
                               16.0f + float(rng() % 6400) / 100.0f, 7, -1, 0);

    // The general disc of radius 15 gives the same angles as the fixed one.
    std::vector<KeyPoint> serial = keypoints;
    bv::computeKeypointAngles(image, serial, 15, 1, nullptr);
    for (const KeyPoint& k : serial) {
        ASSERT_GE(k.angle, 0.0f);
        ASSERT_LT(k.angle, 360.0f);
        ASSERT_EQ(k.angle, bv::intensityCentroidAngle(image, k.x, k.y, 15, circle));
    }
    // Other half-patches change nothing.
    for (int half : {14, 16}) {
        std::vector<KeyPoint> untouched = keypoints;
        bv::computeKeypointAngles(image, untouched, half, 1, nullptr);
        for (const KeyPoint& k : untouched)
            EXPECT_EQ(k.angle, -1.0f) << half;
    }
    // Pools of one, two and five workers give the serial angles, each keypoint written once.
    for (int workers : {1, 2, 5}) {
        bv::ThreadPool::Ptr pool = bv::ThreadPool::create("angles", workers);
        std::vector<KeyPoint> parallel = keypoints;
        bv::computeKeypointAngles(image, parallel, 15, 1, pool.get());
        for (size_t i = 0; i < parallel.size(); ++i)
            ASSERT_EQ(parallel[i].angle, serial[i].angle) << workers << " workers, keypoint " << i;
    }
    // An empty list on a pool is fine.
    bv::ThreadPool::Ptr pool = bv::ThreadPool::create("angles", 2);
    std::vector<KeyPoint> none;
    bv::computeKeypointAngles(image, none, 15, 1, pool.get());
}

TEST(KeypointOrientation, CentroidAnglesOfOpenCvOrbKeypointsOnTumFrames)
{
    const std::vector<featuretest::TumFrame> frames = featuretest::tumFrames();
    if (frames.empty())
        GTEST_SKIP() << "no TUM excerpt at " << featuretest::tumDirectory();
    const cv::Ptr<cv::ORB> orb = cv::ORB::create(1000, 1.2f, 8);
    size_t compared = 0;
    for (size_t f = 0; f < frames.size(); f += 40) {
        const cv::Mat grey = featuretest::tumGrey(frames[f]);
        ASSERT_FALSE(grey.empty()) << frames[f].rgbFile;
        std::vector<cv::KeyPoint> found;
        orb->detect(grey, found);
        CameraImage image;
        featuretest::fillFromMat(image, grey);
        for (const cv::KeyPoint& k : found) {
            if (k.octave != 0)
                continue;
            EXPECT_EQ(bv::intensityCentroidAngle(image, k.pt.x, k.pt.y), k.angle)
                << frames[f].rgbFile << " at " << k.pt.x << ", " << k.pt.y;
            ++compared;
        }
    }
    EXPECT_GT(compared, 500u);
}

TEST(RotatedBrief, TablesAndSeededPatterns)
{
    // Patch 31 with pairs: each table's 512 points in order.
    for (int alternative : {0, 1}) {
        std::vector<PatternPoint> p;
        bv::makeDescriptorPattern(alternative, 31, 2, 32, p);
        ASSERT_EQ(p.size(), 512u);
        const int32_t* table = alternative ? bv::kAlternativePattern31 : bv::kOrbPattern31;
        for (size_t i = 0; i < p.size(); ++i) {
            ASSERT_EQ(p[i].x, table[2 * i]) << alternative << " point " << i;
            ASSERT_EQ(p[i].y, table[2 * i + 1]) << alternative << " point " << i;
            EXPECT_TRUE(p[i].x >= -13 && p[i].x <= 12 && p[i].y >= -13 && p[i].y <= 12);
        }
    }
    // First and last pairs of both tables.
    const struct {
        const int32_t* table;
        int32_t first[4], last[4];
    } ends[] = {{bv::kOrbPattern31, {8, -3, 9, 5}, {-1, -6, 0, -11}},
                {bv::kAlternativePattern31, {-4, 12, 7, 8}, {-6, -11, -5, -10}}};
    for (const auto& e : ends)
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(e.table[i], e.first[i]) << i;
            EXPECT_EQ(e.table[1020 + i], e.last[i]) << i;
        }

    // Patch 25 with triples: fixed seeds give the same pattern on every build; its first points
    // and last triple, worked out by hand from the two generators, and no point repeated within
    // a tuple. The table flag plays no part away from patch 31.
    std::vector<PatternPoint> p25, p25alt;
    bv::makeDescriptorPattern(0, 25, 3, 32, p25);
    bv::makeDescriptorPattern(1, 25, 3, 32, p25alt);
    ASSERT_EQ(p25.size(), 384u);
    const PatternPoint head[] = {{1, -2}, {-6, -4}, {12, -2}, {-2, -6}, {0, 7}, {1, 11}};
    for (size_t i = 0; i < 6; ++i)
        EXPECT_TRUE(p25[i].x == head[i].x && p25[i].y == head[i].y) << i;
    const PatternPoint tail[] = {{-6, 0}, {10, -4}, {-4, -5}};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(p25[381 + i].x == tail[i].x && p25[381 + i].y == tail[i].y) << i;
    for (size_t i = 0; i < p25.size(); ++i) {
        EXPECT_TRUE(p25[i].x == p25alt[i].x && p25[i].y == p25alt[i].y) << i;
        EXPECT_LE(std::abs(p25[i].x), 12);
        EXPECT_LE(std::abs(p25[i].y), 12);
    }
    for (size_t t = 0; t < p25.size(); t += 3)
        for (size_t i = 0; i < 3; ++i)
            for (size_t j = 0; j < i; ++j)
                EXPECT_FALSE(p25[t + i].x == p25[t + j].x && p25[t + i].y == p25[t + j].y) << t;
    // The pool of patch 25 with pairs starts with the first generator's points.
    std::vector<PatternPoint> pairs25;
    bv::makeDescriptorPattern(0, 25, 2, 32, pairs25);
    ASSERT_EQ(pairs25.size(), 512u);
    EXPECT_TRUE(pairs25[0].x == 9 && pairs25[0].y == 4);
    EXPECT_TRUE(pairs25[511].x == 0 && pairs25[511].y == 2);

    // A pool of one distinct point cannot make tuples of distinct points: refused, not a hang.
    for (int patch : {0, 1}) {
        std::vector<PatternPoint> p;
        EXPECT_THROW(bv::makeDescriptorPattern(0, patch, 3, 32, p), bv::exception) << patch;
    }
}

// The published pattern read through our descriptor gives OpenCV ORB's bits: for every pair the
// bit agrees on nearly all keypoints (a wrong point in the table would flip about half).
// Rotated BRIEF pairs at arbitrary angles against the definition: each point (px, py) read at
// the nearest pixel of (px·cos − py·sin, px·sin + py·cos) in single precision, bit k of a byte
// set when the pair's first sample is the darker. A narrow image and one whose rows are wider
// than 32,767 bytes take the two sampling paths.
TEST(RotatedBrief, PairsAtArbitraryAnglesFollowTheDefinition)
{
    std::vector<PatternPoint> pattern;
    bv::makeDescriptorPattern(0, 31, 2, 32, pattern);
    std::mt19937 rng(8);
    for (const int width : {64, 33000}) {
        SCOPED_TRACE("width " + std::to_string(width));
        std::vector<uint8_t> pixels;
        CameraImage image;
        fillRandomImage(rng, width, 64, pixels, image);
        for (int i = 0; i < 60; ++i) {
            const float angle = i < 4 ? 90.0f * float(i) : float(rng() % 36000) / 100.0f;
            const float x = 31.5f + float(rng() % 100) / 100.0f, y = 31.5f + float(rng() % 100) / 100.0f;
            uint8_t ours[32];
            bv::computeRotatedBriefDescriptor(KeyPoint(x, y, 31, angle, 1), image, pattern, ours, 32,
                                              2);
            const float a = std::cos(angle * 0.017453292f), b = std::sin(angle * 0.017453292f);
            const long cx = std::lrint(x), cy = std::lrint(y);
            const auto sample = [&](const PatternPoint& p) {
                const float px = float(p.x), py = float(p.y);
                return int(pixels[size_t(cy + std::lrint(px * b + py * a)) * size_t(width) +
                                  size_t(cx + std::lrint(px * a - py * b))]);
            };
            for (int byte = 0; byte < 32; ++byte) {
                uint8_t expected = 0;
                for (int bit = 0; bit < 8; ++bit)
                    expected |= uint8_t((sample(pattern[size_t(16 * byte + 2 * bit)]) <
                                         sample(pattern[size_t(16 * byte + 2 * bit + 1)]))
                                        << bit);
                ASSERT_EQ(ours[byte], expected) << "angle " << angle << ", byte " << byte;
            }
        }
    }
}

TEST(RotatedBrief, PublishedPatternGivesOpenCvOrbBits)
{
    std::vector<featuretest::TumFrame> frames = featuretest::tumFrames();
    cv::Mat grey;
    if (!frames.empty())
        grey = featuretest::tumGrey(frames[frames.size() / 2]);
    if (grey.empty()) {
        // Without the recorded frames a textured synthetic image serves.
        grey.create(480, 640, CV_8UC1);
        cv::randu(grey, 0, 256);
        cv::GaussianBlur(grey, grey, cv::Size(0, 0), 3);
        cv::normalize(grey, grey, 0, 255, cv::NORM_MINMAX);
    }
    const cv::Ptr<cv::ORB> orb = cv::ORB::create(1500, 1.2f, 1);
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
    orb->detectAndCompute(grey, cv::noArray(), keypoints, descriptors);
    ASSERT_GT(keypoints.size(), 300u);

    // OpenCV describes on the level blurred by a 7 × 7 Gaussian of sigma 2.
    cv::Mat blurred;
    cv::GaussianBlur(grey, blurred, cv::Size(7, 7), 2, 2, cv::BORDER_REFLECT_101);
    CameraImage image;
    featuretest::fillFromMat(image, blurred);
    std::vector<PatternPoint> pattern;
    bv::makeDescriptorPattern(0, 31, 2, 32, pattern);
    std::vector<int> disagreements(256, 0);
    for (size_t i = 0; i < keypoints.size(); ++i) {
        const cv::KeyPoint& k = keypoints[i];
        uint8_t ours[32];
        bv::computeRotatedBriefDescriptor(KeyPoint(k.pt.x, k.pt.y, k.size, k.angle, k.response),
                                          image, pattern, ours, 32, 2);
        for (int bit = 0; bit < 256; ++bit)
            disagreements[size_t(bit)] +=
                ((ours[bit / 8] ^ descriptors.at<uint8_t>(int(i), bit / 8)) >> (bit % 8)) & 1;
    }
    for (int bit = 0; bit < 256; ++bit)
        EXPECT_LE(disagreements[size_t(bit)], int(keypoints.size()) / 50) << "pair " << bit;
}

} // namespace
