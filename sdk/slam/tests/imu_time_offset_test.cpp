// The camera-IMU time-offset estimation on a World built from the visual-inertial generator: the
// stage settles on a 12 ms offset and re-stamps the samples, the report mode fits the extrinsic
// and the bias and publishes the extrinsic, and the estimation refuses too little or degenerate
// data without touching its report.

#include "slam/inertial/GyroRateEstimator.h"
#include "slam/inertial/TimeOffsetEstimation.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include "frames/calibration/DeviceCalibrationRegistry.h"
#include "imu_segment_builder.h"
#include "kvtest/CalibrationRegistryScope.h"
#include "kvtest/VisualInertialGenerator.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace {

using bv::slam::ImuCalibrationReport;
using bv::slam::World;
using kvtest::VisualInertialGenerator;
using kvtest::VisualInertialSettings;

constexpr uint64_t kOffsetSession = 3;
constexpr double kTrueOffset = 0.012;

Pose3d poseOf(const Eigen::Matrix3d& r, const Eigen::Vector3d& t)
{
    BVMatrix3<double> m;
    Eigen::Map<Eigen::Matrix3d>(m.m) = r;
    return Pose3d::fromRotationAndTranslation(m, {t.x(), t.y(), t.z()});
}

Eigen::Matrix3d rotationOf(const Pose3d& pose) { return Eigen::Map<const Eigen::Matrix3d>(pose.m); }
// Widens a float pose such as the report's, so that it can be compared with the double truth.
Eigen::Matrix3d rotationOf(const Pose3f& pose)
{
    return Eigen::Map<const Eigen::Matrix3f>(pose.m).cast<double>();
}

double angleBetweenDeg(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b)
{
    return Eigen::AngleAxisd(a.transpose() * b).angle() * 180.0 / M_PI;
}

const Pose3d kTrueExtrinsic = poseOf(
    Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, 1.0, 0.1).normalized()).toRotationMatrix(),
    {0.02, -0.01, 0.03});

// The extrinsic the World believes: the truth turned by 2°.
Pose3d believedExtrinsic()
{
    // Multiplied on the right of the true rotation, this error leaves angleBetweenDeg between
    // truth and belief at 2°. The translation stays the true one.
    const Eigen::Matrix3d error =
        Eigen::AngleAxisd(2.0 * M_PI / 180.0, Eigen::Vector3d(1.0, -0.4, 0.6).normalized())
            .toRotationMatrix();
    return poseOf(rotationOf(kTrueExtrinsic) * error, Eigen::Vector3d(0.02, -0.01, 0.03));
}

// The defaults put 301 frames between 101 s and 111 s: 20 keyframe gaps of 15 frames at the plan's
// 30 frames per second. The samples run from 100 s to about 112 s and so reach past the frames on
// both sides, which leaves room to shift them by an offset.
struct Scene {
    double startTime = 101.0;     // first frame
    int framesPerKeyframe = 15;
    int keyframes = 21;
    double timeOffset = kTrueOffset;
    double gyroBias = 0.01;       // on each axis
    double imuRate = 400.0;
    double duration = 12.0;       // of the samples, from 100 s on
    size_t gyroSamples = 0;       // keep only the first ones (0: all)
    bool samplesInChain = true;   // else all samples are the World's pending ones
    bool still = false;           // no rotation at all
    bool nanGyroscope = false;
    Pose3d extrinsic = kTrueExtrinsic;
};

