// The relocaliser end to end on recorded frames: a forest trained on every fifth frame of the
// first half of the slower TUM fr1/rpy stretch at its ground truth, saved as a scene's
// relocalizer.dat and loaded into a fresh relocaliser, relocalises the second half and the
// faster stretch that follows through the back end's calls (processFrameSet with wait, then
// applyLatestResult). Every pose handed to the tracker must be right; most frames must get one.

#include "reloc/relocalizer/Relocalizer.h"

#include "base/ByteBuffer.h"
#include "base/serialization/FileBuffer.h"
#include "kvtest/TumStretch.h"
#include "relocalizer_recorded.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

namespace {

using namespace bv::reloc;
using relocalizer_test::StatusTracker;

constexpr double kGoodTranslation = 0.05; // metres
constexpr double kGoodRotation = 5.0;     // degrees

using relocalizer_test::RecordedFrame;
using relocalizer_test::loadRecordedFrame;
using relocalizer_test::recordedEstimation;

struct Outcome {
    size_t frames = 0, good = 0, reported = 0, wrong = 0;
    double milliseconds = 0;
};

Outcome relocalise(Relocalizer& relocalizer, const kvtest::TumStretch& stretch, size_t first, size_t last)
{
    Outcome o;
    for (size_t i = first; i < last; ++i) {
        RecordedFrame f;
        if (!loadRecordedFrame(stretch, i, f))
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
        Relocalizer trainer(relocalizer_test::recordedTraining(), recordedEstimation());
        ASSERT_TRUE(relocalizer_test::trainOnFirstHalf(trainer, slow));
        double time, ms;
        ASSERT_TRUE(trainer.lastInsertionTiming(time, ms));
        std::printf("training on every %zu. frame of %zu: %.0f ms\n", relocalizer_test::kTrainingStride, half, ms);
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
