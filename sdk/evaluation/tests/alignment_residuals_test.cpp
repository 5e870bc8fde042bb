/*
 * Builds two trajectories that a known set of transforms, scale and clock offset couples exactly,
 * then evaluates the alignment cost functions on them. The fixture holds the truth, both
 * trajectories and the parameter blocks. The tests copy the blocks, disturb them where a non-zero
 * residual is needed, and pass pointers into them to one evaluation helper that collects residuals
 * and Jacobians. Results are checked at the truth, away from it, at the ends and gaps of
 * trajectory 1, and under the residual selection flags.
 */
#include "alignment_scene.h"

#include "evaluation/AlignmentResiduals.h"

#include <ceres/cost_function.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace alignment_test;

// As a gap limit NaN means no limit, and as a Jacobian fill it marks entries that the cost did not
// write.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
// The poses are stored in single precision: residuals at the truth vanish to that rounding.
constexpr double kSinglePrecisionZero = 2e-5;

struct Evaluation {
    bool ok = false;
    std::array<double, 6> residuals{};
    std::vector<std::vector<double>> jacobians;
};

// Ceres reads the blocks through raw pointers, so they must match the cost's parameter blocks in
// order and size.
Evaluation evaluate(const ceres::CostFunction& cost, const std::vector<const double*>& blocks)
{
    Evaluation e;
    const std::vector<int32_t>& sizes = cost.parameter_block_sizes();
    std::vector<double*> jacobianPointers;
    // Each Jacobian has six rows, one per residual, and one column per block value: 42 entries for
    // a seven-value block, 6 for a scalar.
    for (int32_t size : sizes)
        e.jacobians.emplace_back(6 * size, kNaN);
    for (std::vector<double>& j : e.jacobians)
        jacobianPointers.push_back(j.data());
    e.ok = cost.Evaluate(blocks.data(), e.residuals.data(), jacobianPointers.data());
    return e;
}

double largestOf(const std::array<double, 6>& r)
{
    double m = 0.0;
    for (double v : r)
        m = std::max(m, std::abs(v));
    return m;
}

// Looks at the Jacobians alone. An entry still holding the NaN fill of evaluate() makes this
// false, so it also proves that every derivative was written.
bool allFinite(const Evaluation& e)
{
    for (const std::vector<double>& j : e.jacobians)
        for (double v : j)
            if (!std::isfinite(v))
                return false;
    return true;
}

// The blocks of the chosen transforms, in the layouts of the three residuals.
struct Blocks {
    std::array<double, 7> world1FromWorld0;
    std::array<double, 7> device0FromDevice1;
    std::array<double, 4> rotation;
    // Not an optimised block: the cost receives this translation at creation, in single precision.
    float knownTranslation[3];
    double time1FromTime0;
    double scale;

    // The body reads device0FromDevice1, which the initialiser list has already filled. Values 0
    // to 3 are the quaternion and 4 to 6 the translation.
    explicit Blocks(const TruthBlocks& truth)
        : world1FromWorld0(blockOf(truth.world1FromWorld0)),
          device0FromDevice1(blockOf(truth.device0FromDevice1)),
          time1FromTime0(truth.time1FromTime0), scale(truth.scaleWorld1FromWorld0)
    {
        for (int i = 0; i < 4; ++i)
            rotation[i] = device0FromDevice1[i];
        for (int i = 0; i < 3; ++i)
            knownTranslation[i] = float(device0FromDevice1[4 + i]);
    }
    // The pointers refer to this object, which must outlive their use. They are made on request,
    // so a copied Blocks hands out pointers to its own values.
    std::vector<const double*> timeOffset() const
    {
        return {world1FromWorld0.data(), device0FromDevice1.data(), &time1FromTime0, &scale};
    }
    std::vector<const double*> knownTranslationBlocks() const
    {
        // Same order as the time offset blocks, with the four-value rotation in place of the
        // seven-value device transform. The time offset therefore has index 2 in both lists.
        return {world1FromWorld0.data(), rotation.data(), &time1FromTime0, &scale};
    }
};

class AlignmentResiduals : public ::testing::Test {
protected:
    // The declaration order matters: each initialiser below uses members declared above it.
    const TruthBlocks truth = chosenBlocks();
    // 120 samples at 0.01 s steps cover 10.00 s to 11.19 s, so trajectory 1 covers 10.37 s to
    // 11.56 s.
    const bv::PoseTrajectory trajectory0 = movingTrajectory(120);
    const bv::PoseTrajectory trajectory1 = coupledTrajectory(trajectory0, truth);
    const Blocks blocks{truth};

