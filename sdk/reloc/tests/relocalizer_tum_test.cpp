// The relocaliser end to end on recorded frames: a forest trained on every fifth frame of the
// first half of the slower TUM fr1/rpy stretch at its ground truth, saved as a scene's
// relocalizer.dat and loaded into a fresh relocaliser, relocalises the second half and the
// faster stretch that follows through the back end's calls (processFrameSet with wait, then
// applyLatestResult). Every pose handed to the tracker must be right; most frames must get one.

#include "reloc/relocalizer/Relocalizer.h"

#include "base/ByteBuffer.h"
#include "base/serialization/FileBuffer.h"
#include "kvtest/TumStretch.h"
#include "relocalizer_frames.h"
#include "relocalizer_room.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

namespace {

using namespace bv::reloc;
using relocalizer_test::StatusTracker;

constexpr size_t kTrainingStride = 5;
constexpr double kGoodTranslation = 0.05; // metres
constexpr double kGoodRotation = 5.0;     // degrees

// The motion-capture world has z up; the relocaliser's scene has y up: (x, y, z) → (x, z, -y).
Pose3f sceneFromWorld()
{
    Pose3f a = Pose3f::identity();
    a.r(1, 1) = 0;
    a.r(2, 2) = 0;
    a.r(1, 2) = 1;
    a.r(2, 1) = -1;
    return a;
}

struct RecordedFrame {
    relocalizer_test::RgbdFrame frame;
    Pose3f pose;     // colour camera to scene
    float up[3];     // scene up in the camera
};

bool loadFrame(const kvtest::TumStretch& stretch, size_t index, RecordedFrame& out)
{
    DepthImage depth;
    CameraImage rgb;
    Pose3f world;
    BVVector3<float> down;
    const double time = stretch.frame(index).colourTime;
    if (!stretch.loadDepth(index, depth) || !stretch.loadColour(index, rgb) ||
        !stretch.groundTruthPose(time, world) || !stretch.gravityDirection(time, down))
        return false;
    out.frame = relocalizer_test::rgbdFrame(relocalizer_test::rgbaOf(rgb), depth, time,
                                            kvtest::TumStretch::intrinsics());
    out.pose = sceneFromWorld() * world;
    out.up[0] = -down.x;
    out.up[1] = -down.y;
    out.up[2] = -down.z;
    return true;
}

// The room's values with a smaller race (512 hypotheses over batches of 250 samples) and the
// tolerance of a hand-held accelerometer.
EstimationOptions recordedEstimation()
{
    EstimationOptions o = relocalizer_test::roomEstimation();
    o.hypothesisCount = 512;
    o.batchSize = 250;
    o.maxGravityAngle = 15.0f;
    o.minFinalInliers = 500;
    return o;
}

struct Outcome {
    size_t frames = 0, good = 0, reported = 0, wrong = 0;
    double milliseconds = 0;
};

Outcome relocalise(Relocalizer& relocalizer, const kvtest::TumStretch& stretch, size_t first, size_t last)
{
    Outcome o;
    for (size_t i = first; i < last; ++i) {
        RecordedFrame f;
        if (!loadFrame(stretch, i, f))
            continue;
        StatusTracker tracker(true);
        relocalizer.processFrameSet(tracker, f.frame.frameSet(), {f.up[0], f.up[1], f.up[2]}, true);
        relocalizer.applyLatestResult(tracker);
        double time, ms;
        EXPECT_TRUE(relocalizer.lastQueryTiming(time, ms));
        o.milliseconds += ms;
        ++o.frames;
        if (tracker.samples.empty())
            continue;
        ++o.reported;
        double metres, degrees;
        relocalizer_test::poseError(tracker.samples.front().first.pose, f.pose, metres, degrees);
        EXPECT_DOUBLE_EQ(tracker.samples.front().second, stretch.frame(i).colourTime);
        if (metres < kGoodTranslation && degrees < kGoodRotation)
            ++o.good;
        else {
            ++o.wrong;
            std::printf("frame %zu reported %.3f m, %.2f degrees off\n", i, metres, degrees);
        }
        EXPECT_LT(metres, 2 * kGoodTranslation) << "frame " << i;
        EXPECT_LT(degrees, 2 * kGoodRotation) << "frame " << i;
    }
    return o;
}

TEST(RelocalizerOnRecordedFrames, TrainedOnTheSlowStretchRelocalisesTheRest)
{
    kvtest::TumStretch slow, fast;
    if (!slow.open(kvtest::TumStretch::slowStretchPath()) || !fast.open(kvtest::TumStretch::fastStretchPath()))
        GTEST_SKIP() << "no recorded stretches";
    const size_t half = slow.size() / 2;
    const std::filesystem::path scene = std::filesystem::path(MARAVEL_TEST_TMP_DIR) / "relocalizer_tum_scene";
    std::filesystem::create_directories(scene);
    const std::string file = (scene / "relocalizer.dat").string();
    {
        TrainingOptions training;
        training.samplesPerFrame = 2000;
        Relocalizer trainer(training, recordedEstimation());
        const uint32_t pass = kRetrainingPass;
        for (size_t i = 0; i < half; i += kTrainingStride) {
            RecordedFrame f;
            ASSERT_TRUE(loadFrame(slow, i, f));
            trainer.insertFrame(&pass, f.frame.depth->millimeterImage, f.frame.grey, f.frame.rgb, f.up,
                                f.pose, i + kTrainingStride >= half);
        }
        double time, ms;
        ASSERT_TRUE(trainer.lastInsertionTiming(time, ms));
        std::printf("training on %zu keyframes: %.0f ms\n", (half + kTrainingStride - 1) / kTrainingStride, ms);
        ASSERT_TRUE(trainer.forest());
        bv::FileBuffer out(file);
        ASSERT_EQ(trainer.serialize(out), trainer.serializedSize());
        ASSERT_TRUE(out.close());
    }
    Relocalizer relocalizer(TrainingOptions(), recordedEstimation());
    ByteBuffer bytes;
    ASSERT_TRUE(readFileToByteBuffer(file, bytes));
    ASSERT_EQ(relocalizer.deserialize(bytes, 0), bytes.size());
    std::filesystem::remove_all(scene);

    const Outcome rest = relocalise(relocalizer, slow, half, slow.size());
    const Outcome after = relocalise(relocalizer, fast, 0, fast.size());
    for (const auto& [name, o] : {std::pair{"second half of the slow stretch", rest},
                                   std::pair{"fast stretch", after}}) {
        std::printf("%s: %zu of %zu frames within %.0f cm and %.0f degrees, %zu reported, "
                    "%zu reported outside, %.1f ms per estimate\n",
                    name, o.good, o.frames, kGoodTranslation * 100, kGoodRotation, o.reported, o.wrong,
                    o.milliseconds / double(o.frames));
    }
    EXPECT_GT(double(rest.good) / double(rest.frames), 0.5);
    EXPECT_GT(double(after.good) / double(after.frames), 0.5);
}

} // namespace
