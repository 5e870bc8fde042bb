#include "tracking/composite/MultiTracker.h"

#include "base/metrics/MetricsRegistry.h"
#include "base/visual/VisualLogger.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/depth/DepthFrameData.h"
#include "kvtest/ImuFixture.h"
#include "kvtrack/ReplayTracker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using bv::MultiTracker;
using bv::Tracker;
using kvtest::ImuFixture;
using kvtest::ReplayScript;
using kvtest::ReplayTracker;

constexpr double kFrameStep = 0.05;
double frameTime(int frame) { return 100.0 + kFrameStep * frame; }

// The scripted stand-ins for the configuration's selection policies.
MultiTracker::Selector thresholdPolicy(uint64_t n)
{
    return [n](const MultiTracker::State& s) { return s.frameCount <= n ? s.reference : s.secondary; };
}

Tracker* toggled(const MultiTracker::State& s)
{
    return s.active == s.reference ? s.secondary : s.reference;
}

MultiTracker::Selector listedFramesPolicy(std::vector<uint64_t> frames)
{
    return [frames](const MultiTracker::State& s) {
        for (uint64_t f : frames)
            if (f == s.frameCount)
                return toggled(s);
        return s.active;
    };
}

Tracker* referenceQualityPolicy(const MultiTracker::State& s)
{
    if (s.reference->lastStatus() == 4)
        return s.reference;
    return s.secondary;
}

Tracker* alwaysReferencePolicy(const MultiTracker::State& s) { return s.reference; }

// A multi-tracker of replay trackers with handles on them.
struct Rig {
    ReplayTracker* reference = nullptr;
    ReplayTracker* secondary = nullptr;
    ReplayTracker* tertiary = nullptr;
    std::unique_ptr<MultiTracker> multi;
    int selectorCalls = 0;
    std::vector<uint64_t> seenCounts;

    Rig(MultiTracker::Selector selector, bool switchOnce, bool othersIndependent, bool alwaysRef,
        ReplayScript referenceScript = ReplayScript(), ReplayScript secondaryScript = ReplayScript(),
        bool withTertiary = false, ReplayScript tertiaryScript = ReplayScript())
    {
        referenceScript.name = "reference";
        secondaryScript.name = "secondary";
        tertiaryScript.name = "tertiary";
        auto r = std::make_unique<ReplayTracker>(kvtest::movingFixture(), referenceScript);
        auto s = std::make_unique<ReplayTracker>(kvtest::movingFixture(), secondaryScript);
        std::unique_ptr<ReplayTracker> t;
        if (withTertiary)
            t = std::make_unique<ReplayTracker>(kvtest::movingFixture(), tertiaryScript);
        reference = r.get();
        secondary = s.get();
        tertiary = t.get();
        auto counting = [this, selector](const MultiTracker::State& state) {
            ++selectorCalls;
            seenCounts.push_back(state.frameCount);
            return selector(state);
        };
        multi = std::make_unique<MultiTracker>(std::move(r), std::move(s), counting, switchOnce,
                                               othersIndependent, alwaysRef, std::move(t));
    }

    char activeLetter() const
    {
        const Tracker* a = multi->state().active;
        return a == reference ? 'R' : a == secondary ? 'S' : 'T';
    }

    bool depthFrame(int frame, Pose3f& pose)
    {
        auto depth = kvtest::replayDepthFrame(frameTime(frame));
        return multi->trackFrames(depth.get(), nullptr, pose);
    }

    bool rigFrame(int frame, Pose3f& pose)
    {
        auto frames = kvtest::replayMultiCameraFrame(frameTime(frame), 2);
        return multi->trackMultiCamera(*frames, pose);
    }
};

struct SequenceCase {
    const char* name;
    bool multiCamera;
    MultiTracker::Selector selector;
    bool switchOnce, othersIndependent, alwaysReference;
    std::vector<int32_t> referenceStatuses;
    const char* expected; // the tracker active for frames 1 to 20
};

