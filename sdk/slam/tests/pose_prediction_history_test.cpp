// Pose queries between frames from the prediction history: which snapshot a query starts from,
// what the recording keeps, the integration through the buffered samples and the last-step turn
// beyond them, the caller's samples on a shifted clock, and recording on the World's queue while
// four threads query.

#include "slam/world/PosePredictionHistory.h"
#include "slam/world/WorldQueue.h"

#include "WorldTestGate.h"
#include "pose_prediction_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

using bv::slam::ImuBiases;
using bv::slam::ImuFrameTerms;
using bv::slam::PosePredictionHistory;
using bv::slam::PosePredictionQuery;
using bv::slam::PosePredictionRecord;
using bv::slam::PredictedState;
using predictiontest::angleBetween;
using predictiontest::distanceBetween;
using predictiontest::kRadiansPerDegree;
using predictiontest::Rig;

using bv::slam::kNaN;
// One millimetre, for predicted positions against the fixture's true motion.
constexpr double kPositionTolerance = 1e-3;
// 0.01 degree is about 1.75e-4 rad. It is tight enough to show a gyroscope bias left in the
// readings: 0.02 rad/s on three axes turns about 4.3e-4 rad in 12.3 ms.
constexpr double kAngleTolerance = 0.01 * kRadiansPerDegree;
// Times of the tests, seconds on the fixture's clock (it runs from 100 to 102).
constexpr double kBase = 100.5;

// Publishes the true state at t as the live frame's summary and records it.
void recordAt(PosePredictionHistory& history, Rig& rig, double t,
              const bv::slam::Vector3* velocity = nullptr)
{
    // The live frame's time is set before record() runs; the tests expect the snapshot to carry
    // this time.
    imutest::setFrameTime(*rig.live, t);
    // A new summary per call, so that one published earlier is not written to while something else
    // still holds it.
    auto summary = std::make_shared<bv::slam::FrameSummary>();
    summary->pose = rig.truePose(t);
    // A null velocity means the true one. The explicit pointer lets a test record a summary with
    // NaN in it.
    summary->sensorVelocity = velocity ? *velocity : rig.imuVelocity(t);
    rig.world->frameSummary = summary;
    // The two caller poses are told apart by their translation: the second has a different value
    // on each axis, so a test can recognise it by one element, such as m[10] == 2.
    history.record(*rig.world, Pose3f::identity(), Pose3f::fromTranslation(1.0f, 2.0f, 3.0f));
}

// Copies the record's floats straight into a Pose3f, so both must share one layout: nine rotation
// values, then the translation at 9 to 11. Widening to double afterwards adds no precision, which
// limits how tight comparisons with the result can be.
Pose3d poseOf(const PosePredictionRecord& record)
{
    Pose3f pose;
    std::memcpy(pose.m, record.pose, sizeof(pose.m));
    return pose.toPose3d();
}

// NaN as look-back stands for a query that sets none; a number asks the history to start from a
// snapshot at least that far behind the query time.
bool predict(PosePredictionHistory& history, double time, double lookBack,
             PosePredictionRecord& out, const bv::slam::IMUData* extra = nullptr)
{
    return history.predictAt(PosePredictionQuery{time, lookBack}, out, extra);
}

// Valid only after a query that returned true, and only for the rig whose World was recorded,
// because the truth comes from that rig's own motion.
void expectNearTruth(const Rig& rig, const PosePredictionRecord& out, double t)
{
    const Pose3d truth = rig.truePose(t);
    EXPECT_LT(distanceBetween(poseOf(out), truth), kPositionTolerance);
    EXPECT_LT(angleBetween(poseOf(out), truth), kAngleTolerance);
}

