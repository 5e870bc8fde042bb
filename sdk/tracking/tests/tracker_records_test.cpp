// The unset pose state of the fusion filter and the copy rules of a tracker's input sample.

#include "tracking/inertial/TrackerPoseState.h"
#include "tracking/tracker/TrackerRecords.h"

#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/depth/DepthFrameData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

// Every double of the record, field by field, with the count of vision updates apart.
template <typename Visit>
void forEachDouble(const bv::TrackerPoseState& s, Visit visit)
{
    // Single values are passed by address with a length of 1, so arrays and scalars go through the
    // same loop.
    auto each = [&](const double* v, int n) {
        for (int i = 0; i < n; ++i)
            visit(v[i]);
    };
    each(s.attitude, 4);
    each(s.gyroBias, 3);
    each(s.translation, 3);
    each(s.linearVelocity, 3);
    each(s.gravity, 3);
    each(s.accelBias, 3);
    each(s.linearVelocityCovariance, 9);
    each(s.gyroBiasCovariance, 9);
    each(s.accelBiasCovariance, 9);
    each(s.gravityCovariance, 9);
    each(s.imuTranslation, 3);
    each(s.imuRotation, 3);
    each(s.auxiliaryValues, 4);
    each(&s.time, 1);
    each(&s.lastQueryTime, 1);
    each(&s.lastLaggedQueryTime, 1);
    each(s.angularVelocityInImu, 3);
    each(s.linearAcceleration, 3);
}

TEST(TrackerPoseStateRecord, UnsetStateIsAllNaNAndZeroFilledConstructionMatches)
{
    const bv::TrackerPoseState state;
    int doubles = 0;
    forEachDouble(state, [&](double v) {
        ++doubles;
        EXPECT_TRUE(std::isnan(v));
    });
    // 19 values from attitude to accelBias, 36 in the four covariances, 13 from imuTranslation to
    // the last query time and 6 in the final two vectors. A double added to the record must be
    // listed in forEachDouble and counted here, or it goes unchecked.
    EXPECT_EQ(doubles, 74);
    EXPECT_EQ(state.numVisionUpdates, 0);

    // Raw memory with the record's alignment, which placement new requires.
    alignas(bv::TrackerPoseState) unsigned char storage[sizeof(bv::TrackerPoseState)];
    std::memset(storage, 0, sizeof(storage));
    // Built on memory full of zeros. A member the constructor forgot would read as 0 instead of
    // NaN and fail the check.
    auto* zeroed = new (storage) bv::TrackerPoseState();
    forEachDouble(*zeroed, [](double v) { EXPECT_TRUE(std::isnan(v)); });
    EXPECT_EQ(zeroed->numVisionUpdates, state.numVisionUpdates);
    // Placement new has no matching delete here, so the destructor is called by hand; the memory
    // itself belongs to the stack.
    zeroed->~TrackerPoseState();
}

// A callable whose copies throw once armed.
struct ThrowingCopy {
    // Shared, so arming it from the test also arms the copy held inside the std::function.
    std::shared_ptr<bool> armed;
    ThrowingCopy(std::shared_ptr<bool> a) : armed(std::move(a)) {}
    // Declaring this constructor removes the implicit move, so moving the object copies it as well
    // and can throw too.
    ThrowingCopy(const ThrowingCopy& other) : armed(other.armed)
    {
        if (*armed)
            throw std::runtime_error("callback copy failed");
    }
    void operator()(bool) const {}
};

