// The live back end's keyframe selection: which pools a tracked frame enters by its status, the
// rotation since the previous frame and the forced keyframe times; what reaches the loop closer;
// and the colour pool's decisions by the colour-pose track.

#include "LiveBackendRig.h"

#include "reloc/loop_closure/LoopClosureKeyframe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {
namespace liveselection {

using liverig::LiveRig;
using liverig::trackedResult;

constexpr double kFrameTime = 5.0;

// A forced keyframe file of this process holding the times.
struct ForcedFile {
    std::filesystem::path path;
    explicit ForcedFile(const std::vector<double>& times)
        : path(std::filesystem::temp_directory_path() / ("kv_forced_keyframes_" + std::to_string(::getpid()) + ".json"))
    {
        std::ofstream out(path);
        out.precision(17);
        out << "{\"measurements\": [{\"points\": [";
        for (size_t i = 0; i < times.size(); ++i)
            out << (i ? ", " : "") << "{\"timestamp\": " << times[i] << "}";
        out << "]}, {\"other\": 1}]}";
    }
    ~ForcedFile() { std::filesystem::remove(path); }
};

struct SelectionCase {
    const char* name;
    int32_t status;
    float rotation;       // degrees since the previous frame
    double forcedOffset;  // forced time minus the frame time, seconds
    bool colorFlags;      // decide by the colour frame's flags
    size_t keyframes, reprocessing, forced;
};

class LiveKeyframeSelection : public ::testing::TestWithParam<SelectionCase>
{
};

const SelectionCase kCases[] = {
    {"GoodFrame", 4, 5.0f, 1.0, false, 1, 1, 0},
    {"DoubtfulFrameOnlyForced", 3, 5.0f, 0.00009, false, 0, 0, 1},
    {"ForcedJustOutside", 3, 5.0f, 0.00011, false, 0, 0, 0},
    {"ForcedJustOutsideBefore", 3, 5.0f, -0.00011, false, 0, 0, 0},
    {"TurnPastTheKeyframeLimit", 4, 31.0f, 1.0, false, 0, 1, 0},
    {"TurnWithinTheKeyframeLimit", 4, 29.0f, 1.0, false, 1, 1, 0},
    {"UnknownRotationClearsNothing", 4, NAN, 1.0, false, 1, 1, 0},
    {"ColourFlagsDecideTheKeyframe", 2, 5.0f, 1.0, true, 1, 0, 0},
    {"GoodAndForced", 4, 5.0f, 0.0, false, 1, 1, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, LiveKeyframeSelection, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

TEST_P(LiveKeyframeSelection, PoolsByStatusRotationAndForcedTime)
{
    const SelectionCase& c = GetParam();
    ForcedFile file({1.0, kFrameTime + c.forcedOffset, 9.0});
    bv::LiveBackendOptions options;
    options.extraPoolEnabled = true; // gives the forced pool
    options.forcedKeyframeFile = file.path.string();
    options.poolDecisionFromColorFlags = c.colorFlags;
    options.keyframePoolSettings.maxRotationDegrees = 30.0f;
    LiveRig rig(options);
    rig.integrateOnce();

    TrackedFrameResult result = trackedResult(c.status, liverig::yawPose(10.0f, 0.3f), kFrameTime);
    if (c.colorFlags)
        result.colorFrame->metadata.carriedInts[0] = 0x4;
    rig.backEnd->selectKeyframes(result, result.colorFrame, c.rotation);

    bv::LiveBackendState& s = rig.state();
    EXPECT_EQ(LiveRig::count(s.mainKeyframePool), c.keyframes);
    EXPECT_EQ(LiveRig::count(s.reprocessingPool), c.reprocessing);
    EXPECT_EQ(LiveRig::count(s.forcedPool), c.forced);
    EXPECT_EQ(rig.backEnd->forcedKeyframeTimes.size(), 3u);
    // Every frame that passed the gates becomes the last keyframe.
    EXPECT_EQ(s.lastKeyframe.timestamp, kFrameTime);
    if (c.keyframes) {
        std::vector<bv::KeyframeRecord> records;
        s.mainKeyframePool->pool.snapshot(records);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].colorFrame, result.colorFrame);
        ASSERT_NE(records[0].depthFrame, nullptr);
        EXPECT_NE(records[0].depthFrame, result.depthFrame); // the record keeps its own copy
        // Registered depth: colour and depth cameras share the pose.
        for (int i = 0; i < 12; ++i) {
            EXPECT_NEAR(records[0].colorPose.m[i], result.pose.pose.m[i], 1e-6f);
            EXPECT_NEAR(records[0].cameraPose.m[i], result.pose.pose.m[i], 1e-6f);
        }
    }
}

TEST(LiveKeyframeSelectionGates, NothingBeforeTheLoopCloserFusedOrWithoutGravity)
{
    bv::LiveBackendOptions options;
    LiveRig rig(options);
    const TrackedFrameResult result = trackedResult(4, Pose3f::identity(), kFrameTime);
    rig.backEnd->selectKeyframes(result, result.colorFrame, 0.0f);
    EXPECT_EQ(LiveRig::count(rig.state().mainKeyframePool), 0u);
    EXPECT_EQ(rig.state().lastKeyframe.timestamp, -1.0);

    rig.integrateOnce();
    TrackedFrameResult unknownGravity = result;
    unknownGravity.gravity[1] = NAN;
    rig.backEnd->selectKeyframes(unknownGravity, unknownGravity.colorFrame, 0.0f);
    EXPECT_EQ(LiveRig::count(rig.state().mainKeyframePool), 0u);

    rig.backEnd->selectKeyframes(result, result.colorFrame, 0.0f);
    EXPECT_EQ(LiveRig::count(rig.state().mainKeyframePool), 1u);
    // The same pose again: the grid refuses it.
    const TrackedFrameResult again = trackedResult(4, Pose3f::identity(), kFrameTime + 1.0);
    rig.backEnd->selectKeyframes(again, again.colorFrame, 0.0f);
    EXPECT_EQ(LiveRig::count(rig.state().mainKeyframePool), 1u);
    EXPECT_EQ(rig.state().lastKeyframe.timestamp, kFrameTime + 1.0);
}

TEST(LiveKeyframeSelectionGates, AnUnreadableForcedKeyframeFileForcesNothing)
{
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("kv_forced_keyframes_bad_" + std::to_string(::getpid()) + ".json");
    // Truncated, without the expected keys, not an object, a time that is no number, no file.
    const std::initializer_list<const char*> texts{"{\"measurements\": [{\"points\": [{\"timestamp\": 5.0",
                                                   "{\"measurements\": 3}", "[1, 2]",
                                                   "{\"measurements\": [{\"points\": [{\"timestamp\": \"5.0\"}]}]}",
                                                   nullptr};
    for (const char* text : texts) {
        SCOPED_TRACE(text ? text : "no file");
        std::filesystem::remove(path);
        if (text)
            std::ofstream(path) << text;
        bv::LiveBackendOptions options;
        options.extraPoolEnabled = true;
        options.forcedKeyframeFile = path.string();
        LiveRig rig(options);
        rig.integrateOnce();
        for (int i = 0; i < 2; ++i) {
            const TrackedFrameResult result = trackedResult(3, Pose3f::identity(), kFrameTime);
            rig.backEnd->selectKeyframes(result, result.colorFrame, 0.0f);
        }
        EXPECT_EQ(LiveRig::count(rig.state().forcedPool), 0u);
        EXPECT_TRUE(rig.backEnd->forcedKeyframeTimes.empty());
    }
    std::filesystem::remove(path);
}

TEST(LiveKeyframeSelectionGates, ExportAndPoolOnlyModesFillOnlyTheOptionalPools)
{
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which);
        bv::LiveBackendOptions options;
        options.exportMode = which == 0;
        options.poolOnlyMode = which == 1;
        LiveRig rig(options);
        // No fused frame is needed in these modes.
        const TrackedFrameResult result = trackedResult(4, Pose3f::identity(), kFrameTime);
        rig.backEnd->selectKeyframes(result, result.colorFrame, 0.0f);
        EXPECT_EQ(LiveRig::count(rig.state().mainKeyframePool), 0u);
        EXPECT_EQ(LiveRig::count(rig.state().reprocessingPool), 0u);
        EXPECT_EQ(LiveRig::count(rig.state().extraPool), 1u);
    }
}

