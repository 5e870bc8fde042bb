// Patch warping and alignment: warped sample offsets, alignment of reference patches of the
// rendered textured room (a known sub-pixel start error, a second darker view with its gain),
// and the failures that keep the prediction.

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

// Gives 5 by 5 patches, 25 samples. The fixture cuts its reference patches with this size, so
// alignPatch has to be called with the same one.
constexpr int32_t kHalfSize = 2;

// Sets nothing but the keypoint. The level scale keeps its default, and the samples, gradients and
// moments stay unset until cutReferencePatch fills them.
PatchCandidate candidateAt(float x, float y)
{
    PatchCandidate c;
    c.keypoint.x = x;
    c.keypoint.y = y;
    return c;
}

// With one camera on both sides, an identity pose and the prediction at the keypoint, the depth
// cancels out. The 1.7 must therefore have no effect and the plain template must come back.
TEST(PatchWarping, WarpedOffsetsFollowTheTemplateUnderTheIdentity)
{
    const KV::Intrinsics camera = kvtest::roomCameraIntrinsics();
    struct Case {
        int32_t halfSize;
        size_t count;
        size_t probe;
        PatchOffset expected; // (column, row) of the probed sample
    };
    // Samples run row by row, so the index is (row + h) * (2h + 1) + (column + h). For h = 2,
    // probe 5 is row -1, column -2: (1 * 5) + 0.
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
    // A half size of 0 is a valid single sample, but below that the side 2h + 1 is no longer
    // positive (-1 here), so the call has to throw.
    EXPECT_THROW(bv::slam::warpPatchOffsets(-1, candidateAt(1, 1), camera, {1, 1},
                                            Pose3d::identity(), 1.0, camera, level),
                 std::invalid_argument);
}

// Between pinhole cameras under a turn and a shift, at a level scale, the warped offsets are bit
// for bit the reference pixel back-projected, moved and projected one sample at a time, for
// patch sides that fill four lanes and leave every remainder.
TEST(PatchWarping, PinholeOffsetsAreTheSampleBySampleProjection)
{
    const KV::Intrinsics reference = kvtest::roomCameraIntrinsics();
    // The live camera differs in one focal length and one principal point coordinate, so mixing up
    // the two sets of intrinsics would change the offsets.
    KV::Intrinsics live = reference;
    live.fx *= 1.07f;
    live.cy += 3.3f;
    // Starts from the identity and overwrites just the four x and z entries, which makes a turn of
    // 0.21 radians (about 12 degrees) around the y axis.
    BVMatrix3<double> turn = Pose3d::identity().rotation();
    const double a = 0.21;
    turn(0, 0) = std::cos(a);
    turn(0, 2) = std::sin(a);
    turn(2, 0) = -std::sin(a);
    turn(2, 2) = std::cos(a);
    const Pose3d pose = Pose3d::fromRotationAndTranslation(turn, {0.13, -0.07, 0.31});
    for (int32_t halfSize = 0; halfSize <= 4; ++halfSize)
        for (float scale : {1.0f, 1.44f}) {
            PatchCandidate c = candidateAt(301.37f, 207.81f);
            c.levelScale = scale;
            const PatchOffset predicted{288.6f, 211.3f};
            const double depth = 2.37;
            PatchLevelRecord level;
            bv::slam::warpPatchOffsets(halfSize, c, reference, predicted, pose, depth, live, level);
            const size_t side = size_t(2 * halfSize + 1);
            ASSERT_EQ(level.warpedOffsets.size(), side * side);
            // Offsets are stored in pixels of the scaled level, relative to the prediction on that
            // level, so both the prediction and each projected point are divided by the scale.
            const float liveX = predicted.first / scale, liveY = predicted.second / scale;
            size_t i = 0;
            for (int32_t row = -halfSize; row <= halfSize; ++row)
                for (int32_t column = -halfSize; column <= halfSize; ++column, ++i) {
                    // Algebraically this is the keypoint plus column * scale: at scale 1.44,
                    // column 2 lies 2.88 full-size pixels to the right, at about 304.25. The order
                    // of the float operations still matters, because the checks below are exact
                    // and another order can round differently.
                    const float x = (column + c.keypoint.x / scale) * scale;
                    const float y = (row + c.keypoint.y / scale) * scale;
                    const PatchOffset at = bv::slam::projectForPatch(
                        live, pose * bv::slam::backProjectForPatch(reference, x, y, depth));
                    EXPECT_EQ(level.warpedOffsets[i].first, at.first / scale - liveX)
                        << halfSize << " " << scale << " " << i;
                    EXPECT_EQ(level.warpedOffsets[i].second, at.second / scale - liveY)
                        << halfSize << " " << scale << " " << i;
                }
        }
}

