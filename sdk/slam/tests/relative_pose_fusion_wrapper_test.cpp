// The relative-pose fusion filter as the tracker wrapper's inertial smoother, built through the
// library's factory record: driven by a keyframe replay tracker and the fixture's IMU in
// lock-step, the wrapper's output follows the true motion, a frame the tracker does not measure is
// bridged by prediction, and late queries are answered by the filter. The record also hands out
// the other two makers.

#include "FusionFilterRig.h"

#include "frames/depth/DepthFrameData.h"
#include "kvtrack/ReplayTracker.h"
#include "kvtrack/WrapperFakes.h"
#include "slam/fusion/FusionFilterFactory.h"
#include "slam/fusion/ImuFusionFilter.h"
#include "slam/fusion/RelativePoseFusionFilter.h"
#include "tracking/composite/TrackerWrapper.h"
#include "tracking/inertial/FloorHeightEstimatorFinder.h"
#include "tracking/tracker/Tracker.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace relative_wrapper_test {

constexpr double kFrameStep = 1.0 / 30.0;
constexpr double kImuLead = 0.01;
double relativeFrameAt(int index) { return 100.05 + kFrameStep * index; }

Pose3d wrapperCameraToImu()
{
    BVMatrix3<float> r;
    std::copy(bv::Tracker::kImuToCameraAxes, bv::Tracker::kImuToCameraAxes + 9, r.m);
    return Pose3f::fromRotationAndTranslation(r, {0.0f, 0.0f, 0.0f}).toPose3d();
}

struct SmootherWrapperRig {
    kvtest::ImuFixture fixture;
    wrappertest::KeyframeReplayTracker* inner = nullptr;
    bv::RelativePoseFusionFilter* smoother = nullptr;
    std::unique_ptr<bv::TrackerWrapper> wrapper;
    size_t nextEvent = 0;

    explicit SmootherWrapperRig(const kvtest::ReplayScript& base)
        : fixture(fusiontest::swayingMotion(4.0))
    {
        kvtest::ReplayScript script = base;
        script.cameraToImu = wrapperCameraToImu();
        auto tracker = std::make_unique<wrappertest::KeyframeReplayTracker>(fixture, script);
        inner = tracker.get();
        inner->keyframeFrames = {0, 8, 16, 24, 32, 40};
        // The device rotation the wrapper turns by −90° about x into the camera's attitude in a
        // world with gravity along +y: the fixture's camera attitude at the first frame turned by
        // Rx(180°) (the fixture's gravity is along −z).
        const Pose3d camera = fixture.cameraPoseAt(relativeFrameAt(0), script.cameraToImu);
        const Pose3d flip = Pose3d::fromRotationAndTranslation(
            rotationMatrixFromQuaternion3d(quaternionFromRotationVector3d({M_PI, 0.0, 0.0})), {0.0, 0.0, 0.0});
        const Pose3d device = flip * camera;
        for (int i = 0; i < 9; ++i)
            inner->deviceRotation[i] = float(device.m[i]);

        bv::TrackerWrapperOptions options;
        options.usePostTrackingFilter = true;
        options.useInertialSmoother = true;
        // The record the library's start-up installs; the former default is put back at once.
        const bv::WrapperFilterFactory before = bv::defaultWrapperFilterFactory();
        bv::installFusionFilters();
        const bv::WrapperFilterFactory made = bv::defaultWrapperFilterFactory();
        bv::setDefaultWrapperFilterFactory(before);
        bv::WrapperFilterFactory factory = made;
        factory.makeInertialSmoother = [this, made](const bv::InertialSmootherSettings& s) {
            std::unique_ptr<bv::InertialSmoother> built = made.makeInertialSmoother(s);
            smoother = dynamic_cast<bv::RelativePoseFusionFilter*>(built.get());
            return built;
        };
        wrapper = std::make_unique<bv::TrackerWrapper>(std::move(tracker), options, factory);
    }

    void feedUntil(double t)
    {
        const auto& events = fixture.events();
        for (; nextEvent < events.size() && events[nextEvent].time <= t; ++nextEvent) {
            const kvtest::ImuFixture::Event& e = events[nextEvent];
            if (e.kind == kvtest::ImuFixture::Gyroscope)
                wrapper->handleGyroscopeEvent(kvtest::ImuFixture::gyroscopeEvent(e.values));
            else if (e.kind == kvtest::ImuFixture::Accelerometer)
                wrapper->handleAccelerometerEvent(kvtest::ImuFixture::accelerometerEvent(e.values));
        }
    }

    Pose3f track(double time)
    {
        feedUntil(time + kImuLead);
        auto depth = kvtest::replayDepthFrame(time);
        Pose3f pose;
        wrapper->trackFrames(depth.get(), nullptr, pose);
        return pose;
    }

