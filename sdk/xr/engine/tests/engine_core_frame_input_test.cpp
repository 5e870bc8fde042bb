// The engine core's frame and IMU inputs on a scripted back end: mode checks, the missing back
// end, the first frame's initial pose, colour halving, IMU calibration and clock shift, the
// option schedule, the bootstrapping pose, the pose comparison and the end-of-frame status.

#include "ScriptedEngineBackend.h"
#include "HudRecorder.h"

#include "xr/engine/PontraEngineCore.h"

#include "base/options/TextTable.h"
#include "capture/live/LiveSourceRules.h"
#include "engine/live/LiveEngineBackend.h"
#include "frames/depth/DepthFrameData.h"
#include "inference/layout/PlaneDetector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <string>

namespace {

using kvjson::Json;
using PE::PontraEngineCore;
using xrenginetest::ScriptedBackend;
using xrenginetest::ScriptedTracker;

// Looks up an option's name by its number in the text table, so the schedule texts below are built
// from the table's own entries.
std::string k(int text) { return bv::textTableEntry(text); }

// A core in the given core mode whose tracking back end is scripted.
struct ScriptedCore {
    // Two fields called backendKind are set here: the one in setup is the mode that decides which
    // input is accepted, the one in state() says which back end is active.
    explicit ScriptedCore(int32_t mode)
    {
        core.setup.backendKind = mode;
        auto owned = std::make_unique<ScriptedBackend>();
        // The plain pointer has to be taken before the move on the next line, which leaves owned
        // empty. The core owns the back end from then on, so the pointer is good only while the
        // core keeps it.
        backend = owned.get();
        core.state().trackingBackend = std::move(owned);
        // Kind 1 makes the tracking back end the active one; the live cases further down use kind
        // 2 with liveBackend instead.
        core.state().backendKind = 1;
    }
    ScriptedTracker& tracker() { return backend->tracker; }
    // Sends one RGBD frame with a default depth frame and drops the resulting pose, for tests that
    // look only at the return value or at what the tracker recorded. A null colour frame may be
    // passed.
    bool rgbd(const std::shared_ptr<ColorFrameData>& colour)
    {
        Pose3f pose;
        return core.provideRgbdFrame(std::make_shared<DepthFrameData>(), colour, pose);
    }

