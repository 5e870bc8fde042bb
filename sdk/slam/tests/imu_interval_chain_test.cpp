// IMU interval chains as the World grows them: samples at 200 Hz, frames at 30 Hz and a keyframe
// every 0.5 s, each keyframe inserted the World's way (fill the new interval from the pending
// buffer, give it the frames since the last keyframe as relative poses, append it).

#include "slam/records/ImuInterval.h"
#include "slam/records/Map.h"

#include "kvtest/ImuFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::IMUData;
using bv::slam::ImuInterval;
using bv::slam::ImuIntervalChain;
using bv::slam::ImuPreintegration;
using bv::slam::TimedPose;

constexpr double kStart = 50.0;
constexpr double kImuRate = 200.0;
constexpr double kFrameRate = 30.0;
constexpr int kFramesPerKeyframe = 15; // 0.5 s
// Passed as the length limit by the tests that expect no sample to be dropped on a merge. NaN
// compares false with every duration, so a test of the form "longer than the limit" can't hold.
constexpr double kNoLimit = std::numeric_limits<double>::quiet_NaN();
constexpr uint64_t kSegment = 3;

// Frame 15 falls at 50.5 s and frame 30 at 51.0 s. Sample times use the same origin, kStart, so
// frames and samples share one clock.
double frameTime(int frame) { return kStart + frame / kFrameRate; }
FrameId frameId(int frame) { return FrameId{kSegment, static_cast<uint64_t>(frame)}; }

// The world pose of frame number f: a turn about z and a walk along x and y.
Pose3d worldPose(int frame)
{
    const double t = frame / kFrameRate;
    const double angle = 0.3 * t;
    // The translation is built first as a float pose with no rotation, then the four elements of
    // the turn are overwritten. The matrix is stored by columns: m[0] and m[1] are the first
    // column, so the sine in m[1] is positive and the one in m[3] negative.
    Pose3d pose = Pose3f::fromTranslation(float(0.8 * t), float(0.2 * t * t), 0.1f).toPose3d();
    pose.m[0] = std::cos(angle);
    pose.m[1] = std::sin(angle);
    pose.m[3] = -std::sin(angle);
    pose.m[4] = std::cos(angle);
    return pose;
}

// Gives the samples with from <= time < to, the gyroscope and accelerometer paired at equal times.
// Times are computed from the index rather than summed up, so two calls over overlapping ranges
// yield identical timestamps, which CollectSamples relies on. Nothing earlier than kStart comes
// out, even if from lies before it.
IMUData imuSamples(double from, double to)
{
    IMUData data;
    for (int i = 0; kStart + i / kImuRate < to; ++i) {
        const double t = kStart + i / kImuRate;
        if (t < from)
            continue;
        data.gyroscope.push_back(kvtest::ImuFixture::imuValues(t, 0.0, 0.0, 0.3));
        data.accelerometer.push_back(kvtest::ImuFixture::imuValues(t, 0.8, 0.4, 9.81));
    }
    return data;
}

// A segment of `keyframes` keyframes, built as the World inserts them.
struct Segment {
    bv::slam::Map map;
    ImuIntervalChain chain;
    IMUData pending;

