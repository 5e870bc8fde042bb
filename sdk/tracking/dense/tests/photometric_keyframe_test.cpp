/*
 * Checks how a photometric keyframe turns a depth image and an intensity image into sampled points
 * with gradients and Jacobians. The tests share one order: fill a synthetic depth image, hand it
 * over with setFrame, which settles the extrinsics and the registered flag, then call build or
 * registerDepth and inspect the levels. Points live as parallel arrays, so one index reads all the
 * values of a point. Depth is in millimetres and poses are in metres.
 */
#include "PhotometricFixtures.h"
#include "tracking/dense/alignment/DenseAligner.h"
#include "tracking/dense/photometric/PhotometricKeyframe.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace phototest;

namespace {

// The linearised intensity at the projection of a moved point: gx·u + gy·v, whose derivative
// by the twist is the keyframe's Jacobian.
double linearIntensity(const Pose3f& extrinsics, const KV::Intrinsics& in, const float twist[6],
                       const float p[3], float gx, float gy)
{
    // The twist is applied on the right, so it moves the point before the extrinsics act.
    // Composing on the left would give other derivatives as soon as the extrinsics are not the
    // identity, which the "general" case would show.
    const Pose3f moved = extrinsics * poseFromTwist(twist);
    const BVVector3<float> q = moved * BVVector3<float>{p[0], p[1], p[2]};
    const double u = in.fx * double(q.x) / q.z + in.cx;
    const double v = in.fy * double(q.y) / q.z + in.cy;
    return gx * u + gy * v;
}

struct JacobianCase {
    const char* name;
    bool registeredForm;
    Pose3f extrinsics;
};

} // namespace

// Both forms of the Jacobian are compared with the same numeric derivative, so the registered form
// has to agree with the general projection at identity extrinsics.
TEST(PhotometricKeyframeTest, JacobiansMatchFiniteDifferences)
{
    const KV::Intrinsics in = pinhole(64, 48, 60.0f);
    const JacobianCase cases[] = {
        {"registered", true, Pose3f::identity()},
        {"general", false, [] {
             Pose3f e = Pose3f::identity();
             const float a = 0.05f; // small rotation about y with a baseline
             e.r(0, 0) = std::cos(a);
             e.r(0, 2) = std::sin(a);
             e.r(2, 0) = -std::sin(a);
             e.r(2, 2) = std::cos(a);
             // The first nine elements of m are the rotation; 9 and 10 are the x and y
             // translation, here 25 mm and -10 mm.
             e.m[9] = 0.025f;
             e.m[10] = -0.01f;
             return e;
         }()},
    };
    for (const JacobianCase& c : cases) {
        SCOPED_TRACE(c.name);
        DepthImage depth;
        // The slanted plane gives the points differing depths, from 900 mm at the origin to 900 +
        // 4 · 63 + 3 · 47 = 1293 mm in the far corner.
        fillDepth(depth, in, [](int32_t x, int32_t y) { return 900.0f + 4.0f * x + 3.0f * y; });
        if (c.registeredForm) {
            // Three translation values, then a quaternion with w last: the identity.
            const float same[7] = {0, 0, 0, 0, 0, 0, 1};
            depth.metadata.setReference(0, same, true);
        }
        PhotometricKeyframe keyframe;
        PhotometricKeyframeOptions options;
        options.randomThinning = 0;
        keyframe.setFrame(options, depth, makeIntensity(in, smoothTexture), 2, c.extrinsics);
        ASSERT_EQ(keyframe.registered, c.registeredForm ? 1 : 0);
        keyframe.build();
        const PhotometricKeyframeLevel& level = keyframe.levels[0];
        // More than 100 points also means that the stride of 97 below visits at least two of them,
        // indices 0 and 97.
        ASSERT_GT(level.pointCount, 100);
        // NaN marks a normal matrix that build has not computed.
        EXPECT_TRUE(std::isnan(level.normalMatrix[0]));
        const float step = 1e-2f;
        for (int32_t i = 0; i < level.pointCount; i += 97) {
            const float p[3] = {level.array(kPointX)[i], level.array(kPointY)[i], level.array(kPointZ)[i]};
            const float gx = level.array(kPointGradientX)[i];
            const float gy = level.array(kPointGradientY)[i];
            for (int32_t k = 0; k < 6; ++k) {
                float plus[6] = {0, 0, 0, 0, 0, 0}, minus[6] = {0, 0, 0, 0, 0, 0};
                plus[k] = step;
                minus[k] = -step;
                // A central difference: the even error terms of the two sides cancel, so a step as
                // large as 0.01 stays accurate while the difference is still well above float
                // rounding.
                const double numeric = (linearIntensity(c.extrinsics, in, plus, p, gx, gy) -
                                        linearIntensity(c.extrinsics, in, minus, p, gx, gy)) /
                                       (2.0 * step);
                const double analytic = level.array(kPointJ0 + k)[i];
                // The absolute 0.05 carries components near zero, where 2 % of the value would
                // leave no room. A derivative of 10 may be off by 0.2 + 0.05 = 0.25.
                EXPECT_NEAR(analytic, numeric, 0.02 * std::fabs(numeric) + 0.05)
                    << "point " << i << " component " << k;
            }
        }
    }
}

