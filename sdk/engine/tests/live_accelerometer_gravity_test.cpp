// Gravity from the accelerometer alone: the estimator's window, its magnitude gate and its axes;
// the live back end giving its keyframes that gravity when its tracker has none, and saying once
// why it makes no keyframes without any; and a closed loop reaching every tracker of the set in
// the active tracker's pose kind.

#include "LiveBackendRig.h"

#include "engine/live/AccelerometerGravity.h"

#include "frames/session/CaptureSessionSample.h"
#include "frames/session/ImuEventValues.h"
#include "tracking/tracker/Tracker.h"

#include "kvtest/CalibrationRegistryScope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {
namespace liveaccelerometer {

using liverig::LiveRig;

constexpr double kStandardGravity = 9.81;
// The Kinect's accelerometer rate, about.
constexpr double kReadingPeriod = 0.002;

// A device direction in the camera's axes by the fixed device axes.
std::vector<double> inCameraAxes(const std::vector<double>& device)
{
    std::vector<double> camera(3, 0.0);
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column)
            camera[row] += double(bv::Tracker::kImuToCameraAxes[3 * row + column]) * device[column];
    const double n = std::sqrt(camera[0] * camera[0] + camera[1] * camera[1] + camera[2] * camera[2]);
    for (double& v : camera)
        v /= n;
    return camera;
}

// Readings of the device direction (unit) scaled to magnitude, every kReadingPeriod over [from, to].
void addReadings(bv::AccelerometerGravity& g, double from, double to, const std::vector<double>& direction,
                 double magnitude = kStandardGravity)
{
    for (double t = from; t <= to + 1e-9; t += kReadingPeriod)
        g.add(t, direction[0] * magnitude, direction[1] * magnitude, direction[2] * magnitude);
}

const std::vector<double> kTilted = {-0.6, -0.8, 0.0};     // device axes, unit
const std::vector<double> kOther = {0.0, 0.6, -0.8};       // another unit direction

struct EstimatorCase {
    const char* name;
    std::function<void(bv::AccelerometerGravity&)> feed;
    double askedTime;
    bool answers;
    std::vector<double> expectedDevice; // the direction the answer must be, in device axes
};

class AccelerometerGravityEstimator : public ::testing::TestWithParam<EstimatorCase>
{
protected:
    kvtest::CalibrationRegistryScope m_calibration; // the fixed device axes, whatever ran before
};

const EstimatorCase kEstimatorCases[] = {
    {"SteadyReadingsGiveTheirDirectionInCameraAxes", [](bv::AccelerometerGravity& g) { addReadings(g, 0.0, 1.0, kTilted); },
     1.0, true, kTilted},
    // Readings twice as strong (a jolt) in the window are no gravity.
    {"AJoltInTheWindowIsLeftOut",
     [](bv::AccelerometerGravity& g) {
         addReadings(g, 0.0, 0.98, kTilted);
         addReadings(g, 0.982, 1.0, kOther, 2.0 * kStandardGravity);
     },
     1.0, true, kTilted},
    // Only readings within the window before the time count: an older direction does not.
    {"OnlyTheWindowBeforeTheTimeCounts",
     [](bv::AccelerometerGravity& g) {
         addReadings(g, 0.0, 0.9, kOther);
         addReadings(g, 0.902, 1.0, kTilted);
         addReadings(g, 1.03, 1.2, kOther);
     },
     1.0, true, kTilted},
    // The unit does not matter: readings in g give the same direction.
    {"ReadingsInUnitsOfGravity", [](bv::AccelerometerGravity& g) { addReadings(g, 0.0, 0.5, kTilted, 1.0); }, 0.5,
     true, kTilted},
    {"TooFewReadings",
     [](bv::AccelerometerGravity& g) {
         g.add(0.99, -6.0, -8.0, 0.0);
         g.add(1.0, -6.0, -8.0, 0.0);
     },
     1.0, false, {}},
    {"ReadingsTooOld", [](bv::AccelerometerGravity& g) { addReadings(g, 0.0, 0.7, kTilted); }, 1.0, false, {}},
    {"NoReadings", [](bv::AccelerometerGravity&) {}, 1.0, false, {}},
    // Every reading of the window is a jolt: no answer rather than a wrong one.
    {"OnlyJoltsInTheWindow",
     [](bv::AccelerometerGravity& g) {
         addReadings(g, 0.0, 0.9, kTilted);
         addReadings(g, 0.902, 1.0, kOther, 3.0 * kStandardGravity);
     },
     1.0, false, {}},
};

