// The sparse tracker's reset and its queued side inputs.

#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/tracker/TrackerObserver.h"
#include "slam/world/FrameSummary.h"
#include "slam/world/LiveFrameSlot.h"
#include "slam/world/World.h"

#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"
#include "kvtrack/WrapperFakes.h"
#include "tracking/composite/TrackerWrapper.h"

#include <gtest/gtest.h>

#include "WorldTestGate.h"

#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace sparse_tracker_side_inputs_test {

// Drives the inputs a sparse tracker takes beside its frames, and its reset. External poses and
// input events go into queues that a take call empties, while bias priors and filter feedback are
// written into the tracker's World, where the tests read them back. Two tests swap the per-frame
// work for scripted steps, so no real images are tracked; one of them feeds the tracker through
// the wrapper with a fake filter. Another holds the world queue with gates to fix the order in
// which a frame and a reset run.
Pose3f turnedPose()
{
    // 90° about z, then 1 m along x.
    const float values[9] = {0, 1, 0, -1, 0, 0, 0, 0, 1}; // columns
    Pose3f p = Pose3f::identity();
    for (int i = 0; i < 9; ++i)
        p.m[i] = values[i];
    // Elements 0 to 8 hold the rotation's columns and 9 to 11 the translation. The turn and the
    // offset do not commute, so a test using this pose can tell it from its inverse and one order
    // of multiplication from the other.
    p.m[9] = 1.0f;
    p.m[10] = 0.0f;
    p.m[11] = 0.0f;
    return p;
}

// The pose a record holds, rebuilt from its quaternion and translation.
Pose3f poseOf(const bv::slam::ExternalPoseRecord& record)
{
    const BVVector3<float> t{float(record.translation[0]), float(record.translation[1]),
                             float(record.translation[2])};
    // The record's values are narrowed to float here, so a comparison made through this helper
    // holds only to float precision.
    const BVVector4<float> q{float(record.rotation[0]), float(record.rotation[1]),
                             float(record.rotation[2]), float(record.rotation[3])};
    return Pose3f::fromTranslationAndQuaternion(t, q);
}

// Compares matrices rather than quaternions because q and -q describe the same rotation: a record
// may hold either sign and still pass. All twelve elements count, nine of rotation and three of
// translation.
void expectPoseNear(const Pose3f& a, const Pose3f& b)
{
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(a.m[i], b.m[i], 1e-6) << i;
}

TEST(SparseTrackerSideInputs, ExternalPosesByKindAndTimeOrder)
{
    bv::SparseConfig config;
    bv::SparseTracker tracker(config, nullptr);
    const Pose3f p = turnedPose();
    // A plain translation is enough to make the kind 0 result differ from P. The turn takes (0, 2,
    // 0.5) to (-2, 0, 0.5), adding P's offset gives (-1, 0, 0.5), and taking X off again leaves a
    // translation of (-1, -2, 0).
    Pose3f x = Pose3f::fromTranslation(0.0f, 2.0f, 0.5f);

    tracker.addExternalPoseSample(1.0, 2.0, p, 1, x);
    tracker.addExternalPoseSample(2.0, 1.0, p, 1, x);
    tracker.addExternalPoseSample(3.0, 4.0, p, 0, x);
    tracker.addExternalPoseSample(5.0, 5.0, p, 7, x);
    // The records come back in call order, so each index below stands for one call above. Taking
    // also empties the queue, which is why a second take finds nothing.
    auto records = tracker.takeExternalPoses();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_TRUE(tracker.takeExternalPoses().empty());

    EXPECT_EQ(records[0]->startTime, 1.0);
    EXPECT_EQ(records[0]->endTime, 2.0);
    expectPoseNear(poseOf(*records[0]), p);
    // Reversed times: the inverse pose over the ordered span.
    EXPECT_EQ(records[1]->startTime, 1.0);
    EXPECT_EQ(records[1]->endTime, 2.0);
    expectPoseNear(poseOf(*records[1]), p.inversed());
    // Kind 0: X⁻¹·P·X.
    expectPoseNear(poseOf(*records[2]), x.inversed() * p * x);
    const double norm = std::sqrt(records[2]->rotation[0] * records[2]->rotation[0] +
                                  records[2]->rotation[1] * records[2]->rotation[1] +
                                  records[2]->rotation[2] * records[2]->rotation[2] +
                                  records[2]->rotation[3] * records[2]->rotation[3]);
    // Measured on the record itself at a tolerance far below float precision, so the quaternion
    // has to be normalised in double; normalising it in float would miss this bound.
    EXPECT_NEAR(norm, 1.0, 1e-12);
    // Another kind still queues a record, with an unset pose.
    EXPECT_TRUE(std::isnan(records[3]->translation[0]));
    // The first translation value and the last quaternion value stand for the whole unset pose. A
    // reader of the queue has to test for NaN before using a record, since an unknown kind is not
    // dropped.
    EXPECT_TRUE(std::isnan(records[3]->rotation[3]));
    EXPECT_FALSE(records[3]->fromFrame.isValid());
    EXPECT_EQ(records[3]->flags, 0);

    bv::SparseConfig refusing;
    // With this option off the same call that queued a record above leaves the queue empty. The
    // first tracker shows that the default configuration accepts poses.
    refusing.option891 = false;
    bv::SparseTracker closed(refusing, nullptr);
    closed.addExternalPoseSample(1.0, 2.0, p, 1, x);
    EXPECT_TRUE(closed.takeExternalPoses().empty());
}