// Each block builds its own Rig and history, so no snapshot or look-back carries over from one to
// the next.
TEST(PosePredictionHistory, QueriesAndRecordings)
{
    // Shared by the blocks; its values are read only after a query has succeeded.
    PosePredictionRecord out;

    {
        SCOPED_TRACE("no valid recording yet");
        Rig rig;
        auto history = PosePredictionHistory::create();
        EXPECT_FALSE(predict(*history, kBase, kNaN, out));
        const bv::slam::Vector3 unset = bv::slam::kNaNVector3;
        recordAt(*history, rig, kBase, &unset); // a NaN in the validity list
        // The second recording has a finite velocity but NaN gravity, so it is turned away for the
        // session state and not for the summary.
        rig.world->sessionStates.at(predictiontest::kSession).biases.gravity[0] = kNaN;
        recordAt(*history, rig, kBase + 0.01);
        // A rejected recording leaves nothing behind, neither a snapshot nor samples, so the later
        // query still has nothing to start from.
        EXPECT_TRUE(history->snapshotTimes().empty());
        EXPECT_TRUE(history->bufferedSamples().empty());
        EXPECT_FALSE(predict(*history, kBase + 0.02, kNaN, out));
    }
    {
        SCOPED_TRACE("snapshots 0.00, 0.05, 0.20 s: margin 0.1 s");
        Rig rig;
        // Samples must reach past the newest snapshot, at 0.20 s, so that the trimming is decided
        // by the margin and not by where the data ends.
        rig.feedSamplesUntil(kBase + 0.3);
        auto history = PosePredictionHistory::create();
        for (double dt : {0.0, 0.05, 0.20})
            recordAt(*history, rig, kBase + dt);
        // The two older ones lie more than the look-back (0) plus 0.1 s before the newest.
        EXPECT_EQ(history->snapshotTimes(), (std::vector<double>{kBase + 0.20}));
        // With the newest snapshot at 100.70 the samples are trimmed up to 100.60, so the first
        // one kept lies in (100.60, 100.605].
        const double first = history->bufferedSamples().firstTime();
        EXPECT_GT(first, kBase + 0.20 - 0.1);
        EXPECT_LE(first, kBase + 0.20 - 0.1 + 0.005); // within one gyroscope step
    }
    {
        SCOPED_TRACE("a look-back moves the query to an older snapshot");
        Rig rig;
        rig.feedSamplesUntil(kBase + 0.3);
        auto history = PosePredictionHistory::create();
        recordAt(*history, rig, kBase);
        recordAt(*history, rig, kBase + 0.05);
        // Without a look-back the newest snapshot not after the query is used: 0.06 - 0.05 gives a
        // horizon of 0.01 s.
        ASSERT_TRUE(predict(*history, kBase + 0.06, kNaN, out));
        EXPECT_NEAR(out.horizon, 0.01, 1e-12);
        // The look-back of 0.02 s puts the limit at 0.04 s. The snapshot at 0.05 is too new for
        // that, so the one at 0.00 is taken and the horizon grows to 0.06 s.
        ASSERT_TRUE(predict(*history, kBase + 0.06, 0.02, out));
        EXPECT_NEAR(out.horizon, 0.06, 1e-12);
        expectNearTruth(rig, out, kBase + 0.06);
        // The history remembers the look-back a query asked for; it is also what widens the span
        // of snapshots kept while recording.
        EXPECT_EQ(history->lookBack(), 0.02);
    }
    {
        SCOPED_TRACE("a query inside the samples is their integration");
        // A non-zero bias makes the comparison with the truth depend on the correction of the
        // readings.
        Rig rig(predictiontest::movingDevice(0.02));
        auto history = PosePredictionHistory::create();
        recordAt(*history, rig, kBase);
        const double t = kBase + 0.0123;
        // Guards the premise: past the last sample the answer would come from the last-step turn
        // instead of the integration.
        ASSERT_LT(t, history->bufferedSamples().lastTime());
        ASSERT_TRUE(predict(*history, t, kNaN, out));
        expectNearTruth(rig, out, t);
        // Exact on purpose: the record carries the time asked for, not that of the nearest sample.
        EXPECT_EQ(out.time, t);
        EXPECT_EQ(out.poseValid, 1);
        EXPECT_EQ(out.velocityValid, 1);
        EXPECT_EQ(out.poseCameraState, rig.world->poseCameraState);
        // Element 10 is the y translation of the second pose that recordAt passes, (1, 2, 3).
        EXPECT_EQ(out.callerPoseB.m[10], 2.0f);
        EXPECT_NEAR(out.horizon, 0.0123, 1e-12);
        // The angular rate is the body's (bias removed, in camera axes) at t.
        const bv::slam::Vector3 rate = rig.bodyRate(t);
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(out.angularRate[k], rate[k], 1e-3);
    }
    {
        SCOPED_TRACE("the session chain's samples join the buffer before the pending ones");
        Rig rig;
        // The interval begins at frame 0, where the Rig started the session's chain, and covers
        // the samples from 100.0 to 100.51.
        auto interval = std::make_shared<bv::slam::ImuInterval>(
            bv::slam::FrameId{predictiontest::kSession, 0},
            bv::slam::FrameId{predictiontest::kSession, 99}, 100.0, kBase + 0.01);
        bv::slam::IMUData pending;
        pending.gyroscope = rig.world->imuSamples;
        pending.accelerometer = rig.world->imuSamplesAux;
        interval->fillSamples(pending, false, kNaN);
        // The World gets back the lists as fillSamples left them, so the buffer has to be put
        // together from the chain and these pending samples.
        rig.world->imuSamples = pending.gyroscope;
        rig.world->imuSamplesAux = pending.accelerometer;
        ASSERT_TRUE(rig.world->imuChains.at(predictiontest::kSession)->append(interval));
        auto history = PosePredictionHistory::create();
        recordAt(*history, rig, kBase);
        const bv::slam::IMUData buffered = history->bufferedSamples();
        EXPECT_LT(buffered.firstTime(), kBase); // from the chain
        // The buffer still ends with the pending samples, so the query at 0.02 s, past the
        // interval's end at 0.01 s, crosses from one source to the other.
        EXPECT_EQ(buffered.lastTime(), pending.lastTime());
        ASSERT_TRUE(predict(*history, kBase + 0.02, kNaN, out));
        expectNearTruth(rig, out, kBase + 0.02);
    }
    {
        SCOPED_TRACE("without a chain the pending samples alone fill the buffer");
        Rig rig;
        rig.world->imuChains.clear();
        auto history = PosePredictionHistory::create();
        recordAt(*history, rig, kBase);
        ASSERT_TRUE(predict(*history, kBase + 0.02, kNaN, out));
        expectNearTruth(rig, out, kBase + 0.02);
    }
    {
        SCOPED_TRACE("a snapshot newer than every sample has nothing to start from");
        Rig rig;
        auto history = PosePredictionHistory::create();
        rig.world->imuSamples.clear();
        rig.world->imuSamplesAux.clear();
        recordAt(*history, rig, kBase);
        // Recording does not depend on samples: the snapshot is kept, and it is the query that
        // fails.
        EXPECT_EQ(history->snapshotTimes().size(), 1u);
        EXPECT_FALSE(predict(*history, kBase + 0.01, kNaN, out));
    }
}