    std::unique_ptr<ceres::CostFunction> timeOffsetCost(const bv::PoseTrajectory& t1,
                                                        const StampedPose& sample,
                                                        double maxGap = kNaN,
                                                        bool rotationOnly = false,
                                                        bool translationOnly = false) const
    {
        // The factory returns a raw pointer, and the unique_ptr takes ownership because no
        // ceres::Problem exists here to delete the cost.
        return std::unique_ptr<ceres::CostFunction>(bv::AlignedPosesTimeOffsetCost::create(
            t1, sample, maxGap, rotationOnly, translationOnly));
    }
    std::unique_ptr<ceres::CostFunction> knownTranslationCost(const bv::PoseTrajectory& t1,
                                                              const StampedPose& sample,
                                                              double maxGap = kNaN,
                                                              bool rotationOnly = false,
                                                              bool translationOnly = false) const
    {
        // The translation comes from the fixture's own blocks, so changing knownTranslation in a
        // test's copy has no effect on this cost.
        return std::unique_ptr<ceres::CostFunction>(
            bv::AlignedPosesTimeOffsetWithKnownDevice0FromDevice1TranslationCost::create(
                t1, sample.pose, sample.timestamp, blocks.knownTranslation, maxGap, rotationOnly,
                translationOnly));
    }
};

TEST_F(AlignmentResiduals, TimeOffsetResidualsVanishAtTheTruthWithAZeroTimeGradient)
{
    for (const StampedPose& sample : trajectory0) {
        const Evaluation full = evaluate(*timeOffsetCost(trajectory1, sample), blocks.timeOffset());
        const Evaluation known = evaluate(*knownTranslationCost(trajectory1, sample),
                                          blocks.knownTranslationBlocks());
        for (const Evaluation* e : {&full, &known}) {
            ASSERT_TRUE(e->ok);
            EXPECT_LT(largestOf(e->residuals), kSinglePrecisionZero) << sample.timestamp;
            EXPECT_TRUE(allFinite(*e)) << sample.timestamp;
            // Every shifted time hits a sample of trajectory 1 exactly.
            for (double v : e->jacobians[2])
                EXPECT_EQ(v, 0.0) << sample.timestamp;
        }
    }
}

// device1AFromDevice1B in trajectory-0 units: the motion of trajectory 1 with its translation
// divided by the scale.
Pose3f motionOf(const bv::PoseTrajectory& trajectory, int a, int b, double scale)
{
    // Inverse(A) · B cancels the world frame and leaves the motion from sample a to sample b.
    Eigen::Isometry3d m = isometryOf(trajectory[a].pose).inverse() * isometryOf(trajectory[b].pose);
    // With scale 0.8, a motion of 0.4 in trajectory 1 becomes 0.5 in the units of trajectory 0.
    m.translation() /= scale;
    return pose3fOf(m);
}

TEST_F(AlignmentResiduals, DriftResidualVanishesAtTheTruthAndIgnoresAWorldOffset)
{
    std::array<double, 7> y = blocks.device0FromDevice1;
    // The motions are compared in trajectory-0 units, so the device translation needs the same
    // division as in motionOf(): (0.03, 0.04, 0) becomes (0.0375, 0.05, 0).
    for (int i = 4; i < 7; ++i)
        y[i] /= truth.scaleWorld1FromWorld0;
    // A world offset applied to trajectory 0 changes no motion.
    const Eigen::Isometry3d offset = isometryOf(50 * kDegree, {1, 1, 0}, {4, -3, 2});
    // Both poses of a pair get the same left factor O, and inverse(O · A) · (O · B) equals
    // inverse(A) · B.
    bv::PoseTrajectory moved = trajectory0;
    for (StampedPose& s : moved)
        s.pose = pose3fOf(offset * isometryOf(s.pose));
    // Disturbs the quaternion's x and the z translation. At the truth both costs would give about
    // zero, and comparing them would show nothing about the offset.
    std::array<double, 7> wrong = blocks.device0FromDevice1;
    wrong[0] += 0.05;
    wrong[6] -= 0.1;
    // Takes 13 pairs, from a = 0 to a = 108, each 7 samples or 0.07 s apart.
    for (int a = 0; a + 7 < int(trajectory0.size()); a += 9) {
        const int b = a + 7;
        const Pose3f m1 = motionOf(trajectory1, a, b, truth.scaleWorld1FromWorld0);
        const std::unique_ptr<ceres::CostFunction> cost(
            bv::AlignedPosesDriftCost::create(motionOf(trajectory0, a, b, 1.0), m1));
        const Evaluation atTruth = evaluate(*cost, {y.data()});
        ASSERT_TRUE(atTruth.ok);
        EXPECT_LT(largestOf(atTruth.residuals), kSinglePrecisionZero) << a;
        EXPECT_TRUE(allFinite(atTruth)) << a;

        const Evaluation original = evaluate(*cost, {wrong.data()});
        const std::unique_ptr<ceres::CostFunction> offsetCost(
            bv::AlignedPosesDriftCost::create(motionOf(moved, a, b, 1.0), m1));
        const Evaluation shifted = evaluate(*offsetCost, {wrong.data()});
        EXPECT_GT(largestOf(original.residuals), 1e-3) << a;
        // The poses were rounded to single precision again after the offset, so the two residuals
        // agree only to that rounding.
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR(shifted.residuals[i], original.residuals[i], kSinglePrecisionZero) << a;
    }
}

