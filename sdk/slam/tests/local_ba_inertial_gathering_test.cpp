// Gathering of the inertial window: which frames get IMU intervals, the newest frame of a
// session, the interval sequence of frames outside the map and when the live session starts
// estimating its biases.

#include "local_ba_inertial_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace {

using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::IMUData;
using inertialwindow::InertialWindowRig;
using inertialwindow::evenOffsets;
using inertialwindow::kRigSession;

// Collapses the interval keys to the w1 part of their first frame. A set drops duplicates, so
// callers compare the number of intervals separately through request.intervalCount.
std::set<uint64_t> intervalStarts(const bv::slam::LocalBaInertialComponent& c)
{
    std::set<uint64_t> out;
    for (const auto& entry : c.intervals)
        out.insert(entry.first.w1);
    return out;
}

// Runs the stages in their usual order with the inertial window set to 0 and expects each of them
// to leave its output empty.
TEST(InertialWindowGathering, LevelZeroGathersAndAddsNothing)
{
    bv::SparseConfig config = InertialWindowRig::makeConfig();
    config.inertialWindow = 0;
    InertialWindowRig rig(evenOffsets(3, 0.1), 1.0, false, config);
    rig.addNodes(3);
    // No gathering could count -5 intervals, so finding it again later shows that the field was
    // not written at all, not even with 0.
    rig.request.intervalCount = -5;
    rig.gather();
    rig.prepare();
    EXPECT_TRUE(rig.inertial->frames.empty());
    EXPECT_TRUE(rig.inertial->intervals.empty());
    EXPECT_TRUE(rig.inertial->groups.empty());
    EXPECT_TRUE(rig.inertial->inertialFactors.empty());
    EXPECT_EQ(rig.request.intervalCount, -5);
    // The pose blocks are deliberately not added, so a residual block found here could only come
    // from the inertial component.
    ceres::Problem problem(InertialWindowRig::problemOptions());
    rig.inertial->addToProblem(0, rig.previous(), problem);
    EXPECT_EQ(problem.NumResidualBlocks(), 0);
}

// Keyframes 0, 1, 2; the window holds frame 1 only.
struct InertialIntervalCase {
    const char* name;
    // Passed to the rig as the session's biasesPerFrame: true gives each frame its own biases,
    // false shares one set across the session.
    bool perFrame;
    bool free;
    int32_t requestMode;
    std::set<uint64_t> starts; // first frames of the gathered intervals
};

class InertialWindowIntervals : public testing::TestWithParam<InertialIntervalCase>
{
};

// The pose component starts with frame 1 alone. Gathering then decides which of the intervals 0-1
// and 1-2 to take, and the test reads the result from the interval keys, the request's count and
// the nodes that gathering added.
TEST_P(InertialWindowIntervals, FrameGetsTheIntervalsItsModeAllows)
{
    const InertialIntervalCase& c = GetParam();
    InertialWindowRig rig(evenOffsets(3, 0.1), 1.0, c.perFrame);
    rig.pose->addNode(FrameId{kRigSession, 1}, c.free, rig.config, rig.world, false);
    rig.gather(c.requestMode);
    EXPECT_EQ(intervalStarts(*rig.inertial), c.starts);
    EXPECT_EQ(rig.request.intervalCount, int32_t(c.starts.size()));
    // The far ends join the window as fixed frames with their records.
    for (uint64_t k : {uint64_t(0), uint64_t(2)}) {
        // An interval is keyed by its first frame, so start 0 pulls in frame 0 and start 1 pulls
        // in frame 2. With starts {1}, frame 2 must be a node and frame 0 must not.
        const bool reached = (k == 0 && c.starts.count(0)) || (k == 2 && c.starts.count(1));
        const auto node = rig.pose->nodes().find(FrameId{kRigSession, k});
        EXPECT_EQ(node != rig.pose->nodes().end(), reached) << k;
        if (reached) {
            // A far end only anchors its interval, so its pose must not become an unknown of the
            // solve.
            EXPECT_EQ(node->second.free, 0);
            EXPECT_NE(rig.inertial->frameState(FrameId{kRigSession, k}), nullptr);
        }
    }
}

