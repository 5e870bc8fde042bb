// The dense tracking frame: shift mapping, level 0, valid box, normals, sampling and the validity
// mask.

#include "DenseFrameFixtures.h"

#include "frames/images/CameraImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

using densetest::buildFrame;
using densetest::makeDepth;
using densetest::makeFlatDepth;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

KV::Intrinsics smallCamera(int32_t width, int32_t height)
{
    return KV::Intrinsics(width, height, float(width), float(width), width * 0.5f, height * 0.5f,
                          0, 0, 0, 0, 0);
}

} // namespace

TEST(DenseTrackingFrame, ShiftCoefficientsFollowThePatternProjectionParameters)
{
    struct Case {
        ShiftModel model;
        int32_t factor;
        float offset;
        double K1, K2;
    } cases[] = {
        // K1 = −40 p1 p2 / (n p3), K2 = −800 / n − 4 p1 / (n p3) − 1.5.
        {{7.5f, 120.0f, 0.1042f}, 1, 0.0f, -40.0 * 7.5 * 120.0 / 0.1042f, -800.0 - 30.0 / 0.1042f - 1.5},
        {{6.5f, 90.0f, 0.078f}, 2, 10.0f, -40.0 * 6.5 * 90.0 / (2 * 0.078f), -400.0 - 26.0 / (2 * 0.078f) - 1.5},
    };
    for (const auto& c : cases) {
        DepthImage depth;
        makeFlatDepth(depth, smallCamera(8, 6), 1000.0f);
        depth.shiftModel = c.model;
        depth.pixelSizeFactor = c.factor;
        depth.depthOffset = c.offset;
        DenseTrackingFrame frame;
        buildFrame(frame, depth, 1);
        EXPECT_NEAR(frame.shiftScale, c.K1, std::abs(c.K1) * 1e-6);
        EXPECT_NEAR(frame.shiftOffset, c.K2, std::abs(c.K2) * 1e-6);
        EXPECT_FLOAT_EQ(frame.shiftSlope, float(-c.K1));
        EXPECT_EQ(frame.depthOffset, c.offset);
        // The frame's shift values agree with the library's own shift conversion.
        const ShiftConversion conversion(c.model, c.factor, c.offset);
        EXPECT_NEAR(frame.shiftLevels[0].row(2)[3], conversion.shiftOfDepth(1000.0), 1e-3);
        EXPECT_NEAR(frame.shiftOfDepth(1500.0), conversion.shiftOfDepth(1500.0), 1e-3);
    }
}

// Depth known only in millimetres (no shift model) maps as a shift frame built from it would:
// by the default model, factor 1 and offset 0, whatever factor and offset it carries; a shift
// source of such depth (NaN shifts) is not used.
TEST(DenseTrackingFrame, DepthWithoutAModelMapsByTheDefaultModel)
{
    DepthImage given;
    makeDepth(given, smallCamera(8, 6), [](int32_t x, int32_t y) { return 800.0f + 50.0f * float(x + y); });
    given.row(1)[1] = kNaN;
    DepthImage modelled;
    modelled.copyFrom(given);
    modelled.shiftModel = ShiftModel{6.5f, 90.0f, 0.078f};
    modelled.pixelSizeFactor = 1;
    modelled.depthOffset = 0.0f;
    DenseTrackingFrame expected;
    buildFrame(expected, modelled, 2);

    given.shiftModel = ShiftModel{kNaN, kNaN, kNaN};
    given.pixelSizeFactor = -1;
    given.depthOffset = kNaN;
    DepthImage noShifts;
    noShifts.copyFrom(given);
    for (int32_t y = 0; y < noShifts.height; ++y)
        std::fill(noShifts.row(y), noShifts.row(y) + noShifts.width, kNaN);
    for (const bool withSource : {false, true}) {
        SCOPED_TRACE(withSource);
        const DepthImage none;
        DenseTrackingFrame frame;
        frame.build(withSource ? noShifts : none, given, given, 2);
        EXPECT_EQ(frame.shiftScale, expected.shiftScale);
        EXPECT_EQ(frame.shiftOffset, expected.shiftOffset);
        EXPECT_EQ(frame.depthOffset, 0.0);
        EXPECT_EQ(frame.pixelSizeFactor, 1);
        EXPECT_EQ(frame.validBox.xEnd, expected.validBox.xEnd);
        int32_t valid = 0;
        for (int32_t y = 0; y < given.height; ++y)
            for (int32_t x = 0; x < given.width; ++x) {
                const float s = frame.shiftLevels[0].row(y)[x], e = expected.shiftLevels[0].row(y)[x];
                EXPECT_TRUE(s == e || (std::isnan(s) && std::isnan(e))) << x << "," << y;
                valid += std::isnan(s) ? 0 : 1;
            }
        EXPECT_EQ(valid, given.width * given.height - 1);
    }
}