TEST(MultiTracker, ActiveSequencesTable)
{
    const std::vector<int32_t> dropAndRecover = {4, 4, 4, 4, 2, 2, 2, 2, 4};
    const SequenceCase cases[] = {
        {"frame threshold of 5", false, thresholdPolicy(5), true, false, false, {},
         "RRRRRRSSSSSSSSSSSSSS"},
        {"listed frames 3 and 10", false, listedFramesPolicy({3, 10}), false, false, false, {},
         "RRRSSSSSSSRRRRRRRRRR"},
        {"Reference quality, Reference fed only", false, referenceQualityPolicy, false, false,
         false, dropAndRecover, "RRRRRSSSSSSSSSSSSSSS"},
        {"Reference quality, others tracking on a rig", true, referenceQualityPolicy, false, true,
         false, dropAndRecover, "RRRRRSSSSRRRRRRRRRRR"},
        {"always Reference on a rig", true, alwaysReferencePolicy, false, false, true, {},
         "RRRRRRRRRRRRRRRRRRRR"},
        {"listed frames on a rig", true, listedFramesPolicy({2, 4}), false, false, false, {},
         "RRSSRRRRRRRRRRRRRRRR"},
    };
    for (const SequenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayScript referenceScript;
        referenceScript.statuses = c.referenceStatuses;
        Rig rig(c.selector, c.switchOnce, c.othersIndependent, c.alwaysReference, referenceScript);
        std::string sequence;
        for (int frame = 1; frame <= 20; ++frame) {
            sequence += rig.activeLetter();
            Pose3f pose;
            if (c.multiCamera)
                rig.rigFrame(frame, pose);
            else
                rig.depthFrame(frame, pose);
        }
        EXPECT_EQ(sequence, c.expected);
        EXPECT_EQ(rig.multi->state().frameCount, 20u);
    }
}

TEST(MultiTracker, FirstFrameSetsTheTimesAndCountsOne)
{
    Rig rig(thresholdPolicy(100), false, false, false);
    Pose3f pose;
    ASSERT_TRUE(rig.depthFrame(1, pose));
    ASSERT_EQ(rig.seenCounts.size(), 1u);
    EXPECT_EQ(rig.seenCounts[0], 1u);
    EXPECT_DOUBLE_EQ(rig.multi->state().firstFrameTime, frameTime(1));
    EXPECT_DOUBLE_EQ(rig.multi->state().lastFrameTime, frameTime(1));
    ASSERT_TRUE(rig.depthFrame(2, pose));
    EXPECT_DOUBLE_EQ(rig.multi->state().firstFrameTime, frameTime(1));
    EXPECT_DOUBLE_EQ(rig.multi->state().lastFrameTime, frameTime(2));
    const Pose3f truth = rig.reference->truthAt(frameTime(2));
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(pose.m[i], truth.m[i]);
        EXPECT_EQ(rig.multi->state().currentPose.m[i], truth.m[i]);
    }
    EXPECT_FALSE(rig.multi->state().previousPose.hasNaN());
}

TEST(MultiTracker, SwitchOnceLocksAlsoAfterReset)
{
    ReplayScript feedable;
    feedable.capabilityC = true;
    Rig rig(thresholdPolicy(2), true, false, false, feedable, feedable);
    Pose3f pose;
    for (int frame = 1; frame <= 6; ++frame)
        rig.depthFrame(frame, pose);
    EXPECT_TRUE(rig.multi->state().switchLocked);
    EXPECT_EQ(rig.selectorCalls, 3) << "no more calls once locked";
    EXPECT_EQ(rig.activeLetter(), 'S');
    EXPECT_EQ(rig.secondary->frameFeeds(), 3u) << "fed while the Reference was active";
    EXPECT_EQ(rig.reference->frameFeeds(), 0u) << "nobody fed once locked";
    EXPECT_EQ(rig.secondary->trackCalls(), 3u);

    rig.multi->reset();
    EXPECT_TRUE(rig.multi->state().switchLocked);
    EXPECT_EQ(rig.activeLetter(), 'R');
    EXPECT_EQ(rig.multi->state().frameCount, 0u);
    EXPECT_TRUE(rig.multi->state().currentPose.hasNaN());
    for (int frame = 7; frame <= 12; ++frame)
        rig.depthFrame(frame, pose);
    EXPECT_EQ(rig.activeLetter(), 'R');
    EXPECT_EQ(rig.selectorCalls, 3);
    EXPECT_EQ(rig.secondary->frameFeeds(), 3u);
}