// Undistorts a pixel, distorts it again and expects the starting pixel within 0.02. One camera has
// radial terms alone, the other has tangential terms as well.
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
            // Works in place: ux and uy go in undistorted and come out as the distorted pixel.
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
    // The two frames are rendered once and shared by the tests of this suite. A test that changed
    // one would change the input of those that run after it.
    static void SetUpTestSuite()
    {
        kvtest::RoomFrameOptions options;
        options.noise = false;
        options.quantise = false;
        options.edgeHoles = true;
        // The light must not move with the camera, or the same surface point would differ in
        // brightness between the views and the residuals would no longer come from position alone.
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
        PatchOffset truth;     // projection of the point into the live view
        PatchOffset predicted; // its projection through the predicted relative pose
    };

    // Pinhole arithmetic without lens terms. The depth is the z coordinate, not the length of the
    // ray, so an identity pose returns the pixel it was given.
    static PatchOffset project(const Pose3d& liveFromRef, double x, double y, double depth)
    {
        const KV::Intrinsics camera = kvtest::roomCameraIntrinsics();
        const BVVector3<double> p = liveFromRef *
            BVVector3<double>{(x - camera.cx) * depth / camera.fx,
                              (y - camera.cy) * depth / camera.fy, depth};
        return {float(camera.fx * p.x / p.z + camera.cx), float(camera.fy * p.y / p.z + camera.cy)};
    }

    // Reference pixels on a grid whose patches are textured enough and whose depth is known.
    static std::vector<Track> tracks(const Pose3d& predictedPose)
    {
        std::vector<Track> out;
        // The grid has at most 60 rows and 53 columns, 3180 pixels before filtering. The 30-pixel
        // margin leaves ample room for the patch and its gradients.
        for (int32_t y = 30; y < 450; y += 7) {
            for (int32_t x = 30; x < 610; x += 11) {
                const float depthMm = s_reference->depth.row(y)[x];
                if (std::isnan(depthMm))
                    continue;
                // Adding 0.5 puts the keypoint on the pixel centre: column 30 becomes 30.5. Depth
                // goes from millimetres to metres, the unit of the pose translations, so 2500
                // becomes 2.5.
                Track t{candidateAt(x + 0.5f, y + 0.5f), depthMm / 1000.0, {0, 0}, {0, 0}};
                // Has to run before the texture test, since it fills the gradient moments that the
                // test reads.
                if (!bv::slam::cutReferencePatch(t.candidate, s_reference->intensity, kHalfSize))
                    continue;
                // The moments form a 2 by 2 matrix whose smaller eigenvalue measures the weakest
                // direction of texture. A straight edge scores near zero, as the patch could slide
                // along it unnoticed. For {900, 0, 0, 400} the trace is 1300 and the determinant
                // 360000, giving 0.5 * (1300 - 500) = 400, which is below kMinTexture, so the
                // pixel is skipped.
                const std::array<double, 4>& m = t.candidate.gradientMoments;
                const double trace = m[0] + m[3];
                const double det = m[0] * m[3] - m[1] * m[2];
                const double smallEigen = 0.5 * (trace - std::sqrt(trace * trace - 4 * det));
                if (smallEigen < kMinTexture)
                    continue;
                t.truth = project(liveFromReference(), x + 0.5, y + 0.5, t.depth);
                t.predicted = project(predictedPose, x + 0.5, y + 0.5, t.depth);
                out.push_back(t);
            }
        }
        return out;
    }

    // Read from right to left: reference camera to world, then world to live camera.
    static Pose3d liveFromReference()
    {
        return s_live->cameraToWorld.toPose3d().inversed() *
               s_reference->cameraToWorld.toPose3d();
    }

    // The true relative pose with its translation off by (dx, dy, 0) metres.
    static Pose3d predictedPose(double dx, double dy)
    {
        Pose3d pose = liveFromReference();
        // Elements 9 and 10 are the x and y of the translation. The pose maps into the live
        // camera, so the error lies along the live camera's axes and moves a projection by about
        // fx * dx / z: 6 mm at 2 m with fx = 500 is 1.5 pixels.
        pose.m[9] += dx;
        pose.m[10] += dy;
        return pose;
    }

    static constexpr double kMinTexture = 500.0;
    static constexpr double kMaxAlignmentError = 100.0; // the configuration's default
    static kvtest::RoomRgbdFrame* s_reference;
    static kvtest::RoomRgbdFrame* s_live;
};

