// The window-factor builders of the inertial factors and inertial-state priors: what each record
// holds (blocks, residual count, frames, label, no loss), what the builders store in their
// functors (the weighting mode, the orthonormalised extrinsic, reciprocal sigmas), and how they
// refuse bad input: a prior with non-finite constants becomes a record that the problem skips,
// and a malformed request throws.

#include "inertial_factor_rig.h"

#include "base/geometry/Pose3.h"
#include "slam/geometry/EigenDecompositions.h"
#include "slam/inertial/InertialStateBlocks.h"
#include "slam/inertial/SmallPriorFunctors.h"
#include "slam/window/WindowFactor.h"

#include <ceres/autodiff_cost_function.h>
#include <ceres/problem.h>
#include <gtest/gtest.h>

#include <Eigen/SVD>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bv::MarginalCovariance;
using bv::MarginalStateMean;
using bv::WindowFactor;
using bv::slam::FrameId;
using bv::slam::InertialStateBlocks;
using inertial_rig::PairBlocks;

using bv::slam::kNaN;
// The ids differ in their second number, so a builder that swapped or dropped a frame would be
// noticed.
const FrameId kFrameI{7, 10};
const FrameId kFrameJ{7, 11};

// Fills the rotation through the accessor and the translation at entries 9 to 11 of m. The matrix
// is copied as given, without orthonormalising, which lets a test pass in a drifted rotation.
Pose3d poseOf(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation)
{
    Pose3d p;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            p.r(r, c) = rotation(r, c);
    for (int k = 0; k < 3; ++k)
        p.m[9 + k] = translation[k];
    return p;
}

// The blocks of a frame state, owned here.
struct State {
    // The quaternion comes first, in x, y, z, w order, then the translation. The 1.0 at index 3 is
    // w, so the default is the identity pose.
    std::array<double, 7> pose{0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0};
    std::array<double, 3> velocity{}, gyroBias{}, accelBias{}, gravity{0.0, 9.81, 0.0};

    // The pointers lead into this object, so it must stay alive and in place while a factor uses
    // them.
    InertialStateBlocks blocks()
    {
        return {pose.data(), velocity.data(), gyroBias.data(), accelBias.data(), gravity.data()};
    }
    // Copies the present values, unlike blocks(), so later changes to the state do not move a mean
    // already taken.
    MarginalStateMean mean(const FrameId& frame) const
    {
        MarginalStateMean m;
        std::copy(pose.begin(), pose.end(), m.pose);
        std::copy(velocity.begin(), velocity.end(), m.velocity);
        std::copy(gyroBias.begin(), gyroBias.end(), m.gyroBias);
        std::copy(accelBias.begin(), accelBias.end(), m.accelBias);
        std::copy(gravity.begin(), gravity.end(), m.gravity);
        m.frame = frame;
        return m;
    }
};

class WindowFactorBuilders : public testing::Test
{
protected:
    // The fixed seed makes each run draw the same numbers. The record has to be drawn before the
    // blocks, because randomBlocks reads it and continues the same random sequence.
    WindowFactorBuilders() : rng(17)
    {
        record = inertial_rig::randomRecord(rng);
        blocks = inertial_rig::randomBlocks(rng, *record, inertial_rig::sampleExtrinsic());
        // The axis is normalised because Eigen's AngleAxis expects a unit vector.
        const Eigen::Matrix3d r =
            Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, -1.0, 0.4).normalized()).toRotationMatrix();
        extrinsic = poseOf(r, Eigen::Vector3d(0.05, -0.02, 0.01));
    }

    // Builds the full factor on the fixture's own blocks, so two calls that differ in the mode
    // alone can be compared at the same point.
    WindowFactor full(bool weightedMode, double weight = 2.5)
    {
        return WindowFactor::imuPreintegration(record, extrinsic, weight, kFrameI, kFrameJ,
                                               blocks.poseI, blocks.velocityI, blocks.poseJ,
                                               blocks.velocityJ, blocks.gyroBias, blocks.accelBias,
                                               blocks.gravity, weightedMode);
    }

    // Evaluates a record's cost at the blocks it holds.
    static Eigen::VectorXd evaluate(const WindowFactor& f)
    {
        // Gathers the non-null fixed slots in slot order, which is the order the cost expects.
        // Dense priors keep their blocks in parameterBlockList, so this helper does not suit them.
        std::vector<const double*> p;
        for (double* b : f.parameterBlocks)
            if (b)
                p.push_back(b);
        Eigen::VectorXd r(f.costFunction->num_residuals());
        // The null last argument asks Ceres for residuals without Jacobians.
        EXPECT_TRUE(f.costFunction->Evaluate(p.data(), r.data(), nullptr));
        return r;
    }

    std::mt19937 rng;
    std::shared_ptr<bv::slam::ImuPreintegration> record;
    PairBlocks blocks;
    Pose3d extrinsic;
    State s0, s1;
};