// Writes down which callback ran and with which identifier. The labels follow the order in which
// the test sends the kinds (0, 2, 1), not the kind numbers, so a swap of kinds 1 and 2 shows up in
// the list.
struct CountingObserver : bv::TrackerObserver {
    std::vector<std::string> calls;
    void onInputKind0(const bv::slam::TrackerInputEvent& e) override { add("first", e); }
    void onInputKind2(const bv::slam::TrackerInputEvent& e) override { add("second", e); }
    void onInputKind1(const bv::slam::TrackerInputEvent& e) override { add("third", e); }
    void add(const char* name, const bv::slam::TrackerInputEvent& e)
    {
        calls.push_back(std::string(name) + " " + std::to_string(e.identifier));
    }
};

TEST(SparseTrackerSideInputs, InputEventsQueueAndReachTheObserver)
{
    bv::SparseConfig config;
    bv::SparseTracker tracker(config, nullptr);
    bv::slam::TrackerInputEvent event;
    event.identifier = 3;
    tracker.enqueueInput(0, event); // no observer yet: queued only
    CountingObserver observer;
    tracker.setInputObserver(&observer);
    // Kind 5 has no callback: it must still be queued, but the observer must not hear of it. The
    // identifier is 10 plus the kind, so every entry can be traced to its call.
    for (int32_t kind : {0, 2, 1, 5}) {
        event.identifier = 10 + kind;
        tracker.enqueueInput(kind, event);
    }
    EXPECT_EQ(observer.calls, (std::vector<std::string>{"first 10", "second 12", "third 11"}));
    auto queued = tracker.takePendingInputs();
    ASSERT_EQ(queued.size(), 5u);
    // The same event object was changed and sent again after this entry was queued. Still reading
    // 3 here shows that the queue keeps its own copy and not a reference to the caller's object.
    EXPECT_EQ(queued[0]->identifier, 3);
    EXPECT_EQ(queued[4]->identifier, 15);
    tracker.setInputObserver(nullptr);
    // Once the observer is detached the call list stays at three, yet the event is still queued.
    // It remains there as the one extra entry in the count after the threads have finished.
    tracker.enqueueInput(0, event);
    EXPECT_EQ(observer.calls.size(), 3u);

    // Producers on other threads.
    std::vector<std::thread> producers;
    // Each thread feeds both queues, so a lost or doubled entry in either one shows in the totals.
    // The index is captured by value because the loop variable changes while the threads run.
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([&tracker, t] {
            for (int i = 0; i < 100; ++i) {
                bv::slam::TrackerInputEvent e;
                e.identifier = t;
                tracker.enqueueInput(5, e);
                tracker.addExternalPoseSample(0.0, 1.0, Pose3f::identity(), 1, Pose3f::identity());
            }
        });
    for (std::thread& p : producers)
        p.join();
    // Four threads with 100 events each give 400, plus the one left over from the call without an
    // observer. The external poses have no such leftover.
    EXPECT_EQ(tracker.takePendingInputs().size(), 401u);
    EXPECT_EQ(tracker.takeExternalPoses().size(), 400u);

    // The observer hears of an event after it was queued and outside the queue's lock: it may
    // take the queue itself (inside the lock this would never return).
    struct TakingObserver : CountingObserver {
        bv::SparseTracker* tracker = nullptr;
        size_t taken = 0;
        void onInputKind2(const bv::slam::TrackerInputEvent&) override
        {
            // Counts what is in the queue at the moment of the callback. One entry means that the
            // event was already queued when the observer was told; zero would mean that it was
            // told too early.
            taken += tracker->takePendingInputs().size();
        }
    } taking;
    taking.tracker = &tracker;
    tracker.setInputObserver(&taking);
    tracker.enqueueInput(2, event);
    EXPECT_EQ(taking.taken, 1u);
    EXPECT_TRUE(tracker.takePendingInputs().empty());
    // The observer is a local declared after the tracker and so is destroyed before it. Detaching
    // keeps the tracker from holding a pointer to an object that is gone.
    tracker.setInputObserver(nullptr);
}