namespace {

// The two expected counts differ because selection comes before storage, and the stored count is
// then cut to a multiple of four: 95 selected points give 92, and 90 stored ones give 88.
struct SelectionCase {
    const char* name;
    float keepFraction;
    uint8_t edgeTest;
    // Depth in millimetres of pixel (x, y) of a 12 × 12 image.
    std::function<float(int32_t, int32_t)> depth;
    float intensityCxShift; // moves the intensity camera's principal point
    int32_t expectedSelected;
    int32_t expectedPoints;
};

} // namespace

TEST(PhotometricKeyframeTest, SelectionTable)
{
    const KV::Intrinsics in = pinhole(12, 12, 10.0f);
    auto flat = [](int32_t, int32_t) { return 1000.0f; };
    // keepFraction is a share of all 144 pixels, not of the candidates, hence 99/144 to ask for 99
    // points.
    const SelectionCase cases[] = {
        // 10 × 10 interior pixels; a target of 99 of 100 is a ratio of 0.99: no thinning.
        {"ratio 0.99 keeps all", 99.0f / 144.0f, 1, flat, 0.0f, 100, 100},
        // A NaN at (6, 6) removes it and its four diagonal neighbours.
        {"NaN diagonal neighbour", 1.0f, 1,
         [](int32_t x, int32_t y) { return x == 6 && y == 6 ? NAN : 1000.0f; }, 0.0f, 95, 92},
        // Ten valid pixels (no edge test) give ten stored points, eight kept.
        {"kept 10 gives 8", 1.0f, 0,
         [](int32_t x, int32_t y) { return y == 3 && x >= 1 && x <= 10 ? 1000.0f : NAN; }, 0.0f,
         10, 8},
        // Column 1 projects to K = 0.4 and is not stored: 90 of 100 stored.
        {"K = 0.4 not stored", 1.0f, 1, flat, -1.1f, 100, 88},
    };
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        DepthImage depth;
        fillDepth(depth, in, c.depth);
        // Only the intensity camera is shifted. The depth camera keeps its intrinsics, so
        // selection is unchanged and just the projection into the intensity image moves.
        KV::Intrinsics intensityIn = in;
        intensityIn.cx += c.intensityCxShift;
        PhotometricKeyframe keyframe;
        PhotometricKeyframeOptions options;
        options.keepFraction = c.keepFraction;
        options.edgeTest = c.edgeTest;
        options.keepPixelListA = 1;
        keyframe.setFrame(options, depth, makeIntensity(intensityIn, smoothTexture), 1,
                          Pose3f::identity());
        keyframe.build();
        const PhotometricKeyframeLevel& level = keyframe.levels[0];
        EXPECT_EQ(level.selectedCount, c.expectedSelected);
        EXPECT_EQ(level.pointCount, c.expectedPoints);
        // Counts the whole image, pixels without depth included: the case with ten valid pixels
        // expects 144 too.
        EXPECT_EQ(level.pixelCount, 144);
        // The list follows the selection, not the stored points: the shifted camera leaves 100
        // entries beside 88 points.
        EXPECT_EQ(int32_t(level.pixelList.size()), c.expectedSelected);
        for (int32_t packed : level.pixelList) {
            // The row sits in the upper 16 bits and the column in the lower: (6, 3) is 3 · 65536 +
            // 6 = 196614.
            const int32_t x = packed & 0xffff, y = packed >> 16;
            // Without the edge test a selected pixel may border on NaN; in the single-row case all
            // its diagonal neighbours are NaN.
            if (!c.edgeTest)
                continue;
            for (int32_t d : {-1, 1})
                for (int32_t e : {-1, 1}) {
                    EXPECT_FALSE(std::isnan(c.depth(x + d, y + e))) << x << "," << y;
                }
        }
    }
}

TEST(PhotometricKeyframeTest, ThinningIsDeterministicPerImage)
{
    const KV::Intrinsics in = pinhole(40, 30, 30.0f);
    DepthImage depth;
    fillDepth(depth, in, [](int32_t, int32_t) { return 1500.0f; });
    PhotometricKeyframeOptions options;
    // Asks for 0.3 · 1200 = 360 of the 1064 interior pixels, well between the bounds of 133 and
    // 532 checked below.
    options.keepFraction = 0.3f;
    auto build = [&](double timestamp) {
        PhotometricKeyframe keyframe;
        keyframe.setFrame(options, depth, makeIntensity(in, smoothTexture, timestamp), 2,
                          Pose3f::identity());
        keyframe.build();
        return keyframe;
    };
    PhotometricKeyframe first = build(77.0);
    // Thinning ran: far fewer than the 38 × 28 interior pixels are kept.
    EXPECT_LT(first.levels[0].selectedCount, 38 * 28 / 2);
    EXPECT_GT(first.levels[0].selectedCount, 38 * 28 / 8);
    // Building again, on the same object, selects the same points.
    std::vector<float> before = first.levels[0].pointArrays;
    // Passing back the image the keyframe already holds keeps the image time at 77.0, on which the
    // selection depends. The arrays were copied first because the rebuild overwrites them.
    first.setFrame(options, depth, first.levels[0].intensity, 2, Pose3f::identity());
    first.build();
    EXPECT_EQ(first.levels[0].pointArrays, before);
    // Another image time draws another selection.
    PhotometricKeyframe other = build(78.0);
    EXPECT_NE(other.levels[0].pointArrays, before);
}

