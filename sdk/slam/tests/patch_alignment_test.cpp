// Patch warping and alignment: warped sample offsets, alignment of reference patches of the
// rendered textured room in a second view, gains, and the failures that keep the prediction.

#include "slam/records/PatchAlignment.h"
#include "slam/world/PatchWarping.h"

#include "frames/camera/CameraModel.h"
#include "kvtest/RoomFrames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace {

using bv::slam::alignPatch;
using bv::slam::PatchAlignerSettings;
using bv::slam::PatchAlignmentResult;
using bv::slam::PatchCandidate;
using bv::slam::PatchLevelRecord;
using bv::slam::PatchOffset;

constexpr int32_t kHalfSize = 2;

PatchCandidate candidateAt(float x, float y)
{
    PatchCandidate c;
    c.keypoint.x = x;
    c.keypoint.y = y;
    return c;
}

TEST(PatchWarping, WarpedOffsetsFollowTheTemplateUnderTheIdentity)
{
    const KV::Intrinsics camera = kvtest::roomCameraIntrinsics();
    struct Case {
        int32_t halfSize;
        size_t count;
        size_t probe;
        PatchOffset expected; // (column, row) of the probed sample
    };
    const Case cases[] = {{0, 1, 0, {0.0f, 0.0f}},
                          {2, 25, 0, {-2.0f, -2.0f}},
                          {2, 25, 5, {-2.0f, -1.0f}},
                          {2, 25, 24, {2.0f, 2.0f}}};
    for (const Case& k : cases) {
        PatchLevelRecord level;
        const PatchCandidate c = candidateAt(100.5f, 80.5f);
        bv::slam::warpPatchOffsets(k.halfSize, c, camera, {100.5f, 80.5f},
                                   Pose3d::identity(), 1.7, camera, level);
        ASSERT_EQ(level.warpedOffsets.size(), k.count) << k.halfSize;
        EXPECT_NEAR(level.warpedOffsets[k.probe].first, k.expected.first, 1e-4) << k.probe;
        EXPECT_NEAR(level.warpedOffsets[k.probe].second, k.expected.second, 1e-4) << k.probe;
    }
    PatchLevelRecord level;
    EXPECT_THROW(bv::slam::warpPatchOffsets(-1, candidateAt(1, 1), camera, {1, 1},
                                            Pose3d::identity(), 1.0, camera, level),
                 std::invalid_argument);
}

TEST(PatchWarping, DistortionOfThePredictionUndoesTheUndistortion)
{
    KV::Intrinsics radial = kvtest::roomCameraIntrinsics();
    radial.k1 = -0.12f;
    radial.k2 = 0.03f;
    KV::Intrinsics full = radial;
    full.p1 = 0.001f;
    full.p2 = -0.0015f;
    for (const KV::Intrinsics& camera : {radial, full}) {
        for (const PatchOffset& p : {PatchOffset{50.0f, 60.0f}, PatchOffset{600.0f, 420.0f}}) {
            float ux = 0, uy = 0;
            ::Intrinsics::undistortPixel(camera, p.first, p.second, ux, uy);
            bv::slam::distortForPatch(camera, ux, uy);
            EXPECT_NEAR(ux, p.first, 0.02);
            EXPECT_NEAR(uy, p.second, 0.02);
        }
    }
}