// 50 ms past the last sample the state turns at the last, bias-corrected gyroscope rate and moves
// at the body's velocity.
TEST(PosePredictionHistory, BeyondTheSamplesTurnsAtTheLastRate)
{
    Rig rig(predictiontest::movingDevice(0.02));
    auto history = PosePredictionHistory::create();
    recordAt(*history, rig, kBase);
    // Asking at exactly this time gives the state at the end of the integration, the base for the
    // extrapolated one.
    const double last = history->bufferedSamples().lastTime();
    PosePredictionRecord atLast, beyond;
    ASSERT_TRUE(predict(*history, last, kNaN, atLast));
    ASSERT_TRUE(predict(*history, last + 0.05, kNaN, beyond));

    const bv::slam::Vector3 w = rig.bodyRate(last); // the fixture's bias is the one given
    // The rotation vector is the rate times 0.05 s. The translation stays zero because the
    // position is checked separately below.
    const Pose3d turn = Pose3d::fromRotationAndTranslation(
        rotationMatrixFromQuaternion3d(
            quaternionFromRotationVector3d({w[0] * 0.05, w[1] * 0.05, w[2] * 0.05})),
        {0.0, 0.0, 0.0});
    // The turn is multiplied on the right because the rate is in body axes; on the left it would
    // turn about the world's axes.
    const Pose3d expected = poseOf(atLast) * turn;
    EXPECT_LT(angleBetween(poseOf(beyond), expected), 1e-6); // single-precision output
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(beyond.pose[9 + k], atLast.pose[9 + k] + atLast.linearVelocity[k] * 0.05,
                    1e-5);
    // The horizon counts from the snapshot, not from the last sample.
    EXPECT_NEAR(beyond.horizon, last + 0.05 - kBase, 1e-12);
}

