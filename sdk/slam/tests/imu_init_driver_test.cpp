// The visual-inertial initialisation's attempt: its five outcomes, when it is due, its acceptance
// (condition number, confidence, deadline), what it writes to the live session and the World, and
// the progress figure. The scenes come from the visual-inertial generator: every camera frame a
// keyframe of a map in map units, all samples pending in the World.

#include "slam/inertial/ImuInitDriver.h"
#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include "base/geometry/Rotations.h"

#include "imu_init_fixture.h"
#include "imu_segment_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::ImuInitOutcome;
using bv::slam::World;
using imuinit::angleBetween;
using imuinit::vectorOf;
using kvtest::VisualInertialGenerator;
using kvtest::VisualInertialSettings;

constexpr uint64_t kDriverSession = 1;
constexpr double kSpacing = 0.4;
// Map units per metre, so the solve should find the inverse: 1 / 0.37 ≈ 2.703 metres per map unit.
// The tests therefore compare scale * kMapScale with 1.
constexpr double kMapScale = 0.37;
constexpr double kDegree = M_PI / 180.0;
constexpr double kGyroBias = 0.01;
const Eigen::Vector3d kAccelBias(0.05, -0.03, 0.08);
// NaN marks a prior as absent. A complete prior takes the place of the gyroscope fit, as
// GyroscopeOnlyAttempts checks.
const double kNoPrior[3] = {NAN, NAN, NAN};

VisualInertialSettings sceneSettings(double duration)
{
    VisualInertialSettings s;
    s.duration = duration;
    s.cameraRate = 10.0;
    // The tests here use only the generator's poses, frame times and inertial samples, so the
    // scene needs no landmarks.
    s.pointCount = 0;
    s.segmentCount = 0;
    s.mapScale = kMapScale;
    // A unit vector (0.25 + 0.75 = 1) tilted 30° from +y. The tilt gives the gravity alignment a
    // real turn to make; with gravity already along +y, a commit that skipped the turn would go
    // unnoticed.
    s.gravityDirection[0] = 0.5;
    s.gravityDirection[1] = std::sqrt(3.0) / 2.0;
    s.gravityDirection[2] = 0.0;
    for (int i = 0; i < 3; ++i) {
        s.gyroBias[i] = kGyroBias;
        s.accelBias[i] = kAccelBias[i];
    }
    s.gyroNoise = 0.0;
    s.accelNoise = 0.0;
    // The camera is turned against the sensor but has no lever arm, because an offset in metres
    // would not shrink with the map's scale.
    s.imuFromCamera = Pose3d::fromRotationAndTranslation(
        rotationMatrixFromQuaternion3d(
            quaternionFromAngleAxis(0.4, BVVector3<double>{0.0, 1.0, 0.2})),
        {0.0, 0.0, 0.0});
    s.seed = 5;
    return s;
}

// The gyroscope-rate fit, replaced by the truth it would find.
bool trueGyroBias(World&, const bv::slam::IMUData&, bv::slam::GyroBiasEstimate& estimate)
{
    // The samples and the World are ignored, so errors in the estimates come from the later solves
    // and not from this fit.
    estimate.gyroBias = {kGyroBias, kGyroBias, kGyroBias};
    estimate.minCount = 1000;
    return true;
}

// A World over the generator's frames: keyframes are added one by one, each closing a chain
// interval; the newest keyframe is the live frame.
struct DriverScene {
    VisualInertialGenerator generator;
    // Each attempt is handed this object again, so a test may change settings after the scene is
    // built and between attempts.
    bv::SparseConfig config;
    std::unique_ptr<World> world;
    // Shared with the World's imuChains, so intervals appended here are seen by the driver without
    // a further copy.
    std::shared_ptr<bv::slam::ImuIntervalChain> chain =
        std::make_shared<bv::slam::ImuIntervalChain>();
    std::vector<std::shared_ptr<Frame>> frames;