    // With 3 keyframes, lastFrame is 30 and the keyframes are 0, 15 and 30. The samples run on
    // half a second past the last keyframe, so the buffer still holds later ones when the last
    // interval is filled.
    Segment(int keyframes, double limit)
    {
        const int lastFrame = (keyframes - 1) * kFramesPerKeyframe;
        pending = imuSamples(kStart - 0.5, frameTime(lastFrame) + 0.5);
        std::vector<TimedPose> recent;
        // The previous keyframe's frame number; -1 means there is none yet, which selects start()
        // instead of append() below.
        int last = -1;
        for (int f = 0; f <= lastFrame; ++f) {
            if (f % kFramesPerKeyframe != 0) {
                // Kept as a world pose for now; it is made relative to the previous keyframe when
                // the next keyframe closes the interval.
                recent.push_back(TimedPose{worldPose(f).toFloat(), frameTime(f)});
                continue;
            }
            auto frame = std::make_shared<Frame>();
            frame->id = frameId(f);
            frame->setPose(worldPose(f));
            // The constructor checks with EXPECT because the ASSERT macros return from the
            // function, which a constructor doesn't allow. A failed step is therefore reported and
            // building goes on.
            EXPECT_TRUE(map.insert(frame));
            if (last < 0) {
                EXPECT_TRUE(chain.start(frameId(f)));
                pending.eraseBefore(frameTime(f) - 0.1);
            } else {
                auto interval = std::make_shared<ImuInterval>(frameId(last), frameId(f),
                                                              frameTime(last), frameTime(f));
                // The flag is true just for the segment's first interval, so it has to be read
                // before append() below.
                interval->fillSamples(pending, chain.intervals().empty(), limit);
                std::vector<TimedPose> candidates;
                const Pose3f inverse = worldPose(last).inversed().toFloat();
                for (const TimedPose& world : recent)
                    candidates.push_back(TimedPose{inverse * world.pose, world.timestamp});
                interval->takePoses(candidates);
                EXPECT_TRUE(chain.append(interval));
                // Here last is still the previous keyframe, since it moves on at the end of the
                // loop body. The buffer so keeps the samples of the interval just appended and is
                // trimmed one interval behind.
                pending.eraseBefore(frameTime(last));
            }
            recent.clear();
            last = f;
        }
    }
};

// Compares all 12 elements, rotation and translation. The tolerance is needed because the stored
// poses are products of float poses, while the expected ones are computed in double and rounded
// once.
void expectPoseNear(const Pose3f& a, const Pose3f& b)
{
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(a.m[i], b.m[i], 1e-4) << "element " << i;
}

} // namespace

TEST(ImuIntervalChain, RemovingTheMiddleKeyframeMergesItsIntervals)
{
    constexpr double kLimit = 0.75; // each half second is kept whole, the merged second is not
    Segment segment(3, kLimit);
    ImuIntervalChain& chain = segment.chain;
    ASSERT_EQ(chain.intervals().size(), 2u);
    const size_t firstSamples = chain.intervals().front()->samples().gyroscope.size();
    // Half a second at 200 Hz.
    EXPECT_EQ(firstSamples, 100u);

    // A removal merges the interval ending at the keyframe with the one starting there, so the
    // three refusals cover a frame with neither, one with nothing before it and one with nothing
    // after it.
    EXPECT_FALSE(chain.removeFrame(frameId(1), segment.map, kLimit)); // not a keyframe
    EXPECT_FALSE(chain.removeFrame(frameId(0), segment.map, kLimit)); // the first
    EXPECT_FALSE(chain.removeFrame(frameId(30), segment.map, kLimit)); // the newest
    ASSERT_TRUE(chain.removeFrame(frameId(15), segment.map, kLimit));

    ASSERT_EQ(chain.intervals().size(), 1u);
    const auto merged = chain.intervals().front();
    EXPECT_EQ(merged->startFrameId(), frameId(0));
    EXPECT_EQ(merged->endFrameId(), frameId(30));
    EXPECT_EQ(merged->endTime(), frameTime(30));
    EXPECT_EQ(chain.find(frameId(0)), merged);
    EXPECT_EQ(chain.findEndingAt(frameId(30)), merged);
    EXPECT_FALSE(chain.find(frameId(15)));
    EXPECT_EQ(chain.keyframeCount(), 2u);

    // Frames 1..14, the removed keyframe 15, then 16..29, all relative to keyframe 0.
    ASSERT_EQ(merged->poses().size(), 29u);
    // Poses 16 to 29 were stored relative to keyframe 15, so matching them against keyframe 0
    // shows that the merge re-expressed them. Frame f sits at index f - 1, as keyframe 0 itself is
    // not in the list.
    const Pose3d inverse = worldPose(0).inversed();
    for (int f = 1; f < 30; ++f) {
        SCOPED_TRACE(f);
        const TimedPose& timed = merged->poses()[f - 1];
        EXPECT_NEAR(timed.timestamp, frameTime(f), 1e-9);
        expectPoseNear(timed.pose, (inverse * worldPose(f)).toFloat());
    }

    // The merged second is longer than the limit: only its windows stay.
    for (const ImuEventValues& s : merged->samples().gyroscope) {
        const double t = IMUData::timeOf(s);
        EXPECT_TRUE(t <= frameTime(0) + 0.1 || t > frameTime(30) - 0.1) << t;
    }
    EXPECT_EQ(merged->samples().gyroscope.size(), merged->samples().accelerometer.size());
    // Two windows of 0.1 s at 200 Hz hold 20 samples each; a lower bound leaves room for a sample
    // on a window's edge.
    EXPECT_GE(merged->samples().gyroscope.size(), 40u);
}