struct DriftErrorCase {
    std::string name;
    Eigen::Isometry3d error;
    // Translation in the first three places, rotation vector (axis times angle) in the last three.
    std::array<double, 6> expected;
};

// With Y the identity and device 1 still, E is device 0's motion itself.
TEST(DriftResidual, TranslationAndRotationErrors)
{
    const double angle = 1.1;
    // The vector (2, -1, 2) has length 3, so the division gives a unit axis and the expected
    // rotation vector is about (0.733, -0.367, 0.733).
    const Eigen::Vector3d axis = Eigen::Vector3d(2, -1, 2) / 3.0;
    const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
    const std::vector<DriftErrorCase> cases = {
        {"pure translation", isometryOf(0.0, {0, 0, 1}, {0.25, -0.5, 0.125}),
         {0.25, -0.5, 0.125, 0, 0, 0}},
        {"pure rotation", isometryOf(angle, axis, zero),
         {0, 0, 0, angle * axis.x(), angle * axis.y(), angle * axis.z()}},
        {"half turn", isometryOf(kPi, {0, 1, 0}, zero), {0, 0, 0, 0, kPi, 0}},
    };
    const std::array<double, 7> identity = {0, 0, 0, 1, 0, 0, 0};
    for (const DriftErrorCase& dc : cases) {
        const std::unique_ptr<ceres::CostFunction> cost(
            bv::AlignedPosesDriftCost::create(pose3fOf(dc.error), Pose3f::identity()));
        const Evaluation e = evaluate(*cost, {identity.data()});
        ASSERT_TRUE(e.ok) << dc.name;
        if (dc.name == "half turn") {
            // The sign of a half turn's vector depends on the rounding of w: only its length
            // and axis are fixed.
            EXPECT_NEAR(std::abs(e.residuals[4]), kPi, 1e-6) << dc.name;
            // Skips the signed comparison, where a result of -pi would miss the expected pi by a
            // full turn.
            continue;
        }
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR(e.residuals[i], dc.expected[i], 1e-6) << dc.name << " " << i;
    }
}

struct DropOutCase {
    std::string name;
    bv::PoseTrajectory trajectory1;
    // In trajectory 0's clock; the lookup in trajectory 1 happens at this time plus the offset.
    double time0;
    double maxGap;
    bool contributes;
};

// Blocks away from the truth (scale 1 instead of 0.8) so that a looked-up sample gives a
// non-zero residual; a sample without a pose of trajectory 1 gives six zeros and zero
// derivatives, and success.
TEST_F(AlignmentResiduals, SamplesWithoutAPoseOfTrajectoryOneDropOut)
{
    // Taking the offset away makes the shifted lookup land on the end samples, here 10.37 - 0.37 =
    // 10.00 s. Those two cases allow a gap of only 1e-6 s, far below the 0.01 s spacing, and must
    // still contribute.
    const double first = trajectory1.front().timestamp - truth.time1FromTime0;
    const double last = trajectory1.back().timestamp - truth.time1FromTime0;
    // Trajectory 1 without its sample 10: a gap of 0.02 s between samples 9 and 11.
    bv::PoseTrajectory gapped = trajectory1;
    gapped.erase(gapped.begin() + 10);
    // After the erase, index 10 holds the former sample 11. Measuring the gap from the stored
    // timestamps, rather than writing 0.02, lets the equality case meet the limit without a
    // rounding difference.
    const double gap = gapped[10].timestamp - gapped[9].timestamp;
    // 10.10 s shifts to 10.47 s, the middle of the gap between 10.46 s and 10.48 s.
    const double inGap = trajectory0[10].timestamp;
    const std::vector<DropOutCase> cases = {
        {"empty trajectory 1", {}, inGap, kNaN, false},
        {"first sample time", trajectory1, first, 1e-6, true},
        {"last sample time", trajectory1, last, 1e-6, true},
        {"before the first", trajectory1, first - 1e-4, kNaN, false},
        {"after the last", trajectory1, last + 1e-4, kNaN, false},
        {"gap wider than the limit", gapped, inGap, gap * 0.999, false},
        {"gap equal to the limit", gapped, inGap, gap, true},
        {"no gap limit", gapped, inGap, kNaN, true},
        {"NaN time", trajectory1, kNaN, kNaN, false},
    };
    Blocks off = blocks;
    off.scale = 1.0;
    for (const DropOutCase& dc : cases) {
        // Only the time varies between cases; the pose stays that of sample 10.
        StampedPose sample = trajectory0[10];
        sample.timestamp = dc.time0;
        const Evaluation full =
            evaluate(*timeOffsetCost(dc.trajectory1, sample, dc.maxGap), off.timeOffset());
        const Evaluation known = evaluate(*knownTranslationCost(dc.trajectory1, sample, dc.maxGap),
                                          off.knownTranslationBlocks());
        for (const Evaluation* e : {&full, &known}) {
            ASSERT_TRUE(e->ok) << dc.name;
            if (dc.contributes) {
                EXPECT_GT(largestOf(e->residuals), 1e-3) << dc.name;
                continue;
            }
            EXPECT_EQ(largestOf(e->residuals), 0.0) << dc.name;
            // The Jacobians start as NaN, so zeros here mean that the cost wrote them itself.
            for (const std::vector<double>& j : e->jacobians)
                for (double v : j)
                    EXPECT_EQ(v, 0.0) << dc.name;
        }
    }
}