TEST(PhotometricKeyframeTest, CopiesDuplicateArraysAndShareTheIntensity)
{
    const KV::Intrinsics in = pinhole(24, 20, 20.0f);
    DepthImage depth;
    fillDepth(depth, in, [](int32_t, int32_t) { return 1000.0f; });
    PhotometricKeyframe original;
    original.setFrame(PhotometricKeyframeOptions(), depth, makeIntensity(in, smoothTexture), 2,
                      Pose3f::identity());
    original.build();
    PhotometricKeyframe copy = original;
    ASSERT_EQ(copy.levels.size(), 2u);
    EXPECT_EQ(copy.levels[0].intensity, original.levels[0].intensity);
    EXPECT_EQ(copy.levels[1].pointArrays, original.levels[1].pointArrays);
    EXPECT_EQ(copy.levels[0].depth.width, 24);
    // The copy's depth is its own.
    copy.levels[0].depth.row(3)[3] = 5.0f;
    // With shared pixel storage the 5 written through the copy would show up here.
    EXPECT_EQ(original.levels[0].depth.row(3)[3], 1000.0f);
    EXPECT_NE(copy.levels[0].depth.pixels.data(), original.levels[0].depth.pixels.data());
}

TEST(PhotometricKeyframeTest, RegisterDepthDropsOnlyWhatTheExtrinsicsHide)
{
    const KV::Intrinsics in = pinhole(32, 24, 20.0f);
    struct Case {
        const char* name;
        Pose3f extrinsics;
        bool expectDropped;
    } cases[] = {
        {"identity", Pose3f::identity(), false},
        {"within 1e-7", Pose3f::fromTranslation(5e-8f, 0, 0), false},
        {"half a metre aside", Pose3f::fromTranslation(0.5f, 0, 0), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DepthImage depth;
        // A near left half beside a far right half. Moving by 0.5 m shifts the near side by 20 ·
        // 0.5 / 0.8 = 12.5 pixels and the far side by only 6.25, so near surface slides over far
        // surface and hides part of it.
        fillDepth(depth, in, [](int32_t x, int32_t) { return x < 16 ? 800.0f : 1600.0f; });
        PhotometricKeyframe keyframe;
        PhotometricKeyframeOptions options;
        options.registerDepth = 1;
        keyframe.setFrame(options, depth, makeIntensity(in, smoothTexture), 1, c.extrinsics);
        keyframe.registerDepth();
        int32_t dropped = 0;
        // The filled depth has no NaN, so those counted here come from registerDepth.
        for (int32_t y = 0; y < in.height; ++y)
            for (int32_t x = 0; x < in.width; ++x)
                dropped += std::isnan(keyframe.levels[0].depth.row(y)[x]) ? 1 : 0;
        EXPECT_EQ(dropped > 0, c.expectDropped) << dropped;
    }
}

TEST(PhotometricKeyframeTest, NaNExtrinsicsComeFromTheDepthMetadataOnlyWithDepth)
{
    const KV::Intrinsics in = pinhole(16, 12, 10.0f);
    DepthImage depth;
    fillDepth(depth, in, [](int32_t, int32_t) { return 1000.0f; });
    const float record[7] = {0.03f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    depth.metadata.setReference(0, record, false);
    Pose3f given = Pose3f::identity();
    // A single NaN element is enough to mark the extrinsics as unknown.
    given.m[4] = NAN;
    PhotometricKeyframe keyframe;
    keyframe.setFrame(PhotometricKeyframeOptions(), depth, makeIntensity(in, smoothTexture), 1, given);
    EXPECT_FALSE(keyframe.extrinsics.hasNaN());
    EXPECT_NEAR(keyframe.extrinsics.m[9], 0.03f, 1e-6f);

    DepthImage empty;
    // The same object is used again, so the extrinsics resolved a moment ago must not survive:
    // without depth the given pose is taken as it is, NaN included.
    keyframe.setFrame(PhotometricKeyframeOptions(), empty, makeIntensity(in, smoothTexture), 1, given);
    EXPECT_TRUE(std::isnan(keyframe.extrinsics.m[4]));
    keyframe.build(); // no depth: nothing stored, nothing read out of bounds
    EXPECT_EQ(keyframe.levels[0].pointCount, 0);
}