// Four keyframes give three intervals of 100 samples. Removing 30 first leaves 0..15 and 15..45,
// then removing 15 joins an interval that is itself a merge. The 44 poses are frames 1 to 44, the
// two removed keyframes included.
TEST(ImuIntervalChain, MergingWithoutLimitKeepsEverySample)
{
    Segment segment(4, kNoLimit);
    const uint32_t before = segment.chain.sampleCount();
    EXPECT_EQ(before, 300u);
    ASSERT_TRUE(segment.chain.removeFrame(frameId(30), segment.map, kNoLimit));
    ASSERT_TRUE(segment.chain.removeFrame(frameId(15), segment.map, kNoLimit));
    EXPECT_EQ(segment.chain.sampleCount(), before);
    ASSERT_EQ(segment.chain.intervals().size(), 1u);
    EXPECT_EQ(segment.chain.intervals().front()->poses().size(), 44u);
}

TEST(ImuIntervalChain, StartAndLookups)
{
    Segment segment(3, kNoLimit);
    ImuIntervalChain& chain = segment.chain;
    EXPECT_FALSE(chain.findEndingAt(frameId(0)));
    EXPECT_EQ(chain.find(frameId(0)), chain.intervals().front());
    EXPECT_EQ(chain.firstFrameId(), frameId(0));
    EXPECT_EQ(chain.newestFrameId(), frameId(30));

    EXPECT_FALSE(chain.start(FrameId()));
    // Starting again moves both the first and the newest id to the new frame but leaves the
    // earlier intervals in place and findable, so the chain then holds a gap between 30 and 99.
    EXPECT_TRUE(chain.start(frameId(99)));
    EXPECT_EQ(chain.firstFrameId(), frameId(99));
    EXPECT_EQ(chain.newestFrameId(), frameId(99));
    EXPECT_EQ(chain.intervals().size(), 2u);
    EXPECT_FALSE(chain.findEndingAt(frameId(99)));
    EXPECT_EQ(chain.findEndingAt(frameId(30)), chain.intervals().back());
}

TEST(ImuIntervalChain, CopyIndexesItsOwnIntervals)
{
    // Held by pointer so that it can be destroyed before the copies are used.
    auto source = std::make_unique<Segment>(3, kNoLimit);
    source->chain.intervals().front()->setCachedPreintegration(ImuPreintegration());
    ImuIntervalChain copy(source->chain);
    ImuIntervalChain assigned;
    assigned = source->chain;
    const auto sourceFirst = source->chain.intervals().front();
    // The copy owns new interval objects, so changing an interval in one chain doesn't reach the
    // other.
    EXPECT_NE(copy.find(frameId(0)), sourceFirst);
    EXPECT_NE(copy.find(frameId(0))->cachedPreintegration(), sourceFirst->cachedPreintegration());
    bv::slam::Map map = source->map;
    // From here an index entry in a copy that still referred to the source's list would dangle.
    // The map is copied beforehand because it belongs to the segment too.
    source.reset();

    for (ImuIntervalChain* chain : {&copy, &assigned}) {
        EXPECT_EQ(chain->find(frameId(0)), chain->intervals().front());
        EXPECT_EQ(chain->findEndingAt(frameId(30)), chain->intervals().back());
        EXPECT_EQ(chain->firstFrameId(), frameId(0));
        EXPECT_EQ(chain->newestFrameId(), frameId(30));
        // Both passes must succeed, so removing keyframe 15 from the first chain must leave it in
        // the second.
        ASSERT_TRUE(chain->removeFrame(frameId(15), map, kNoLimit));
        EXPECT_EQ(chain->findEndingAt(frameId(30)), chain->intervals().front());
    }
}

