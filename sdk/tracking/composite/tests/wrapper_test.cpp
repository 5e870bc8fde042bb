// The tracker wrapper as a tracker: what it forwards, what the filter switch changes, what it
// keeps across resets, how it takes IMU events and options, and queries from another thread.

#include "WrapperRig.h"

#include "base/metrics/MetricsRegistry.h"
#include "base/options/OptionSet.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "kvtest/ImuFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace {

using namespace wrappertest;
using bv::TrackerWrapper;
using bv::TrackerWrapperOptions;
using kvtest::ImuFixture;

// Takes b as the reference: wherever b holds a NaN, a must hold one too, and all other entries
// must agree within float tolerance. A NaN found only in a still fails, because it never compares
// equal to a number.
void expectSamePose(const Pose3f& a, const Pose3f& b)
{
    for (int i = 0; i < 12; ++i) {
        // NaN is unequal to itself, so a plain float comparison would fail even when both poses
        // lack the same entry, as two poses without a position do.
        if (std::isnan(b.m[i]))
            EXPECT_TRUE(std::isnan(a.m[i])) << i;
        else
            EXPECT_FLOAT_EQ(a.m[i], b.m[i]) << i;
    }
}

// The sample shares ownership of the frame, so the caller's pointer may go away first. Whatever is
// not set here, such as a given pose or a completion, keeps its default, and tests add those
// themselves.
bv::TrackerInputSample depthSample(std::shared_ptr<const DepthFrameData> depth)
{
    bv::TrackerInputSample sample;
    sample.depthFrame = std::move(depth);
    return sample;
}

// With the switch set, the four switched operations answer as the inner tracker, and the filter
// keeps being fed.
TEST(TrackerWrapper, DisabledFilterAnswersAsTheInnerTracker)
{
    kvtest::ReplayScript script;
    // Failing frames are counted from 1 while frameAt() counts from 0: the 62nd tracked frame is
    // the one at frameAt(61), the last that trackFrames(62) sends.
    script.failingFrames = {62};
    WrapperRig rig(InnerKind::Dense, filterOptions(), script);
    rig.trackFrames(62);
    bv::TrackerWrapper& w = *rig.wrapper;
    // The wrapper predicts over the failed frame; the inner tracker failed.
    ASSERT_EQ(w.lastStatus(), 2);
    ASSERT_EQ(rig.inner->lastStatus(), -1);
    const double t = frameAt(61);
    bv::StateQuery query;
    query.time = t;
    bv::StateQueryAnswer own, inner, disabled;
    // Taken before the switch is set, so that the filtered answer for the same time is at hand to
    // compare with the switched one.
    ASSERT_TRUE(w.stateForQuery(query, own));

    w.setFilterTemporarilyDisabled(true);
    EXPECT_TRUE(w.isFilterTemporarilyDisabled());
    EXPECT_EQ(w.lastStatus(), rig.inner->lastStatus());
    EXPECT_TRUE(w.lastStatusDetails() == rig.inner->lastStatusDetails());
    const bool innerAnswered = rig.inner->stateForQuery(query, inner);
    // Whether the inner tracker can answer at the time of its failed frame is left open; the
    // wrapper only has to return the same result and the same pose.
    EXPECT_EQ(w.stateForQuery(query, disabled), innerAnswered);
    expectSamePose(disabled.state.pose, inner.state.pose);
    // Shows that the answer really changed its source: if the filtered and the inner position were
    // equal here, the comparison above would also pass with the switch ignored.
    EXPECT_NE(disabled.state.pose.m[9], own.state.pose.m[9]);
    bv::ReferencedPose wrapperState, innerState;
    // Both times start as NaN, so a call that leaves its time unwritten fails the equality check
    // below instead of passing by accident.
    double wrapperTime = NAN, innerTime = NAN;
    w.lastFrameState(wrapperState, &wrapperTime);
    rig.inner->lastFrameState(innerState, &innerTime);
    expectSamePose(wrapperState.pose, innerState.pose);
    EXPECT_DOUBLE_EQ(wrapperTime, innerTime);

    // Frame index 62 is the 63rd tracked frame and no longer a failing one, so it must add exactly
    // one measurement although the switch is still set.
    const size_t measured = rig.factory.filter().measurements.size();
    rig.track(frameAt(62));
    EXPECT_EQ(rig.factory.filter().measurements.size(), measured + 1);

    w.setFilterTemporarilyDisabled(false);
    w.lastFrameState(wrapperState, &wrapperTime);
    // The frame tracked while the switch was set must count as the last one once the wrapper
    // answers for itself again; a stale state would still give frameAt(61).
    EXPECT_DOUBLE_EQ(wrapperTime, frameAt(62));
}