// One builder call and what its record should hold. Building is deferred to the loop so that a
// failure is reported under the case's name. A prior tied to a single frame expects a default
// FrameId as second.
struct BuilderCase {
    const char* name;
    std::function<WindowFactor()> build;
    std::vector<int32_t> blockSizes;
    int residuals;
    FrameId first, second;
    std::string label;
};

TEST_F(WindowFactorBuilders, EachRecordHoldsItsBlocksFramesAndLabel)
{
    PairBlocks& b = blocks;
    const Eigen::Vector3d mean(0.1, 0.2, 0.3), sigmas(0.5, 0.25, 2.0);
    // Without the pose a state has 3 + 3 + 3 + 3 = 12 rows, so the two states of that case need a
    // 24 by 24 matrix.
    MarginalCovariance noPose;
    noPose.includeGravity = true;
    noPose.matrix = Eigen::MatrixXd::Identity(24, 24);
    MarginalCovariance everything;
    everything.includePose = everything.includeGravity = true;
    // A pose block stores 7 numbers but has 6 degrees of freedom, so a full state has 6 + 12 = 18
    // rows while its blocks hold 19 values.
    everything.matrix = Eigen::MatrixXd::Identity(18, 18);
    const std::vector<int32_t> fullState{7, 3, 3, 3, 3};
    const BuilderCase cases[] = {
        {"imuPreintegration", [&] { return full(true); }, {7, 3, 7, 3, 3, 3, 3}, 9, kFrameI,
         kFrameJ, bv::kInertialFactorLabel},
        {"imuPose",
         [&] {
             // This builder takes no velocity of the second frame, so there are six blocks, and
             // six residuals instead of nine.
             return WindowFactor::imuPose(record, extrinsic, 1.0, kFrameI, kFrameJ, b.poseI,
                                          b.velocityI, b.poseJ, b.gyroBias, b.accelBias,
                                          b.gravity, true);
         },
         {7, 3, 7, 3, 3, 3}, 6, kFrameI, kFrameJ, bv::kInertialPoseFactorLabel},
        {"imuPreintegrationScaled",
         [&] {
             // The scale is a block of size 1 placed after the second velocity. The weight is part
             // of the expected label here, so 5.0 must print as 5.
             return WindowFactor::imuPreintegrationScaled(
                 record, extrinsic, 5.0, kFrameI, kFrameJ, b.poseI, b.velocityI, b.poseJ,
                 b.velocityJ, b.scale, b.gyroBias, b.accelBias, b.gravity);
         },
         {7, 3, 7, 3, 1, 3, 3, 3}, 9, kFrameI, kFrameJ, "scaled inertial factor (weight 5)"},
        {"imuRotation",
         [&] {
             // The rotation factor takes neither velocities, accelerometer bias nor gravity, which
             // leaves two poses, the gyroscope bias and three residuals.
             return WindowFactor::imuRotation(record, extrinsic, 1.0, kFrameI, kFrameJ, b.poseI,
                                              b.poseJ, b.gyroBias, false);
         },
         {7, 7, 3}, 3, kFrameI, kFrameJ, bv::kInertialRotationFactorLabel},
        {"normPrior", [&] { return WindowFactor::normPrior(9.81, 0.01, kFrameI, b.gravity); },
         {3}, 1, kFrameI, FrameId{}, "norm prior 9.81 (sigma 0.01)"},
        {"diagonalPrior",
         [&] { return WindowFactor::diagonalPrior(mean, sigmas, kFrameI, b.gravity); }, {3}, 3,
         kFrameI, FrameId{},
         "diagonal prior (0.1, 0.2, 0.3) sigma (0.5, 0.25, 2)"},
        {"vector3CovariancePrior",
         [&] {
             // The covariance diagonal is 0.25, 0.0625 and 4. The label must show the square roots
             // 0.5, 0.25 and 2, not the variances.
             return WindowFactor::vector3CovariancePrior(
                 mean, sigmas.cwiseAbs2().asDiagonal().toDenseMatrix(), kFrameJ, b.velocityJ);
         },
         {3}, 3, kFrameJ, FrameId{},
         "covariance prior (0.1, 0.2, 0.3) sigma (0.5, 0.25, 2)"},
        {"deltaPrior",
         [&] {
             // The change prior ties two blocks together, so it names both frames but still has
             // just three residuals.
             return WindowFactor::deltaPrior(mean, sigmas, kFrameI, kFrameJ, b.gyroBias,
                                             b.accelBias);
         },
         {3, 3}, 3, kFrameI, kFrameJ,
         "change prior (0.1, 0.2, 0.3) sigma (0.5, 0.25, 2)"},
        {"pairCovariancePrior",
         [&] {
             // Both blocks belong to one frame, so the second id stays at its default although
             // there are two means and six residuals.
             return WindowFactor::pairCovariancePrior(
                 mean, mean, Eigen::Matrix<double, 6, 6>::Identity(), kFrameI, b.accelBias,
                 b.gravity);
         },
         {3, 3}, 6, kFrameI, FrameId{}, bv::kPairCovariancePriorFactorLabel},
        {"dynamicPriorA without pose, two states",
         [&] {
             // The later frame is passed first on purpose of the check: the record must take the
             // frame of the first state in the list, not the smallest id.
             return WindowFactor::dynamicPriorA({s0.mean(kFrameJ), s1.mean(kFrameI)}, noPose,
                                                {s0.blocks(), s1.blocks()});
         },
         {3, 3, 3, 3, 3, 3, 3, 3}, 24, kFrameJ, FrameId{}, bv::kStateCovariancePriorFactorLabel},
        {"dynamicPriorA with everything",
         [&] {
             return WindowFactor::dynamicPriorA({s0.mean(kFrameI)}, everything, {s0.blocks()});
         },
         fullState, 18, kFrameI, FrameId{}, bv::kStateCovariancePriorFactorLabel},
        {"dynamicPriorB",
         [&] {
             // The matrix and the vector both have 18 rows, the size of one state with pose and
             // gravity.
             return WindowFactor::dynamicPriorB({s1.mean(kFrameI)},
                                                Eigen::MatrixXd::Identity(18, 18),
                                                Eigen::VectorXd::Zero(18), {s1.blocks()});
         },
         fullState, 18, kFrameI, FrameId{}, bv::kMarginalizationPriorFactorLabel},
    };
    std::vector<std::string> labels;
    for (const BuilderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The record is not const because addToProblem stores the residual block id in it.
        WindowFactor f = c.build();
        ASSERT_TRUE(f.costFunction);
        EXPECT_EQ(f.costFunction->num_residuals(), c.residuals);
        EXPECT_EQ(f.costFunction->parameter_block_sizes(), c.blockSizes);
        EXPECT_FALSE(f.lossFunction);
        EXPECT_EQ(f.kind, -1);
        // The id is null until the record joins a problem; the check after addToProblem expects
        // the opposite.
        EXPECT_EQ(f.residualBlockId, nullptr);
        EXPECT_EQ(f.frameId, c.first);
        EXPECT_EQ(f.otherFrameId, c.second);
        EXPECT_EQ(f.label, c.label);
        labels.push_back(f.label);

        // The blocks sit in the fixed slots from the first on, or all in the list for the
        // dense priors; either way the problem receives exactly the cost's blocks.
        const bool dense = !f.parameterBlockList.empty();
        size_t used = 0;
        for (double* p : f.parameterBlocks)
            used += p != nullptr;
        // The block count must match wherever the blocks are kept. A dense prior leaves the fixed
        // slots empty, as the next check requires.
        EXPECT_EQ(dense ? f.parameterBlockList.size() : used, c.blockSizes.size());
        if (dense) {
            EXPECT_EQ(used, 0u);
        } else {
            // The slots must be filled without gaps: with three blocks, slots 0 to 2 are set and
            // the rest are null.
            for (size_t i = 0; i < WindowFactor::kMaxSlots; ++i)
                EXPECT_EQ(f.parameterBlocks[i] != nullptr, i < used) << "slot " << i;
        }
        ceres::Problem::Options options;
        // The record's smart pointer owns the cost. If the problem took ownership too, the cost
        // would be deleted twice.
        options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
        ceres::Problem problem(options);
        f.addToProblem(problem);
        EXPECT_NE(f.residualBlockId, nullptr);
        std::vector<double*> added;
        problem.GetParameterBlocksForResidualBlock(f.residualBlockId, &added);
        EXPECT_EQ(added.size(), c.blockSizes.size());
    }
    // The two dynamicPriorA cases share a label; the eleven builders' texts all differ.
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(std::unique(labels.begin(), labels.end()) - labels.begin(), 11);
}