    explicit DriverScene(double duration = 20.0) : generator(sceneSettings(duration))
    {
        // Level 2 asks for the full estimation with gravity and scale. The tests lower it to 1 for
        // gyroscope only and to 0 for none.
        config.imuEstimationLevel() = 2;
        world = std::make_unique<World>(config);
        world->sessionId = kDriverSession;
        // The bare subscript creates the session's entry. Its biases and gravity start as NaN,
        // which the tests use to tell whether anything was written.
        world->sessionStates[kDriverSession];
        world->imuChains[kDriverSession] = chain;
        // The samples of the whole run are pending from the start, whichever keyframes have been
        // added so far.
        world->imuSamples = generator.gyroscope();
        world->imuSamplesAux = generator.accelerometer();
        world->inertialState.imuFromColor = sceneSettings(duration).imuFromCamera;
        world->liveFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
        world->previousFrameSlot = std::make_shared<bv::slam::LiveFrameSlot>();
    }
    // Adds the keyframes up to frame index last (frames every step-th camera frame).
    void addKeyframesUpTo(size_t last, size_t step = 1)
    {
        const auto& times = generator.frameTimes();
        for (size_t k = frames.empty() ? 0 : frames.size() * step; k <= last; k += step) {
            const FrameId id{kDriverSession, k};
            auto frame = imutest::makeFrame(id, times[k], generator.cameraPoses()[k]);
            world->map.insert(frame);
            // The first keyframe only starts the chain; each later one closes an interval from its
            // predecessor. Indices 0 to 50 at step 1 thus give 51 keyframes and 50 intervals.
            if (frames.empty())
                chain->start(id);
            else
                chain->append(std::make_shared<bv::slam::ImuInterval>(
                    frames.back()->id, id, times[k - step], times[k]));
            // The previous slot must take the old live frame before the live slot is overwritten;
            // in the other order both slots would hold the new frame.
            world->previousFrameSlot->frame = world->liveFrameSlot->frame;
            world->liveFrameSlot->frame = frame;
            frames.push_back(frame);
        }
    }
    // Holds for step 1 only, where the keyframe count equals the camera-frame count, and needs at
    // least one keyframe. The test with wider steps does not use it.
    double liveTime() const { return generator.frameTimes()[frames.size() - 1]; }

    // As the back end calls it, with the gyroscope fit replaced.
    ImuInitOutcome attempt(bool persist = true, bool defer = false, bool commit = true,
                           const double* gyroPrior = kNoPrior,
                           const double* accelPrior = kNoPrior, double spacing = kSpacing)
    {
        // initializeImu takes the accelerometer prior before the gyroscope's, the reverse of this
        // method's order. Both are const double*, so a swap would compile silently. The two
        // leading true flags request the full attempt; GyroscopeOnlyAttempts passes false for
        // both.
        return bv::slam::initializeImu(config, *world, frames.back(), true, true, persist,
                                       accelPrior, gyroPrior, spacing, true, defer, commit,
                                       trueGyroBias);
    }
    // A reference into the World, so a test can seed the state through it as well as read it.
    bv::slam::ImuBiases& liveState() { return world->sessionStates[kDriverSession].biases; }
    Eigen::Vector3d position(size_t index) const
    {
        // The pose array holds nine rotation values in columns, then the translation at 9 to 11.
        const Pose3d& p = frames[index]->pose;
        return {p.m[9], p.m[10], p.m[11]};
    }
};

bool sameBiases(const bv::slam::ImuBiases& a, const bv::slam::ImuBiases& b)
{
    // NaN compares unequal to itself, so two unset components are matched explicitly. Without
    // that, a state with unset gravity would differ from its own copy.
    auto same = [](const bv::slam::Vector3& x, const bv::slam::Vector3& y) {
        for (int i = 0; i < 3; ++i)
            if (!(x[i] == y[i] || (std::isnan(x[i]) && std::isnan(y[i]))))
                return false;
        return true;
    };
    return same(a.gyroBias, b.gyroBias) && same(a.accelBias, b.accelBias) &&
           same(a.gravity, b.gravity);
}