TEST(TrackerWrapper, LastFrameStateComesFromTheInnerTrackerUntilTheWrapperHasOne)
{
    WrapperRig rig(InnerKind::Dense, filterOptions(), kvtest::ReplayScript(), kvtest::movingFixture(),
                   [](WrapperRig& r) {
                       auto depth = kvtest::replayDepthFrame(100.1);
                       Pose3f pose;
                       // Calls the inner tracker directly, so the wrapper has not processed this
                       // frame and has no last state of its own when it is first asked.
                       r.inner->trackFrames(depth.get(), nullptr, pose);
                   });
    bv::ReferencedPose state;
    double time = NAN;
    rig.wrapper->lastFrameState(state, &time);
    EXPECT_DOUBLE_EQ(time, 100.1);
    expectSamePose(state.pose, rig.inner->truthAt(100.1));

    rig.track(frameAt(0));
    rig.wrapper->lastFrameState(state, &time);
    EXPECT_DOUBLE_EQ(time, frameAt(0));
    // Id 0 although the inner tracker has by now tracked two frames: the one it was given directly
    // does not count here.
    EXPECT_EQ(state.frameId, 0);
}

// The first frame comes at index 2 and, after a reset, another at index 9. The time must remain
// frameAt(2), whereas the filter and its measurement count start over.
TEST(TrackerWrapper, FirstFrameTimeSurvivesResets)
{
    WrapperRig rig(InnerKind::Dense, filterOptions());
    EXPECT_TRUE(std::isnan(rig.wrapper->firstFrameTime()));
    std::shared_ptr<DepthFrameData> first = kvtest::replayDepthFrame(frameAt(2));
    rig.wrapper->processSample(depthSample(first));
    rig.wrapper->reset();
    std::shared_ptr<DepthFrameData> second = kvtest::replayDepthFrame(frameAt(9));
    rig.wrapper->processSample(depthSample(second));
    EXPECT_DOUBLE_EQ(rig.wrapper->firstFrameTime(), frameAt(2));
    EXPECT_EQ(rig.factory.filters.size(), 2u); // rebuilt by the reset
    // Two samples were processed in all, but only the one after the reset is counted.
    EXPECT_EQ(rig.wrapper->filterMeasurements(), 1);
}

TEST(TrackerWrapper, DepthSampleWithAGivenPoseIsTracked)
{
    WrapperRig rig(InnerKind::Dense, filterOptions());
    std::shared_ptr<DepthFrameData> depth = kvtest::replayDepthFrame(frameAt(0));
    bv::TrackerInputSample sample = depthSample(depth);
    sample.givenPose = Pose3f::identity();
    int completions = 0;
    bool completedWith = false;
    // Counts the calls as well as keeping the result, so a completion that is called twice is
    // noticed just like one that is never called.
    sample.completion = [&](bool result) {
        ++completions;
        completedWith = result;
    };
    EXPECT_TRUE(rig.wrapper->processSample(sample));
    EXPECT_EQ(rig.inner->trackCalls(), 1u);
    // The given pose must not turn the sample into one that is merely fed: the inner tracker sees
    // one track call and no feed.
    EXPECT_EQ(rig.inner->frameFeeds(), 0u);
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(completedWith);
    // Measured as a tracked pose, not as a known one.
    EXPECT_GT(rig.factory.filter().measurements[0].rotationVariance[0], 1e-8);
}