TEST_P(AccelerometerGravityEstimator, AnswersWithTheWindowsGravity)
{
    const EstimatorCase& c = GetParam();
    bv::AccelerometerGravity g;
    c.feed(g);
    float out[3] = {7.0f, 7.0f, 7.0f};
    ASSERT_EQ(g.gravityAt(c.askedTime, out), c.answers);
    if (!c.answers) {
        EXPECT_EQ(out[0], 7.0f) << "a refusal leaves the output alone";
        return;
    }
    const std::vector<double> expected = inCameraAxes(c.expectedDevice);
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(out[k], expected[k], 1e-4) << k;
}

INSTANTIATE_TEST_SUITE_P(Cases, AccelerometerGravityEstimator, ::testing::ValuesIn(kEstimatorCases),
                         [](const ::testing::TestParamInfo<EstimatorCase>& info) { return std::string(info.param.name); });

TEST(AccelerometerGravityReadings, UnusableReadingsAreDropped)
{
    kvtest::CalibrationRegistryScope calibration;
    bv::AccelerometerGravity g;
    g.add(1.0, 0.0, 9.81, 0.0);
    g.add(NAN, 0.0, 9.81, 0.0);
    g.add(1.1, NAN, 9.81, 0.0);
    g.add(1.2, 0.0, 0.0, 0.0);   // no direction
    g.add(0.5, 0.0, 9.81, 0.0);  // older than the newest
    g.add(1.3, 0.0, 9.81, 0.0);
    EXPECT_EQ(g.readingCount(), 2);
}

// ---- the live back end -------------------------------------------------------------------

ImuEventValues reading(double t, const std::vector<double>& device)
{
    ImuEventValues v;
    v.x = device[0] * kStandardGravity;
    v.y = device[1] * kStandardGravity;
    v.z = device[2] * kStandardGravity;
    v.deviceCode = 0;
    v.setTimestamp(t, NAN);
    return v;
}

struct RunOutcome {
    std::vector<bv::KeyframeRecord> keyframes;
    std::string log;
};

// Ten frames 0.1 s apart, each 0.3 m from the last (a new pool cell), tracked by a tracker
// without gravity; with readings, the accelerometer reads kTilted before every frame.
RunOutcome runWithoutTrackerGravity(bool withReadings)
{
    kvtest::CalibrationRegistryScope calibration;
    liverig::TrackerScript script;
    script.hasGravity = false;
    script.pose = [](int32_t frame) { return Pose3f::fromTranslation(0.3f * float(frame), 0.0f, 0.0f); };
    bv::LiveBackendOptions options;
    LiveRig rig(options, script);
    rig.integrateOnce();
    RunOutcome outcome;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 10; ++i) {
        const double t = 1.0 + 0.1 * i;
        if (withReadings)
            for (double r = t - 0.1 + kReadingPeriod; r <= t + 1e-9; r += kReadingPeriod)
                rig.backEnd->handleAccelerometerEvent(KV::makeAccelerometerEvent(reading(r, kTilted)));
        TrackedPose pose;
        rig.backEnd->processRgbdFrame(liverig::depthFrame(t), liverig::colorFrame(t), pose);
    }
    outcome.log = ::testing::internal::GetCapturedStderr();
    rig.state().loopCloser->waitForTasks(2);
    rig.state().mainKeyframePool->pool.snapshot(outcome.keyframes);
    return outcome;
}