// A World whose live session's chain holds the generator's camera poses (a keyframe every
// framesPerKeyframe frames) and whose samples are split between the chain and the pending ones.
std::unique_ptr<World> worldFor(const Scene& scene)
{
    VisualInertialSettings settings;
    settings.duration = scene.duration;
    settings.imuRate = scene.imuRate;
    // The motion is generated with the true extrinsic whatever the scene says; scene.extrinsic
    // only becomes what the World believes further down, so a wrong belief does not alter the
    // samples.
    settings.imuFromCamera = kTrueExtrinsic;
    settings.timeOffset = scene.timeOffset;
    for (int k = 0; k < 3; ++k) {
        settings.gyroBias[k] = scene.gyroBias;
        if (scene.still)
            settings.swingAmplitude[k] = 0.0;
    }
    const VisualInertialGenerator generator(settings);

    bv::slam::IMUData samples;
    samples.gyroscope = generator.gyroscope();
    samples.accelerometer = generator.accelerometer();
    // Both streams are cut to the same length because the split below reads the accelerometer at
    // the gyroscope's index.
    if (scene.gyroSamples > 0) {
        samples.gyroscope.resize(scene.gyroSamples);
        samples.accelerometer.resize(scene.gyroSamples);
    }
    // Only the rates turn NaN; the timestamps stay usable for sorting the samples into chain and
    // pending ones.
    if (scene.nanGyroscope)
        for (ImuEventValues& s : samples.gyroscope)
            s.x = s.y = s.z = std::numeric_limits<double>::quiet_NaN();

    imutest::SegmentPlan plan;
    plan.key = kOffsetSession;
    plan.startTime = scene.startTime;
    plan.framesPerKeyframe = scene.framesPerKeyframe;
    plan.keyframes = scene.keyframes;
    // Captures plan and generator by reference, which holds because Segment calls it only inside
    // its constructor, while both are alive.
    plan.trackedPose = [&](int f) { return generator.cameraPoseAt(imutest::Segment::timeOf(f, plan)); };
    // The builder consumes its own copy, so samples is still complete for the split below.
    imutest::Segment segment(plan, scene.samplesInChain ? samples : bv::slam::IMUData());

    bv::SparseConfig config;
    auto world = std::make_unique<World>(config);
    world->sessionId = kOffsetSession;
    world->sessionStates[kOffsetSession];
    world->map = std::move(segment.map);
    world->imuChains[kOffsetSession] = std::make_shared<bv::slam::ImuIntervalChain>(std::move(segment.chain));
    world->inertialState.imuFromColor = scene.extrinsic;
    // The samples after the last keyframe wait as the pending ones.
    const double last = segment.frameTimes.back();
    for (size_t k = 0; k < samples.gyroscope.size(); ++k) {
        // A sample exactly at the last frame's time counts as pending. In the default scene those
        // before 100.9 s end up in neither place, since the builder erases what lies more than 0.1
        // s before the first frame.
        if (scene.samplesInChain && samples.gyroscope[k].correctedTimestamp < last)
            continue;
        world->imuSamples.push_back(samples.gyroscope[k]);
        world->imuSamplesAux.push_back(samples.accelerometer[k]);
    }
    return world;
}

// The registry's updated IMU record set to a recognisable value.
DeviceCalibrationRecord sentinelRecord()
{
    // Slot 5, kind 1 and refined true all differ from the slot 2, kind 2 and refined false that
    // publishing writes, so a later read shows whether the record was replaced.
    DeviceCalibrationRecord record;
    record.slot = 5;
    record.kind = 1;
    record.firstPose = Pose3f::identity();
    record.refined = true;
    DeviceCalibrationRegistry::instance().setUpdatedImuExtrinsics(record);
    return record;
}

DeviceCalibrationRecord updatedRecord()
{
    DeviceCalibrationRecord record;
    DeviceCalibrationRegistry::instance().updatedImuExtrinsics(&record);
    return record;
}

} // namespace

// The estimation publishes the refined extrinsics as the registry's updated IMU record.
class ImuTimeOffset : public ::testing::Test
{
protected:
    // GoogleTest builds a new fixture for each test, so one scope spans exactly one test body.
    kvtest::CalibrationRegistryScope m_registry;
};