    Pose3d truthAt(double t) const { return fixture.cameraPoseAt(t, wrapperCameraToImu()); }
};

TEST(RelativePoseFusionWrapper, InertialSmootherModeFollowsTheTrueMotion)
{
    kvtest::ReplayScript script;
    script.statuses = std::vector<int32_t>(60, 4);
    script.statuses[29] = 2; // frame 30 is not measured: the next step predicts across it first
    SmootherWrapperRig rig(script);
    ASSERT_NE(rig.smoother, nullptr) << "the record builds the relative-pose fusion filter";
    std::vector<Pose3f> out;
    for (int i = 0; i < 60; ++i)
        out.push_back(rig.track(relativeFrameAt(i)));
    EXPECT_DOUBLE_EQ(rig.smoother->time(), relativeFrameAt(59));
    EXPECT_EQ(rig.wrapper->filterMeasurements(), 58); // frames 0 and 30 measure nothing

    // Output and truth, each relative to its first frame.
    const Pose3d first = out[0].toPose3d();
    const Pose3d truthFirst = rig.truthAt(relativeFrameAt(0));
    for (int i = 1; i < 60; ++i) {
        if (i == 29)
            continue; // unmeasured: the output holds the previous frame's inertial pose
        const Pose3d moved = first.inversed() * out[i].toPose3d();
        const Pose3d truth = truthFirst.inversed() * rig.truthAt(relativeFrameAt(i));
        EXPECT_LT(fusiontest::positionError(moved, truth), 0.01) << i;
        EXPECT_LT(fusiontest::rotationError(moved, truth), 0.01) << i;
    }
    bv::RelativePoseState s;
    rig.smoother->copyNominalState(s);
    EXPECT_NEAR(s.gravityMagnitude, 9.81, 0.05);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(s.gyroBias[i], 0.0, 0.01) << i;

    // A query past the last frame is the filter's own prediction.
    const double t = relativeFrameAt(59) + 0.008;
    bv::StateQueryAnswer answer;
    ASSERT_TRUE(rig.wrapper->stateForQuery(bv::StateQuery{t, false, NAN}, answer));
    Pose3d direct;
    bv::FusionStatus status;
    ASSERT_EQ(rig.smoother->poseAtTime(direct, t, &status), 0);
    const Pose3f directF = direct.toFloat();
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(answer.state.pose.m[i], directF.m[i], 1e-6) << i; // turned by the identity alignment
    EXPECT_EQ(answer.status.translationQuality, 1);
    EXPECT_LT(fusiontest::positionError(first.inversed() * answer.state.pose.toPose3d(),
                                        truthFirst.inversed() * rig.truthAt(t)),
              0.01);
}

TEST(RelativePoseFusionWrapper, TheFactoryRecordHandsOutAllThree)
{
    // The factory record is process-wide: put the one installed at start-up back however the
    // test ends.
    struct Restore {
        bv::WrapperFilterFactory before = bv::defaultWrapperFilterFactory();
        ~Restore() { bv::setDefaultWrapperFilterFactory(before); }
    } restore;
    bv::setDefaultWrapperFilterFactory(bv::WrapperFilterFactory());
    bv::installFusionFilters();
    const bv::WrapperFilterFactory f = bv::defaultWrapperFilterFactory();
    ASSERT_TRUE(f.makeVisualInertialFilter);
    ASSERT_TRUE(f.makeInertialSmoother);
    ASSERT_TRUE(f.makeFloorHeightFinder);
    bv::InertialSmootherSettings settings;
    settings.cameraToImu = wrapperCameraToImu();
    std::fill(settings.gyroNoise, settings.gyroNoise + 3, 0.01);
    std::fill(settings.accelNoise, settings.accelNoise + 3, 0.01962);
    const std::unique_ptr<bv::InertialSmoother> smoother = f.makeInertialSmoother(settings);
    ASSERT_NE(dynamic_cast<bv::RelativePoseFusionFilter*>(smoother.get()), nullptr);
    EXPECT_TRUE(std::isnan(smoother->time()));
    const std::unique_ptr<bv::FloorHeightFinder> finder = f.makeFloorHeightFinder(bv::FloorFinderSettings());
    const auto* estimatorFinder = dynamic_cast<bv::FloorHeightEstimatorFinder*>(finder.get());
    ASSERT_NE(estimatorFinder, nullptr);
    EXPECT_EQ(estimatorFinder->estimator().kernelHalfWidth(), 3);
    EXPECT_EQ(estimatorFinder->estimator().settings().rowStep, 2);
}

} // namespace relative_wrapper_test