// Replays a live session: one keyframe is added, one attempt is made, and the loop stops at the
// first success. Each solver gets a fresh scene, because a commit moves the poses and changes the
// session.
TEST(ImuInitDriver, GrowingMapSucceedsOnceFourSecondsAreCoveredAndCommitsScaleAndGravity)
{
    for (bool joint : {false, true}) {
        DriverScene scene;
        scene.config.imuInitJointSolve = joint;
        scene.config.imuInitAlignGravity = true;
        // The acceptance gate is tested on its own below; this orbit's systems are conditioned
        // near 60 (refinements) and 190 (joint solve) while their estimates are already exact.
        scene.config.imuInitMaxConditionNumber = 1e3;
        const char* label = joint ? "joint solve" : "three refinements";
        ImuInitOutcome outcome = ImuInitOutcome::NotEnoughData;
        size_t last = 0;
        for (; last < 100 && outcome != ImuInitOutcome::Success; ++last) {
            scene.addKeyframesUpTo(last);
            outcome = scene.attempt();
            const auto& r = scene.world->inertialState.initResult;
            // An attempt that was not yet due leaves the previous attempt's block in place.
            const bool attempted = r.lastAttemptTime == scene.liveTime();
            // A gyroscope bias in the block shows that this attempt got past the first stage. If
            // it still lacked data, either the span was under four seconds or the gravity solve
            // had not run.
            if (outcome == ImuInitOutcome::NotEnoughData && attempted &&
                !std::isnan(r.gyroBias[0])) {
                ASSERT_TRUE(r.timeSpan < 4.0 || std::isnan(r.gravityInitial[0])) << label;
            }
            // Until success the only permitted outcome is too little data; a rejected or failed
            // solve on the way fails the test.
            if (outcome != ImuInitOutcome::Success) {
                ASSERT_EQ(outcome, ImuInitOutcome::NotEnoughData) << label << " at " << last;
            }
        }
        ASSERT_EQ(outcome, ImuInitOutcome::Success) << label;
        const auto& r = scene.world->inertialState.initResult;
        EXPECT_GE(r.timeSpan, 4.0) << label;
        // Success may come at most two spacings late, before 4.8 s. This leaves room for the span
        // growing by whole intervals and for attempts being 0.4 s apart.
        EXPECT_LT(r.timeSpan, 4.0 + 2 * kSpacing) << label;
        // One percent around 1 / 0.37 accepts scales from about 2.676 to 2.730.
        EXPECT_NEAR(r.scale * kMapScale, 1.0, 0.01) << label;
        EXPECT_LT((vectorOf(r.accelBias) - kAccelBias).cwiseAbs().maxCoeff(), 0.02) << label;

        // Committed: gravity along +y, distances times the scale.
        const auto& state = scene.liveState();
        EXPECT_LT((vectorOf(state.gravity) - Eigen::Vector3d(0, 9.81, 0)).norm(), 1e-9) << label;
        const size_t live = scene.frames.size() - 1;
        // The generator still holds the poses from before the commit, so they serve as the
        // reference for the frames' changed ones.
        const Eigen::Vector3d livePose = vectorOf(std::array<double, 3>{
            scene.generator.cameraPoses()[live].m[9], scene.generator.cameraPoses()[live].m[10],
            scene.generator.cameraPoses()[live].m[11]});
        // Scaled about the live frame, turned about the World's origin.
        EXPECT_NEAR(scene.position(live).norm(), livePose.norm(), 1e-9) << label;
        const Pose3d& firstBefore = scene.generator.cameraPoses()[0];
        const double before =
            (livePose - Eigen::Vector3d(firstBefore.m[9], firstBefore.m[10], firstBefore.m[11]))
                .norm();
        // A turn keeps distances, so the distance between first and live keyframe may change only
        // by the scale, about 2.7 times.
        EXPECT_NEAR((scene.position(live) - scene.position(0)).norm(), r.scale * before, 1e-9)
            << label;
        // The gravity the solve found, turned by the World's turn, is the truth's direction in
        // the new World: the turned true gravity points along +y within half a degree.
        const Eigen::Matrix3d turn =
            Eigen::Map<const Eigen::Matrix3d>(scene.frames[0]->pose.m) *
            Eigen::Map<const Eigen::Matrix3d>(firstBefore.m).transpose();
        // Scaling leaves rotations alone, so the first keyframe's new rotation times the transpose
        // of its old one is the World's turn by itself.
        EXPECT_LT(angleBetween(turn * scene.generator.gravity(), Eigen::Vector3d::UnitY()),
                  0.5 * kDegree)
            << label;
    }
}