TEST_F(WindowFactorBuilders, InertialFunctorsReceiveModeWeightAndRecord)
{
    using Full = ceres::AutoDiffCostFunction<bv::slam::InertialFunctor, 9, 7, 3, 7, 3, 3, 3, 3>;
    using Scaled = ceres::AutoDiffCostFunction<bv::slam::ScaledInertialFunctor, 9, 7, 3, 7, 3, 1,
                                               3, 3, 3>;
    using Rotation = ceres::AutoDiffCostFunction<bv::slam::InertialRotationFunctor, 3, 7, 7, 3>;
    for (bool mode : {true, false}) {
        const WindowFactor f = full(mode, 2.5);
        // The cast succeeds only for this exact functor type, residual count and block sizes, so
        // it checks the cost's signature as well as giving access to the functor.
        const auto* cost = dynamic_cast<const Full*>(f.costFunction.get());
        ASSERT_NE(cost, nullptr);
        EXPECT_EQ(cost->functor().weightedMode, mode);
        EXPECT_EQ(cost->functor().weight, 2.5);
        // The functor must refer to the very record that was passed in, not to a copy with equal
        // content.
        EXPECT_EQ(cost->functor().preintegration, record);
        const WindowFactor r = WindowFactor::imuRotation(record, extrinsic, 3.0, kFrameI, kFrameJ,
                                                         blocks.poseI, blocks.poseJ,
                                                         blocks.gyroBias, mode);
        EXPECT_EQ(dynamic_cast<const Rotation*>(r.costFunction.get())->functor().weightedMode,
                  mode);
    }
    // The scaled factor is always weighted: at scale 1 it is the weighted full factor.
    blocks.scale[0] = 1.0;
    const WindowFactor scaled = WindowFactor::imuPreintegrationScaled(
        record, extrinsic, 2.5, kFrameI, kFrameJ, blocks.poseI, blocks.velocityI, blocks.poseJ,
        blocks.velocityJ, blocks.scale, blocks.gyroBias, blocks.accelBias, blocks.gravity);
    // This builder has no mode argument, so its functor has to set the weighted mode by itself.
    EXPECT_TRUE(dynamic_cast<const Scaled*>(scaled.costFunction.get())->functor().weightedMode);
    const Eigen::VectorXd weighted = evaluate(full(true, 2.5));
    // The bound is relative to the residual's norm, so it does not depend on the size of the
    // random data.
    EXPECT_LT((evaluate(scaled) - weighted).norm(), 1e-9 * weighted.norm());
    // The unweighted residuals must differ by more than a thousandth of the norm. Without this,
    // the agreement above could not tell the two modes apart.
    EXPECT_GT((evaluate(full(false, 2.5)) - weighted).norm(), 1e-3 * weighted.norm());

    // A missing record or block is a caller's error and throws, whereas unusable numbers in a
    // prior give a record without a cost.
    EXPECT_THROW(WindowFactor::imuRotation(nullptr, extrinsic, 1.0, kFrameI, kFrameJ,
                                           blocks.poseI, blocks.poseJ, blocks.gyroBias, true),
                 std::invalid_argument);
    EXPECT_THROW(WindowFactor::imuRotation(record, extrinsic, 1.0, kFrameI, kFrameJ, blocks.poseI,
                                           nullptr, blocks.gyroBias, true),
                 std::invalid_argument);
}