TEST(SparseTrackerSideInputs, ResetClearsTheWorldsTrackingState)
{
    bv::SparseConfig config;
    config.frontEndValue6 = 3;
    bv::SparseTracker tracker(config, nullptr);
    tracker.world()->restartPending = true;
    tracker.world()->metrics.doubleSeries("x") = {1.0};
    tracker.clearStatus(); // raises the lost flag
    // Asserted before the reset so that the later check means something: a flag that was never
    // raised would also read as cleared.
    ASSERT_TRUE(tracker.lostFlag());
    tracker.reset();
    EXPECT_FALSE(tracker.lostFlag());
    EXPECT_FALSE(tracker.world()->restartPending);
    EXPECT_FALSE(tracker.world()->metrics.hasDoubleSeries("x"));
    // The reset also touches the tracker's own configuration: the 3 set at the start comes back as
    // 1.
    EXPECT_EQ(tracker.config().frontEndValue6, 1);
}

TEST(SparseTrackerSideInputs, ResetWaitsForFramesQueuedBeforeIt)
{
    bv::SparseConfig config;
    bv::SparseTracker tracker(config, nullptr);
    tracker.configure(true, true, 0, true, true);
    int steps = 0;
    bv::SparseFrameSteps scripted;
    // The frame leaves a mark the reset clears: a reset that ran first would leave it set.
    scripted.processFrameWithWindowRefinement = [&](const bv::SparseConfig&, bv::slam::World* world) {
        // A plain int is enough, because the test reads it only after joining the thread whose
        // frame runs this step.
        ++steps;
        world->restartPending = true;
    };
    tracker.setFrameSteps(scripted);

    // Hold the queue, queue a frame behind the hold, then reset from a third thread.
    worldtest::Gate entered, release;
    // Occupies the world queue until the release gate opens. The entered gate tells the test that
    // the hold is really running, so the frame started next has to wait behind it.
    std::thread holder([&] {
        bv::SparseTracker::runOnWorldQueue(tracker.config(), tracker.world(), 0, "hold",
                                           [&](const bv::SparseConfig&, bv::slam::World*) {
                                               entered.open();
                                               EXPECT_TRUE(release.wait());
                                           });
    });
    ASSERT_TRUE(entered.wait());
    std::thread frame([&] {
        Pose3f pose;
        tracker.trackFrames(nullptr, nullptr, pose);
    });
    // Without this wait the reset could reach the queue before the frame, and the test would no
    // longer fix their order. The reset itself may arrive before or after the release, as the
    // frame is ahead of it either way.
    EXPECT_TRUE(worldtest::waitForArrivals(*tracker.world()->worldQueue, 1));
    std::thread resetter([&] { tracker.reset(); });
    release.open();
    resetter.join();
    frame.join();
    holder.join();
    EXPECT_EQ(steps, 1);
    // Together with the step count this proves the order: the frame ran and set the mark, and the
    // reset cleared it afterwards.
    EXPECT_FALSE(tracker.world()->restartPending);
}

} // namespace sparse_tracker_side_inputs_test

