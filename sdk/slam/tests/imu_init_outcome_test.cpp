// The IMU-initialisation outcome of a new keyframe, with a scripted initialisation: pose coupling
// off changes nothing, a code without retry makes one attempt, the uncoupled retry fills the
// snapshot and rolls an estimate below the acceptance value back, and a later attempt falls back
// to the snapshot; the texts of the outcome codes.

#include "keyframe_road_fixture.h"

#include "slam/backend/ImuInitOutcome.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/World.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace imu_init_outcome_test {

using bv::slam::Frame;
using keyframe_road_fixture::makeFrame;
using bv::SparseConfig;
using bv::slam::ImuInitOutcome;
using bv::slam::World;

// One scripted attempt: its outcome, and what it writes into the estimate and the live session's
// biases.
struct ScriptedAttempt {
    // The three values below are written whatever this outcome is, so a failed attempt still
    // changes the estimate and the gyroscope bias.
    ImuInitOutcome outcome;
    double timeSpan;
    double gravityY;
    double gyroBiasX;
};

// Drives tryInertialInitialisation on a World with the solve itself replaced by a script. The call
// log doubles as the position in the script, so a test that runs twice clears it in between,
// unless the earlier run made no attempt.
class ImuInitOutcomeTest : public ::testing::Test
{
protected:
    // The session state must exist before run(), because the scripted attempt and liveGyroBiasX()
    // look it up with at(). Gravity y starts at 1.0, a value that tests can tell apart from what
    // their scripts write.
    ImuInitOutcomeTest()
    {
        config.inertialPoseCoupling = 2;
        config.retryInertialInitUncoupled = true;
        world.sessionId = 0;
        world.sessionStates[0] = bv::slam::SessionState();
        world.inertialState.initResult.timeSpan = 1.5;
        world.inertialState.initResult.gravity = {0.0, 1.0, 0.0};
    }
    ImuInitOutcome run(std::vector<ScriptedAttempt> script, bool force = false)
    {
        // Of the twelve arguments only the world, the fifth (logged as coupled) and the last
        // (commit) matter here.
        const auto attempt = [this, script](const SparseConfig&, World& w,
                                            std::shared_ptr<Frame>, bool, bool accelBias, bool,
                                            const double*, const double*, double, bool, bool,
                                            bool commit) {
            // Read before the push below: the first attempt sees an empty log and takes entry 0, a
            // retry takes entry 1. An attempt beyond the script makes at() throw, which fails the
            // test.
            const ScriptedAttempt& step = script.at(calls.size());
            calls.push_back({accelBias, commit});
            w.inertialState.initResult.timeSpan = step.timeSpan;
            w.inertialState.initResult.gravity = {0.0, step.gravityY, 0.0};
            w.sessionStates.at(w.sessionId).biases.gyroBias = {step.gyroBiasX, 0.0, 0.0};
            return step.outcome;
        };
        return bv::slam::tryInertialInitialisation(config, world, makeFrame(1, 1.0, {}), force, attempt);
    }
    double gravityY() const { return world.inertialState.initResult.gravity[1]; }
    double liveGyroBiasX() const { return world.sessionStates.at(world.sessionId).biases.gyroBias[0]; }

    struct Call {
        bool coupled;
        bool commit;
    };
    std::vector<Call> calls;
    // Must stay declared before world, whose initialiser uses it.
    SparseConfig config;
    World world{config};
};

TEST_F(ImuInitOutcomeTest, OutcomeTexts)
{
    // Position in the list is the numeric code. Holding std::string makes EXPECT_EQ compare
    // characters rather than pointers.
    const std::vector<std::string> texts = {"NotRelevant", "NotEnoughData", "ScaleAndGravityFailed",
                                            "ConditionsNotMet", "Success"};
    for (int32_t code = 0; code < 5; ++code)
        EXPECT_EQ(bv::slam::imuInitOutcomeName(code), texts[size_t(code)]);
    // One code below the range, the first one past it and one further out.
    for (int32_t code : {-1, 5, 7})
        EXPECT_STREQ(bv::slam::imuInitOutcomeName(code), "Invalid");
}

TEST_F(ImuInitOutcomeTest, WithoutPoseCouplingNothingChanges)
{
    config.inertialPoseCoupling = 0;
    // The script would succeed and write gravity 9.0, so the 1.0 expected below shows that it
    // never ran.
    EXPECT_EQ(run({{ImuInitOutcome::Success, 9.0, 9.0, 0.1}}), ImuInitOutcome::NotRelevant);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(gravityY(), 1.0);
    // NaN gravity marks a snapshot that has not been filled.
    EXPECT_TRUE(std::isnan(world.inertialSnapshot.gravity[1]));
}