// Static members that are neither const nor inline need a definition outside the class. They stay
// null until SetUpTestSuite renders the frames.
kvtest::RoomRgbdFrame* RoomPatchAlignment::s_reference = nullptr;
kvtest::RoomRgbdFrame* RoomPatchAlignment::s_live = nullptr;

// The reference image also serves as the live image under an identity pose, so the right answer is
// the keypoint itself and the remaining distance to it is the alignment error.
TEST_F(RoomPatchAlignment, ASubPixelShiftOfTheSameImageIsUndone)
{
    const KV::Intrinsics camera = kvtest::roomCameraIntrinsics();
    const std::vector<Track> all = tracks(liveFromReference());
    // These starts are about 0.72 and 0.76 pixels off, so a median below 0.05 means the search
    // removed more than nine tenths of the error.
    const PatchOffset shifts[] = {{0.6f, -0.4f}, {-0.3f, 0.7f}};
    for (const PatchOffset& shift : shifts) {
        std::vector<double> errors;
        for (const Track& t : all) {
            PatchLevelRecord level;
            PatchAlignmentResult result;
            // The search starts off by the shift from the place the warp predicts.
            const PatchOffset predicted{t.candidate.keypoint.x, t.candidate.keypoint.y};
            alignPatch(result, kHalfSize, t.candidate, camera, predicted, shift,
                       Pose3d::identity(), t.depth, s_reference->intensity, camera,
                       PatchAlignerSettings{}, level);
            if (result.converged)
                errors.push_back(std::hypot(level.livePosition.first - t.candidate.keypoint.x,
                                            level.livePosition.second - t.candidate.keypoint.y));
        }
        // Failed alignments are left out of the errors, so at least half the tracks must converge.
        // Otherwise a few lucky ones could carry the median.
        ASSERT_GE(errors.size(), all.size() / 2);
        std::sort(errors.begin(), errors.end());
        EXPECT_LT(errors[errors.size() / 2], 0.05) << "median of " << errors.size();
    }
}

TEST_F(RoomPatchAlignment, GainMatchesADarkerLiveImage)
{
    const KV::Intrinsics camera = kvtest::roomCameraIntrinsics();
    CameraImage darker(s_live->intensity);
    for (int32_t y = 0; y < darker.height; ++y)
        for (int32_t x = 0; x < darker.width; ++x)
            darker.pixels.data()[y * darker.stride + x] /= 2;
    const std::vector<Track> all = tracks(liveFromReference());
    std::vector<double> errorsWithGain, errorsWithout;
    for (const Track& t : all) {
        for (bool withGain : {true, false}) {
            PatchLevelRecord level;
            // A NaN gain counts as 1. A reference value of 120 then meets a live value near 60, a
            // squared residual of about 3600 that no shift can remove.
            level.gain = withGain ? 2.0 : std::nan("");
            PatchAlignmentResult result;
            alignPatch(result, kHalfSize, t.candidate, camera, t.predicted, {0.0f, 0.0f},
                       liveFromReference(), t.depth, darker, camera, PatchAlignerSettings{},
                       level);
            (withGain ? errorsWithGain : errorsWithout).push_back(result.error);
        }
    }
    // Takes the values by copy, so sorting leaves the caller's list alone. The list must not be
    // empty.
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    EXPECT_LT(median(errorsWithGain), kMaxAlignmentError);
    EXPECT_LT(median(errorsWithGain) * 10.0, median(errorsWithout));
}