TEST(ImuInitDriver, LevelZeroIsNotRelevantAndWritesNothing)
{
    DriverScene scene(6.0);
    scene.addKeyframesUpTo(50);
    // Five seconds of keyframes are present, so the level alone stops the attempt. The attempt
    // time stays NaN too: an irrelevant call does not count as an attempt.
    scene.config.imuEstimationLevel() = 0;
    EXPECT_EQ(scene.attempt(), ImuInitOutcome::NotRelevant);
    EXPECT_TRUE(std::isnan(scene.world->inertialState.initResult.lastAttemptTime));
    EXPECT_TRUE(std::isnan(scene.liveState().gyroBias[0]));
}

TEST(ImuInitDriver, AttemptsAreSpacedInFrameTime)
{
    DriverScene scene(6.0);
    scene.addKeyframesUpTo(50);
    // Bound by reference to the World's own block, so the values seeded below are what the driver
    // reads and overwrites.
    auto& r = scene.world->inertialState.initResult;
    const double t = scene.liveTime();
    // A spacing exactly representable in binary, so that the due time is exact.
    constexpr double kHalfSecond = 0.5;
    // With a spacing of 0.5 s, 0.3 s since the last attempt is too early and exactly 0.5 s is due,
    // so the limit itself counts.
    for (double since : {0.3, 0.5}) {
        r.lastAttemptTime = t - since;
        r.scale = 7.0; // stays only when the attempt does not start
        const ImuInitOutcome outcome =
            scene.attempt(true, false, true, kNoPrior, kNoPrior, kHalfSecond);
        if (since < kHalfSecond) {
            EXPECT_EQ(outcome, ImuInitOutcome::NotEnoughData);
            EXPECT_EQ(r.lastAttemptTime, t - since);
            EXPECT_EQ(r.scale, 7.0);
        } else {
            // Once due, the attempt stamps the live time and replaces the old scale. Its outcome
            // is left unchecked, since only the timing matters here.
            EXPECT_EQ(r.lastAttemptTime, t);
            EXPECT_NE(r.scale, 7.0);
        }
    }
}

struct GyroCase {
    const char* label;
    size_t gyroSamples;       // pending gyroscope samples kept
    bool prior;               // a complete gyroscope-bias prior
    double estimatedBias;     // of the gyroscope fit
    ImuInitOutcome expected;  // gyroscope-only attempt
};

TEST(ImuInitDriver, GyroscopeOnlyAttempts)
{
    const GyroCase cases[] = {
        {"99 samples", 99, false, kGyroBias, ImuInitOutcome::NotEnoughData},
        {"100 samples", 100, false, kGyroBias, ImuInitOutcome::Success},
        {"prior, no samples", 0, true, kGyroBias, ImuInitOutcome::Success},
        {"implausible bias", 100, false, 1.0, ImuInitOutcome::ConditionsNotMet},
    };
    const double prior[3] = {0.02, 0.0, -0.02};
    for (const GyroCase& c : cases) {
        DriverScene scene(6.0);
        scene.addKeyframesUpTo(40);
        // Cuts the pending gyroscope samples to the case's count; 99 and 100 lie on either side of
        // the required minimum.
        scene.world->imuSamples.resize(c.gyroSamples);
        bool estimatorCalled = false;
        const bv::slam::GyroBiasEstimator estimator =
            [&](World&, const bv::slam::IMUData&, bv::slam::GyroBiasEstimate& e) {
                estimatorCalled = true;
                e.gyroBias = {c.estimatedBias, 0.0, 0.0};
                e.minCount = 1000;
                return true;
            };
        // Called directly because attempt() fixes both the full-attempt flags and the estimator.
        const ImuInitOutcome outcome = bv::slam::initializeImu(
            scene.config, *scene.world, scene.frames.back(), false, false, true, kNoPrior,
            c.prior ? prior : kNoPrior, kSpacing, true, false, true, estimator);
        EXPECT_EQ(outcome, c.expected) << c.label;
        // The fit must run only without a prior and with enough samples. The implausible bias does
        // reach it, and is turned down although the estimator reported success.
        EXPECT_EQ(estimatorCalled, !c.prior && c.gyroSamples >= 100) << c.label;
        const auto& state = scene.liveState();
        if (outcome == ImuInitOutcome::Success) {
            EXPECT_EQ(state.gyroBias[0], c.prior ? prior[0] : c.estimatedBias) << c.label;
            // Success here writes the gyroscope bias alone; the accelerometer bias and gravity
            // stay unset.
            EXPECT_TRUE(std::isnan(state.accelBias[0]) && std::isnan(state.gravity[0]))
                << c.label;
        } else {
            EXPECT_TRUE(std::isnan(state.gyroBias[0])) << c.label;
        }
    }
}