TEST(MultiTracker, DepthModeFeedsOnlyTheOtherTrackerAfterGoodFrames)
{
    ReplayScript referenceScript;
    referenceScript.failingFrames = {2};
    ReplayScript feedable;
    feedable.capabilityC = true;
    Rig rig(alwaysReferencePolicy, false, false, false, referenceScript, feedable, true, feedable);
    Pose3f pose;
    EXPECT_TRUE(rig.depthFrame(1, pose));
    EXPECT_FALSE(rig.depthFrame(2, pose));
    EXPECT_TRUE(rig.depthFrame(3, pose));
    EXPECT_EQ(rig.secondary->frameFeeds(), 2u) << "the failed frame feeds nobody";
    const Pose3f truth = rig.reference->truthAt(frameTime(3));
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(rig.secondary->lastFedPose().m[i], truth.m[i]);
    EXPECT_EQ(rig.tertiary->frameFeeds(), 0u) << "a Tertiary is never fed with frames";

    // A Secondary that does not take poses is never fed.
    Rig plain(alwaysReferencePolicy, false, false, false);
    plain.depthFrame(1, pose);
    EXPECT_EQ(plain.secondary->frameFeeds(), 0u);
}

TEST(MultiTracker, RigModeFeedingRules)
{
    ReplayScript feedable;
    feedable.capabilityC = true;
    {
        SCOPED_TRACE("Reference active: the others are re-seeded with the rig pose");
        Rig rig(alwaysReferencePolicy, false, true, false, feedable, feedable, true, ReplayScript());
        Pose3f pose;
        ASSERT_TRUE(rig.rigFrame(1, pose));
        EXPECT_EQ(rig.secondary->multiCameraFeeds(), 1u);
        EXPECT_EQ(rig.tertiary->multiCameraFeeds(), 0u) << "it does not take poses";
        EXPECT_EQ(rig.tertiary->multiCameraTracks(), 0u);
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(rig.secondary->lastFedPose().m[i], pose.m[i]);
    }
    {
        SCOPED_TRACE("Secondary active with others tracking on their own");
        Rig rig(listedFramesPolicy({1}), false, true, false, feedable, feedable, true, feedable);
        Pose3f pose;
        rig.rigFrame(1, pose);
        ASSERT_EQ(rig.activeLetter(), 'S');
        for (int frame = 2; frame <= 4; ++frame)
            rig.rigFrame(frame, pose);
        EXPECT_EQ(rig.reference->multiCameraTracks(), 4u);
        EXPECT_EQ(rig.tertiary->multiCameraTracks(), 3u);
        EXPECT_EQ(rig.reference->multiCameraFeeds(), 0u);
        EXPECT_EQ(rig.tertiary->multiCameraFeeds(), 1u) << "only from the Reference's frame";
    }
    {
        SCOPED_TRACE("Secondary active without independent tracking: re-seeded");
        Rig rig(listedFramesPolicy({1}), false, false, false, feedable, feedable, true, feedable);
        Pose3f pose;
        for (int frame = 1; frame <= 4; ++frame)
            rig.rigFrame(frame, pose);
        EXPECT_EQ(rig.reference->multiCameraTracks(), 1u);
        EXPECT_EQ(rig.reference->multiCameraFeeds(), 3u);
        EXPECT_EQ(rig.tertiary->multiCameraFeeds(), 4u);
    }
    {
        SCOPED_TRACE("always Reference: every other re-seeded after good frames only");
        ReplayScript referenceScript;
        referenceScript.failingFrames = {2};
        Rig rig(alwaysReferencePolicy, false, true, true, referenceScript, ReplayScript(), true,
                ReplayScript());
        Pose3f pose;
        EXPECT_TRUE(rig.rigFrame(1, pose));
        EXPECT_FALSE(rig.rigFrame(2, pose));
        EXPECT_TRUE(pose.hasNaN());
        EXPECT_TRUE(rig.multi->state().currentPose.hasNaN());
        EXPECT_TRUE(rig.rigFrame(3, pose));
        EXPECT_EQ(rig.selectorCalls, 0);
        EXPECT_EQ(rig.secondary->multiCameraFeeds(), 2u);
        EXPECT_EQ(rig.tertiary->multiCameraFeeds(), 2u);
        EXPECT_EQ(rig.secondary->multiCameraTracks(), 0u);
    }
}

TEST(MultiTracker, SwitchToAnUntrackedTrackerKeepsThisFramesOutput)
{
    Rig rig(listedFramesPolicy({1, 3}), false, false, false);
    Pose3f pose;
    ASSERT_TRUE(rig.rigFrame(1, pose));
    ASSERT_EQ(rig.activeLetter(), 'S');
    ASSERT_EQ(rig.secondary->lastStatus(), -1);
    const Pose3f truth = rig.reference->truthAt(frameTime(1));
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(pose.m[i], truth.m[i]);

    // Frames 2 and 3 on the Secondary; at frame 3 the Reference (status 4, last tracked at frame
    // 1) takes over and its last pose becomes this frame's output.
    rig.rigFrame(2, pose);
    rig.rigFrame(3, pose);
    ASSERT_EQ(rig.activeLetter(), 'R');
    Pose3f referenceLast;
    rig.reference->lastFramePose(referenceLast, nullptr);
    for (int i = 0; i < 12; ++i) {
        EXPECT_NEAR(pose.m[i], referenceLast.m[i], 1e-6);
        EXPECT_NEAR(pose.m[i], truth.m[i], 1e-6);
    }
}

