// The inertial window's factors: the form of each pair's factor by its time span, the change
// factors of per-frame sessions, the blocks held constant in hold-biases mode and the priors from
// what earlier runs stored with the frames (the follow-up run's per-block priors on its newest
// fixed map frame, the local window's marginalisation prior on the newest free frame).

#include "local_ba_inertial_rig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <cmath>
#include <algorithm>

namespace {

using bv::slam::FrameId;
using inertialwindow::InertialWindowRig;
using inertialwindow::evenOffsets;
using inertialwindow::kRigSession;

// Scans the built factors for the first pair that starts at the given frame index of the rig's
// session. The pointer refers to an element inside the component, so it holds only while
// inertialFactors is left unchanged. Null means that no pair starts there, and callers assert on
// it before reading.
const bv::slam::InertialFactorRecord* factorFrom(const bv::slam::LocalBaInertialComponent& c,
                                                 uint64_t start)
{
    for (const auto& f : c.inertialFactors)
        if (f.factor.frameId == FrameId{kRigSession, start})
            return &f;
    return nullptr;
}

// One row of the table: frame times in seconds, the value given to config.inertialWindow, and the
// label that the pair from frame 0 must then carry.
struct FormCase {
    const char* name;
    std::vector<double> offsets;
    int32_t level;
    const char* label; // of the factor from frame 0
};

class InertialFactorForm : public testing::TestWithParam<FormCase>
{
};

TEST_P(InertialFactorForm, SpanChoosesTheFactor)
{
    const FormCase& c = GetParam();
    bv::SparseConfig config = InertialWindowRig::makeConfig();
    config.inertialWindow = c.level;
    // The frames sit at the listed offsets and the second argument lies one second past the last
    // of them. The config must already hold the level here, since the rig is built from it.
    InertialWindowRig rig(c.offsets, c.offsets.back() + 1.0, false, config);
    rig.addNodes(c.offsets.size());
    rig.gather();
    rig.prepare();
    const auto* f = factorFrom(*rig.inertial, 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->factor.label, c.label);
    ASSERT_NE(f->factor.costFunction, nullptr);
    // Both sides of the label test are C strings, so one is wrapped in std::string to compare the
    // text and not the addresses.
    const bool rotation = std::string(c.label) == bv::kInertialRotationFactorLabel;
    const bool noEndVelocity = std::string(c.label) == bv::kInertialPoseFactorLabel;
    // longGap goes with the rotation-only form, not with the span alone: the GyroscopeLevel row
    // spans just 0.5 s and still expects it set.
    EXPECT_EQ(f->longGap, rotation);
    EXPECT_EQ(f->mediumGap, noEndVelocity);
    // A rotation-only factor leaves the session's accelerometer bias and gravity out.
    const auto& group = rig.inertial->groups.at(kRigSession);
    EXPECT_EQ(group.accelInUse, !rotation);
    EXPECT_EQ(group.gravityInUse, !rotation);
    // Frame 1 ends the tested pair and starts the next one, so its flag depends on both. With
    // offsets 0, 1, 11 the first pair drops its end velocity and the second spans 10 s, which
    // leaves the velocity unused.
    EXPECT_EQ(rig.inertial->frameState(FrameId{kRigSession, 1})->velocityInUse,
              !rotation && !noEndVelocity);
}

// The rows pin the borders at level 2. A span of 10.0 s is rotation-only, while 9.99 s still takes
// the pose form. At exactly 1.0 s the following pair decides: none, or one of 10 s, gives the pose
// form, and one of 0.5 s gives the full factor. Level 1 is rotation-only even at 0.5 s.
INSTANTIATE_TEST_SUITE_P(
    Spans, InertialFactorForm,
    testing::Values(
        FormCase{"TenSeconds", {0.0, 10.0}, 2, bv::kInertialRotationFactorLabel},
        FormCase{"JustBelowTen", {0.0, 9.99}, 2, bv::kInertialPoseFactorLabel},
        FormCase{"OneSecondNothingAfter", {0.0, 1.0}, 2, bv::kInertialPoseFactorLabel},
        FormCase{"OneSecondLongAfter", {0.0, 1.0, 11.0}, 2, bv::kInertialPoseFactorLabel},
        FormCase{"OneSecondShortAfter", {0.0, 1.0, 1.5}, 2, bv::kInertialFactorLabel},
        FormCase{"Short", {0.0, 0.5}, 2, bv::kInertialFactorLabel},
        FormCase{"GyroscopeLevel", {0.0, 0.5}, 1, bv::kInertialRotationFactorLabel}),
    [](const testing::TestParamInfo<FormCase>& info) { return info.param.name; });

// While the window holds a scale estimate, the pair's full factor is the scaled one over that
// value, whatever the span would choose otherwise; at a scale of 1 it gives the unscaled factor's
// residual, and at another scale another one.
TEST(InertialFactorForm, AScaleEstimateTakesTheScaledFactor)
{
    // At 0.5 s the unscaled rig builds the full factor, at 1.0 s the pose form. The pair of spans
    // shows that the scaled factor replaces either one.
    for (const std::vector<double>& offsets : {std::vector<double>{0.0, 0.5}, std::vector<double>{0.0, 1.0}}) {
        SCOPED_TRACE(offsets.back());
        const bv::SparseConfig config = InertialWindowRig::makeConfig();
        InertialWindowRig plain(offsets, offsets.back() + 1.0, false, config);
        plain.addNodes(offsets.size());
        plain.gather();
        plain.prepare();
        InertialWindowRig scaled(offsets, offsets.back() + 1.0, false, config);
        scaled.addNodes(offsets.size());
        scaled.gather();
        // The estimate has to be in place before prepare(), which builds the factors; the plain
        // rig differs in nothing else.
        scaled.inertial->scaleEstimate = 1.0;
        scaled.prepare();
        const auto* p = factorFrom(*plain.inertial, 0);
        const auto* f = factorFrom(*scaled.inertial, 0);
        ASSERT_NE(p, nullptr);
        ASSERT_NE(f, nullptr);
        const std::string scaledLabel = bv::kScaledInertialFactorLabel;
        // Only the part of the label before the bracket is compared, so the text inside the
        // brackets may differ. If there is no bracket, find gives npos and substr keeps the whole
        // label.
        EXPECT_EQ(f->factor.label.substr(0, scaledLabel.find('(')), scaledLabel.substr(0, scaledLabel.find('(')));
        EXPECT_FALSE(f->mediumGap);
        ASSERT_NE(f->factor.costFunction, nullptr);
        EXPECT_EQ(f->factor.parameterBlocks[8], nullptr);
        ASSERT_NE(f->factor.parameterBlocks[7], nullptr);
        // The factor holds the address of the member itself, not a copy of its value. The later
        // change to 1.5 therefore reaches the factor without another prepare().
        EXPECT_EQ(f->factor.parameterBlocks[4], &scaled.inertial->scaleEstimate);
        EXPECT_EQ(scaled.inertial->frameState(FrameId{kRigSession, 1})->velocityInUse, 1);

        // Evaluates a factor at the current contents of its blocks; the null last argument asks
        // for residuals without Jacobians. EXPECT is used because the ASSERT macros return void
        // and cannot stand in a lambda that returns a vector.
        const auto residual = [](const bv::slam::InertialFactorRecord& r) {
            std::vector<double> out(size_t(r.factor.costFunction->num_residuals()));
            EXPECT_TRUE(r.factor.costFunction->Evaluate(r.factor.parameterBlocks.data(), out.data(), nullptr));
            return out;
        };
        // Only the 0.5 s span gets past this test. At 1.0 s the unscaled rig holds the pose form,
        // whose residuals are not compared with those of the scaled factor.
        if (p->factor.label == std::string(bv::kInertialFactorLabel)) {
            const std::vector<double> a = residual(*p);
            const std::vector<double> b = residual(*f);
            ASSERT_EQ(a.size(), b.size());
            // The tolerance grows with the residual: 1e-9 near zero, about 1e-7 for a residual of
            // 100.
            for (size_t k = 0; k < a.size(); ++k)
                EXPECT_NEAR(a[k], b[k], 1e-9 * (1.0 + std::abs(a[k]))) << k;
        }
        const std::vector<double> atOne = residual(*f);
        scaled.inertial->scaleEstimate = 1.5;
        const std::vector<double> atOneAndAHalf = residual(*f);
        // The largest change over all residuals is kept, because some entries may not depend on
        // the scale.
        double moved = 0.0;
        for (size_t k = 0; k < atOne.size(); ++k)
            moved = std::max(moved, std::abs(atOne[k] - atOneAndAHalf[k]));
        EXPECT_GT(moved, 1e-6);
    }
}

// The whitened residual of the change factor between two blocks for a unit change on x.
double unitChangeResidual(const bv::slam::LocalBaInertialComponent& c, const double* a,
                          const double* b)
{
    // Blocks are matched by address and in order, so the earlier frame's block has to be passed
    // first.
    for (const auto& f : c.perFrameFactors) {
        if (f.parameterBlocks[0] != a || f.parameterBlocks[1] != b || !f.costFunction)
            continue;
        // Local values stand in for the window's own blocks, so the result does not depend on the
        // state the rig was filled with. With a difference of 1 on x, the first residual is 1 /
        // sigma.
        const double x[3] = {0.0, 0.0, 0.0};
        const double y[3] = {1.0, 0.0, 0.0};
        const double* parameters[2] = {x, y};
        double residuals[3];
        EXPECT_TRUE(f.costFunction->Evaluate(parameters, residuals, nullptr));
        return residuals[0];
    }
    // The failure is recorded here, and the returned zero then misses the caller's expected 1 /
    // sigma as well.
    ADD_FAILURE() << "no change factor between the blocks";
    return 0.0;
}

TEST(InertialChangeFactors, GravityDriftIsCappedAtThirtySeconds)
{
    // The offsets give spans of 30 s and 60 s, one at the cap and one beyond it. Only frames 1 and
    // 2 become pose nodes, yet frame 0 must have a state too, as the start of the first pair.
    InertialWindowRig rig({0.0, 30.0, 90.0}, 91.0, true);
    rig.pose->addNode(FrameId{kRigSession, 1}, true, rig.config, rig.world, false);
    rig.pose->addNode(FrameId{kRigSession, 2}, true, rig.config, rig.world, false);
    rig.gather();
    rig.prepare();
    auto* f0 = rig.inertial->frameState(FrameId{kRigSession, 0});
    auto* f1 = rig.inertial->frameState(FrameId{kRigSession, 1});
    auto* f2 = rig.inertial->frameState(FrameId{kRigSession, 2});
    ASSERT_TRUE(f0 && f1 && f2);
    // 30 · 0.1 / 60 = 0.05, so both gravity residuals must be 20. Without the cap the 60 s span
    // would give a sigma of 0.1 and a residual of 10.
    const double sigma = 30.0 * 0.1 / 60.0;
    EXPECT_NEAR(unitChangeResidual(*rig.inertial, f0->gravity, f1->gravity), 1.0 / sigma, 1e-9);
    EXPECT_NEAR(unitChangeResidual(*rig.inertial, f1->gravity, f2->gravity), 1.0 / sigma, 1e-9);
    // The gyroscope bias drifts with the span itself.
    const double gyroSigma = 60.0 * rig.config.gyroBiasDriftPerMinute() / 60.0;
    // Over 60 s the sigma equals the drift per minute. A cap at 30 s would halve it and double the
    // residual, so this check separates the two rules.
    EXPECT_NEAR(unitChangeResidual(*rig.inertial, f1->gyroBias, f2->gyroBias), 1.0 / gyroSigma,
                1e-9);
}

// Hold-biases mode: which bias blocks of the pair from frame 0 are held.
struct HoldCase {
    const char* name;
    bool perFrame;
    std::vector<double> offsets;
    bool gyroHeld;
    bool accelHeld;
};

class InertialHeldBiases : public testing::TestWithParam<HoldCase>
{
};

TEST_P(InertialHeldBiases, HoldBiasesModeHoldsTheFactorsBiases)
{
    const HoldCase& c = GetParam();
    InertialWindowRig rig(c.offsets, c.offsets.back() + 1.0, c.perFrame);
    // The mode is set on the world before gather() and prepare() run, so that both see it.
    rig.world.inertialState.biasPriorMode = 1;
    rig.addNodes(c.offsets.size(), false);
    rig.gather();
    rig.prepare();
    auto* frame0 = rig.inertial->frameState(FrameId{kRigSession, 0});
    auto& group = rig.inertial->groups.at(kRigSession);
    // Per-frame sessions keep the biases in each frame's state, other sessions share one set in
    // the group. heldConstant is keyed by block address, so the right owner must be chosen here.
    double* gyro = c.perFrame ? frame0->gyroBias : group.gyroBias;
    double* accel = c.perFrame ? frame0->accelBias : group.accelBias;
    const auto& held = rig.inertial->heldConstant;
    EXPECT_EQ(held.count(gyro) == 1, c.gyroHeld);
    EXPECT_EQ(held.count(accel) == 1, c.accelHeld);
    const bool gyroInUse = c.perFrame ? frame0->gyroInUse != 0 : group.gyroInUse;
    EXPECT_EQ(gyroInUse, !c.gyroHeld);

    ceres::Problem problem(InertialWindowRig::problemOptions());
    rig.fill(problem);
    // Ceres aborts when asked whether an unknown block is constant, so its presence is asserted
    // first. The accelerometer block gets no such check: over a long gap the factor leaves that
    // bias out.
    ASSERT_TRUE(problem.HasParameterBlock(gyro));
    EXPECT_EQ(problem.IsParameterBlockConstant(gyro), c.gyroHeld);
}

// A 10 s gap leaves the accelerometer bias out of the factor, so it is not held in either kind of
// session. The gyroscope bias is still held there when the session shares it, but not when each
// frame has its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, InertialHeldBiases,
    testing::Values(HoldCase{"SessionShortSpan", false, {0.0, 0.5}, true, true},
                    HoldCase{"SessionLongGap", false, {0.0, 10.0}, true, false},
                    HoldCase{"PerFrameShortSpan", true, {0.0, 0.5}, true, true},
                    HoldCase{"PerFrameLongGap", true, {0.0, 10.0}, false, false}),
    [](const testing::TestParamInfo<HoldCase>& info) { return info.param.name; });