// The records of the two main pools reach the loop closer's current keyframe; in export mode
// none does.
TEST(LiveKeyframeSelectionGates, OnlyMainPoolRecordsReachTheLoopCloser)
{
    for (const bool exportMode : {false, true}) {
        SCOPED_TRACE(exportMode);
        bv::LiveBackendOptions options;
        options.exportMode = exportMode;
        LiveRig rig(options, liverig::TrackerScript(), true);
        if (!rig.glReady)
            GTEST_SKIP() << "no OpenGL on this machine";
        rig.integrateOnce();
        LoopClosureKeyframe* keyframe = rig.closer().currentKeyframe();
        ASSERT_NE(keyframe, nullptr);
        for (int i = 0; i < 3; ++i) {
            const TrackedFrameResult result = trackedResult(4, liverig::yawPose(20.0f * float(i)), kFrameTime + i);
            rig.backEnd->selectKeyframes(result, result.colorFrame, 1.0f);
        }
        rig.closer().waitForTasks(0);
        EXPECT_EQ(keyframe->records.size(), exportMode ? 0u : 3u);
        EXPECT_EQ(LiveRig::count(rig.state().extraPool), exportMode ? 3u : 0u);
    }
}

TEST(LiveKeyframeSelectionColorPool, TheTrackDecidesWhichColourFramesAreTaken)
{
    bv::LiveBackendOptions options;
    options.extraPoolEnabled = true; // gives the colour pool
    options.keyframePoolSettings.maxRotationDegrees = 30.0f;
    LiveRig rig(options);
    bv::LiveBackendState& s = rig.state();
    // The pool already holds the pose every sample below is at: its grid refuses it.
    bv::KeyframeRecord held;
    held.colorPose = Pose3f::identity();
    held.timestamp = 0.5;
    s.colorPool->pool.add(held);

    auto& track = rig.backEnd->colorPoseTrack;
    track = {{1.0, Pose3f::identity(), -1}, {2.0, Pose3f::identity(), 1}, {3.0, Pose3f::identity(), -1},
             {4.0, Pose3f::identity(), 0}, {5.0, liverig::yawPose(20.0f), -1}, {6.0, liverig::yawPose(60.0f), 1},
             {7.0, liverig::yawPose(100.0f), -1}};
    struct Offer {
        double time;
        size_t after;
    };
    const Offer offers[] = {
        {1.0, 1},    // the first sample of the track
        {2.0005, 2}, // always, though the pool refuses the pose
        {3.0, 2},    // by rotation: the pool refuses it
        {4.0, 2},    // never
        {5.0, 3},    // 20 degrees from the previous sample, a new pose
        {5.5, 3},    // no sample within 1 ms
        {7.0, 3},    // 40 degrees from the previous sample: past the limit
        {6.0, 4},    // always
    };
    for (const Offer& offer : offers) {
        rig.backEnd->offerColorFrame(liverig::colorFrame(offer.time));
        EXPECT_EQ(LiveRig::count(s.colorPool), offer.after) << offer.time;
    }
    std::vector<bv::KeyframeRecord> records;
    s.colorPool->pool.snapshot(records);
    EXPECT_EQ(records[1].timestamp, 2.0005);
}

} // namespace liveselection
} // namespace