// Two views of the room under a fixed light, 1.5 degrees apart on its orbit.
class RoomPatchAlignment : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        kvtest::RoomFrameOptions options;
        options.noise = false;
        options.quantise = false;
        options.edgeHoles = true;
        options.headlight = false;
        s_reference = new kvtest::RoomRgbdFrame();
        s_live = new kvtest::RoomRgbdFrame();
        kvtest::renderRoomFrame(*s_reference, kvtest::roomOrbitPose(0.0), options);
        kvtest::renderRoomFrame(*s_live, kvtest::roomOrbitPose(1.5), options);
    }
    static void TearDownTestSuite()
    {
        delete s_reference;
        delete s_live;
    }

    struct Track {
        PatchCandidate candidate;
        double depth;
        PatchOffset truth; // projection of the point into the live view
    };

    // Reference pixels on a grid whose patches are textured enough and whose depth is known.
    static std::vector<Track> tracks()
    {
        const KV::Intrinsics camera = kvtest::roomCameraIntrinsics();
        const Pose3d liveFromReference =
            s_live->cameraToWorld.toPose3d().inversed() * s_reference->cameraToWorld.toPose3d();
        std::vector<Track> out;
        for (int32_t y = 60; y < 420; y += 23) {
            for (int32_t x = 60; x < 580; x += 29) {
                const float depthMm = s_reference->depth.row(y)[x];
                if (std::isnan(depthMm))
                    continue;
                Track t{candidateAt(x + 0.5f, y + 0.5f), depthMm / 1000.0, {0, 0}};
                if (!bv::slam::cutReferencePatch(t.candidate, s_reference->intensity, kHalfSize))
                    continue;
                const std::array<double, 4>& m = t.candidate.gradientMoments;
                const double trace = m[0] + m[3];
                const double det = m[0] * m[3] - m[1] * m[2];
                const double smallEigen = 0.5 * (trace - std::sqrt(trace * trace - 4 * det));
                if (smallEigen < kMinTexture)
                    continue;
                const BVVector3<double> p = liveFromReference *
                    BVVector3<double>{(x + 0.5 - camera.cx) * t.depth / camera.fx,
                                      (y + 0.5 - camera.cy) * t.depth / camera.fy, t.depth};
                t.truth = {float(camera.fx * p.x / p.z + camera.cx),
                           float(camera.fy * p.y / p.z + camera.cy)};
                out.push_back(t);
            }
        }
        return out;
    }

    static Pose3d liveFromReference()
    {
        return s_live->cameraToWorld.toPose3d().inversed() *
               s_reference->cameraToWorld.toPose3d();
    }

    static constexpr double kMinTexture = 2000.0;
    static kvtest::RoomRgbdFrame* s_reference;
    static kvtest::RoomRgbdFrame* s_live;
};

kvtest::RoomRgbdFrame* RoomPatchAlignment::s_reference = nullptr;
kvtest::RoomRgbdFrame* RoomPatchAlignment::s_live = nullptr;

TEST_F(RoomPatchAlignment, AlignedPatchesLandOnTheTrueProjections)
{
    const KV::Intrinsics camera = kvtest::roomCameraIntrinsics();
    const std::vector<Track> all = tracks();
    ASSERT_GE(all.size(), 20u);
    const PatchOffset pushes[] = {{0.8f, -0.6f}, {-1.1f, 0.4f}};
    for (const PatchOffset& push : pushes) {
        size_t converged = 0;
        std::vector<double> errors;
        for (const Track& t : all) {
            PatchLevelRecord level;
            PatchAlignmentResult result;
            const PatchOffset predicted{t.truth.first + push.first, t.truth.second + push.second};
            alignPatch(result, kHalfSize, t.candidate, camera, predicted, {0.0f, 0.0f},
                       liveFromReference(), t.depth, s_live->intensity, camera,
                       PatchAlignerSettings{}, level);
            if (!result.converged)
                continue;
            ++converged;
            errors.push_back(std::hypot(level.livePosition.first - t.truth.first,
                                        level.livePosition.second - t.truth.second));
            EXPECT_NEAR(level.referencePosition.first, t.candidate.keypoint.x, 1e-4);
        }
        ASSERT_GE(converged, all.size() * 3 / 4);
        std::sort(errors.begin(), errors.end());
        EXPECT_LT(errors[errors.size() / 2], 0.05) << "median of " << errors.size();
        EXPECT_LT(errors[errors.size() * 9 / 10], 0.2);
    }
}