TEST(DenseTrackingFrame, LevelZeroAndTheValidBox)
{
    const KV::Intrinsics camera = smallCamera(16, 12);
    struct Case {
        const char* name;
        std::function<float(int32_t, int32_t)> depth;
        PixelBox box;
    } cases[] = {
        {"all valid", [](int32_t, int32_t) { return 800.0f; }, {0, 16, 0, 12}},
        {"a block", [](int32_t x, int32_t y) { return x >= 3 && x < 9 && y >= 2 && y < 7 ? 800.0f : kNaN; },
         {3, 9, 2, 7}},
        {"only row 0", [](int32_t, int32_t y) { return y == 0 ? 800.0f : kNaN; }, {0, 0, 0, 0}},
        {"only column 0", [](int32_t x, int32_t) { return x == 0 ? 800.0f : kNaN; }, {0, 0, 0, 0}},
        {"values up to 1e-5 are invalid", [](int32_t, int32_t) { return 1e-6f; }, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        DepthImage depth;
        makeDepth(depth, camera, c.depth);
        DenseTrackingFrame frame;
        buildFrame(frame, depth, 2);
        EXPECT_EQ(frame.validBox.xBegin, c.box.xBegin) << c.name;
        EXPECT_EQ(frame.validBox.xEnd, c.box.xEnd) << c.name;
        EXPECT_EQ(frame.validBox.yBegin, c.box.yBegin) << c.name;
        EXPECT_EQ(frame.validBox.yEnd, c.box.yEnd) << c.name;
        frame.prepareLevels(1.0f, 0, false);
        size_t samples = 0;
        for (const auto& level : frame.levelSamples)
            samples += level.size();
        EXPECT_EQ(samples == 0, c.box.xEnd == 0) << c.name;
    }
}

TEST(DenseTrackingFrame, BuildWithoutPixelsOrWithAShiftSource)
{
    const KV::Intrinsics camera = smallCamera(10, 8);
    DepthImage depth, sizeSource;
    makeDepth(depth, camera, [](int32_t x, int32_t y) { return (x + y) % 2 ? 900.0f : 1200.0f; });
    makeFlatDepth(sizeSource, camera, 1.0f);

    DenseTrackingFrame frame;
    buildFrame(frame, depth, 1);
    // Rows and columns 0, 2, 4, ...: (x + y) even, all 1200 mm.
    EXPECT_FLOAT_EQ(frame.meanDepth, 1.2f);

    // No pixels: level 0 all NaN at the size source's size, mean depth as it was.
    const DepthImage empty;
    frame.build(empty, empty, sizeSource, 1);
    EXPECT_EQ(frame.depthLevels[0].width, 10);
    EXPECT_EQ(frame.depthLevels[0].height, 8);
    EXPECT_TRUE(std::isnan(frame.depthLevels[0].row(3)[4]));
    EXPECT_TRUE(std::isnan(frame.shiftLevels[0].row(3)[4]));
    EXPECT_FLOAT_EQ(frame.meanDepth, 1.2f);
    EXPECT_EQ(frame.validBox.xEnd, 0);

    // A shift source is used as it is, and the box is the whole frame even where depth is invalid.
    DepthImage shift, holes;
    makeFlatDepth(shift, camera, 123.0f);
    makeDepth(holes, camera, [](int32_t x, int32_t) { return x < 5 ? kNaN : 900.0f; });
    frame.build(shift, holes, holes, 1);
    EXPECT_EQ(frame.shiftLevels[0].row(0)[0], 123.0f);
    EXPECT_EQ(frame.validBox.xBegin, 0);
    EXPECT_EQ(frame.validBox.xEnd, 10);
    EXPECT_EQ(frame.validBox.yEnd, 8);
}

TEST(DenseTrackingFrame, NormalsOfShiftRampsAndTheirSteepnessLimit)
{
    const KV::Intrinsics camera = smallCamera(12, 10);
    // A shift ramp of s per column: the Sobel sum is 8 s, so the scaled gradient a is s.
    struct Case {
        float slope;
        bool valid;
    } cases[] = {{0.0f, true}, {3.0f, true}, {9.5f, true}, {-9.5f, true}, {10.5f, false}, {-11.0f, false}};
    for (const auto& c : cases) {
        DepthImage shift, depth;
        makeDepth(shift, camera, [&](int32_t x, int32_t) { return 500.0f + c.slope * float(x); });
        makeFlatDepth(depth, camera, 1000.0f);
        DenseTrackingFrame frame;
        frame.build(shift, depth, depth, 1);
        frame.prepareLevels(0.5f, 0, true);
        const float* n = frame.normalLevels[0].at(5, 4);
        if (c.valid) {
            const float length = std::sqrt(c.slope * c.slope + 1.0f);
            EXPECT_NEAR(n[0], c.slope / length, 1e-5) << c.slope;
            EXPECT_NEAR(n[1], 0.0f, 1e-6) << c.slope;
            EXPECT_NEAR(n[2], -1.0f / length, 1e-5) << c.slope;
        } else {
            EXPECT_TRUE(std::isnan(n[0]) && std::isnan(n[1]) && std::isnan(n[2])) << c.slope;
        }
        // The one-pixel border stays NaN.
        EXPECT_TRUE(std::isnan(frame.normalLevels[0].at(0, 4)[0]));
        EXPECT_TRUE(std::isnan(frame.normalLevels[0].at(5, 9)[2]));
        // Prepared as reference counts as prepared for both sides: no samples are drawn.
        EXPECT_TRUE(frame.liveReady && frame.referenceReady);
        frame.prepareLevels(0.5f, 0, false);
        EXPECT_TRUE(frame.levelSamples.empty());
    }
}

TEST(DenseTrackingFrame, SamplingTargetsCapAndCapacity)
{
    // minSamples above the valid count: every valid pixel of the box is sampled.
    {
        DepthImage depth;
        makeDepth(depth, smallCamera(20, 16), [](int32_t x, int32_t y) {
            return (x * 7 + y * 3) % 5 == 0 ? kNaN : 900.0f;
        });
        DenseTrackingFrame frame;
        buildFrame(frame, depth, 2);
        frame.prepareLevels(0.1f, 100000, false);
        EXPECT_EQ(int32_t(frame.levelSamples[0].size()), frame.validCounts[0]);
        for (const DepthSample& s : frame.levelSamples[0]) {
            EXPECT_EQ(s.index, s.row * 20 + s.column);
            EXPECT_EQ(s.depth, 900.0f);
        }
    }
    // A full VGA level would keep 307200 samples: the keep probability drops to 60000 / (W H).
    {
        DepthImage depth;
        makeFlatDepth(depth, kvtest::roomCameraIntrinsics(), 1500.0f);
        DenseTrackingFrame frame;
        buildFrame(frame, depth, 3);
        frame.prepareLevels(1.0f, 0, false);
        EXPECT_EQ(frame.validCounts[0], 640 * 480);
        EXPECT_NEAR(double(frame.levelSamples[0].size()), 60000.0, 1500.0);
        EXPECT_NEAR(double(frame.levelSamples[1].size()), 60000.0, 1500.0);
        // Level 2 (160 × 120 = 19200 pixels) is under the cap and keeps every pixel.
        EXPECT_EQ(frame.levelSamples[2].size(), size_t(160 * 120));
    }
    // One target sample among 50 valid pixels: the list holds two slots, and a lucky draw stops
    // there instead of writing past them.
    {
        DepthImage depth;
        makeDepth(depth, smallCamera(10, 10), [](int32_t x, int32_t y) {
            return x >= 1 && x < 6 && y >= 1 ? 900.0f : kNaN;
        });
        int full = 0;
        for (uint32_t seed = 1; seed <= 200; ++seed) {
            DenseTrackingFrame frame;
            buildFrame(frame, depth, 1);
            frame.sampleSeed = seed * 7919u;
            frame.prepareLevels(0.0f, 1, false);
            ASSERT_EQ(frame.validCounts[0], 45);
            ASSERT_LE(frame.levelSamples[0].size(), 2u);
            full += frame.levelSamples[0].size() == 2 ? 1 : 0;
        }
        EXPECT_GT(full, 0);
    }
}

TEST(DenseTrackingFrame, SamplingHistoryChangesTheSamples)
{
    DepthImage depth;
    makeFlatDepth(depth, smallCamera(64, 48), 1000.0f);
    DenseTrackingFrame fresh, used;
    buildFrame(used, depth, 1);
    used.prepareLevels(0.2f, 0, false);
    // The same object, built again: the generator carries on from where it stopped.
    buildFrame(used, depth, 1);
    used.prepareLevels(0.2f, 0, false);
    buildFrame(fresh, depth, 1);
    fresh.prepareLevels(0.2f, 0, false);
    std::set<int32_t> a, b;
    for (const DepthSample& s : fresh.levelSamples[0])
        a.insert(s.index);
    for (const DepthSample& s : used.levelSamples[0])
        b.insert(s.index);
    EXPECT_NE(a, b);
}

TEST(DenseTrackingFrame, ValidityMaskCoversOnlyTheAreaItSharesWithTheImage)
{
    const KV::Intrinsics camera = smallCamera(16, 12);
    struct Case {
        const char* name;
        int32_t maskWidth, maskHeight;
    } cases[] = {{"same size", 16, 12}, {"larger mask", 40, 30}, {"smaller mask", 6, 5}};
    for (const auto& c : cases) {
        auto mask = std::make_shared<CameraImage>();
        mask->allocate8bit(c.maskWidth, c.maskHeight);
        // 0 (invalid) on even columns, 255 elsewhere.
        for (int32_t y = 0; y < c.maskHeight; ++y)
            for (int32_t x = 0; x < c.maskWidth; ++x)
                mask->pixels.data()[y * mask->stride + x] = x % 2 ? 255 : 0;
        DepthImage depth;
        makeFlatDepth(depth, camera, 1000.0f);
        depth.mask = mask;
        DenseTrackingFrame frame;
        buildFrame(frame, depth, 1);
        frame.prepareLevels(1.0f, 100000, false);
        for (int32_t y = 0; y < 12; ++y)
            for (int32_t x = 0; x < 16; ++x) {
                const bool masked = x < c.maskWidth && y < c.maskHeight && x % 2 == 0;
                EXPECT_EQ(std::isnan(frame.depthLevels[0].row(y)[x]), masked) << c.name << " " << x << "," << y;
                EXPECT_EQ(std::isnan(frame.shiftLevels[0].row(y)[x]), masked) << c.name;
            }
    }
}