    PontraEngineCore core;
    ScriptedBackend* backend = nullptr;
};

// Compares all twelve entries exactly, with no tolerance, so it suits poses that are passed
// through unchanged. NaN never equals itself, so a pose holding NaN differs even from its own
// copy; the tests use hasNaN for those.
bool samePose(const Pose3f& a, const Pose3f& b)
{
    for (int i = 0; i < 12; ++i)
        if (a.m[i] != b.m[i])
            return false;
    return true;
}

// Runs call on another thread while this one holds the frame lock: true when it returned anyway.
template <typename Call>
bool returnsWithFrameLockHeld(PontraEngineCore& core, Call call)
{
    // The lock stays with this thread while the call runs on another. Calling directly from here
    // would not do, since locking a std::mutex again on the thread that owns it is undefined.
    std::lock_guard<std::mutex> frame(core.state().frameLock);
    // The async policy is spelled out because a deferred call would not start during wait_for, and
    // the result would then say nothing about the lock.
    std::future<void> done = std::async(std::launch::async, call);
    return done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

// Modes 9 and 14 take stereo input, modes 7 and 4 take RGBD. Each case feeds the other sort and
// expects the call to end before the frame lock, the HUD, the status and the tracker are touched.
TEST(EngineCoreFrameInput, WrongInputForTheModeChangesNothing)
{
    struct Case {
        int32_t mode;
        bool rgbd;
        const char* message;
    };
    const Case cases[] = {
        {9, true, "RGBD data provided to a tracker that is expecting stereo information."},
        {14, true, "RGBD data provided to a tracker that is expecting stereo information."},
        {7, false, "Stereo data provided to a tracker that is expecting RGBD information."},
        {4, false, "Stereo data provided to a tracker that is expecting RGBD information."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ScriptedCore sc(c.mode);
        PE::TrackerStatusSnapshot marked;
        // 77 is a mark: a status sample taken at the end of the frame would replace it, so finding
        // it unchanged afterwards shows that the hook did not run.
        marked.trackerAccuracy = 77;
        sc.core.state().setStatus(marked);
        xrenginetest::HudRecorder hud(1);
        // Starts as true so that the check for false below can only pass if the call really
        // assigned its result.
        bool result = true;
        testing::internal::CaptureStderr();
        EXPECT_TRUE(returnsWithFrameLockHeld(sc.core, [&] {
            Pose3f pose;
            result = c.rgbd ? sc.core.provideRgbdFrame(std::make_shared<DepthFrameData>(),
                                                       xrenginetest::colourFrame(64, 1.0), pose)
                            : sc.core.provideMultiCameraColorFrame(xrenginetest::multiCameraFrame(1.0), pose);
        })) << "no frame lock taken";
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(result);
        EXPECT_NE(log.find(std::string("ERROR: ") + c.message), std::string::npos) << log;
        EXPECT_TRUE(hud.lines().empty());
        EXPECT_EQ(sc.core.state().status(), marked);
        EXPECT_EQ(sc.core.state().trackingPose.frameCount, 0);
        // The refused frame does not use up the first-frame state: the initial pose is still
        // waiting for the next frame that is accepted.
        EXPECT_TRUE(sc.core.state().trackingPose.pending);
        EXPECT_TRUE(sc.tracker().colourWidths.empty() && sc.tracker().multiCameraInputs.empty());
    }
}

// Unlike input of the wrong sort, a missing back end is found only after the HUD page has begun,
// so the HUD gets its lines and the status is sampled although nothing is tracked.
TEST(EngineCoreFrameInput, WithoutBackEndTheHudShowsUninitialized)
{
    for (bool rgbd : {true, false}) {
        SCOPED_TRACE(rgbd);
        PontraEngineCore core;
        // The mode is matched to the input, 7 for RGBD and 9 for multi-camera, so that the mode
        // check passes and the missing back end is what ends the call.
        core.setup.backendKind = rgbd ? 7 : 9;
        PE::TrackerStatusSnapshot marked;
        marked.trackerAccuracy = 77;
        core.state().setStatus(marked);
        xrenginetest::HudRecorder hud(1);
        Pose3f pose = Pose3f::identity();
        const bool tracked = rgbd ? core.provideRgbdFrame(std::make_shared<DepthFrameData>(), nullptr, pose)
                                  : core.provideMultiCameraColorFrame(xrenginetest::multiCameraFrame(1.0), pose);
        EXPECT_FALSE(tracked);
        EXPECT_EQ(xrenginetest::hudValue(hud.lines(), "Tracker Accuracy"), "Uninitialized");
        EXPECT_EQ(xrenginetest::hudValue(hud.lines(), "Post-tracker UKF Filter"), "OFF") << "the page came first";
        // The end-of-frame hook still ran: the status sample of no tracker.
        EXPECT_EQ(core.state().status().trackerAccuracy, 0);
        // The mark of 77 is gone and both values are 0, yet the frame count stays at 0: sampling
        // the status does not count as a tracked frame.
        EXPECT_EQ(core.state().status().motionInitialised, 0);
        EXPECT_EQ(core.state().trackingPose.frameCount, 0);
    }
}

TEST(EngineCoreFrameInput, FirstFrameStartsAtTheIdentityOrTheGivenPose)
{
    {
        ScriptedCore sc(7);
        EXPECT_TRUE(sc.core.nextFrameWillBeFirstTrackedFrame());
        EXPECT_TRUE(sc.rgbd(xrenginetest::colourFrame(64, 1.0)));
        EXPECT_FALSE(sc.core.nextFrameWillBeFirstTrackedFrame());
        EXPECT_TRUE(sc.rgbd(xrenginetest::colourFrame(64, 1.1)));
        // The pose is handed over once, on the first frame only. Two frames were counted but a
        // single initial pose was recorded.
        ASSERT_EQ(sc.tracker().initialPoses.size(), 1u) << "the second frame sets no pose";
        EXPECT_TRUE(samePose(sc.tracker().initialPoses[0], Pose3f::identity()));
        EXPECT_EQ(sc.core.state().trackingPose.frameCount, 2);
    }
    {
        ScriptedCore sc(7);
        const Pose3f given = Pose3f::fromTranslation(1.0f, 2.0f, 3.0f);
        sc.core.setInitialPose(false, given);
        EXPECT_TRUE(samePose(sc.core.getInitialPose(false), given));
        // An initial pose that was not set reads as NaN, and setting the tracking one with false
        // leaves the live one, read with true, untouched.
        EXPECT_TRUE(sc.core.getInitialPose(true).hasNaN()) << "the live record is apart";
        EXPECT_TRUE(sc.core.nextFrameWillBeFirstTrackedFrame()) << "setting the pose keeps the flag";
        // Even a frame the tracker fails on receives the initial pose, and the failure comes back
        // as the return value.
        sc.tracker().trackResult = false;
        EXPECT_FALSE(sc.rgbd(nullptr));
        ASSERT_EQ(sc.tracker().initialPoses.size(), 1u);
        EXPECT_TRUE(samePose(sc.tracker().initialPoses[0], given));
        // The missing colour image does not keep the frame from the tracker; the scripted tracker
        // records it as width -1.
        EXPECT_EQ(sc.tracker().colourWidths, std::vector<int32_t>{-1});
    }
}

// Halving starts at a width of 1280 and repeats until the width is below that: 2560 becomes 1280
// and then 640, 1280 becomes 640, while 1279 and 640 pass unchanged.
TEST(EngineCoreFrameInput, WideColourFramesAreHalvedForTracking)
{
    ScriptedCore sc(7);
    for (int32_t width : {1280, 2560, 1279, 640})
        sc.rgbd(xrenginetest::colourFrame(width, 1.0));
    EXPECT_EQ(sc.tracker().colourWidths, (std::vector<int32_t>{640, 640, 1279, 640}));
}

TEST(EngineCoreFrameInput, TrackingHudValuesAndAccuracy)
{
    struct Case {
        int32_t level;
        const char* accuracy;
        bool lost, moveSlowly;
        const char* hints;
    };
    // Levels -2 and 5 lie just outside the named range and share one fallback text. Each hint that
    // is set adds its bracketed name and a space, the lost hint first; with none set the text is
    // [none], without a space.
    const Case cases[] = {
        {5, "errorEnumDoesNotExist", true, true, "[lost] [moveSlowlyDuringRecovery] "},
        {-2, "errorEnumDoesNotExist", false, false, "[none]"},
        {-1, "Unavailable", false, true, "[moveSlowlyDuringRecovery] "},
        {4, "High", false, false, "[none]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        ScriptedCore sc(7);
        sc.tracker().level = c.level;
        sc.tracker().block.flag0 = c.lost;
        sc.tracker().block.flag3 = c.moveSlowly;
        xrenginetest::HudRecorder hud(1);
        sc.rgbd(xrenginetest::colourFrame(64, 1.0));
        EXPECT_EQ(xrenginetest::hudValue(hud.lines(), "Tracker Accuracy"), c.accuracy);
        EXPECT_EQ(xrenginetest::hudValue(hud.lines(), "Tracker Hints"), c.hints);
        // The same level is reported three ways, as HUD text, as performanceMetrics and in the
        // status snapshot, and the number is passed on unchanged even where the HUD has no name
        // for it.
        EXPECT_EQ(sc.core.performanceMetrics(), c.level);
        const PE::TrackerStatusSnapshot status = sc.core.lastTrackerStatus();
        EXPECT_EQ(status.trackerAccuracy, c.level);
        EXPECT_EQ(status.statusBlock.flag0, c.lost);
        EXPECT_EQ(status.motionInitialised, 1);
        EXPECT_FLOAT_EQ(status.scaleAccuracy, 100.0f);
    }
}

TEST(EngineCoreFrameInput, ImuSamplesAreCalibratedAndShifted)
{
    auto calibration = std::make_shared<KV::ImuScalingRecord>();
    // Row by row the matrix is (1,0,0), (0,2,0), (1,0,1). The single entry off the diagonal makes
    // it asymmetric, so reading it by columns would give other values for x and z.
    const double scale[9] = {1, 0, 0, 0, 2, 0, 1, 0, 1};
    for (int i = 0; i < 9; ++i)
        calibration->accelerometerScale[i] = calibration->gyroscopeScale[i] = scale[i];
    for (int i = 0; i < 3; ++i)
        calibration->accelerometerOffsets[i] = calibration->gyroscopeOffsets[i] = 0.5;
    // Builds a sample (1, 2, 3) stamped 10.0 with its own offset of 0.02. Without calibration
    // sourceData stays unset, which is how the core is told to leave the values alone.
    auto event = [&](bool calibrated) {
        KV::ImuEventRecord record;
        record.values.x = 1.0;
        record.values.y = 2.0;
        record.values.z = 3.0;
        record.values.setTimestamp(10.0, 0.02);
        record.values.temperature = 31.5;
        if (calibrated)
            record.sourceData = calibration;
        return record;
    };

    // No back end: only the temperature is kept.
    {
        PontraEngineCore core;
        core.provideAccelData(KV::makeAccelerometerEvent(event(true)));
        EXPECT_DOUBLE_EQ(core.state().lastAccelerometerTemperature.load(), 31.5);
    }

    ScriptedCore sc(7);
    // The first argument is the gyroscope's shift and the second the accelerometer's. Each is
    // added to the event's own 0.02: the accelerometer gets 0.02 + 0.03 = 0.05 and the gyroscope
    // 0.02 + 0.01 = 0.03.
    sc.core.setImuTimeOffsets(0.01, 0.03);
    sc.core.provideAccelData(KV::makeAccelerometerEvent(event(true)));
    sc.core.provideAccelData(KV::makeAccelerometerEvent(event(false)));
    sc.core.provideGyroData(KV::makeGyroscopeEvent(event(true)));
    ASSERT_EQ(sc.tracker().accelerometer.size(), 2u);
    ASSERT_EQ(sc.tracker().gyroscope.size(), 1u);
    const ImuEventValues& calibrated = sc.tracker().accelerometer[0];
    // M·v is (1, 2·2, 1 + 3) = (1, 4, 4), and taking off 0.5 gives (0.5, 3.5, 3.5). Subtracting
    // the offset before scaling would give 3 for y and z, so the order matters.
    EXPECT_DOUBLE_EQ(calibrated.x, 0.5); // M·v − b
    EXPECT_DOUBLE_EQ(calibrated.y, 3.5);
    EXPECT_DOUBLE_EQ(calibrated.z, 3.5);
    EXPECT_DOUBLE_EQ(calibrated.offset, 0.05);
    // The corrected time is the stamp less the total offset: 10.0 - 0.05 = 9.95.
    EXPECT_DOUBLE_EQ(calibrated.correctedTimestamp, 9.95);
    const ImuEventValues& shifted = sc.tracker().accelerometer[1];
    EXPECT_DOUBLE_EQ(shifted.x, 1.0);
    EXPECT_DOUBLE_EQ(shifted.y, 2.0);
    EXPECT_DOUBLE_EQ(shifted.z, 3.0);
    // The clock shift does not depend on calibration: this sample keeps its values but gets the
    // same corrected time as the calibrated one.
    EXPECT_DOUBLE_EQ(shifted.correctedTimestamp, 9.95);
    EXPECT_DOUBLE_EQ(sc.tracker().gyroscope[0].offset, 0.03);
    EXPECT_DOUBLE_EQ(sc.tracker().gyroscope[0].y, 3.5);

    // A NaN configured offset forwards the event's own times.
    sc.core.setImuTimeOffsets(NAN, NAN);
    sc.core.provideGyroData(KV::makeGyroscopeEvent(event(false)));
    EXPECT_DOUBLE_EQ(sc.tracker().gyroscope[1].offset, 0.02);
    EXPECT_DOUBLE_EQ(sc.tracker().gyroscope[1].correctedTimestamp, 9.98);
}

TEST(EngineCoreFrameInput, ScheduledOptionsApplyWhenTheirTimeComes)
{
    // The scripted tracker's options counter goes up by one each time this option is applied, so
    // the counts below tell how many schedule entries have taken effect.
    const std::string option = "{\"" + k(1465) + "\": 1}";
    {
        ScriptedCore sc(7);
        ASSERT_TRUE(sc.core.state().optionSchedule.loadText("{\"5.0\": " + option + "}"));
        // An entry is due once the frame time is no more than 0.01 s short of it. For the entry at
        // 5.0, 4.98 is too early and 4.995 is close enough.
        sc.rgbd(xrenginetest::colourFrame(64, 4.98));
        EXPECT_EQ(sc.tracker().options, 0) << "0.02 s early";
        sc.rgbd(xrenginetest::colourFrame(64, 4.995));
        EXPECT_EQ(sc.tracker().options, 1) << "within 0.01 s";
        sc.rgbd(xrenginetest::colourFrame(64, 6.0));
        EXPECT_EQ(sc.tracker().options, 1) << "applied once";
    }
    {
        // Keys ordered by their times: both load, each applies in its turn, one per frame.
        ScriptedCore sc(7);
        // The later time is written first, and as text "10.0" also sorts before "2.0". Only an
        // order by number lets the entry at 2.0 apply at the first frame instead of waiting behind
        // the one at 10.0.
        ASSERT_TRUE(sc.core.state().optionSchedule.loadText("{\"10.0\": " + option + ", \"2.0\": " + option + "}"));
        ASSERT_EQ(sc.core.state().optionSchedule.entries().size(), 2u);
        sc.rgbd(xrenginetest::colourFrame(64, 2.0));
        EXPECT_EQ(sc.tracker().options, 1);
        sc.rgbd(xrenginetest::colourFrame(64, 11.0));
        EXPECT_EQ(sc.tracker().options, 2);
    }
    {
        // Two entries due at one frame: the second waits for the next frame.
        ScriptedCore sc(9);
        // Mode 9 sends these frames through the multi-camera input, which works off the same
        // schedule as the RGBD one. Both entries are overdue at 3.0, so the count of 1 shows the
        // limit of one entry per frame.
        ASSERT_TRUE(sc.core.state().optionSchedule.loadText("{\"1.0\": " + option + ", \"1.5\": " + option + "}"));
        Pose3f pose;
        sc.core.provideMultiCameraColorFrame(xrenginetest::multiCameraFrame(3.0), pose);
        EXPECT_EQ(sc.tracker().options, 1);
        sc.core.provideMultiCameraColorFrame(xrenginetest::multiCameraFrame(3.1), pose);
        EXPECT_EQ(sc.tracker().options, 2);
    }
}

TEST(EngineCoreFrameInput, BootstrappingPose)
{
    ScriptedCore sc(9);
    xrenginetest::HudRecorder hud(1);
    Pose3f invalid = Pose3f::identity();
    // A single NaN is enough to have the pose refused, here the y translation, with the rest still
    // the identity.
    invalid.m[10] = NAN;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sc.core.provideBootstrappingMultiCameraColorFrameWithPose(xrenginetest::multiCameraFrame(1.0), invalid));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: Input bootstrapping pose is invalid."),
              std::string::npos);
    EXPECT_TRUE(hud.lines().empty()) << "refused before the HUD";
    EXPECT_TRUE(sc.tracker().multiCameraInputs.empty());
    EXPECT_EQ(sc.core.lastTrackerStatus().trackerAccuracy, 4) << "the end-of-frame hook ran";

    // The tracker starts from G·F⁻¹, F the frame's rectification pose.
    const std::shared_ptr<bv::MultiCameraColorFrame> frame = xrenginetest::multiCameraFrame(1.1);
    // Entries 9 to 11 of a pose hold its translation. With F at 0.1 in y its inverse is at -0.1,
    // so G·F⁻¹ has the translation (1, -0.1, 0).
    const Pose3f f = Pose3f::fromTranslation(0.0f, 0.1f, 0.0f);
    frame->setRectificationPose(f);
    const Pose3f given = Pose3f::fromTranslation(1.0f, 0.0f, 0.0f);
    EXPECT_TRUE(sc.core.provideBootstrappingMultiCameraColorFrameWithPose(frame, given));
    ASSERT_EQ(sc.tracker().multiCameraInputs.size(), 1u);
    const Pose3f input = sc.tracker().multiCameraInputs[0];
    EXPECT_FLOAT_EQ(input.m[9], 1.0f);
    EXPECT_FLOAT_EQ(input.m[10], -0.1f);
    // Only this frame is counted; the one refused for its NaN pose is not.
    EXPECT_EQ(sc.core.state().trackingPose.frameCount, 1);

    // Without bootstrapping the tracker gets no pose.
    Pose3f out;
    EXPECT_TRUE(sc.core.provideMultiCameraColorFrame(xrenginetest::multiCameraFrame(1.2), out));
    // A pose full of valid numbers would be taken as a start, so NaN is what tells the tracker
    // that none was given.
    EXPECT_TRUE(sc.tracker().multiCameraInputs[1].hasNaN());
    EXPECT_TRUE(samePose(out, sc.tracker().trackedPose));
}

// The core compares the motion between the given poses with the tracker's prediction over the set
// delay. An axis that moves too slowly, or does not turn, gets NaN instead of an error value.
TEST(EngineCoreFrameInput, PoseComparisonOfGivenPoses)
{
    ScriptedCore sc(9);
    constexpr double kSpan = 0.1;
    sc.core.setPoseComparisonDelay(kSpan);
    // The tracker's prediction for the second frame: 1 cm ahead in x of the given motion.
    Pose3f predicted = Pose3f::fromTranslation(0.11f, 0.004f, 0.0f);
    std::vector<bv::StateQuery> queries;
    // Stands in for the tracker's state query and notes each request. It holds queries and
    // predicted by reference, so both must outlive every core that uses it, the second one below
    // included.
    sc.tracker().answer = [&](const bv::StateQuery& query, bv::StateQueryAnswer& out) {
        queries.push_back(query);
        out.state.pose = predicted;
        out.state.frameId = 0;
        out.status.poseAge = kSpan;
        return true;
    };
    const Pose3f first = Pose3f::identity();
    // x at 1 m/s, y at 0.04 m/s (below 0.05 m/s), z still; no rotation.
    const Pose3f second = Pose3f::fromTranslation(0.1f, 0.004f, 0.0f);
    EXPECT_TRUE(sc.core.provideBootstrappingMultiCameraColorFrameWithPose(xrenginetest::multiCameraFrame(1.0), first));
    EXPECT_TRUE(std::isnan(sc.core.internalState().frameTime)) << "nothing to compare with yet";
    EXPECT_TRUE(sc.core.provideBootstrappingMultiCameraColorFrameWithPose(xrenginetest::multiCameraFrame(1.1), second));
    // The tracker is asked at each of the two frames, although only the second has an earlier pose
    // to compare with. The query carries the frame's time and the delay as its second time.
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_DOUBLE_EQ(queries[1].time, 1.1);
    EXPECT_DOUBLE_EQ(queries[1].secondTime, kSpan);
    const PE::PoseComparisonResult r = sc.core.internalState();
    EXPECT_DOUBLE_EQ(r.frameTime, 1.1);
    EXPECT_DOUBLE_EQ(r.stateTime, kSpan);
    // The prediction is 0.11 against a given 0.1, a lead of 0.01 m, which over the span of 0.1
    // comes out as 0.1. The tolerance takes up float rounding.
    EXPECT_NEAR(r.translationErrors[0], 0.1f, 1e-4f);
    EXPECT_TRUE(std::isnan(r.translationErrors[1])) << "0.04 m/s";
    EXPECT_TRUE(std::isnan(r.translationErrors[2]));
    for (float e : r.rotationErrors)
        EXPECT_TRUE(std::isnan(e));

    // Without a delay, no comparison runs.
    ScriptedCore plain(9);
    plain.tracker().answer = sc.tracker().answer;
    // The copied answer still writes to the same list, so the two queries of the first core have
    // to be cleared before an empty list can mean anything.
    queries.clear();
    plain.core.provideBootstrappingMultiCameraColorFrameWithPose(xrenginetest::multiCameraFrame(1.0), first);
    EXPECT_TRUE(queries.empty());
}

// A tracked frame adds a sample with the tracker's last state to the window, and a lost one adds
// only its time to untrackedTimes. The two frames here give one of each.
TEST(EngineCoreFrameInput, PredictionQualityWindowsFollowTheStatus)
{
    ScriptedCore sc(7);
    sc.tracker().lastState.pose = Pose3f::fromTranslation(0.5f, 0.0f, 0.0f);
    sc.tracker().lastState.frameId = 1;
    sc.tracker().lastStateTime = 1.0;
    sc.tracker().block.flag6 = true; // both quality flags set
    sc.rgbd(xrenginetest::colourFrame(64, 1.0));
    // From here the tracker reports itself lost, so the frame at 1.1 must not add a second sample,
    // although lastState still holds a pose.
    sc.tracker().block.flag0 = true; // lost
    sc.rgbd(xrenginetest::colourFrame(64, 1.1));
    const TrackingSampleLog& tracked = sc.core.state().trackedWindow;
    ASSERT_EQ(tracked.samples.size(), 1u);
    EXPECT_FLOAT_EQ(tracked.samples[0].pose.pose.m[9], 0.5f);
    EXPECT_EQ(tracked.samples[0].pose.frame, bv::FrameOfReference::iOSColor);
    EXPECT_TRUE(tracked.samples[0].statusFlag) << "accuracy level 4";
    EXPECT_TRUE(tracked.samples[0].secondFlag) << "full scale";
    EXPECT_EQ(tracked.untrackedTimes.size(), 1u);
    EXPECT_TRUE(sc.core.state().innerWindow.samples.empty()) << "no wrapper";
}

} // namespace

namespace {

TEST(EngineCoreFrameInput, MultiCameraFramesAreUndistortedBeforeTracking)
{
    // Builds a frame whose first camera has only a fisheye model, with focal length 100 and no
    // distortion terms, so that the expected focal length follows from the scale alone.
    auto fisheyeFrame = [] {
        const std::shared_ptr<bv::MultiCameraColorFrame> frame = xrenginetest::multiCameraFrame(1.0);
        ColorFrameData& camera = *frame->cameraAt(0);
        ImageMetadata m = camera.metadata;
        // The pinhole intrinsics are reset to their invalid default, leaving the fisheye model as
        // the only one the core can work from.
        m.intrinsics = KV::Intrinsics();
        m.kannalaBrandt.width = 64;
        m.kannalaBrandt.height = 32;
        m.kannalaBrandt.fx = m.kannalaBrandt.fy = 100.0f;
        m.kannalaBrandt.cx = 32.0f;
        m.kannalaBrandt.cy = 16.0f;
        m.kannalaBrandt.k1 = m.kannalaBrandt.k2 = m.kannalaBrandt.k3 = m.kannalaBrandt.k4 = 0.0f;
        camera.setMetadata(m);
        return frame;
    };
    struct Case {
        float scale;
        float fx;
    };
    // The output focal length is the fisheye's times the scale: 100 · 0.5 = 50. NaN means not
    // configured and falls back to a factor of 0.7, giving 70. The image width stays 64, so a
    // smaller factor shows a wider view.
    for (const Case& c : {Case{NAN, 70.0f}, Case{0.5f, 50.0f}}) {
        SCOPED_TRACE(c.scale);
        PE::PontraEngineCore core;
        core.setup.float9 = c.scale;
        const std::shared_ptr<bv::MultiCameraColorFrame> frame = fisheyeFrame();
        core.preprocessMultiFrameInPlace(*frame);
        EXPECT_FLOAT_EQ(frame->cameraAt(0)->metadata.intrinsics.fx, c.fx);
        EXPECT_EQ(frame->cameraAt(0)->metadata.intrinsics.width, 64);
    }
    // Neither a fisheye nor a pinhole model: the frame stays as it is.
    PE::PontraEngineCore core;
    const std::shared_ptr<bv::MultiCameraColorFrame> frame = xrenginetest::multiCameraFrame(1.0);
    ImageMetadata m = frame->cameraAt(0)->metadata;
    m.intrinsics = KV::Intrinsics();
    frame->cameraAt(0)->setMetadata(m);
    core.preprocessMultiFrameInPlace(*frame);
    EXPECT_FALSE(frame->cameraAt(0)->metadata.intrinsics.isValid());
    // A frame without cameras must pass through as well, with nothing read from a first camera
    // that is not there.
    bv::MultiCameraColorFrame empty;
    core.preprocessMultiFrameInPlace(empty);
    EXPECT_EQ(empty.cameraCount(), 0);
}

} // namespace

namespace {

TEST(EngineCoreFrameInput, LiveKindFrames)
{
    // A live back end that is not ready: false at once; the room layout folds nothing in, the
    // end-of-frame hook still runs.
    {
        PE::PontraEngineCore core;
        core.setup.backendKind = 6;
        // A default live back end has no tracker ready, which is the state this case needs. It is
        // installed as kind 2, so the core does treat it as the active one.
        core.state().liveBackend = std::make_unique<bv::LiveEngineBackend>();
        core.state().backendKind = 2;
        core.state().roomLayoutRecorder = std::make_unique<PE::RoomLayoutRecorder>();
        bv::layout::DetectedPlane floor(bv::layout::PlaneKind::Floor);
        floor.id = 1;
        // The recorder has a floor plane waiting. As the frame ends early it is not folded in, and
        // getRoomLayoutPlanes further down still has nothing to give.
        core.state().roomLayoutRecorder->planeAdded(floor);
        PE::TrackerStatusSnapshot marked;
        marked.trackerAccuracy = 77;
        core.state().setStatus(marked);
        Pose3f pose;
        EXPECT_FALSE(core.provideRgbdFrame(std::make_shared<DepthFrameData>(), nullptr, pose));
        EXPECT_EQ(core.state().livePose.frameCount, 0);
        EXPECT_EQ(core.lastTrackerStatus().trackerAccuracy, 0) << "the status sample was taken";
        std::vector<PE::RoomLayoutPlane> planes;
        EXPECT_FALSE(core.getRoomLayoutPlanes(planes));
    }
    // A ready tracker in the live kind uses the live pending pose, not the tracking one.
    {
        PE::PontraEngineCore core;
        core.setup.backendKind = 6;
        auto backend = std::make_unique<ScriptedBackend>();
        // Moving the unique_ptr hands over ownership but leaves the object where it is, so this
        // reference stays valid after the back end goes to the core.
        ScriptedTracker& tracker = backend->tracker;
        core.state().liveBackend = std::move(backend);
        core.state().backendKind = 2;
        const Pose3f given = Pose3f::fromTranslation(0.0f, 0.0f, 2.0f);
        // With true the pose goes to the live record. The tracking record is not set, so the
        // tracker could not receive this pose if the core read the wrong one.
        core.setInitialPose(true, given);
        Pose3f pose;
        EXPECT_TRUE(core.provideRgbdFrame(std::make_shared<DepthFrameData>(), nullptr, pose));
        ASSERT_EQ(tracker.initialPoses.size(), 1u);
        EXPECT_TRUE(samePose(tracker.initialPoses[0], given));
        EXPECT_EQ(core.state().livePose.frameCount, 1);
        EXPECT_EQ(core.state().trackingPose.frameCount, 0);
        EXPECT_TRUE(core.state().trackedWindow.untrackedTimes.empty()) << "the windows are the tracking kind's";
    }
}

} // namespace

namespace {

// A scheduled change whose rebuild fails is reported after the frame; the frame stands and the
// next frames go on.
TEST(EngineCoreFrameInput, AFailedScheduledRebuildIsReported)
{
    PE::PontraEngineCore core;
    core.setup.backendKind = 7;
    core.state().trackingBackend = std::make_unique<ScriptedBackend>();
    core.state().backendKind = 1;
    // Stands in for the rebuild step and always throws. The core has to catch this itself, or the
    // exception would leave provideRgbdFrame and end the test.
    core.rebuildTrackingBackEnd = [] { throw std::runtime_error("the options refuse it"); };
    // This option is one that calls for a rebuild of the back end, and its time of 1.0 makes it
    // due at the first frame.
    ASSERT_TRUE(core.state().optionSchedule.loadText("{\"1.0\": {\"" + k(1464) + "\": {}}}"));
    Pose3f pose;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(core.provideRgbdFrame(std::make_shared<DepthFrameData>(), xrenginetest::colourFrame(64, 1.0), pose));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("the options refuse it"), std::string::npos);
    // The failed rebuild left the old back end in place, so a second frame at 1.1 is still
    // tracked.
    EXPECT_TRUE(core.provideRgbdFrame(std::make_shared<DepthFrameData>(), xrenginetest::colourFrame(64, 1.1), pose));
}

} // namespace