TEST(TrackerWrapper, MultiCameraFramesGoThroughTheInnerTracker)
{
    WrapperRig rig(InnerKind::Dense, filterOptions());
    auto frames = kvtest::replayMultiCameraFrame(frameAt(0), 2);
    Pose3f pose;
    EXPECT_TRUE(rig.wrapper->trackMultiCamera(*frames, pose));
    EXPECT_EQ(rig.inner->multiCameraTracks(), 1u);
    EXPECT_EQ(rig.factory.filter().measurements.size(), 1u);
    expectSamePose(pose, rig.inner->truthAt(frameAt(0)));
    EXPECT_DOUBLE_EQ(rig.wrapper->firstFrameTime(), frameAt(0));
    // A camera without an image makes the sample unusable as a multi-camera one.
    auto broken = kvtest::replayMultiCameraFrame(frameAt(1), 2, 1);
    // The return value is deliberately left out of the check; what matters is that the count of
    // multi-camera tracks stays at 1.
    rig.wrapper->trackMultiCamera(*broken, pose);
    EXPECT_EQ(rig.inner->multiCameraTracks(), 1u);
}

// A saturated reading still sets the impact time, but is kept from the inner tracker, the filter
// and both histories. The usable pair sent afterwards proves that each of these does take events,
// so the zero counts are not due to a missing connection.
TEST(TrackerWrapper, SaturatedImuEventsReachNothing)
{
    TrackerWrapperOptions options = filterOptions();
    options.useOrientationHold = true;
    options.impactNoiseScale = 3.0f;
    options.impactThreshold = 100.0f;
    WrapperRig rig(InnerKind::Dense, options);
    bv::TrackerWrapper& w = *rig.wrapper;
    w.configure(true, true, 1, false, true); // the inner tracker keeps a pose history
    // The counts are read straight after each event without waiting, so events have to be taken in
    // before the handlers return.
    w.setSynchronousImuIntake(true);

    // The reading of 4.5 lies above the saturation threshold of 4.0 set on the next line; the
    // later one of 0.5 lies well below it.
    ImuEventValues saturated = ImuFixture::imuValues(100.5, 4.5, 0.0, 0.0);
    saturated.saturationThreshold = 4.0;
    w.handleAccelerometerEvent(ImuFixture::accelerometerEvent(saturated));
    w.handleGyroscopeEvent(ImuFixture::gyroscopeEvent(saturated));
    EXPECT_DOUBLE_EQ(w.lastImpactTime(), 100.5);
    bv::PoseHistoryStatistics inner;
    ASSERT_TRUE(w.imuStatistics(inner));
    EXPECT_EQ(inner.accelRecords + inner.gyroRecords, 0);
    EXPECT_EQ(rig.factory.filter().accelerometerEvents + rig.factory.filter().gyroscopeEvents, 0);
    EXPECT_EQ(w.orientationHistory()->statistics().accelRecords, 0);
    EXPECT_EQ(w.poseHistory()->statistics().accelRecords, 0);

    ImuEventValues usable = ImuFixture::imuValues(100.51, 0.5, 0.0, 0.0);
    usable.saturationThreshold = 4.0;
    w.handleAccelerometerEvent(ImuFixture::accelerometerEvent(usable));
    w.handleGyroscopeEvent(ImuFixture::gyroscopeEvent(usable));
    ASSERT_TRUE(w.imuStatistics(inner));
    EXPECT_EQ(inner.accelRecords, 1);
    EXPECT_EQ(inner.gyroRecords, 1);
    EXPECT_EQ(rig.factory.filter().accelerometerEvents, 1);
    EXPECT_EQ(rig.factory.filter().gyroscopeEvents, 1);
    EXPECT_EQ(w.orientationHistory()->statistics().accelRecords, 1);
    EXPECT_EQ(w.poseHistory()->statistics().gyroRecords, 1);
    EXPECT_DOUBLE_EQ(w.lastImpactTime(), 100.5); // no impact below the threshold
}