TEST_F(WindowFactorBuilders, ExtrinsicIsProjectedToTheNearestRotation)
{
    using Full = ceres::AutoDiffCostFunction<bv::slam::InertialFunctor, 9, 7, 3, 7, 3, 3, 3, 3>;
    const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(1.1, Eigen::Vector3d(1.0, 2.0, -0.5).normalized()).toRotationMatrix();
    // Changing two entries leaves columns that are no longer unit length and perpendicular, so the
    // matrix is not a rotation.
    Eigen::Matrix3d drifted = rotation;
    drifted(0, 1) += 2e-3;
    drifted(2, 0) -= 1e-3;
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(drifted, Eigen::ComputeFullU | Eigen::ComputeFullV);
    // With the decomposition U S V^T, the product U V^T is the orthogonal matrix nearest to the
    // input. The drift is small, so it remains a proper rotation with determinant +1.
    const Eigen::Quaterniond nearest(Eigen::Matrix3d(svd.matrixU() * svd.matrixV().transpose()));
    extrinsic = poseOf(drifted, Eigen::Vector3d(0.1, 0.2, 0.3));

    const WindowFactor f = full(true);
    const bv::Se3Pose<double>& stored =
        dynamic_cast<const Full*>(f.costFunction.get())->functor().imuFromColor;
    // Eigen's constructor takes w first, while the stored pose keeps it at index 3 after x, y and
    // z.
    const Eigen::Quaterniond q(stored.values[3], stored.values[0], stored.values[1],
                               stored.values[2]);
    EXPECT_NEAR(q.norm(), 1.0, 1e-12);
    // A quaternion and its negative describe the same rotation, hence the absolute value.
    EXPECT_NEAR(std::abs(q.dot(nearest)), 1.0, 1e-12);
    EXPECT_GT(q.angularDistance(Eigen::Quaterniond(rotation)), 1e-4); // the drift is not ignored
    // The projection changes the rotation alone, so the translation at indices 4 to 6 must come
    // through exactly.
    EXPECT_EQ(stored.values[4], 0.1);
    EXPECT_EQ(stored.values[6], 0.3);
}