TEST_F(RoomPatchAlignment, FailedAlignmentKeepsThePrediction)
{
    const KV::Intrinsics camera = kvtest::roomCameraIntrinsics();
    // The prediction is deliberately a few millimetres wrong, so keeping it can be told apart from
    // having aligned to the true place.
    const Pose3d predicted = predictedPose(0.006, -0.004);
    const Track t = tracks(predicted).front();
    PatchCandidate textureless = t.candidate;
    // Zero moments make a singular matrix from which no step can be solved. Samples and gradients
    // stay intact, so the refusal comes from the moments alone.
    textureless.gradientMoments = {};
    CameraImage tiny;
    // Smaller than the 30-pixel margin where the grid of tracks begins, so the patch at the
    // prediction falls outside it.
    tiny.allocate8bit(20, 20);

    struct Case {
        const char* name;
        const PatchCandidate* candidate;
        const CameraImage* image;
        int32_t maxIterations;
        int32_t status;
    };
    const Case cases[] = {
        {"no texture", &textureless, &s_live->intensity, 10, bv::slam::kPatchAlignmentBadInput},
        {"off the image", &t.candidate, &tiny, 10, bv::slam::kPatchAlignmentLeftImage},
        {"too few iterations", &t.candidate, &s_live->intensity, 1,
         bv::slam::kPatchAlignmentIterationLimit},
    };
    for (const Case& k : cases) {
        PatchLevelRecord level;
        PatchAlignmentResult result;
        PatchAlignerSettings settings;
        settings.maxIterations = k.maxIterations;
        alignPatch(result, kHalfSize, *k.candidate, camera, t.predicted, {0.0f, 0.0f},
                   predicted, t.depth, *k.image, camera, settings, level);
        EXPECT_FALSE(result.converged) << k.name;
        EXPECT_EQ(result.status, k.status) << k.name;
        // Compared exactly: after a failure the position has to be the prediction itself, not the
        // last shift tried.
        EXPECT_EQ(level.livePosition.first, t.predicted.first) << k.name;
        EXPECT_EQ(level.livePosition.second, t.predicted.second) << k.name;
    }
}

TEST(PatchAlignment, ReferencePatchNeedsRoomForItsGradients)
{
    CameraImage image;
    image.allocate8bit(20, 20);
    // A ramp along x from 0 to 190 that rises by 10 per pixel, so it fits in 8 bits and has the
    // same horizontal gradient wherever the stencil fits.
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
        // A refused cut must leave the samples empty, not partly filled.
        EXPECT_EQ(c.samples.size(), k.cut ? 25u : 0u) << k.x;
        if (k.cut) {
            // Index 12 is the centre of the 25 samples (row 2 * 5 + column 2). The gradient is per
            // pixel, hence the ramp's step of 10.
            EXPECT_NEAR(c.gradients[12].first, 10.0, 1e-9) << k.x;
        }
    }
}