using GatherRow = InertialIntervalCase;
constexpr int32_t kLocalMode = bv::slam::kLocalBaLocalWindow;
constexpr int32_t kFollowMode = bv::slam::kLocalBaFollowUp;

// The rows show the rule: a free frame takes the intervals on both sides in either bias mode,
// while a fixed one takes none with per-frame biases. With session biases a fixed frame takes both
// in local mode, but only the one starting at it in a follow-up.
INSTANTIATE_TEST_SUITE_P(
    Cases, InertialWindowIntervals,
    testing::Values(GatherRow{"FixedPerFrame", true, false, kLocalMode, {}},
                    GatherRow{"FreePerFrame", true, true, kLocalMode, {0, 1}},
                    GatherRow{"FixedSession", false, false, kLocalMode, {0, 1}},
                    GatherRow{"FixedSessionFollowUp", false, false, kFollowMode, {1}},
                    GatherRow{"FreeSessionFollowUp", false, true, kFollowMode, {0, 1}}),
    [](const testing::TestParamInfo<GatherRow>& info) { return info.param.name; });

// Frames 1 and 2 share the offset 0.1, so time alone cannot pick the newest. The flag has to land
// on exactly one of them, the one met first in the node container's order.
TEST(InertialWindowGathering, EqualTimesKeepTheFirstFrameMetAsNewest)
{
    InertialWindowRig rig({0.0, 0.1, 0.1}, 1.0);
    rig.pose->addNode(FrameId{kRigSession, 1}, true, rig.config, rig.world, false);
    rig.pose->addNode(FrameId{kRigSession, 2}, true, rig.config, rig.world, false);
    // Read from the container instead of being assumed, so the test holds for whatever order
    // nodes() iterates in. It must happen before gathering, which can add nodes of its own.
    FrameId firstMet;
    for (const auto& entry : rig.pose->nodes())
        if (entry.first.w1 != 0 && !firstMet.isValid())
            firstMet = entry.first;
    rig.gather();
    // Summing the flags counts the marked frames: 0 would mean no newest frame, 2 that the tie
    // marked both.
    int newest = 0;
    for (const auto& entry : rig.inertial->frames)
        newest += entry.second.newestOfGroup;
    EXPECT_EQ(newest, 1);
    EXPECT_TRUE(rig.inertial->frameState(firstMet)->newestOfGroup);
}

TEST(InertialWindowGathering, FrameSequenceRestartsAtAFailedFrame)
{
    InertialWindowRig rig({0.0}, 1.0);
    const double t0 = rig.times[0];
    // A gap of 0.15 s in the samples makes any interval across it fail.
    auto gyro = decltype(rig.world.imuSamples){};
    auto accel = gyro;
    const auto& g = rig.generator.gyroscope();
    const auto& a = rig.generator.accelerometer();
    // Gyroscope and accelerometer samples are paired by index, so both are dropped together and
    // the two streams stay aligned.
    for (size_t k = 0; k < g.size(); ++k) {
        const double t = IMUData::timeOf(g[k]);
        if (t > t0 + 0.2 && t < t0 + 0.35)
            continue;
        gyro.push_back(g[k]);
        accel.push_back(a[k]);
    }
    // Replaces the samples the rig left in the world; both streams have to be exchanged, or the
    // gap would exist in one of them only.
    rig.world.imuSamples = gyro;
    rig.world.imuSamplesAux = accel;
    std::map<FrameId, std::shared_ptr<Frame>> frames;
    const Pose3d identity = Pose3d::identity();
    for (const auto& [index, offset] : {std::pair<uint64_t, double>{10, 0.1}, {11, 0.4}, {12, 0.5}})
        frames[FrameId{kRigSession, index}] =
            imutest::makeFrame(FrameId{kRigSession, index}, t0 + offset, identity);
    bv::slam::InertialIntervalTable table;
    EXPECT_EQ(bv::slam::preintegrateFrameSequence(rig.world, frames, table), 2);
    // Start frame to end frame of each table entry. The missing key 10 is what shows that the
    // failed step left no entry behind.
    std::map<uint64_t, uint64_t> links;
    for (const auto& entry : table) {
        links[entry.first.w1] = entry.second.endFrame.w1;
        EXPECT_TRUE(entry.second.record->valid);
    }
    EXPECT_EQ(links, (std::map<uint64_t, uint64_t>{{0, 10}, {11, 12}}));
}