// A replay tracker that keeps the option set it was last given.
class OptionsRecordingTracker : public kvtest::ReplayTracker
{
public:
    using kvtest::ReplayTracker::ReplayTracker;
    // The call count runs on over the tracker's lifetime, while the keys are cleared each time and
    // so describe the latest set only.
    void applyOptions(const bv::OptionSet& options) override
    {
        ++calls;
        keys.clear();
        for (const auto& entry : options.options())
            keys.push_back(entry.first);
    }
    int calls = 0;
    std::vector<std::string> keys;
};

TEST(TrackerWrapper, ApplyOptionsKeepsTheRunTimeSettings)
{
    FakeFactory factory;
    auto owned = std::make_unique<OptionsRecordingTracker>(kvtest::movingFixture(), kvtest::ReplayScript());
    // The wrapper takes ownership on the next line; this raw pointer stays valid only as long as
    // the wrapper lives.
    OptionsRecordingTracker* inner = owned.get();
    TrackerWrapper wrapper(std::move(owned), filterOptions(), factory.record());

    bv::OptionSet options;
    options.setOption(bv::Option(TrackerWrapper::kVelocityMeasurementOption, "", bv::OptionValue(true)));
    options.setOption(bv::Option(TrackerWrapper::kPreviousPoseSigmaOption, "", bv::OptionValue(25)));
    options.setOption(bv::Option(TrackerWrapper::kPredictThroughGapsOption, "", bv::OptionValue(true)));
    wrapper.applyOptions(options);
    EXPECT_EQ(inner->calls, 1);
    // The wrapper keeps its own three settings to itself, yet still calls the inner tracker, here
    // with an empty set.
    EXPECT_TRUE(inner->keys.empty());

    options.setOption(bv::Option("innerSetting", "", bv::OptionValue(3)));
    wrapper.applyOptions(options);
    ASSERT_EQ(inner->keys.size(), 1u);
    EXPECT_EQ(inner->keys[0], "innerSetting");

    // Two frames are needed because the measurement refers back to an earlier output: only the
    // second has frameAt(0) as its previous time.
    for (int i = 0; i < 2; ++i) {
        auto depth = kvtest::replayDepthFrame(frameAt(i));
        Pose3f pose;
        wrapper.trackFrames(depth.get(), nullptr, pose);
    }
    const bv::PoseMeasurement& m = factory.filter().measurements.back();
    EXPECT_TRUE(m.useVelocity);
    // The integer option is in tenths: 25 gives a sigma of 2.5, and the measurement carries its
    // square, 6.25.
    EXPECT_DOUBLE_EQ(m.previousVariance[0], 2.5 * 2.5);
    EXPECT_DOUBLE_EQ(m.previousTime, frameAt(0));
}

TEST(TrackerWrapper, PoseAtTimePathAnswersFromTheQueries)
{
    WrapperRig rig(InnerKind::Dense, filterOptions());
    // These frames, 0 to 14, give the filter enough history to predict the one at index 15. The
    // cold rig below skips them and therefore fails.
    rig.trackFrames(15);
    EXPECT_TRUE(rig.wrapper->enableOptionalFeature(true));
    const uint64_t tracked = rig.inner->trackCalls();
    FrameOutput out = rig.track(frameAt(15));
    EXPECT_EQ(rig.inner->trackCalls(), tracked); // the inner tracker is not asked
    EXPECT_TRUE(out.result);
    EXPECT_EQ(out.status, 1);
    EXPECT_TRUE(out.details.flag6);
    Pose3f expected = rig.factory.filter().predictionAt(frameAt(15));
    expectSamePose(out.pose, expected);

    WrapperRig cold(InnerKind::Dense, filterOptions());
    cold.wrapper->enableOptionalFeature(true);
    out = cold.track(frameAt(0));
    EXPECT_FALSE(out.result);
    EXPECT_EQ(out.status, -1);
    EXPECT_TRUE(out.details.flag0 && out.details.flag1);
}