TEST_F(RoomPatchAlignment, GainMatchesADarkerLiveImage)
{
    const KV::Intrinsics camera = kvtest::roomCameraIntrinsics();
    CameraImage darker(s_live->intensity);
    for (int32_t y = 0; y < darker.height; ++y)
        for (int32_t x = 0; x < darker.width; ++x)
            darker.pixels.data()[y * darker.stride + x] /= 2;
    const std::vector<Track> all = tracks();
    double errorWithGain = 0.0, errorWithout = 0.0;
    for (const Track& t : all) {
        for (bool withGain : {true, false}) {
            PatchLevelRecord level;
            level.gain = withGain ? 2.0 : std::nan("");
            PatchAlignmentResult result;
            alignPatch(result, kHalfSize, t.candidate, camera, t.truth, {0.0f, 0.0f},
                       liveFromReference(), t.depth, darker, camera, PatchAlignerSettings{},
                       level);
            (withGain ? errorWithGain : errorWithout) += result.error;
        }
    }
    EXPECT_LT(errorWithGain * 10.0, errorWithout);
}

TEST_F(RoomPatchAlignment, FailedAlignmentKeepsThePrediction)
{
    const KV::Intrinsics camera = kvtest::roomCameraIntrinsics();
    const Track t = tracks().front();
    CameraImage flat(s_live->intensity);
    std::fill(flat.pixels.data(), flat.pixels.data() + flat.stride * flat.height, uint8_t(90));
    PatchCandidate textureless = t.candidate;
    textureless.gradientMoments = {};

    struct Case {
        const char* name;
        const PatchCandidate* candidate;
        PatchOffset predicted;
        int32_t maxIterations;
        int32_t status;
    };
    const Case cases[] = {
        {"no texture", &textureless, {t.truth.first + 0.7f, t.truth.second}, 10,
         bv::slam::kPatchAlignmentBadInput},
        {"off the image", &t.candidate, {1.0f, 1.0f}, 10, bv::slam::kPatchAlignmentLeftImage},
        {"too few iterations", &t.candidate, {t.truth.first + 1.5f, t.truth.second - 1.0f}, 1,
         bv::slam::kPatchAlignmentIterationLimit},
    };
    for (const Case& k : cases) {
        PatchLevelRecord level;
        PatchAlignmentResult result;
        PatchAlignerSettings settings;
        settings.maxIterations = k.maxIterations;
        alignPatch(result, kHalfSize, *k.candidate, camera, k.predicted, {0.0f, 0.0f},
                   liveFromReference(), t.depth, s_live->intensity, camera, settings, level);
        EXPECT_FALSE(result.converged) << k.name;
        EXPECT_EQ(result.status, k.status) << k.name;
        EXPECT_EQ(level.livePosition.first, k.predicted.first) << k.name;
        EXPECT_EQ(level.livePosition.second, k.predicted.second) << k.name;
    }
}

TEST(PatchAlignment, ReferencePatchNeedsRoomForItsGradients)
{
    CameraImage image;
    image.allocate8bit(20, 20);
    for (int32_t i = 0; i < 400; ++i)
        image.pixels.data()[i] = uint8_t(i % 20 * 10);
    struct Case {
        float x;
        bool cut;
    };
    // Half size 2 and the one-pixel gradient stencil need the centre 3.5 pixels from the left
    // and 4 pixels from the right of a 20-pixel row (sample positions run from 0.5 to 19).
    for (const Case& k : {Case{3.4f, false}, Case{3.5f, true}, Case{16.0f, true},
                          Case{16.1f, false}}) {
        PatchCandidate c = candidateAt(k.x, 10.0f);
        EXPECT_EQ(bv::slam::cutReferencePatch(c, image, 2), k.cut) << k.x;
        EXPECT_EQ(c.samples.size(), k.cut ? 25u : 0u) << k.x;
        if (k.cut) {
            EXPECT_NEAR(c.gradients[12].first, 10.0, 1e-9) << k.x;
        }
    }
}

} // namespace