// The live session with unset live biases, by the number of its intervals.
struct ActivationCase {
    int intervals;
    bool active;
    bool gyroOnly;
};

class InertialWindowActivation : public testing::TestWithParam<ActivationCase>
{
};

// The count is checked after gathering and the status after preparation, since the groups come
// from the first stage and the activation decision from the second.
TEST_P(InertialWindowActivation, LiveSessionStartsAsEvidenceGrows)
{
    const ActivationCase& c = GetParam();
    // A chain of n intervals needs n + 1 keyframes: the case with 6 intervals builds 7 keyframes
    // at 0 to 0.6 s.
    InertialWindowRig rig(evenOffsets(size_t(c.intervals) + 1, 0.1), 1.0);
    bv::slam::SessionState& session = rig.world.sessionStateTable()[kRigSession];
    // The rig starts the session with zero biases, which count as set. NaN marks them as unknown,
    // so the session has to earn its start through its number of intervals.
    session.biases.gyroBias = bv::slam::kNaNVector3;
    session.biases.accelBias = bv::slam::kNaNVector3;
    for (uint64_t k = 0; k <= uint64_t(c.intervals); ++k)
        rig.pose->addNode(FrameId{kRigSession, k}, true, rig.config, rig.world, false);
    rig.gather();
    ASSERT_EQ(rig.inertial->groups.at(kRigSession).intervalCount, c.intervals);
    rig.prepare();
    const auto& status = rig.inertial->statuses.at(kRigSession);
    EXPECT_EQ(status.active, c.active);
    EXPECT_EQ(status.used, c.active);
    if (c.active) {
        EXPECT_EQ(status.gyroOnly, c.gyroOnly);
    }
    // A session estimating its gyroscope bias only builds rotation factors alone.
    for (const auto& f : rig.inertial->inertialFactors)
        EXPECT_EQ(f.longGap, c.gyroOnly);
    EXPECT_EQ(rig.inertial->inertialFactors.empty(), !c.active);
}

// The counts sit on both sides of each change: 2 intervals are too few and 3 start the gyroscope
// bias alone, 5 still do so and 6 bring in the full estimate.
INSTANTIATE_TEST_SUITE_P(Intervals, InertialWindowActivation,
                         testing::Values(ActivationCase{2, false, false},
                                         ActivationCase{3, true, true},
                                         ActivationCase{5, true, true},
                                         ActivationCase{6, true, false}));

TEST(InertialWindowGathering, SessionWithoutEntryTakesNoPart)
{
    InertialWindowRig rig(evenOffsets(3, 0.1), 1.0);
    // The constructor always creates the session's entry, so it has to be removed afterwards. The
    // chain and the keyframes stay, which leaves the missing entry as the only reason to skip the
    // session.
    rig.world.sessionStateTable().clear();
    rig.addNodes(3);
    EXPECT_NO_THROW(rig.gather());
    EXPECT_TRUE(rig.inertial->groups.empty());
    EXPECT_NO_THROW(rig.prepare());
    EXPECT_TRUE(rig.inertial->inertialFactors.empty());
    // With no session to estimate from, the live estimate must read as unset, not as a zero bias.
    EXPECT_TRUE(std::isnan(rig.inertial->liveEstimate.gyroBias[0]));
}

} // namespace
