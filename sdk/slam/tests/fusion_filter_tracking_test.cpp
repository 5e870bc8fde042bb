// The fusion filter end to end on a simulated device: ten seconds of 6-DoF motion with 200 Hz
// IMU streams, vision poses at 30 Hz with one 0.3 s gap, and queries at 500 Hz, all in lock-step.
// Noise-free it follows the truth within a millimetre; with sensor noise and biases it beats the
// vision poses it is given and carries the pose through the gap far better than constant
// velocity; the 24-value state moves a wrong camera-to-IMU transform toward the true one; and the
// results do not depend on the threads that deliver the IMU events.

#include "FusionFilterRig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace fusion_tracking_test {

using fusiontest::FusionFilterRig;

constexpr double kStart = 100.0;
constexpr double kDuration = 10.0;
constexpr double kFrameRate = 30.0;
constexpr double kQueryStep = 0.002; // 500 Hz
constexpr double kWarmUp = 1.0;      // seconds before errors count
constexpr double kGapStart = 6.0;    // seconds after the start
constexpr double kGapLength = 0.3;
// Time from a frame to its tracked pose: the IMU samples then cover the frame time.
constexpr double kTrackingLatency = 0.01;

struct Noise {
    double gyroSigma = 0.0;   // rad/s
    double gyroBias = 0.0;    // rad/s per axis
    double accelSigmaG = 0.0; // g
    double accelBiasG = 0.0;  // g per axis
    double rotationSigma = 0.0;
    double translationSigma = 0.0;
};

// What one run gave.
struct SimulationRun {
    std::vector<Pose3d> queried;   // the 500 Hz answers
    std::vector<double> queryTimes;
    double maxError = 0.0;         // position, after the warm-up, outside the gap
    double rmsError = 0.0;
    double visionRms = 0.0;        // of the vision poses handed over
    double maxGapError = 0.0;      // fused, inside the gap
    double maxConstantVelocityGapError = 0.0;
};

bool inGap(double t) { return t > kStart + kGapStart && t < kStart + kGapStart + kGapLength; }

// Frame times: 30 Hz from 50 ms after the start, none inside the gap.
std::vector<double> frameTimes()
{
    std::vector<double> times;
    for (int i = 0;; ++i) {
        const double t = kStart + 0.05 + i / kFrameRate;
        if (t > kStart + kDuration)
            break;
        if (!inGap(t))
            times.push_back(t);
    }
    return times;
}

kvtest::ImuFixtureSettings motion(const Noise& noise)
{
    kvtest::ImuFixtureSettings s = fusiontest::swayingMotion(kDuration);
    s.gyroNoise = noise.gyroSigma;
    s.accelNoise = noise.accelSigmaG;
    for (int i = 0; i < 3; ++i)
        s.gyroBias[i] = noise.gyroBias * (i == 1 ? -1.0 : 1.0);
    s.seed = 7;
    return s;
}

// Runs the lock-step simulation on rig: vision poses (noisy when asked) at the frame times and
// blended queries every 2 ms.
SimulationRun simulate(FusionFilterRig& rig, const Noise& noise)
{
    for (int i = 0; i < 3; ++i)
        rig.accelBiasG[i] = noise.accelBiasG * (i == 2 ? -1.0 : 1.0);
    const double rotationSigma = std::max(noise.rotationSigma, 1e-3);
    const double translationSigma = std::max(noise.translationSigma, 1e-3);
    std::mt19937 random(11);
    const std::vector<double> frames = frameTimes();
    size_t nextFrame = 0;
    SimulationRun run;
    double squared = 0.0, visionSquared = 0.0;
    int counted = 0, visionCounted = 0;
    Pose3d lastVision, previousVision;
    double lastVisionTime = NAN, previousVisionTime = NAN;
    const int queries = static_cast<int>(kDuration / kQueryStep);
    for (int k = 1; k <= queries; ++k) {
        const double tq = kStart + k * kQueryStep;
        // A pose reaches the filter kTrackingLatency after its frame, when the IMU has moved on.
        while (nextFrame < frames.size() && frames[nextFrame] + kTrackingLatency <= tq) {
            const double tf = frames[nextFrame++];
            rig.feedUntil(tf + kTrackingLatency);
            bv::VisionPoseMeasurement m = rig.visionAt(tf, rotationSigma, translationSigma);
            if (noise.translationSigma > 0.0)
                m.pose = fusiontest::noisyPose(m.pose, random, noise.rotationSigma, noise.translationSigma);
            EXPECT_EQ(rig.filter->addVisionPose(m), 0) << tf;
            if (tf > kStart + kWarmUp) {
                visionSquared += std::pow(fusiontest::positionError(m.pose, rig.truthAt(tf)), 2);
                ++visionCounted;
            }
            previousVision = lastVision;
            previousVisionTime = lastVisionTime;
            lastVision = m.pose;
            lastVisionTime = tf;
        }
        rig.feedUntil(tq);
        bv::FusionQueryState answer;
        const int code = rig.filter->predictedPoseAtTime(bv::StateQuery{tq, true, NAN}, answer);
        EXPECT_EQ(code >= 0, nextFrame > 0) << tq; // −1 before the first pose only
        const Pose3d pose = answer.pose.toPose3d();
        run.queried.push_back(pose);
        run.queryTimes.push_back(tq);
        if (tq <= kStart + kWarmUp)
            continue;
        const double error = fusiontest::positionError(pose, rig.truthAt(tq));
        if (inGap(tq)) {
            run.maxGapError = std::max(run.maxGapError, error);
            // Constant velocity from the last two vision poses.
            Pose3d extrapolated = lastVision;
            for (int i = 9; i < 12; ++i)
                extrapolated.m[i] += (lastVision.m[i] - previousVision.m[i]) / (lastVisionTime - previousVisionTime) *
                                     (tq - lastVisionTime);
            run.maxConstantVelocityGapError = std::max(run.maxConstantVelocityGapError,
                                                       fusiontest::positionError(extrapolated, rig.truthAt(tq)));
            continue;
        }
        run.maxError = std::max(run.maxError, error);
        squared += error * error;
        ++counted;
    }
    run.rmsError = std::sqrt(squared / counted);
    run.visionRms = std::sqrt(visionSquared / visionCounted);
    return run;
}