TEST(ImuIntervalChain, CollectSamples)
{
    Segment segment(3, kNoLimit);
    const ImuIntervalChain& chain = segment.chain;
    IMUData out;
    chain.collectSamples(nullptr, out);
    EXPECT_EQ(out.gyroscope.size(), chain.sampleCount());
    const double last = out.lastTime();

    // Extra samples all before the chain's last one add nothing.
    const IMUData earlier = imuSamples(kStart, last - 0.01);
    // The same output is passed in again without clearing; the unchanged count shows that its old
    // contents are replaced, not added to.
    chain.collectSamples(&earlier, out);
    EXPECT_EQ(out.gyroscope.size(), chain.sampleCount());

    // Later ones are added from after the last sample, the overlap left out.
    const IMUData later = imuSamples(last - 0.1, last + 0.1025);
    chain.collectSamples(&later, out);
    EXPECT_EQ(out.gyroscope.size(), chain.sampleCount() + 20u);
    EXPECT_EQ(out.accelerometer.size(), out.gyroscope.size());

    // A chain without samples takes all of the extra buffer.
    ImuIntervalChain cleared = chain;
    // Set so that the check below can show that clearing the samples drops the cached result as
    // well.
    cleared.intervals().front()->setCachedPreintegration(ImuPreintegration());
    cleared.clearSamples();
    EXPECT_EQ(cleared.sampleCount(), 0u);
    EXPECT_EQ(cleared.intervals().front()->cachedPreintegration(), nullptr);
    cleared.collectSamples(&earlier, out);
    EXPECT_EQ(out.gyroscope.size(), earlier.gyroscope.size());
}

TEST(ImuIntervalChain, ScalePoseTranslations)
{
    Segment segment(3, kNoLimit);
    // Scaling changes the poses in place, so the comparison needs this deep copy taken before it.
    const ImuIntervalChain reference = segment.chain;
    // A factor of 1 must leave every pose element exactly as it was, hence EXPECT_EQ without a
    // tolerance. The second scaling can therefore still be compared with the same reference.
    segment.chain.scalePoseTranslations(1.0f);
    auto it = reference.intervals().begin();
    for (const auto& interval : segment.chain.intervals()) {
        ASSERT_EQ(interval->poses().size(), (*it)->poses().size());
        for (size_t i = 0; i < interval->poses().size(); ++i)
            for (int k = 0; k < 12; ++k)
                EXPECT_EQ(interval->poses()[i].pose.m[k], (*it)->poses()[i].pose.m[k]);
        ++it;
    }
    segment.chain.scalePoseTranslations(0.0f);
    it = reference.intervals().begin();
    for (const auto& interval : segment.chain.intervals()) {
        for (size_t i = 0; i < interval->poses().size(); ++i) {
            const Pose3f& pose = interval->poses()[i].pose;
            EXPECT_EQ(pose.translation().x, 0.0f);
            EXPECT_EQ(pose.translation().y, 0.0f);
            EXPECT_EQ(pose.translation().z, 0.0f);
            EXPECT_EQ(pose.m[0], (*it)->poses()[i].pose.m[0]); // rotation kept
            EXPECT_EQ(interval->poses()[i].timestamp, (*it)->poses()[i].timestamp);
        }
        ++it;
    }
}

TEST(ImuIntervalChain, BrokenIndexThrows)
{
    // An interval stretched past the chain's keyframes (outside the chain's own operations)
    // names a keyframe the index does not hold.
    Segment segment(3, kNoLimit);
    const ImuInterval stray(frameId(30), frameId(77), frameTime(30), frameTime(77));
    // The last interval now runs from 15 to 77, while the chain still knows 30 as its newest
    // keyframe.
    segment.chain.intervals().back()->absorbFollowing(stray, segment.map, kNoLimit);
    EXPECT_THROW(ImuIntervalChain copy(segment.chain), std::out_of_range);
    // Merging at 15 would give an interval ending at 77, whose missing index entry must be noticed
    // before either interval is altered or dropped.
    EXPECT_THROW(segment.chain.removeFrame(frameId(15), segment.map, kNoLimit), std::out_of_range);
    EXPECT_EQ(segment.chain.intervals().size(), 2u); // the throw changed nothing
}