// Calls propagateToTime directly on a state made by hand, with no history or buffer. The expected
// values are thus computed in double precision and can be compared far more tightly than a
// record's floats.
TEST(PosePredictionHistory, LastStepPropagation)
{
    ImuFrameTerms frame;
    // This rotation takes camera axes to IMU axes; bodyFromImu needs the opposite direction, hence
    // the swapped indices below.
    const BVMatrix3<double> r = predictiontest::cameraExtrinsic().rotation();
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k)
            frame.bodyFromImu(i, k) = r(k, i);
    frame.leverArm = {0.02, -0.04, 0.03};
    ImuBiases biases;
    biases.gyroBias = {0.01, -0.02, 0.03};

    struct Row {
        const char* name;
        bv::slam::Vector3 reading; // rad/s, IMU axes
    };
    // The first reading equals the bias, so the corrected rate is exactly zero. The second leaves
    // (0.30, -0.40, 0.50) rad/s.
    const Row rows[] = {
        {"zero rate after the bias", {0.01, -0.02, 0.03}},
        {"turning", {0.31, -0.42, 0.53}},
    };
    const Rig rig;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PredictedState state;
        state.time = 10.0;
        state.pose = rig.truePose(kBase);
        state.velocity = {0.5, -0.25, 0.125};
        // propagateToTime changes the state in place, so the start is kept for the expected
        // values.
        const PredictedState start = state;
        ImuEventValues gyro;
        gyro.x = row.reading[0];
        gyro.y = row.reading[1];
        gyro.z = row.reading[2];
        const double dt = 0.0625; // start.time + dt − start.time is dt exactly
        PosePredictionHistory::propagateToTime(state, start.time + dt, biases, frame, gyro);
        EXPECT_EQ(state.time, start.time + dt);
        EXPECT_EQ(state.velocity, start.velocity);

        // The bias is subtracted in IMU axes, before the rotation into body axes, since that is
        // where the sensor has it.
        bv::slam::Vector3 body{}; // the body rate
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k)
                body[i] += frame.bodyFromImu(i, k) * (row.reading[k] - biases.gyroBias[k]);
        const Pose3d expected =
            start.pose * Pose3d::fromRotationAndTranslation(
                             rotationMatrixFromQuaternion3d(quaternionFromRotationVector3d(
                                 {body[0] * dt, body[1] * dt, body[2] * dt})),
                             {0.0, 0.0, 0.0});
        if (body[0] == 0.0 && body[1] == 0.0 && body[2] == 0.0) {
            // With no rate the nine rotation values must come through bit for bit; even a rounding
            // change from multiplying by an identity would fail here.
            EXPECT_EQ(std::memcmp(state.pose.m, start.pose.m, 9 * sizeof(double)), 0);
            for (int k = 0; k < 3; ++k)
                EXPECT_DOUBLE_EQ(state.pose.m[9 + k], start.pose.m[9 + k] + start.velocity[k] * dt);
        } else {
            EXPECT_LT(angleBetween(state.pose, expected), 1e-12);
            // The body origin moves with the IMU velocity and the lever arm's turn.
            bv::slam::Frame probe;
            // The probe frame is used only to turn the body rate into world axes, for which it
            // needs the start orientation.
            probe.setPose(start.pose);
            probe.angularVelocity = body;
            const bv::slam::Vector3 spin = probe.angularVelocityInWorld();
            const BVMatrix3<double> rs = start.pose.rotation();
            bv::slam::Vector3 arm{};
            for (int i = 0; i < 3; ++i)
                for (int k = 0; k < 3; ++k)
                    arm[i] += rs(i, k) * frame.leverArm[k];
            // The cross product of the world rate and the lever arm in world axes: the extra
            // velocity of the body origin while the device turns about the IMU.
            const bv::slam::Vector3 turnVelocity = {spin[1] * arm[2] - spin[2] * arm[1],
                                                    spin[2] * arm[0] - spin[0] * arm[2],
                                                    spin[0] * arm[1] - spin[1] * arm[0]};
            for (int k = 0; k < 3; ++k)
                EXPECT_NEAR(state.pose.m[9 + k],
                            start.pose.m[9 + k] + (start.velocity[k] + turnVelocity[k]) * dt,
                            1e-15);
        }
    }
}

// The caller's samples come on the IMU clock; a converged time offset brings them onto the
// frames' clock before they extend the buffer.
TEST(PosePredictionHistory, CallerSamplesAreShiftedByAConvergedOffset)
{
    // Far larger than the 60 ms of samples involved, so a shifted and an unshifted list cannot be
    // confused.
    constexpr double kOffset = 0.5;
    for (bool converged : {true, false}) {
        SCOPED_TRACE(converged ? "converged" : "not converged");
        Rig rig;
        bv::slam::SessionState& session = rig.world->sessionStates.at(predictiontest::kSession);
        session.timeOffset.offset = kOffset;
        session.timeOffset.converged = converged;
        // The World's own samples end at 0.02 s, so the query at 0.05 s lies within samples only
        // if the caller's extend the buffer.
        rig.cutSamplesAt(kBase + 0.02);
        auto history = PosePredictionHistory::create();
        recordAt(*history, rig, kBase);

        // The caller's samples up to 60 ms past the snapshot, stamped on the IMU clock.
        Rig longer;
        // A second Rig with the same default motion supplies the later samples, so they continue
        // the first one's truth.
        longer.feedSamplesUntil(kBase + 0.06);
        bv::slam::IMUData extra;
        extra.gyroscope = longer.world->imuSamples;
        extra.accelerometer = longer.world->imuSamplesAux;
        // Adding the offset turns frame times into IMU clock stamps: the last sample moves from
        // 100.56 to 101.06.
        for (std::vector<ImuEventValues>* list : {&extra.gyroscope, &extra.accelerometer})
            for (ImuEventValues& sample : *list)
                sample.correctedTimestamp += kOffset;

        PosePredictionRecord out;
        const bool answered = predict(*history, kBase + 0.05, kNaN, out, &extra);
        const double last = history->bufferedSamples().lastTime();
        // Converged, 101.06 is brought back to 100.56. Otherwise it stays, and whether the query
        // was answered is left open.
        if (converged) {
            ASSERT_TRUE(answered);
            EXPECT_NEAR(last, kBase + 0.06, 1e-9);
            expectNearTruth(rig, out, kBase + 0.05);
        } else {
            // Taken as they are, they lie half a second on.
            EXPECT_NEAR(last, kBase + 0.06 + kOffset, 1e-9);
        }
    }
}