TEST(TrackerWrapper, ConstructionRejectsWhatItCannotBuild)
{
    bv::WrapperFilterFactory empty;
    // Makes a new tracker on each call, since every construction attempt takes ownership of the
    // one it is given.
    auto inner = [] { return std::make_unique<kvtest::ReplayTracker>(kvtest::movingFixture(), kvtest::ReplayScript()); };
    EXPECT_THROW(TrackerWrapper(nullptr, filterOptions(), FakeFactory().record()), std::invalid_argument);
    EXPECT_THROW(TrackerWrapper(inner(), filterOptions(), empty), std::invalid_argument);
    TrackerWrapperOptions smootherOptions = filterOptions();
    smootherOptions.useInertialSmoother = true;
    FakeFactory factory;
    // The smoother mode needs an inner tracker that tracks against keyframes.
    EXPECT_THROW(TrackerWrapper(inner(), smootherOptions, factory.record()), std::invalid_argument);
    TrackerWrapperOptions none;
    none.usePostTrackingFilter = false;
    // The same empty factory that was rejected above is accepted here, because without filter or
    // smoother there is nothing to build from it. There is then no extrinsics estimate either, and
    // the pose comes back with NaN.
    TrackerWrapper plain(inner(), none, empty);
    Pose3d estimate;
    plain.cameraToImuEstimate(estimate);
    EXPECT_TRUE(estimate.hasNaN());
}

// A sparse tracker whose configuration asks for it feeds the filter from its first keyframe on.
TEST(TrackerWrapper, SparseKeyframeModeFeedsTheFilterFromTheFirstKeyframe)
{
    WrapperRig rig(InnerKind::Sparse, filterOptions(), kvtest::ReplayScript(), kvtest::movingFixture(),
                   [](WrapperRig& r) { r.sparse->mode = 1; });
    bv::TrackerWrapper& w = *rig.wrapper;
    EXPECT_FALSE(w.filterFeedingEnabled());
    // Sent before the first keyframe, so it must not reach the filter; the later count of one
    // gyroscope event covers only the second event.
    w.handleGyroscopeEvent(ImuFixture::gyroscopeEvent(ImuFixture::imuValues(100.2, 0, 0, 0.1)));
    rig.trackFrames(3);
    ConstantVelocityFilter& filter = rig.factory.filter();
    EXPECT_TRUE(filter.measurements.empty());
    EXPECT_EQ(filter.gyroscopeEvents, 0);
    EXPECT_EQ(rig.track(frameAt(3)).status, 4); // the inner status passes through

    rig.sparse->keyframe = true;
    rig.track(frameAt(4));
    EXPECT_TRUE(w.filterFeedingEnabled());
    // The keyframe itself is already measured, not just the frames after it; the four before it
    // are not made up for.
    EXPECT_EQ(filter.measurements.size(), 1u);
    w.handleGyroscopeEvent(ImuFixture::gyroscopeEvent(ImuFixture::imuValues(100.5, 0, 0, 0.1)));
    EXPECT_EQ(filter.gyroscopeEvents, 1);

    // A reset waits for the next keyframe again.
    w.reset();
    EXPECT_FALSE(w.filterFeedingEnabled());
}

TEST(TrackerWrapper, ResetStartsTheWrapperOver)
{
    kvtest::ReplayScript script;
    // Failing the last frame leaves the wrapper predicting with status 2, so the reset has a state
    // to clear that differs from the initial one.
    script.failingFrames = {62};
    WrapperRig rig(InnerKind::Dense, filterOptions(), script);
    rig.trackFrames(62);
    bv::TrackerWrapper& w = *rig.wrapper;
    ASSERT_EQ(w.lastStatus(), 2);
    w.reset();
    EXPECT_EQ(w.lastStatus(), -1);
    EXPECT_TRUE(w.lastStatusDetails() == bv::TrackerStatusDetails());
    EXPECT_EQ(w.filterMeasurements(), 0);
    EXPECT_EQ(w.totalMeasurements(), 0);
    EXPECT_EQ(rig.factory.filters.size(), 2u);
    EXPECT_EQ(rig.inner->lastStatus(), -1); // the inner tracker was reset too
    bv::ReferencedPose state;
    EXPECT_FALSE(w.stateAtTime(state, frameAt(61), false, nullptr)); // warming up again
    // The next frame starts on the inner pose.
    const FrameOutput out = rig.track(frameAt(62));
    // With no measurements left from before the reset, nothing pulls the output away from the
    // inner pose, so the two must agree to float precision.
    for (int i = 0; i < 12; ++i)
        EXPECT_FLOAT_EQ(out.pose.m[i], rig.inner->truthAt(frameAt(62)).m[i]) << i;
}