TEST(FusionFilterTracking, NoiseFreeInputsStayWithinAMillimetre)
{
    for (const bool estimateExtrinsics : {false, true}) {
        FusionFilterRig rig(motion(Noise()), fusiontest::leverCameraToImu(), estimateExtrinsics);
        const SimulationRun run = simulate(rig, Noise());
        EXPECT_LT(run.maxError, 1e-3) << "24 values: " << estimateExtrinsics;
        EXPECT_LT(run.maxGapError, 1e-3) << "24 values: " << estimateExtrinsics;
    }
}

TEST(FusionFilterTracking, NoisyInputsBeatTheVisionPosesAndConstantVelocity)
{
    Noise noise;
    noise.gyroSigma = 0.005;
    noise.gyroBias = 0.01;
    noise.accelSigmaG = 0.002;
    noise.accelBiasG = 0.002;
    noise.rotationSigma = 0.5 * M_PI / 180.0;
    noise.translationSigma = 0.005;
    FusionFilterRig rig(motion(noise), fusiontest::leverCameraToImu());
    const SimulationRun run = simulate(rig, noise);
    EXPECT_LT(run.rmsError, run.visionRms);
    EXPECT_GT(run.visionRms, 0.005); // three axes of 5 mm
    EXPECT_LT(run.maxGapError, 0.25 * run.maxConstantVelocityGapError);
    // The gyroscope bias was learnt.
    bv::TrackerPoseState s;
    rig.filter->latestState(s);
    EXPECT_NEAR(s.gyroBias[0], 0.01, 0.004);
    EXPECT_NEAR(s.gyroBias[1], -0.01, 0.004);
    EXPECT_NEAR(s.gyroBias[2], 0.01, 0.004);
}

TEST(FusionFilterTracking, EstimatedExtrinsicsMoveTowardTheTruth)
{
    // Configured 2 cm and 1 degree off the true transform.
    const Pose3d truth = fusiontest::leverCameraToImu();
    const BVVector4<double> q = quaternionFromRotationVector3d({0.0, M_PI / 180.0, 0.0});
    const Pose3d offset = Pose3d::fromRotationAndTranslation(rotationMatrixFromQuaternion3d(q), {0.0, 0.0, 0.0});
    Pose3d configured = truth * offset;
    configured.m[9] += 0.02;
    FusionFilterRig rig(motion(Noise()), truth, true);
    rig.filter->setCameraToImu(configured, true);
    simulate(rig, Noise());

    Pose3d estimate;
    rig.filter->currentCameraToImu(estimate);
    const double startTranslation = fusiontest::positionError(configured, truth);
    const double startRotation = fusiontest::rotationError(configured, truth);
    EXPECT_LT(fusiontest::positionError(estimate, truth), 0.5 * startTranslation);
    EXPECT_LT(fusiontest::rotationError(estimate, truth), 0.5 * startRotation);
    double translationSigma[3], rotationSigmaDeg[3];
    rig.filter->currentCameraToImuWithDeviation(estimate, translationSigma, rotationSigmaDeg);
    for (int i = 0; i < 3; ++i) {
        EXPECT_LT(translationSigma[i], 0.05);
        EXPECT_LT(rotationSigmaDeg[i], 1.5);
    }
}

// Delivers each event on the gyroscope's or the accelerometer's own thread and waits until it is
// in: the order stays that of the fixture, only the threads change.
class LockStepIntake
{
public:
    explicit LockStepIntake(bv::ImuFusionFilter& filter)
        : m_filter(filter)
        , m_gyroThread([this] { serve(kvtest::ImuFixture::Gyroscope); })
        , m_accelThread([this] { serve(kvtest::ImuFixture::Accelerometer); })
    {
    }