TEST(ImuInitDriver, TooFewIntervalsOrSecondsAreNotEnoughData)
{
    // Keyframes every `step` frames at a spacing of the same length: three intervals over 9 s,
    // or four over 3.6 s.
    for (size_t step : {30u, 9u}) {
        DriverScene scene(12.0);
        // Step 30 takes frames 0, 30, 60 and 90: three intervals over 9 s. Step 9 takes frames 0
        // to 36: four intervals over 3.6 s. The first falls short in count, the second in time.
        scene.addKeyframesUpTo(step * (step == 30 ? 3 : 4), step);
        // Just under the keyframe spacing, so that rounding of the frame times cannot skip one.
        const double spacing = 0.1 * step - 1e-6;
        const double prior[3] = {kGyroBias, kGyroBias, kGyroBias};
        EXPECT_EQ(scene.attempt(true, false, true, prior, kNoPrior, spacing),
                  ImuInitOutcome::NotEnoughData)
            << step;
        const auto& r = scene.world->inertialState.initResult;
        EXPECT_TRUE(std::isnan(r.gravityInitial[0])) << step;
        // The span is reported even though the attempt ended before the gravity solve.
        EXPECT_NEAR(r.timeSpan, step == 30 ? 9.0 : 3.6, 1e-9) << step;
    }
}

TEST(ImuInitDriver, ClearedPersistenceRestoresTheLiveStateAfterEveryOutcome)
{
    DriverScene scene(6.0);
    scene.addKeyframesUpTo(55);
    // Differs from the 0.01 the fit returns, so a bias left behind by the attempt would show.
    scene.liveState().gyroBias = {0.001, 0.002, 0.003};
    const bv::slam::ImuBiases before = scene.liveState();
    for (double maxCondition : {1e9, 0.0}) {
        scene.config.imuInitMaxConditionNumber = maxCondition;
        // Both passes share one live frame. Without this reset the second attempt would not be due
        // and would return NotEnoughData.
        scene.world->inertialState.initResult.lastAttemptTime = NAN;
        const ImuInitOutcome outcome = scene.attempt(false);
        EXPECT_EQ(outcome, maxCondition > 1.0 ? ImuInitOutcome::Success
                                               : ImuInitOutcome::ConditionsNotMet);
        EXPECT_TRUE(sameBiases(scene.liveState(), before));
        // The commit flag is still true here, yet the map keeps its size: with persistence
        // cleared, even an accepted scale is not applied.
        EXPECT_NEAR((scene.position(55) - scene.position(0)).norm(),
                    (vectorOf(std::array<double, 3>{scene.generator.cameraPoses()[55].m[9],
                                                    scene.generator.cameraPoses()[55].m[10],
                                                    scene.generator.cameraPoses()[55].m[11]}) -
                     vectorOf(std::array<double, 3>{scene.generator.cameraPoses()[0].m[9],
                                                    scene.generator.cameraPoses()[0].m[10],
                                                    scene.generator.cameraPoses()[0].m[11]}))
                        .norm(),
                    1e-12);
    }
    // Too little data restores the state as well.
    scene.world->inertialState.initResult.lastAttemptTime = NAN;
    // The keyframes span 5.5 s, far below this minimum.
    scene.config.imuInitMinTimeSpan = 100.0;
    EXPECT_EQ(scene.attempt(false), ImuInitOutcome::NotEnoughData);
    EXPECT_TRUE(sameBiases(scene.liveState(), before));
}

struct AcceptanceCase {
    const char* label;
    bool confidence;
    double limit;   // the condition-number limit, or the bias half-width limit
    bool deadline;  // a deadline the live frame has reached
    bool defer;
    const double* accelPrior;
    ImuInitOutcome expected;
    // Kept apart from the outcome, because a deferred attempt succeeds without writing gravity or
    // scaling the map.
    bool committed;
};