TEST_F(WindowFactorBuilders, PriorsStoreReciprocalSigmasAndCopyTheirMeans)
{
    using Norm = ceres::AutoDiffCostFunction<bv::slam::NormPriorFunctor, 1, 3>;
    using Diagonal = ceres::AutoDiffCostFunction<bv::slam::DiagonalPriorFunctor, 3, 3>;
    const WindowFactor norm = WindowFactor::normPrior(9.81, 0.5, kFrameI, blocks.gravity);
    // The functor keeps 1 / 0.5 = 2, so the cost can multiply by it instead of dividing.
    EXPECT_EQ(dynamic_cast<const Norm*>(norm.costFunction.get())->functor().inverseSigma, 2.0);
    EXPECT_NE(norm.label.find("0.5"), std::string::npos) << norm.label;
    // The label must show the sigma as given, not its reciprocal. Neither 9.81 nor 0.5 contains
    // the digit 2, so finding one would mean the reciprocal was printed.
    EXPECT_EQ(norm.label.find("2"), std::string::npos) << norm.label;

    // A block passed as its own mean anchors the prior at its present value.
    std::array<double, 3> block{1.0, 2.0, 3.0};
    const WindowFactor diagonal = WindowFactor::diagonalPrior(
        Eigen::Vector3d(block.data()), Eigen::Vector3d(0.1, 0.2, 0.4), kFrameI, block.data());
    // Overwriting the block after the build shows that the prior holds its own mean. Had it kept a
    // reference, the mean would now read zero.
    block = {0.0, 0.0, 0.0};
    const auto& functor = dynamic_cast<const Diagonal*>(diagonal.costFunction.get())->functor();
    EXPECT_EQ(functor.mean, Eigen::Vector3d(1.0, 2.0, 3.0));
    // The reciprocals are taken per axis: 1 / 0.1 = 10, 1 / 0.2 = 5 and 1 / 0.4 = 2.5.
    EXPECT_EQ(functor.inverseSigma, Eigen::Vector3d(10.0, 5.0, 2.5));
}