TEST_F(ImuInitOutcomeTest, OneAttemptUnlessTheConditionsWereNotMetWithTheRetryOn)
{
    config.retryInertialInitUncoupled = false;
    EXPECT_EQ(run({{ImuInitOutcome::ConditionsNotMet, 2.0, 3.0, 0.1}}),
              ImuInitOutcome::ConditionsNotMet);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].coupled);
    EXPECT_TRUE(calls[0].commit);
    EXPECT_TRUE(std::isnan(world.inertialSnapshot.gravity[1])) << "no snapshot";

    config.retryInertialInitUncoupled = true;
    // Without this the next run would start at entry 1 of a one-entry script and throw.
    calls.clear();
    run({{ImuInitOutcome::NotEnoughData, 2.0, 3.0, 0.1}});
    EXPECT_EQ(calls.size(), 1u) << "only ConditionsNotMet retries";
    calls.clear();
    world.inertialState.accelBiasPrior = {0.0, 0.0, 0.0};
    run({{ImuInitOutcome::ConditionsNotMet, 2.0, 3.0, 0.1}});
    EXPECT_EQ(calls.size(), 1u) << "a complete accelerometer-bias prior needs no retry";
}

TEST_F(ImuInitOutcomeTest, RetryBelowTheMinimumKeepsTheSnapshotAndRollsBack)
{
    // The scripted time spans lie on either side of this minimum: 4.0 for the retry, 6.0 for the
    // later attempt.
    config.minInertialEstimateValue = 5.0;
    // Differs from the first attempt's 0.02, so the check on the live bias can tell a rollback to
    // just before the retry from one to before the whole run.
    world.sessionStates.at(world.sessionId).biases.gyroBias = {0.01, 0.0, 0.0};
    run({{ImuInitOutcome::ConditionsNotMet, 2.0, 3.0, 0.02},
         {ImuInitOutcome::Success, 4.0, 9.5, 0.03}});
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_FALSE(calls[1].coupled) << "the retry is uncoupled";
    EXPECT_FALSE(calls[1].commit);
    EXPECT_EQ(world.inertialSnapshot.gravity[1], 9.5) << "the successful retry fills the snapshot";
    EXPECT_EQ(world.inertialSnapshotFrameState.biases.gyroBias[0], 0.03);
    EXPECT_EQ(gravityY(), 3.0) << "rolled back to the estimate before the retry";
    EXPECT_EQ(liveGyroBiasX(), 0.02) << "and the live state with it";

    // A later attempt that reaches the acceptance value falls back to the snapshot.
    calls.clear();
    // The attempt itself writes gravity 2.0 and bias 0.04; the 9.5 and 0.03 expected below can
    // only come from the snapshot left by the first run.
    run({{ImuInitOutcome::ConditionsNotMet, 6.0, 2.0, 0.04}});
    EXPECT_EQ(calls.size(), 1u) << "the snapshot is set: no second retry";
    EXPECT_EQ(gravityY(), 9.5);
    EXPECT_EQ(liveGyroBiasX(), 0.03);
}

TEST_F(ImuInitOutcomeTest, ForcedRefinementOrABusyMapStartSkipTheAttempt)
{
    // The accessor returns a reference, so the flag is set through the call.
    config.forceInertialRefinement() = true;
    EXPECT_EQ(run({{ImuInitOutcome::Success, 1.0, 1.0, 0.0}}), ImuInitOutcome::NotRelevant);
    EXPECT_TRUE(calls.empty());
    config.forceInertialRefinement() = false;
    // With refinement enabled the attempt waits for the live time offset to converge; the same
    // script then runs once.
    config.inertialRefinementEnabled() = true;
    run({{ImuInitOutcome::Success, 1.0, 1.0, 0.0}});
    EXPECT_TRUE(calls.empty()) << "the time offset has not settled";
    world.liveTimeOffset().converged = true;
    // No clear is needed before this run: the two earlier ones logged nothing, so the script still
    // starts at entry 0.
    run({{ImuInitOutcome::Success, 1.0, 1.0, 0.0}});
    EXPECT_EQ(calls.size(), 1u);
}

} // namespace imu_init_outcome_test