    ~LockStepIntake()
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        m_gyroThread.join();
        m_accelThread.join();
    }

    void deliver(const kvtest::ImuFixture::Event& e)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        m_event = e;
        m_pending = true;
        m_changed.notify_all();
        m_changed.wait(hold, [this] { return !m_pending; });
    }

private:
    void serve(kvtest::ImuFixture::Kind kind)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        for (;;) {
            m_changed.wait(hold, [&] { return m_stop || (m_pending && m_event.kind == kind); });
            if (m_stop)
                return;
            FusionFilterRig::handOver(m_filter, m_event);
            m_pending = false;
            m_changed.notify_all();
        }
    }

    bv::ImuFusionFilter& m_filter;
    std::mutex m_lock;
    std::condition_variable m_changed;
    kvtest::ImuFixture::Event m_event{};
    bool m_pending = false;
    bool m_stop = false;
    std::thread m_gyroThread;
    std::thread m_accelThread;
};

TEST(FusionFilterTracking, LockStepRunsRepeatExactlyWhateverThreadDelivers)
{
    Noise noise;
    noise.gyroSigma = 0.005;
    noise.gyroBias = 0.01;
    noise.accelSigmaG = 0.002;
    noise.rotationSigma = 0.005;
    noise.translationSigma = 0.005;
    FusionFilterRig single(motion(noise), fusiontest::leverCameraToImu(), true);
    const SimulationRun a = simulate(single, noise);

    FusionFilterRig threaded(motion(noise), fusiontest::leverCameraToImu(), true);
    SimulationRun b;
    {
        LockStepIntake intake(*threaded.filter);
        threaded.deliver = [&intake](const kvtest::ImuFixture::Event& e) { intake.deliver(e); };
        b = simulate(threaded, noise);
    }
    ASSERT_EQ(a.queried.size(), b.queried.size());
    for (size_t i = 0; i < a.queried.size(); ++i)
        ASSERT_EQ(std::memcmp(a.queried[i].m, b.queried[i].m, sizeof a.queried[i].m), 0) << a.queryTimes[i];
    bv::TrackerPoseState sa, sb;
    single.filter->latestState(sa);
    threaded.filter->latestState(sb);
    EXPECT_EQ(std::memcmp(sa.attitude, sb.attitude, sizeof sa.attitude), 0);
    EXPECT_EQ(std::memcmp(sa.accelBias, sb.accelBias, sizeof sa.accelBias), 0);
}

// Free-running intake: each stream on its own thread, as fast as it goes, while the tracking
// thread updates and queries as soon as the IMU has passed each frame. No order is imposed
// between the threads, so only what holds in every interleaving is checked (and the race checker
// watches the rest).
TEST(FusionFilterTracking, FreeRunningIntakeLeavesUpdatesAndQueriesConsistent)
{
    FusionFilterRig rig(motion(Noise()), fusiontest::leverCameraToImu());
    const auto& events = rig.fixture.events();
    std::atomic<double> gyroReached{0.0}, accelReached{0.0};
    auto intake = [&](kvtest::ImuFixture::Kind kind, std::atomic<double>& reached) {
        for (const kvtest::ImuFixture::Event& e : events) {
            if (e.kind != kind)
                continue;
            FusionFilterRig::handOver(*rig.filter, e);
            reached = e.time;
        }
        reached = std::numeric_limits<double>::infinity();
    };
    std::thread gyro(intake, kvtest::ImuFixture::Gyroscope, std::ref(gyroReached));
    std::thread accel(intake, kvtest::ImuFixture::Accelerometer, std::ref(accelReached));
    int applied = 0;
    for (double tf : frameTimes()) {
        if (tf > kStart + 3.0)
            break;
        while (std::min(gyroReached.load(), accelReached.load()) < tf + kTrackingLatency)
            std::this_thread::yield();
        applied += rig.filter->addVisionPose(rig.visionAt(tf)) == 0 ? 1 : 0;
        bv::FusionQueryState answer;
        EXPECT_GE(rig.filter->predictedPoseAtTime(bv::StateQuery{tf + 0.005, true, NAN}, answer), 0) << tf;
        EXPECT_FALSE(answer.pose.hasNaN()) << tf;
    }
    gyro.join();
    accel.join();
    EXPECT_GT(applied, 80);
    const std::vector<bv::TrackerPoseState> states = rig.filter->statesSnapshot();
    for (size_t i = 1; i < states.size(); ++i)
        EXPECT_LT(states[i].time, states[i - 1].time);
    const std::vector<bv::ImuSample> samples = rig.filter->samplesSnapshot();
    for (size_t i = 1; i < samples.size(); ++i)
        ASSERT_LE(samples[i - 1].time, samples[i].time) << i;
}

} // namespace fusion_tracking_test