class RecordingLogSink : public bv::VisualLogSink
{
public:
    void logValue(const std::string& value, const std::string& key,
                  const std::string& window) override
    {
        lines.push_back(value + "|" + key + "|" + window);
    }
    std::vector<std::string> lines;
};

TEST(MultiTracker, ActiveTrackerLineAtVerbosityTwo)
{
    RecordingLogSink sink;
    bv::VisualLogger& logger = bv::VisualLogger::instance();
    logger.setSink(&sink);
    Rig rig(listedFramesPolicy({1}), false, false, false, ReplayScript(), ReplayScript(), true);
    Pose3f pose;
    logger.setVerbosity(1);
    rig.depthFrame(1, pose);
    EXPECT_TRUE(sink.lines.empty());
    logger.setVerbosity(2);
    rig.depthFrame(2, pose);
    logger.setVerbosity(0);
    logger.setSink(nullptr);
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0], "ActiveTracker: Secondary|ActiveTracker|Tracker");
}

TEST(MultiTracker, ClearMetricsMergesTheOthers)
{
    Rig rig(listedFramesPolicy({2}), false, false, false, ReplayScript(), ReplayScript(), true);
    Pose3f pose;
    rig.depthFrame(1, pose);
    MetricsRegistry registry;
    rig.multi->clearMetrics(&registry);
    EXPECT_TRUE(registry.hasDoubleSeries("reference.frames"));
    EXPECT_TRUE(registry.hasDoubleSeries("secondary.frames"));
    EXPECT_TRUE(registry.hasDoubleSeries("tertiary.frames"));
    EXPECT_EQ(registry.doubleSeries("reference.frames").front(), 1.0);

    rig.depthFrame(2, pose);
    ASSERT_EQ(rig.activeLetter(), 'S');
    MetricsRegistry second;
    rig.multi->clearMetrics(&second);
    EXPECT_FALSE(second.hasDoubleSeries("reference.frames"));
    EXPECT_EQ(second.doubleSeries("secondary.frames").size(), 1u)
        << "the merge keeps the active Secondary's own entry";
    EXPECT_TRUE(second.hasDoubleSeries("tertiary.frames"));
}

TEST(MultiTracker, QueriesGoToTheActiveTracker)
{
    ReplayScript secondaryScript;
    secondaryScript.statuses = {3};
    Rig rig(listedFramesPolicy({1}), false, false, false, ReplayScript(), secondaryScript);
    rig.multi->configure(true, true, 0, true, true);
    Pose3f pose;
    rig.depthFrame(1, pose);
    rig.depthFrame(2, pose);
    ASSERT_EQ(rig.activeLetter(), 'S');
    EXPECT_EQ(rig.multi->lastStatus(), 3);
    bv::ReferencedPose state;
    EXPECT_TRUE(rig.multi->stateAtTime(state, frameTime(2), false, nullptr));
    bv::StateQuery query;
    query.time = frameTime(2);
    bv::StateQueryAnswer answer;
    EXPECT_FALSE(rig.multi->stateForQuery(query, answer));
    EXPECT_TRUE(rig.secondary->stateForQuery(query, answer));
    bv::ReferencedPose last;
    double time = 0.0;
    rig.multi->lastFrameState(last, &time);
    EXPECT_DOUBLE_EQ(time, frameTime(2));
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(last.pose.m[i], rig.multi->state().currentPose.m[i]);
}

TEST(MultiTracker, SettingsReachEveryTracker)
{
    Rig rig(alwaysReferencePolicy, false, false, false, ReplayScript(), ReplayScript(), true);
    rig.multi->setInitialCameraPose(Pose3f::identity(), 0);
    rig.multi->configure(true, true, 1, false, true);
    rig.multi->setOptionModeA(2);
    for (ReplayTracker* t : {rig.reference, rig.secondary, rig.tertiary}) {
        EXPECT_EQ(t->initialCameraPose().frameId, 0);
        EXPECT_EQ(t->imuMode(), 1);
    }
    EXPECT_EQ(rig.multi->initialCameraPose().frameId, 0);
}

} // namespace