TEST_F(ImuTimeOffset, StageSettlesThenRestampsEverySample)
{
    const Scene scene;
    auto world = worldFor(scene);
    bv::SparseConfig config;
    std::vector<double> before;
    // Gathers the stamps interval by interval, then the pending ones. The comparison at the end
    // goes by index, so it also demands that re-stamping returns the samples in this order.
    for (const auto& interval : world->imuChains[kOffsetSession]->intervals())
        for (const ImuEventValues& s : interval->samples().gyroscope)
            before.push_back(s.correctedTimestamp);
    const size_t chainSamples = before.size();
    for (const ImuEventValues& s : world->imuSamples)
        before.push_back(s.correctedTimestamp);
    ASSERT_GT(chainSamples, 3000u);
    world->imuChains[kOffsetSession]->intervals().front()->setCachedPreintegration({});

    // The first call only records an estimate; the second, on the same data, accepts it as
    // converged, and only then are samples moved.
    EXPECT_EQ(bv::slam::updateImuTimeOffset(config, *world), bv::slam::kOffsetStageNotSettled);
    const bv::slam::TimeOffsetState first = world->liveTimeOffset();
    EXPECT_FALSE(first.converged);
    EXPECT_NEAR(first.offset, kTrueOffset, 0.0003);
    EXPECT_EQ(world->imuSamples.size(), before.size() - chainSamples); // nothing moved yet

    EXPECT_EQ(bv::slam::updateImuTimeOffset(config, *world), 0.0);
    const bv::slam::TimeOffsetState settled = world->liveTimeOffset();
    EXPECT_TRUE(settled.converged);
    EXPECT_NEAR(settled.offset, kTrueOffset, 0.0003);

    // Settling takes the samples out of the intervals and back to the pending list, so no interval
    // may keep a preintegration computed with the old stamps.
    for (const auto& interval : world->imuChains[kOffsetSession]->intervals()) {
        EXPECT_TRUE(interval->samples().empty());
        EXPECT_EQ(interval->cachedPreintegration(), nullptr);
    }
    ASSERT_EQ(world->imuSamples.size(), before.size());
    ASSERT_EQ(world->imuSamplesAux.size(), before.size());
    for (size_t k = 0; k < before.size(); ++k) {
        for (const ImuEventValues* s : {&world->imuSamples[k], &world->imuSamplesAux[k]}) {
            // Exact equality is right because both sides subtract the same double from the same
            // stamp: with an offset of 0.012 a sample at 105.000 moves to 104.988. The zero offset
            // field shows that the shift lives in the timestamps alone.
            ASSERT_EQ(s->correctedTimestamp, before[k] - settled.offset) << k;
            ASSERT_EQ(s->deviceTimestamp, before[k] - settled.offset) << k;
            ASSERT_EQ(s->offset, 0.0) << k;
        }
    }
}

TEST_F(ImuTimeOffset, ReportModeFitsTheExtrinsicAndBiasAndPublishes)
{
    Scene scene;
    scene.extrinsic = believedExtrinsic();
    auto world = worldFor(scene);
    bv::SparseConfig config;
    config.imuCalibrationReportMode = true;
    // Planted first, so the slot, kind and refined checks at the end pass only if the estimation
    // wrote a new record.
    sentinelRecord();

    EXPECT_EQ(bv::slam::updateImuTimeOffset(config, *world), 0.0);
    const ImuCalibrationReport& report = world->liveTimeOffsetEstimate();
    // The offset is chosen before the rotation is fitted: under this coning motion the believed
    // extrinsic's 2° error shifts the best match by about 2 ms.
    EXPECT_NEAR(report.offset, kTrueOffset, 0.003);
    EXPECT_LT(angleBetweenDeg(rotationOf(report.imuFromColor), rotationOf(kTrueExtrinsic)), 0.2);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(report.gyroBias[k], scene.gyroBias, 1e-3) << k;
        EXPECT_NEAR(report.rateScales[k], 1.0, 0.01) << k;
        // An axis that hardly turned would give its rate scale nothing to fit, so the motion has
        // to exceed 5°/s on each of the three.
        EXPECT_GT(report.maxCameraRateDeg[k], 5.0) << k;
        EXPECT_GT(report.maxGyroRateDeg[k], 5.0) << k;
    }
    EXPECT_FALSE(world->liveTimeOffset().converged); // the stage's own state is not touched
    EXPECT_TRUE(std::isnan(world->liveTimeOffset().offset));

    const DeviceCalibrationRecord record = updatedRecord();
    EXPECT_EQ(record.slot, 2);
    EXPECT_EQ(record.kind, 2);
    EXPECT_TRUE(record.secondPose.hasNaN());
    EXPECT_FALSE(record.refined);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(record.firstPose.m[i], report.imuFromColor.m[i]);
}

TEST_F(ImuTimeOffset, ExactExtrinsicIsPublishedUnchanged)
{
    Scene scene;
    scene.extrinsic = kTrueExtrinsic;
    scene.timeOffset = 0.0;
    scene.gyroBias = 0.0;
    auto world = worldFor(scene);
    ImuCalibrationReport report;
    // Called with the rotation fit on and the next flag off: bias and rate scales are then left
    // NaN, while the extrinsic is still fitted and published. With no offset or bias in the
    // samples and a true belief there is nothing to correct, so each value may differ by 2e-4 at
    // most.
    ASSERT_TRUE(bv::slam::estimateImuTimeOffset(*world, true, false, report));
    EXPECT_TRUE(std::isnan(report.gyroBias[0]));
    EXPECT_TRUE(std::isnan(report.rateScales[0]));
    const Pose3f expected = kTrueExtrinsic.toFloat();
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(report.imuFromColor.m[i], expected.m[i], 2e-4) << i;
    const DeviceCalibrationRecord record = updatedRecord();
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(record.firstPose.m[i], report.imuFromColor.m[i]);
}