namespace sparse_tracker_side_inputs_test {

TEST(SparseTrackerSideInputs, BiasPriorsReachTheWorldOnlyWhenEstimated)
{
    const bv::SparseTracker::BiasPrior gyro = {0.01, 0.02, 0.03};
    const bv::SparseTracker::BiasPrior accelWithNaN = {0.1, NAN, 0.3};
    bv::SparseConfig config;
    config.estimatedImuBiases = 0;
    bv::SparseTracker off(config, nullptr);
    off.setImuBiasPriors(gyro, accelWithNaN, true);
    // With no biases estimated, even the valid gyro prior is ignored: the World keeps its unset
    // NaN and its mode of 0.
    EXPECT_TRUE(std::isnan(off.world()->inertialState.gyroBiasPrior[0]));
    EXPECT_EQ(off.world()->inertialState.biasPriorMode, 0);

    config.estimatedImuBiases = 2;
    bv::SparseTracker on(config, nullptr);
    on.setImuBiasPriors(gyro, accelWithNaN, true);
    // A prior with a NaN changes nothing; the other prior and the mode are stored.
    EXPECT_EQ(on.world()->inertialState.gyroBiasPrior, gyro);
    // The first component passed in was a valid 0.1. Finding NaN here shows that one bad component
    // rejects the whole prior, not just its own element.
    EXPECT_TRUE(std::isnan(on.world()->inertialState.accelBiasPrior[0]));
    EXPECT_EQ(on.world()->inertialState.biasPriorMode, 1);
}

TEST(SparseTrackerSideInputs, FilterFeedbackIsStoredInTheWorld)
{
    bv::SparseConfig config;
    bv::SparseTracker tracker(config, nullptr);
    // Nine different values make a mix-up of the three groups visible: gyro bias first, then
    // accelerometer bias, then gravity.
    const double state[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    tracker.setFilterState(state, 2.5);
    {
        bv::slam::World& world = *tracker.world();
        std::lock_guard<std::mutex> lock(world.externalBiasesMutex);
        EXPECT_EQ(world.externalBiases.gyroBias, (bv::slam::Vector3{1, 2, 3}));
        EXPECT_EQ(world.externalBiases.accelBias, (bv::slam::Vector3{4, 5, 6}));
        EXPECT_EQ(world.externalBiases.gravity, (bv::slam::Vector3{7, 8, 9}));
        EXPECT_EQ(world.externalBiasesTime, 2.5);
    }
    // With no rotation the inverse is just the negated translation, so 1 and -2 must appear as -1
    // and 2.
    Pose3d pose = Pose3f::fromTranslation(1.0f, -2.0f, 0.5f).toPose3d();
    const double a[3] = {0.1, 0.2, 0.3}, b[3] = {-1, -2, -3};
    tracker.setFilterPosePrior(pose, 3, a, b);
    bv::slam::World& world = *tracker.world();
    std::lock_guard<std::mutex> lock(world.filterStateMutexB);
    EXPECT_DOUBLE_EQ(world.filterPoseA.m[9], -1.0); // the inverse
    EXPECT_DOUBLE_EQ(world.filterPoseA.m[10], 2.0);
    EXPECT_TRUE(world.filterStateB.flag);
    EXPECT_EQ(world.filterStateB.vectorA, (bv::slam::Vector3{0.1, 0.2, 0.3}));
    EXPECT_EQ(world.filterStateB.vectorB, (bv::slam::Vector3{-1, -2, -3}));
}

// The tracker wrapper's post-tracking filter hands its biases, gravity and online camera-to-IMU
// estimate back to an inner sparse tracker after each measurement: they land in the World where
// the frame intake reads them.
TEST(SparseTrackerSideInputs, WrapperFilterFeedbackReachesTheWorld)
{
    auto inner = std::make_unique<bv::SparseTracker>(bv::SparseConfig(), nullptr);
    // The raw pointer is taken before ownership moves into the wrapper. It is usable only while
    // the wrapper keeps the tracker alive.
    bv::SparseTracker* sparse = inner.get();
    sparse->configure(true, true, 0, true, true);
    bv::SparseFrameSteps steps;
    // Every frame is tracked at the origin with enough point inliers.
    steps.processFrameWithWindowRefinement = [](const bv::SparseConfig&, bv::slam::World* world) {
        world->liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        world->liveFrameSlot->frame = std::make_shared<bv::slam::Frame>();
        world->liveFrameSlot->frame->trackingStatus = 2;
        world->liveFrameSlot->countA = 200;
        auto summary = std::make_shared<bv::slam::FrameSummary>();
        summary->pose = Pose3d::identity();
        summary->trackingStatus = 2;
        world->frameSummary = summary;
        world->trackedFeatureKinds = 1;
    };
    // Both step slots get the same script, so the outcome does not depend on which of the two a
    // frame takes.
    steps.processFrame = steps.processFrameWithWindowRefinement;
    sparse->setFrameSteps(steps);

    const Pose3d cameraToImu = turnedPose().toPose3d();
    wrappertest::FakeFactory factory;
    factory.prepareFilter = [&](wrappertest::ConstantVelocityFilter& filter) {
        for (int i = 0; i < 3; ++i) {
            // The bias steps are exact in binary, which allows the checks below to compare with
            // plain equality: 0.125, 0.25, 0.375 and -0.5, -1.0, -1.5.
            filter.scriptedState.gyroBias[i] = 0.125 * (i + 1);
            filter.scriptedState.accelBias[i] = -0.5 * (i + 1);
            filter.scriptedState.gravity[i] = i == 1 ? 9.81 : 0.0;
        }
        filter.cameraToImu = cameraToImu;
        filter.cameraToImuSet = true;
        filter.estimateOnline = true;
    };
    bv::TrackerWrapperOptions options;
    options.usePostTrackingFilter = true;
    bv::TrackerWrapper wrapper(std::move(inner), options, factory.record());

    bv::slam::World& world = *sparse->world();
    {
        std::lock_guard<std::mutex> lock(world.externalBiasesMutex);
        // Until feedback arrives the time is NaN, so a number found there later must have come
        // from the frames tracked below.
        ASSERT_TRUE(std::isnan(world.externalBiasesTime));
    }
    const auto depth = std::make_unique<DepthFrameData>(); // no size: the colour frame times the sample
    for (int frame = 0; frame < 3; ++frame) {
        auto colour = ColorFrameData::create();
        colour->allocatePlanes(8, 8);
        ImageMetadata metadata = colour->metadata;
        metadata.cameraKind = 0;
        metadata.instantExposure = 1;
        metadata.timestamp = 1.0 + 0.25 * frame;
        colour->setMetadata(metadata);
        Pose3f pose;
        wrapper.trackFrames(depth.get(), colour, pose);
    }
    // Needed before the call to back(), which is undefined on an empty vector.
    ASSERT_FALSE(factory.filter().measurements.empty());
    const double measuredAt = factory.filter().measurements.back().time;
    ASSERT_FALSE(std::isnan(measuredAt));
    {
        std::lock_guard<std::mutex> lock(world.externalBiasesMutex);
        // The feedback must carry the time of the last measurement, so values left from an earlier
        // frame would fail here.
        EXPECT_EQ(world.externalBiasesTime, measuredAt);
        EXPECT_EQ(world.externalBiases.gyroBias, (bv::slam::Vector3{0.125, 0.25, 0.375}));
        EXPECT_EQ(world.externalBiases.accelBias, (bv::slam::Vector3{-0.5, -1.0, -1.5}));
        EXPECT_EQ(world.externalBiases.gravity, (bv::slam::Vector3{0.0, 9.81, 0.0}));
    }
    std::lock_guard<std::mutex> lock(world.filterStateMutexB);
    const Pose3d stored = world.filterPoseA * cameraToImu; // stored as the inverse
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(stored.m[i], Pose3d::identity().m[i], 1e-6) << i;
    EXPECT_EQ(world.filterStateB.vectorA, (bv::slam::Vector3{0.01, 0.01, 0.01}));
    EXPECT_EQ(world.filterStateB.vectorB, (bv::slam::Vector3{0.5, 0.5, 0.5}));
}

} // namespace sparse_tracker_side_inputs_test