TEST_F(AlignmentResiduals, FlagsChooseTheResidualAndRotationOnlyWins)
{
    Blocks off = blocks;
    off.scale = 1.0;
    // The wrong scale disturbs only the translation. Tilting the world quaternion makes the
    // rotation residual non-zero too, so the comparisons below are not between zeros.
    off.world1FromWorld0[1] += 0.05;
    const StampedPose& sample = trajectory0[30];
    for (bool known : {false, true}) {
        const auto run = [&](bool rotationOnly, bool translationOnly) {
            return known ? evaluate(*knownTranslationCost(trajectory1, sample, kNaN, rotationOnly,
                                                          translationOnly),
                                    off.knownTranslationBlocks())
                         : evaluate(*timeOffsetCost(trajectory1, sample, kNaN, rotationOnly,
                                                    translationOnly),
                                    off.timeOffset());
        };
        const Evaluation full = run(false, false);
        const Evaluation rotation = run(true, false);
        const Evaluation translation = run(false, true);
        const Evaluation both = run(true, true);
        EXPECT_GT(largestOf(full.residuals), 1e-3);
        // The full residual holds translation in 0 to 2 and rotation in 3 to 5. Rotation only
        // moves the rotation vector to 0 to 2 and zeroes the rest, while translation only zeroes 0
        // to 2 and uses 3 to 5.
        for (int i = 0; i < 3; ++i) {
            // The rotation vector comes first alone, last in the full residual.
            EXPECT_EQ(rotation.residuals[i], full.residuals[3 + i]) << known;
            EXPECT_EQ(rotation.residuals[3 + i], 0.0) << known;
            EXPECT_EQ(translation.residuals[i], 0.0) << known;
            EXPECT_EQ(both.residuals[i], rotation.residuals[i]) << known;
            EXPECT_EQ(both.residuals[3 + i], 0.0) << known;
        }
        EXPECT_GT(std::abs(translation.residuals[3]) + std::abs(translation.residuals[4]) +
                      std::abs(translation.residuals[5]),
                  1e-3);
    }
}

TEST_F(AlignmentResiduals, RotationBlockOffUnitLengthActsAsItsDirection)
{
    Blocks off = blocks;
    // Moves the world translation by 0.2 in y so that the residual is clearly non-zero.
    off.world1FromWorld0[5] += 0.2;
    // Copied after that shift, so the two sets differ only in the length of the rotation block.
    Blocks scaled = off;
    for (double& v : scaled.rotation)
        v *= 1.7;
    const StampedPose& sample = trajectory0[40];
    const Evaluation unit = evaluate(*knownTranslationCost(trajectory1, sample),
                                     off.knownTranslationBlocks());
    const Evaluation longer = evaluate(*knownTranslationCost(trajectory1, sample),
                                       scaled.knownTranslationBlocks());
    EXPECT_GT(largestOf(unit.residuals), 1e-3);
    // Normalising a quaternion 1.7 times as long can round the last digits differently, hence a
    // tiny tolerance instead of equality.
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(longer.residuals[i], unit.residuals[i], 1e-14) << i;
}

} // namespace