TEST(TrackerWrapper, ClearMetricsRecordsTheOnlineExtrinsics)
{
    WrapperRig rig(InnerKind::Dense, filterOptions());
    MetricsRegistry registry;
    rig.wrapper->clearMetrics(&registry);
    EXPECT_EQ(registry.doubleSeries("replay.frames").size(), 1u); // the inner tracker's first
    EXPECT_TRUE(registry.doubleSeries(TrackerWrapper::kCameraToImuMetric).empty());

    Pose3d estimate = Pose3d::identity();
    estimate.m[9] = 0.25;
    // Only once the filter holds an online estimate does the metric get values, six per record:
    // the rotation first, here zero for the identity, then the translation, whose x of 0.25 is at
    // index 3.
    rig.factory.filter().setCameraToImu(estimate, true);
    rig.wrapper->clearMetrics(&registry);
    const std::vector<double>& values = registry.doubleSeries(TrackerWrapper::kCameraToImuMetric);
    ASSERT_EQ(values.size(), 6u);
    EXPECT_NEAR(values[0], 0.0, 1e-9);
    EXPECT_NEAR(values[3], 0.25, 1e-6);
    rig.wrapper->clearMetrics(nullptr); // nothing to record into
}

// A query thread reads the published state while frames and IMU events are processed.
TEST(TrackerWrapper, QueriesFromAnotherThreadSeeAConsistentState)
{
    TrackerWrapperOptions options = filterOptions();
    options.useOrientationHold = true;
    WrapperRig rig(InnerKind::Dense, options);
    bv::TrackerWrapper& w = *rig.wrapper;
    w.setSynchronousImuIntake(true);
    std::atomic<bool> stop{false};
    bool poseWithNaN = false; // written by the query thread only, read after the join
    // The thread asks for frame 10 before it exists, after it was tracked and across the reset. It
    // only notes what it sees; the checks run on the main thread. The other two calls have no
    // result checked and are there to read the state concurrently.
    std::thread queries([&] {
        bv::ReferencedPose state;
        bv::PoseQueryStatus status;
        while (!stop.load()) {
            // Whichever way the race goes, an answer never comes with a NaN pose.
            if (w.stateAtTime(state, frameAt(10), false, &status))
                poseWithNaN = poseWithNaN || state.pose.hasNaN();
            bv::TrackerPoseState filterState;
            w.filterState(filterState);
            bv::ReferencedPose last;
            w.lastFrameState(last, nullptr);
        }
    });
    const auto& events = kvtest::movingFixture().events();
    // Kept outside the frame loop so that each IMU event is sent once, before the first frame at
    // or after its time.
    size_t next = 0;
    for (int i = 0; i < 40; ++i) {
        const double t = frameAt(i);
        for (; next < events.size() && events[next].time <= t; ++next) {
            const ImuFixture::Event& e = events[next];
            if (e.kind == ImuFixture::Gyroscope)
                w.handleGyroscopeEvent(ImuFixture::gyroscopeEvent(e.values));
            else if (e.kind == ImuFixture::Accelerometer)
                w.handleAccelerometerEvent(ImuFixture::accelerometerEvent(e.values));
        }
        rig.track(t);
        // Resets while the query thread is running. Frames 21 to 39 follow, 19 in all, which must
        // be enough for the final query to be answered again.
        if (i == 20)
            w.reset();
    }
    // The flag has to be set before the join, or the query loop would never end. Nothing between
    // the thread's start and the join may leave the test early, because destroying a joinable
    // std::thread terminates the program.
    stop = true;
    queries.join();
    bv::ReferencedPose state;
    EXPECT_FALSE(poseWithNaN);
    EXPECT_TRUE(w.stateAtTime(state, frameAt(39), false, nullptr));
    EXPECT_FALSE(state.pose.hasNaN());
}

} // namespace