TEST_F(ImuTimeOffset, EstimationRefusesTooLittleOrDegenerateData)
{
    struct Case {
        const char* name;
        Scene scene;
        bool expected;
    };
    // Cases start from samples that are all pending, at 100 Hz, and change only what they probe.
    // The base has about 1200 samples and 9 gaps of 15 frames, 135 differences, and so clears both
    // limits tested below.
    auto scene = [](auto change) {
        Scene s;
        s.samplesInChain = false;
        s.timeOffset = 0.0;
        s.imuRate = 100.0;
        s.keyframes = 10;
        change(s);
        return s;
    };
    // The first two pairs sit on either side of a limit. 500 samples at 100 Hz end near 105 s, so
    // the start moves to 100.2 s to keep the last frame, at 104.7 s, within them; 499 still cover
    // it, which leaves the count to decide. Gaps times spacing gives 10 · 10 = 100 differences
    // against 9 · 11 = 99.
    const Case cases[] = {
        {"500 gyroscope samples", scene([](Scene& s) { s.gyroSamples = 500; s.startTime = 100.2; }), true},
        {"499 gyroscope samples", scene([](Scene& s) { s.gyroSamples = 499; s.startTime = 100.2; }), false},
        // 101 frames, all keyframes of the chain: 100 rate pairs per candidate.
        {"100 differences", scene([](Scene& s) { s.framesPerKeyframe = 10; s.keyframes = 11; }), true},
        {"99 differences", scene([](Scene& s) { s.framesPerKeyframe = 11; s.keyframes = 10; }), false},
        {"three keyframes", scene([](Scene& s) { s.keyframes = 3; }), false},
        {"no motion", scene([](Scene& s) { s.still = true; s.gyroBias = 0.0; }), false},
        {"NaN gyroscope", scene([](Scene& s) { s.nanGyroscope = true; }), false},
        {"unknown extrinsic", scene([](Scene& s) { s.extrinsic = Pose3d(); }), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto world = worldFor(c.scene);
        sentinelRecord();
        ImuCalibrationReport report;
        // An arbitrary mark that a refused estimation must leave and a successful one overwrites;
        // the sentinel does the same for the registry.
        report.offset = 123.0;
        const bool estimated = bv::slam::estimateImuTimeOffset(*world, false, false, report);
        EXPECT_EQ(estimated, c.expected);
        if (estimated) {
            // Short, slow scenes: the coarse grid's neighbourhood of the truth.
            EXPECT_NEAR(report.offset, 0.0, 0.005);
            EXPECT_TRUE(report.imuFromColor.hasNaN()); // no rotation fit, nothing published
        } else {
            EXPECT_EQ(report.offset, 123.0);
            EXPECT_TRUE(std::isnan(report.maxCameraRateDeg[0]));
        }
        // Holds for both outcomes: with the fit flag false, even a successful estimate leaves the
        // registry alone.
        EXPECT_EQ(updatedRecord().slot, 5);
    }
}

TEST_F(ImuTimeOffset, FailedStageLeavesTheSamplesAndReportsNaN)
{
    Scene scene;
    scene.still = true;
    auto world = worldFor(scene);
    const size_t pending = world->imuSamples.size();
    bv::SparseConfig config;
    // A settled stage returns 0.0 as well, so the return value alone does not tell a failure; the
    // NaN offset in the state does.
    EXPECT_EQ(bv::slam::updateImuTimeOffset(config, *world), 0.0);
    EXPECT_TRUE(std::isnan(world->liveTimeOffset().offset));
    EXPECT_FALSE(world->liveTimeOffset().converged);
    // Settling would have brought the chain's samples in here and raised the count.
    EXPECT_EQ(world->imuSamples.size(), pending);
}

TEST_F(ImuTimeOffset, MissingChainRaises)
{
    auto world = worldFor(Scene());
    // The session stays live but has no chain. Unlike thin data, which makes the estimation return
    // false, this breaks a precondition, and both entry points throw.
    world->imuChains.clear();
    bv::slam::GyroRateEstimator estimator;
    EXPECT_THROW(bv::slam::estimateGyroRates(*world, estimator), std::out_of_range);
    ImuCalibrationReport report;
    EXPECT_THROW(bv::slam::estimateImuTimeOffset(*world, false, false, report), std::out_of_range);
}