TEST(ImuInitDriver, AcceptanceCommitAndDeadline)
{
    const double implausibleBias[3] = {5.0, 0.0, 0.0};
    const AcceptanceCase cases[] = {
        {"condition number passes", false, 1e9, false, false, kNoPrior, ImuInitOutcome::Success,
         true},
        {"condition number fails", false, 1.0, false, false, kNoPrior,
         ImuInitOutcome::ConditionsNotMet, false},
        {"confidence passes", true, 1.0, false, false, kNoPrior, ImuInitOutcome::Success, true},
        {"confidence fails", true, -1.0, false, false, kNoPrior, ImuInitOutcome::ConditionsNotMet,
         false},
        {"deadline forces", false, 0.0, true, false, kNoPrior, ImuInitOutcome::Success, true},
        {"deferred commit", false, 1e9, false, true, kNoPrior, ImuInitOutcome::Success, false},
        {"accepted state outside the limits", false, 1e9, false, false, implausibleBias,
         ImuInitOutcome::ConditionsNotMet, false},
    };
    for (const AcceptanceCase& c : cases) {
        DriverScene scene(6.0);
        scene.addKeyframesUpTo(55);
        scene.config.imuInitUseConfidenceTest = c.confidence;
        // The same limit goes to both tests, and the flag above picks the one that counts. A
        // condition number is at least 1, so a limit of 0 cannot be met and the success of
        // "deadline forces" comes from the deadline alone. Likewise no half-width is below -1.
        scene.config.imuInitMaxConditionNumber = c.limit;
        scene.config.imuInitMaxAccelBiasHalfWidth = c.limit;
        scene.config.imuInitMaxScaleHalfWidthPercent = c.confidence && c.limit > 0.0 ? 100.0 : 0.0;
        scene.config.imuInitDeadlineEnabled = c.deadline;
        // Set in every case, so the enabled flag decides whether it acts. A live frame exactly at
        // the deadline has reached it.
        scene.world->imuInitDeadline = scene.liveTime();
        // Taken before the attempt, because a commit rescales the frames' poses in place.
        const Eigen::Vector3d distanceBefore = scene.position(55) - scene.position(0);
        EXPECT_EQ(scene.attempt(true, c.defer, true, kNoPrior, c.accelPrior), c.expected)
            << c.label;
        EXPECT_EQ(scene.world->imuInitForced, c.deadline) << c.label;
        const auto& state = scene.liveState();
        EXPECT_EQ(!std::isnan(state.gravity[0]), c.committed) << c.label;
        // The gyroscope bias is kept even when the attempt is rejected or its commit deferred;
        // only gravity and scale wait for the commit.
        EXPECT_EQ(state.gyroBias[0], kGyroBias) << c.label;
        const double ratio = (scene.position(55) - scene.position(0)).norm() / distanceBefore.norm();
        if (c.committed)
            EXPECT_NEAR(ratio, scene.world->inertialState.initResult.scale, 1e-9) << c.label;
        else
            EXPECT_NEAR(ratio, 1.0, 1e-12) << c.label;
    }
}

TEST(ImuInitDriver, AnAttemptClearsThePreviousHalfWidths)
{
    DriverScene scene(6.0);
    scene.addKeyframesUpTo(20); // 2 s: too short to refine
    auto& r = scene.world->inertialState.initResult;
    // Zeros would read as perfectly certain estimates. This attempt ends before computing new
    // half-widths, so they must be reset to NaN at its start and not merely overwritten later.
    r.accelBiasHalfWidth = {0.0, 0.0, 0.0};
    r.scaleHalfWidth = 0.0;
    EXPECT_EQ(scene.attempt(), ImuInitOutcome::NotEnoughData);
    EXPECT_TRUE(std::isnan(r.accelBiasHalfWidth[0]) && std::isnan(r.scaleHalfWidth));
}

struct ProgressCase {
    const char* label;
    int32_t inputMode;
    int32_t level;
    bool deadlinePassed;
    bool byIntervals;
    bool confidence;
    double conditionNumber;
    double timeSpan;
    std::array<double, 3> halfWidths;
    double scaleHalfWidth;
    double expected;
};