// Priors whose mean or weight is not finite: the record keeps its frames and label but no cost
// and no blocks, and adding it to a problem adds nothing.
TEST_F(WindowFactorBuilders, DegeneratePriorsBecomeRecordsTheProblemSkips)
{
    const Eigen::Vector3d mean(0.0, 9.81, 0.0), sigmas(0.1, 0.1, 0.1);
    Eigen::Matrix<double, 6, 6> indefinite = Eigen::Matrix<double, 6, 6>::Identity();
    // The matrix is diagonal, so -1 is one of its eigenvalues. A negative variance has no real
    // square root and gives no usable weight.
    indefinite(4, 4) = -1.0;
    MarginalCovariance withNaN;
    withNaN.includePose = withNaN.includeGravity = true;
    withNaN.matrix = Eigen::MatrixXd::Identity(18, 18);
    withNaN.matrix(3, 3) = kNaN;
    // The matrix becomes the identity again, which keeps the flags and size equal to withNaN. Any
    // difference in outcome then comes from the one entry.
    MarginalCovariance fine = withNaN;
    fine.matrix(3, 3) = 1.0;
    Eigen::MatrixXd amWithNaN = Eigen::MatrixXd::Identity(18, 18);
    amWithNaN(0, 5) = kNaN;
    double* g = blocks.gravity;
    const std::pair<const char*, std::function<WindowFactor()>> cases[] = {
        {"norm, sigma 0", [&] { return WindowFactor::normPrior(9.81, 0.0, kFrameI, g); }},
        {"norm, NaN mean", [&] { return WindowFactor::normPrior(kNaN, 1.0, kFrameI, g); }},
        {"diagonal, one sigma 0",
         [&] {
             // A single zero sigma makes one reciprocal infinite, and that is enough to drop the
             // whole prior, not just that axis.
             return WindowFactor::diagonalPrior(mean, Eigen::Vector3d(0.1, 0.0, 0.1), kFrameI, g);
         }},
        {"change, NaN mean",
         [&] {
             return WindowFactor::deltaPrior(Eigen::Vector3d(kNaN, 0.0, 0.0), sigmas, kFrameI,
                                             kFrameJ, blocks.gyroBias, g);
         }},
        {"covariance, NaN entry",
         [&] {
             Eigen::Matrix3d c = Eigen::Matrix3d::Identity();
             // The NaN sits in both mirrored entries, so the matrix is refused whichever triangle
             // is read, while its diagonal stays finite.
             c(1, 0) = c(0, 1) = kNaN;
             return WindowFactor::vector3CovariancePrior(mean, c, kFrameI, g);
         }},
        {"covariance, all zero",
         [&] {
             // With no variance in any direction, each weight would be infinite.
             return WindowFactor::vector3CovariancePrior(mean, Eigen::Matrix3d::Zero(), kFrameI,
                                                         g);
         }},
        {"pair, not positive semi-definite",
         [&] {
             return WindowFactor::pairCovariancePrior(mean, mean, indefinite, kFrameI,
                                                      blocks.accelBias, g);
         }},
        {"state covariance with NaN",
         [&] { return WindowFactor::dynamicPriorA({s0.mean(kFrameI)}, withNaN, {s0.blocks()}); }},
        {"state mean with a zero quaternion",
         [&] {
             MarginalStateMean m = s0.mean(kFrameI);
             // x, y and z are already zero, so clearing w leaves a quaternion of length 0 that
             // cannot be normalised. The covariance is the good one, so the mean is the sole cause
             // of the refusal.
             m.pose[3] = 0.0;
             return WindowFactor::dynamicPriorA({m}, fine, {s0.blocks()});
         }},
        {"marginalisation prior with NaN",
         [&] {
             // Here the NaN is in the matrix, at a single off-diagonal entry, and the vector is
             // all finite.
             return WindowFactor::dynamicPriorB({s0.mean(kFrameI)}, amWithNaN,
                                                Eigen::VectorXd::Zero(18), {s0.blocks()});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        WindowFactor f = c.second();
        EXPECT_FALSE(f.costFunction);
        EXPECT_TRUE(f.parameterBlockList.empty());
        for (double* p : f.parameterBlocks)
            EXPECT_EQ(p, nullptr);
        EXPECT_EQ(f.frameId, kFrameI);
        EXPECT_FALSE(f.label.empty());
        // The default options would hand costs over to the problem, but these records have none to
        // give.
        ceres::Problem problem;
        f.addToProblem(problem);
        EXPECT_EQ(problem.NumResidualBlocks(), 0);
        // A skipped record keeps a null id, so a caller can see that nothing was added for it.
        EXPECT_EQ(f.residualBlockId, nullptr);
    }
    // The same covariance without the NaN is built.
    EXPECT_TRUE(WindowFactor::dynamicPriorA({s0.mean(kFrameI)}, fine, {s0.blocks()}).costFunction);
}

TEST_F(WindowFactorBuilders, MalformedDensePriorRequestsThrow)
{
    MarginalCovariance covariance;
    covariance.includePose = covariance.includeGravity = true;
    covariance.matrix = Eigen::MatrixXd::Identity(18, 18);
    const Eigen::MatrixXd am = Eigen::MatrixXd::Identity(18, 18);
    const Eigen::VectorXd bm = Eigen::VectorXd::Zero(18);
    // Empty lists have their own exception type. The 18-row matrix does not fit zero states
    // either, so the emptiness must be noticed before the sizes are compared.
    EXPECT_THROW(WindowFactor::dynamicPriorA({}, covariance, {}), std::out_of_range);
    EXPECT_THROW(WindowFactor::dynamicPriorB({}, am, bm, {}), std::out_of_range);
    // One state but two block sets, or the reverse.
    EXPECT_THROW(WindowFactor::dynamicPriorA({s0.mean(kFrameI)}, covariance,
                                             {s0.blocks(), s1.blocks()}),
                 std::invalid_argument);
    EXPECT_THROW(WindowFactor::dynamicPriorB({s0.mean(kFrameI), s1.mean(kFrameJ)}, am, bm,
                                             {s0.blocks()}),
                 std::invalid_argument);
    // A covariance or Am of the wrong size for the states.
    EXPECT_THROW(WindowFactor::dynamicPriorA({s0.mean(kFrameI), s1.mean(kFrameJ)}, covariance,
                                             {s0.blocks(), s1.blocks()}),
                 std::invalid_argument);
    // The vector still has the right 18 rows, so the 12 by 12 matrix alone is at fault.
    EXPECT_THROW(WindowFactor::dynamicPriorB({s0.mean(kFrameI)}, am.topLeftCorner(12, 12), bm,
                                             {s0.blocks()}),
                 std::invalid_argument);
    // A null block among those the prior uses; the unused pose of a prior without it may be null.
    InertialStateBlocks missing = s0.blocks();
    // Only the pointer in this copied set is cleared; the state s0 itself keeps its velocity.
    missing.velocity = nullptr;
    EXPECT_THROW(WindowFactor::dynamicPriorA({s0.mean(kFrameI)}, covariance, {missing}),
                 std::invalid_argument);
    InertialStateBlocks noPose = s0.blocks();
    noPose.pose = nullptr;
    covariance.includePose = false;
    // Dropping the pose takes the size from 18 to 12. With the old matrix the call would fail on
    // its size before showing that a null pose is accepted.
    covariance.matrix = Eigen::MatrixXd::Identity(12, 12);
    EXPECT_TRUE(WindowFactor::dynamicPriorA({s0.mean(kFrameI)}, covariance, {noPose}).costFunction);
    // The numbers are valid here, so the exception can come only from the null block.
    EXPECT_THROW(WindowFactor::normPrior(1.0, 1.0, kFrameI, nullptr), std::invalid_argument);
}

} // namespace