// Recording runs on the World's queue while four threads query; every answer is one of the
// recorded truths carried forward, whatever the interleaving. Random short pauses on both sides
// vary the interleaving from run to run; nothing relies on them.
TEST(PosePredictionHistory, RecordingOnTheWorldQueueWhileThreadsQuery)
{
    constexpr int kFrames = 24;
    constexpr int kQueryThreads = 4;
    Rig rig;
    // All samples are fed before the threads start, so the World's lists are not refilled while
    // recording runs.
    rig.feedSamplesUntil(kBase + kFrames / predictiontest::kFrameRate + 0.05);
    rig.world->createTaskSlots(false);
    auto history = PosePredictionHistory::create();

    // NaN until the first frame is recorded; the gate keeps the query threads from reading it
    // before then.
    std::atomic<double> newest{kNaN};
    std::atomic<bool> done{false};
    // Threads only count bad answers; the single check follows after they have been joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> queries;
    worldtest::Gate firstRecorded;
    for (int q = 0; q < kQueryThreads; ++q) {
        queries.emplace_back([&, q] {
            std::mt19937 random(static_cast<unsigned>(q + 1));
            std::uniform_int_distribution<int> pause(0, 200);
            ASSERT_TRUE(firstRecorded.wait());
            while (!done.load()) {
                // The threads ask 4, 8, 12 and 16 ms past the newest recorded frame, so their
                // horizons differ.
                const double t = newest.load() + 0.004 * (q + 1);
                PosePredictionRecord out;
                // A query without an answer is not counted as wrong; only the content of answers
                // is judged.
                if (history->predictAt(PosePredictionQuery{t, kNaN}, out)) {
                    const Pose3d truth = rig.truePose(t);
                    // The comparisons are negated so that a NaN in the answer counts as wrong; a
                    // plain "greater than" would let it pass.
                    if (!(distanceBetween(poseOf(out), truth) < kPositionTolerance) ||
                        !(angleBetween(poseOf(out), truth) < kAngleTolerance) ||
                        !(out.horizon >= 0.0))
                        ++wrong;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
            }
        });
    }

    std::mt19937 random(99);
    std::uniform_int_distribution<int> pause(0, 300);
    for (int f = 0; f < kFrames; ++f) {
        const double t = kBase + f / predictiontest::kFrameRate;
        // The task refers to this iteration's t, so it must have run by the time the iteration
        // ends.
        bv::slam::runOnWorldQueue(rig.config, rig.world.get(), bv::slam::kTrackFramePriority,
                                  "recordPrediction",
                                  [&](const bv::SparseConfig&, bv::slam::World*) {
                                      recordAt(*history, rig, t);
                                  });
        // Stored after the recording, so the threads ask for times past a recorded snapshot. The
        // gate opens only after the first store.
        newest.store(t);
        if (f == 0)
            firstRecorded.open();
        std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
    }
    // Must come before the joins, since the query loops end only on this flag.
    done.store(true);
    for (std::thread& thread : queries)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);

    // Once the recording has settled the answer is deterministic.
    const double t = kBase + (kFrames - 1) / predictiontest::kFrameRate + 0.01;
    // 10 ms after the last of the 24 frames, so the horizon shows that the last recording is the
    // one in use.
    PosePredictionRecord out;
    ASSERT_TRUE(history->predictAt(PosePredictionQuery{t, kNaN}, out));
    expectNearTruth(rig, out, t);
    EXPECT_NEAR(out.horizon, 0.01, 1e-9);
}

} // namespace