size_t occurrences(const std::string& text, const std::string& word)
{
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

TEST(LiveBackendAccelerometerGravity, KeyframesTakeTheAccelerometersGravityWhenTheTrackerHasNone)
{
    const RunOutcome outcome = runWithoutTrackerGravity(true);
    ASSERT_GE(outcome.keyframes.size(), 5u);
    const std::vector<double> expected = inCameraAxes(kTilted);
    for (const bv::KeyframeRecord& record : outcome.keyframes)
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(record.gravity[k], expected[k], 1e-4) << "keyframe at " << record.timestamp;
    EXPECT_EQ(occurrences(outcome.log, "No gravity"), 0u) << outcome.log;
}

TEST(LiveBackendAccelerometerGravity, WithoutAnyGravityNoKeyframeIsMadeAndTheBackEndSaysWhyOnce)
{
    const RunOutcome outcome = runWithoutTrackerGravity(false);
    EXPECT_TRUE(outcome.keyframes.empty());
    EXPECT_EQ(occurrences(outcome.log, "No gravity for the frame"), 1u) << outcome.log;
    EXPECT_NE(outcome.log.find("provideAccelData"), std::string::npos) << outcome.log;
    // It says what is lost (the pools' keyframes), not loop closing: the loop closer's own pose
    // graph makes its keyframes without gravity and closes loops among them.
    EXPECT_NE(outcome.log.find("the pools stay empty"), std::string::npos) << outcome.log;
    EXPECT_NE(outcome.log.find("still closes loops"), std::string::npos) << outcome.log;
    EXPECT_EQ(outcome.log.find("no loop closing"), std::string::npos) << outcome.log;
}

// With inertial input on, a tracker given one inertial sensor alone, or none, never becomes
// ready: the back end says once, as an error, what it waits for, as soon as that is plain (200
// samples of the one sensor, 30 frame sets without any), and nothing while both sensors come.
struct InertialWaitCase {
    const char* name;
    bool accelerometer, gyroscope;
    const char* said; // null: nothing is said
};

TEST(LiveBackendAccelerometerGravity, AnInertialTrackerWaitingForASensorSaysWhichOnce)
{
    const InertialWaitCase cases[] = {
        {"accelerometer alone", true, false, "waits for gyroscope samples"},
        {"gyroscope alone", false, true, "waits for accelerometer samples"},
        {"no inertial input", false, false, "waits for gyroscope and accelerometer samples"},
        {"both sensors", true, true, nullptr},
    };
    for (const InertialWaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::CalibrationRegistryScope calibration;
        LiveRig rig(bv::LiveBackendOptions{});
        rig.tracker->configure(true, true, 1, false, true);
        rig.tracker->setSynchronousImuIntake(true);
        ::testing::internal::CaptureStderr();
        bool everReady = false;
        int saidAtSet = -1;
        // 400 readings of each sensor given; the engine asks before every 15th (a 30 Hz camera).
        for (int i = 0; i < 400; ++i) {
            const double t = 1.0 + kReadingPeriod * i;
            if (c.accelerometer)
                rig.backEnd->handleAccelerometerEvent(KV::makeAccelerometerEvent(reading(t, kTilted)));
            if (c.gyroscope) {
                ImuEventValues rate = reading(t, {0.0, 0.0, 0.0});
                rate.x = rate.y = rate.z = 0.0;
                rig.backEnd->handleGyroscopeEvent(KV::makeGyroscopeEvent(rate));
            }
            if (i % 15 != 0)
                continue;
            everReady = rig.backEnd->isReadyToTrack() || everReady;
            if (saidAtSet < 0 && rig.state().inertialWaitReported)
                saidAtSet = i / 15 + 1;
        }
        // Without any input the 30 sets come after the 400 readings' time.
        for (int set = 0; set < 40 && !c.accelerometer && !c.gyroscope; ++set) {
            rig.backEnd->isReadyToTrack();
            if (saidAtSet < 0 && rig.state().inertialWaitReported)
                saidAtSet = 400 / 15 + 1 + set + 1;
        }
        const std::string log = ::testing::internal::GetCapturedStderr();
        if (!c.said) {
            // Both sensors came: whatever else the tracker still waits for, nothing is said.
            EXPECT_EQ(occurrences(log, "waits for"), 0u) << log;
            continue;
        }
        EXPECT_FALSE(everReady);
        EXPECT_EQ(occurrences(log, "The live tracker waits for"), 1u) << log;
        EXPECT_EQ(occurrences(log, c.said), 1u) << log;
        EXPECT_NE(log.find("setupFlag1"), std::string::npos) << log;
        // Said at the first set after the 200th reading of the one sensor (the 15th set), or at
        // the 30th set without any.
        EXPECT_EQ(saidAtSet, c.accelerometer || c.gyroscope ? 15 : 30) << log;
    }
}

// ---- loop constraints --------------------------------------------------------------------

struct LoopRecord {
    double first, second;
    TrackedPose pose;
    std::string tracker;
};

// A tracker that reports its pose kind and records the loops it is told of.
class LoopListeningTracker : public bv::Tracker
{
public:
    LoopListeningTracker(std::string name, int32_t poseKind, std::vector<LoopRecord>& loops)
        : bv::Tracker(nullptr, nullptr, nullptr), m_name(std::move(name)), m_poseKind(poseKind), m_loops(loops)
    {
    }
    int32_t poseFrameId() override { return m_poseKind; }
    void applyLoopClosure(double fromTime, double toTime, const bv::ReferencedPose& pose) override
    {
        m_loops.push_back({fromTime, toTime, pose, m_name});
    }

private:
    std::string m_name;
    int32_t m_poseKind;
    std::vector<LoopRecord>& m_loops;
};

TEST(LiveBackendLoopConstraints, AClosedLoopReachesEveryTrackerInTheActiveTrackersPoseKind)
{
    std::vector<LoopRecord> loops;
    auto backEnd = std::make_unique<bv::LiveEngineBackend>();
    backEnd->setUp(
        bv::LiveBackendOptions(), 0, nullptr, nullptr,
        [&loops](SharedMapMesh*, bv::MeshRendererVboGLES2*, bv::SceneMeshRenderer*) {
            auto set = std::make_unique<bv::TrackerSet>(bv::TrackerSetConfig());
            // The second one has the higher priority: it is the active tracker.
            set->addTracker(std::make_unique<LoopListeningTracker>("low", 0, loops), "low", 1, nullptr, nullptr,
                            nullptr, false, false);
            set->addTracker(std::make_unique<LoopListeningTracker>("high", 4, loops), "high", 5, nullptr, nullptr,
                            nullptr, false, false);
            return set;
        },
        nullptr);
    LoopCloserHost& host = *backEnd->state;
    ASSERT_EQ(backEnd->activeTracker()->poseFrameId(), 4);
    EXPECT_EQ(host.trackerPoseFrameKind(), 4);

    TrackedPose relative;
    relative.pose = Pose3f::fromTranslation(0.5f, -0.25f, 1.0f);
    relative.frameId = host.trackerPoseFrameKind();
    host.addLoopConstraint(12.5, 3.25, relative);
    ASSERT_EQ(loops.size(), 2u);
    EXPECT_EQ(loops[0].tracker, "low");
    EXPECT_EQ(loops[1].tracker, "high");
    for (const LoopRecord& loop : loops) {
        EXPECT_EQ(loop.first, 12.5);
        EXPECT_EQ(loop.second, 3.25);
        EXPECT_EQ(loop.pose.frameId, 4);
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(loop.pose.pose.m[i], relative.pose.m[i]);
    }
}

TEST(LiveBackendLoopConstraints, WithoutTrackersNothingIsToldAndTheKindIsTheDepthCameras)
{
    bv::LiveEngineBackend backEnd;
    LoopCloserHost& host = *backEnd.state;
    EXPECT_EQ(host.trackerPoseFrameKind(), 0);
    host.addLoopConstraint(1.0, 2.0, TrackedPose()); // no set: nothing to reach, no crash
}

} // namespace liveaccelerometer
} // namespace