TEST(ImuInitDriver, ProgressPercent)
{
    // Stands for a value no attempt has produced yet.
    const double n = NAN;
    // Condition limit 50 and start 350; half-width limits 0.1 and 10 %, starts 0.5 and 50 %.
    const ProgressCase cases[] = {
        {"another input", 2, 2, false, true, false, n, 0, {n, n, n}, n, 100.0},
        {"deadline passed", 1, 2, true, true, false, n, 0, {n, n, n}, n, 100.0},
        {"gyroscope only", 1, 1, false, true, false, n, 0, {n, n, n}, n, 0.0},
        {"three of six intervals", 1, 2, false, true, false, n, 0, {n, n, n}, n, 50.0},
        {"half the time span", 1, 2, false, false, false, n, 2.0, {n, n, n}, n, 12.5},
        {"condition 200", 1, 2, false, false, false, 200.0, 4, {n, n, n}, n, 62.5},
        {"half-widths halfway", 1, 2, false, false, true, 1.0, 4, {0.3, 0.1, 0.2}, 0.003, 62.5},
        {"NaN half-widths", 1, 2, false, false, true, 1.0, 4, {n, n, n}, n, 25.0},
    };
    // Without interval counting, the time span fills the first 25 percent and the quality the
    // other 75. Two of four seconds give 12.5. Condition 200 is (350 - 200) / 300 = 0.5 of the
    // way, so 25 + 37.5 = 62.5. The widest bias half-width, 0.3, is halfway from 0.5 to 0.1, and
    // the scale's 30 % halfway from 50 to 10, which gives 62.5 again.
    for (const ProgressCase& c : cases) {
        DriverScene scene(1.0);
        // Four keyframes make three intervals, half of the six that count as complete.
        scene.addKeyframesUpTo(3);
        scene.config.inputMode = c.inputMode;
        scene.config.imuEstimationLevel() = c.level;
        scene.config.imuInitDeadlineEnabled = true;
        // The deadline is enabled throughout; NaN keeps it from being reached, since comparisons
        // with NaN are false.
        scene.world->imuInitDeadline = c.deadlinePassed ? scene.liveTime() : n;
        scene.config.imuInitProgressByIntervals = c.byIntervals;
        scene.config.imuInitUseConfidenceTest = c.confidence;
        auto& r = scene.world->inertialState.initResult;
        // The result block is filled by hand and no attempt is run, so the figure depends on these
        // values alone.
        r.conditionNumber = c.conditionNumber;
        r.timeSpan = c.timeSpan;
        r.accelBiasHalfWidth = c.halfWidths;
        r.scaleHalfWidth = c.scaleHalfWidth;
        r.scale = 0.01; // a scale half-width of 0.003 is 30 %
        EXPECT_NEAR(bv::slam::imuInitProgressPercent(scene.config, *scene.world), c.expected,
                    1e-9)
            << c.label;
    }
    DriverScene scene(1.0);
    scene.addKeyframesUpTo(3);
    scene.config.imuEstimationLevel() = 2;
    scene.config.inputVariant = 8;
    EXPECT_EQ(bv::slam::imuInitProgressPercent(scene.config, *scene.world), 100.0);
    // No interval of none: a NaN figure reads as done.
    scene.config.inputVariant = 7;
    scene.config.imuInitProgressIntervals = 0;
    EXPECT_EQ(bv::slam::imuInitProgressPercent(scene.config, *scene.world), 100.0);
    // An empty chain turns three intervals out of none into none out of none, the undefined ratio.
    scene.world->imuChains[kDriverSession] = std::make_shared<bv::slam::ImuIntervalChain>();
    EXPECT_EQ(bv::slam::imuInitProgressPercent(scene.config, *scene.world), 100.0);
}

TEST(ImuInitDriver, OutcomeNames)
{
    // The names are looked up by number, so this pins the enumeration's values: reordering it
    // breaks the test. Numbers just outside 0 to 4 on either side give "Invalid".
    EXPECT_STREQ(bv::slam::imuInitOutcomeName(2), "ScaleAndGravityFailed");
    EXPECT_STREQ(bv::slam::imuInitOutcomeName(4), "Success");
    EXPECT_STREQ(bv::slam::imuInitOutcomeName(5), "Invalid");
    EXPECT_STREQ(bv::slam::imuInitOutcomeName(-1), "Invalid");
}

} // namespace