TEST(TrackerInputSampleRecord, CopiesShareFramesAndCloneTheCompletion)
{
    bv::TrackerInputSample empty;
    const bv::TrackerInputSample emptyCopy = empty;
    EXPECT_EQ(emptyCopy.colourFrame, nullptr);
    EXPECT_EQ(emptyCopy.secondColourFrame, nullptr);
    EXPECT_EQ(emptyCopy.depthFrame, nullptr);
    EXPECT_EQ(emptyCopy.secondDepthFrame, nullptr);
    EXPECT_EQ(emptyCopy.multiCameraFrame, nullptr);
    EXPECT_FALSE(static_cast<bool>(emptyCopy.completion));
    // The unset given pose holds NaN, which marks a sample that comes without a pose.
    EXPECT_TRUE(emptyCopy.givenPose.hasNaN());

    bv::TrackerInputSample sample;
    sample.colourFrame = std::make_shared<ColorFrameData>();
    sample.secondColourFrame = std::make_shared<ColorFrameData>();
    auto depth = std::make_shared<DepthFrameData>();
    auto secondDepth = std::make_shared<DepthFrameData>();
    sample.depthFrame = depth;
    sample.secondDepthFrame = secondDepth;
    sample.multiCameraFrame = std::make_shared<bv::MultiCameraColorFrame>();
    sample.givenPose = Pose3f::identity();
    sample.flags = 3;
    // Use counts of the five frames; the test's own depth handles count too.
    const auto counts = [&] {
        return std::vector<long>{sample.colourFrame.use_count(),
                                 sample.secondColourFrame.use_count(), depth.use_count(),
                                 secondDepth.use_count(), sample.multiCameraFrame.use_count()};
    };
    const std::vector<long> before = counts();
    // The two depth frames count 2 because the local handles depth and secondDepth hold them
    // besides the sample.
    EXPECT_EQ(before, (std::vector<long>{1, 1, 2, 2, 1}));
    {
        const bv::TrackerInputSample copy = sample;
        EXPECT_EQ(copy.colourFrame, sample.colourFrame);
        EXPECT_EQ(copy.secondColourFrame, sample.secondColourFrame);
        EXPECT_EQ(copy.depthFrame, depth);
        EXPECT_EQ(copy.secondDepthFrame, secondDepth);
        EXPECT_EQ(copy.multiCameraFrame, sample.multiCameraFrame);
        // One more owner for each of the five frames, so the copy shares them and duplicates no
        // image data.
        EXPECT_EQ(counts(), (std::vector<long>{2, 2, 3, 3, 2}));
        EXPECT_FALSE(static_cast<bool>(copy.completion));
        EXPECT_EQ(copy.flags, 3);
        EXPECT_FALSE(copy.givenPose.hasNaN());
    }
    EXPECT_EQ(counts(), before);

    // A copy keeps the frames alive after the original is gone.
    std::weak_ptr<const DepthFrameData> watched = depth;
    {
        auto original = std::make_unique<bv::TrackerInputSample>(sample);
        const bv::TrackerInputSample survivor = *original;
        original.reset();
        // The original is gone already; this and the next line drop the two other owners. From
        // here the survivor alone holds the frame, and it expires when the block ends.
        sample.depthFrame.reset();
        depth.reset();
        EXPECT_FALSE(watched.expired());
    }
    EXPECT_TRUE(watched.expired());
    sample.depthFrame = secondDepth;

    auto armed = std::make_shared<bool>(false);
    // Stored while the flag is still off, because putting the callable into the function copies it
    // and would throw otherwise.
    sample.completion = ThrowingCopy(armed);
    *armed = true;
    const long colourCount = sample.colourFrame.use_count();
    // The count is 3 here: the local handle and both depth members of the sample, since depthFrame
    // was just set to the second frame.
    const long depthCount = secondDepth.use_count();
    // The completion's copy throws in the middle of copying the sample. The frame pointers copied
    // by then must be released again, so the use counts below have to equal those taken before.
    EXPECT_THROW(bv::TrackerInputSample copy(sample), std::runtime_error);
    EXPECT_EQ(sample.colourFrame.use_count(), colourCount);
    EXPECT_EQ(secondDepth.use_count(), depthCount);
    EXPECT_EQ(sample.multiCameraFrame.use_count(), 1);
}

} // namespace