bv::SparseConfig storedPriorConfig()
{
    bv::SparseConfig config = InertialWindowRig::makeConfig();
    config.inertialStoredPriors = true;
    return config;
}

struct FollowUpCase {
    const char* name;
    bool accelGravityStored;
    size_t priors;
    bool biasesHeld;
};

class InertialFollowUpPriors : public testing::TestWithParam<FollowUpCase>
{
};

TEST_P(InertialFollowUpPriors, OneBiasPriorHoldsBothBiasesOfTheFixedFrame)
{
    const FollowUpCase& c = GetParam();
    // Per-frame session; frame 1 fixed (the newest fixed map frame), 2 and 3 free.
    InertialWindowRig rig(evenOffsets(4, 0.1), 1.0, true, storedPriorConfig());
    // Only the gyroscope covariance is always filled. The 6×6 block covers accelerometer bias and
    // gravity together, and in the first row it stays as default-constructed.
    bv::slam::InertialCovariances stored;
    stored.gyro = 1e-4 * Eigen::Matrix3d::Identity();
    if (c.accelGravityStored)
        stored.accelGravity = 1e-2 * Eigen::Matrix<double, 6, 6>::Identity();
    bv::slam::writeStoredCovariances(stored, *rig.frame(1));
    // Frame 0 is left out of the pose nodes, and k != 1 makes frame 1 the fixed one.
    for (uint64_t k = 1; k < 4; ++k)
        rig.pose->addNode(FrameId{kRigSession, k}, k != 1, rig.config, rig.world, false);
    rig.gather(bv::slam::kLocalBaFollowUp);
    rig.prepare();
    auto* fixed = rig.inertial->frameState(FrameId{kRigSession, 1});
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->factors.size(), c.priors);
    for (const auto& f : fixed->factors)
        EXPECT_NE(f.costFunction, nullptr);
    EXPECT_EQ(rig.inertial->heldConstant.count(fixed->gyroBias) == 1, c.biasesHeld);
    EXPECT_EQ(rig.inertial->heldConstant.count(fixed->accelBias) == 1, c.biasesHeld);
    // The free frames carry no prior of their own.
    EXPECT_TRUE(rig.inertial->frameState(FrameId{kRigSession, 2})->factors.empty());
}