// The live samples of a score, taken four and two at a time, are each the scalar bilinear sample
// at the position rounded the documented way, bit for bit: sample counts of every remainder by
// four, warped sub-pixel offsets, a gain and black level, samples on the last row and column, and
// one sample outside, last or among the first four.
TEST(PatchAlignment, LiveSamplesAreTheScalarBilinearSamples)
{
    constexpr int32_t kWidth = 37, kHeight = 29;
    CameraImage image;
    image.allocate8bit(kWidth, kHeight);
    // The fixed seed repeats the same image and offsets on each run. The low 8 bits are dropped
    // because they have short periods in such a generator; the lowest simply alternates.
    uint32_t state = 12345u;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
            image.pixels.data()[y * image.stride + x] = uint8_t(next());
    struct Case {
        size_t count;
        PatchOffset live;
        double shiftX, shiftY, offset, gain;
        bool lastCorner; // the last sample exactly on the last sampleable row and column
        bool outside;    // the last sample beyond the right edge
        size_t outsideAt = 0; // with outside: which sample, counted from the end
    };
    const Case cases[] = {{25, {17.3f, 11.7f}, 0.25, -0.125, 0.0, 1.0, false, false},
                          {24, {17.3f, 11.7f}, -0.37, 0.61, 3.0, 0.87, false, false},
                          {1, {8.1f, 5.9f}, 0.01, 0.02, 0.0, 1.0, false, false},
                          {9, {20.0f, 14.0f}, 0.0, 0.0, 2.0, 1.3, true, false},
                          {10, {20.0f, 14.0f}, 0.0, 0.0, 0.0, 1.0, true, false},
                          {25, {17.3f, 11.7f}, 0.0, 0.0, 0.0, 1.0, false, true},
                          {24, {17.3f, 11.7f}, 0.0, 0.0, 0.0, 1.0, false, true},
                          {3, {17.3f, 11.7f}, 0.4, 0.3, 0.0, 1.0, false, false},
                          {4, {17.3f, 11.7f}, -0.4, -0.3, 1.0, 0.9, true, false},
                          {5, {17.3f, 11.7f}, -0.2, -0.3, 0.0, 1.0, true, false},
                          {7, {17.3f, 11.7f}, 0.1, 0.1, 0.0, 1.0, false, false},
                          {8, {20.0f, 14.0f}, 0.0, 0.0, 0.0, 1.0, true, false},
                          {25, {17.3f, 11.7f}, 0.0, 0.0, 0.0, 1.0, false, true, 23},
                          {8, {17.3f, 11.7f}, 0.0, 0.0, 0.0, 1.0, false, true, 5}};
    for (const Case& k : cases) {
        PatchLevelRecord level;
        level.livePosition = k.live;
        // Offsets lie between -4 and 3.992. Around the live positions used here they stay inside
        // the 37 by 29 image after the shift, so a sample reaches the border just where a case
        // puts it there.
        for (size_t i = 0; i < k.count; ++i)
            level.warpedOffsets.emplace_back(float(next() % 1000) / 125.0f - 4.0f,
                                             float(next() % 1000) / 125.0f - 4.0f);
        // Live position plus offset gives (36, 28), the last place that can be sampled. Cases with
        // this flag use zero or negative shifts, since a positive one would push the sample out.
        if (k.lastCorner)
            level.warpedOffsets.back() = {float(kWidth - 1) - k.live.first,
                                          float(kHeight - 1) - k.live.second};
        // Lands at x = 37, one past the limit of 36. Counting from the end, 25 samples with
        // outsideAt 23 hit index 1, and 8 samples with 5 hit index 2, both within the first group
        // of four.
        if (k.outside)
            level.warpedOffsets[k.count - 1 - k.outsideAt] = {float(kWidth) - k.live.first, 0.0f};
        // A reference of zeros turns the score into the mean absolute live sample, so the
        // comparison tests the sampling itself.
        const std::vector<double> zeros(k.count, 0.0);
        const double score = bv::slam::patchMeanAbsoluteDifference(
            zeros, level, k.shiftX, k.shiftY, image, k.offset, k.gain);
        // One sample outside makes the whole score NaN; there is no mean over the remaining
        // samples.
        if (k.outside) {
            EXPECT_TRUE(std::isnan(score)) << k.count;
            continue;
        }
        double sum = 0.0;
        for (const PatchOffset& o : level.warpedOffsets) {
            // The rounding steps are part of what is checked: a float sum of position and offset,
            // the shift added in double, then rounding back to float. Leaving one out could alter
            // the last bits and break the exact comparison.
            const float baseX = k.live.first + o.first, baseY = k.live.second + o.second;
            const double x = double(float(double(baseX) + k.shiftX));
            const double y = double(float(double(baseY) + k.shiftY));
            ASSERT_TRUE(bv::slam::patchSampleInside(image, x, y)) << k.count;
            // Subtracting 0.5 turns pixel-centre coordinates into array indices, so 17.5 reads
            // column 17. The black level comes off before the gain: with offset 2 and gain 1.3, a
            // value of 100 gives 127.4.
            const double sample =
                (bv::slam::sampleBilinear(image, x - 0.5, y - 0.5) - k.offset) * k.gain;
            sum += std::fabs(0.0 - sample);
        }
        // Exact equality also covers the summation, because adding doubles in another order can
        // change the last bits.
        EXPECT_EQ(score, sum / double(k.count)) << k.count << " samples";
    }
}

} // namespace