// With one stored covariance there is one prior and both biases are held; with two there are two
// priors and neither bias is held.
INSTANTIATE_TEST_SUITE_P(Stored, InertialFollowUpPriors,
                         testing::Values(FollowUpCase{"GyroscopeOnly", false, 1, true},
                                         FollowUpCase{"BothBiases", true, 2, false}),
                         [](const testing::TestParamInfo<FollowUpCase>& info) {
                             return info.param.name;
                         });

TEST(InertialLocalWindowPriors, NewestFreeFrameAloneGetsTheMarginalisationPrior)
{
    InertialWindowRig rig(evenOffsets(4, 0.1), 1.0, false, storedPriorConfig());
    // Every frame carries newest-frame information; only the newest free one may use it.
    for (uint64_t k = 0; k < 4; ++k) {
        auto& block = rig.frame(k)->estimateBlock;
        block.matrixB = bv::slam::OwnedMatrix(18, 18);
        for (int d = 0; d < 18; ++d)
            block.matrixB.at(d, d) = 10.0;
        block.matrixC = bv::slam::OwnedMatrix(18, 1);
        block.indexC = 1;
    }
    rig.addNodes(4);
    rig.gather(bv::slam::kLocalBaLocalWindow);
    rig.prepare();
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(rig.inertial->selectedFrame, (FrameId{kRigSession, 3}));
    for (uint64_t k = 0; k < 4; ++k) {
        const auto* r = rig.inertial->frameState(FrameId{kRigSession, k});
        ASSERT_NE(r, nullptr);
        if (k != 3) {
            EXPECT_TRUE(r->factors.empty()) << k;
            continue;
        }
        ASSERT_EQ(r->factors.size(), 1u);
        EXPECT_EQ(r->factors[0].label, bv::kMarginalizationPriorFactorLabel);
        // One joint factor spans five blocks, unlike the follow-up run, where each stored
        // covariance adds a prior of its own.
        EXPECT_EQ(r->factors[0].parameterBlockList.size(), 5u);
        EXPECT_TRUE(r->jointPriorAdded);
    }
    // The anchored newest frame keeps its end velocity on the last pair.
    ASSERT_FALSE(rig.inertial->inertialFactors.empty());
    ceres::Problem problem(InertialWindowRig::problemOptions());
    rig.fill(problem);
    auto* newest = rig.inertial->frameState(FrameId{kRigSession, 3});
    EXPECT_TRUE(problem.HasParameterBlock(newest->velocity));
}

TEST(InertialPairFactors, PairToAFrameGoneFromTheMapIsLeftOut)
{
    InertialWindowRig rig(evenOffsets(3, 0.1), 1.0);
    rig.pose->addNode(FrameId{kRigSession, 1}, true, rig.config, rig.world, false);
    // The frame is erased before gather(), while the IMU chain still names it. Both intervals are
    // therefore gathered, but frame 2 gets no state, and prepare() has to pass over the pair 1–2
    // without throwing and keep the pair 0–1.
    rig.world.map.eraseFrame(FrameId{kRigSession, 2});
    rig.gather();
    EXPECT_EQ(rig.inertial->intervals.size(), 2u);
    EXPECT_EQ(rig.inertial->frameState(FrameId{kRigSession, 2}), nullptr);
    EXPECT_NO_THROW(rig.prepare());
    ASSERT_EQ(rig.inertial->inertialFactors.size(), 1u);
    EXPECT_EQ(rig.inertial->inertialFactors[0].factor.otherFrameId, (FrameId{kRigSession, 1}));
}

} // namespace
