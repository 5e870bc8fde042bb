// The analytic inertial costs of the Ceres pose refinement: Jacobians against central
// differences, the structure of the rotation prior and of the velocity Jacobians, the weight's
// linearity and the states in which the residuals vanish.

#include "slam/inertial/PoseInertialCosts.h"

#include "slam/geometry/PoseConversions.h"
#include "slam/records/ImuPreintegration.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using bv::slam::ImuPreintegration;
using bv::slam::PoseInertialCost;
using bv::slam::PoseRotationPriorCost;

// Balances the two errors of a central difference: truncation shrinks with the square of the step
// (about 1e-12 here), while rounding grows as 1e-16 over the step (about 1e-10). Both stay well
// below the tolerance for residuals of moderate size.
constexpr double kStep = 1e-6;
constexpr double kJacobianTolerance = 1e-6;
constexpr double kHalfSecond = 0.5;

// Normalises first, so a quaternion of any non-zero length gives an orthonormal rotation.
Pose3d poseOf(const Eigen::Quaterniond& q, const Eigen::Vector3d& t)
{
    Pose3d pose;
    const Eigen::Matrix3d r = q.normalized().toRotationMatrix();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j)
            pose.r(i, j) = r(i, j);
        // The translation sits in m[9] to m[11], behind the nine rotation entries.
        pose.m[9 + i] = t[i];
    }
    return pose;
}

Eigen::Quaterniond quaternionOf(const bv::Se3Pose<double>& pose)
{
    // The pose stores its quaternion as x, y, z, w, but Eigen's constructor takes w first, hence
    // index 3 in front.
    return Eigen::Quaterniond(pose.values[3], pose.values[0], pose.values[1], pose.values[2]);
}

// AngleAxisd needs a unit axis; normalising here lets the tests pass any non-zero direction.
Eigen::Quaterniond rotation(double angle, const Eigen::Vector3d& axis)
{
    return Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized()));
}

// A start state, extrinsic and pre-integrated interval of half a second with full-rank,
// non-symmetric weights.
struct InertialFixture {
    Pose3d startCamera = poseOf(rotation(0.7, {0.2, 1.0, -0.3}), {0.4, -1.2, 2.0});
    Pose3d imuFromCamera = poseOf(rotation(0.3, {1.0, 0.1, 0.4}), {0.05, -0.02, 0.01});
    Eigen::Vector3d gravity{0.1, 9.81, -0.2};
    ImuPreintegration record;

    InertialFixture()
    {
        const Eigen::Quaterniond delta = rotation(0.2, {0.3, -0.5, 1.0});
        record.deltaRotation = {delta.x(), delta.y(), delta.z(), delta.w()};
        record.deltaPosition = {0.12, -0.3, 0.05};
        record.deltaVelocity = {0.5, -1.1, 0.2};
        record.startTime = 10.0;
        // The interval length is endTime − startTime, and 10.0 and 10.5 are both exact in binary,
        // so the difference is exactly 0.5.
        record.endTime = 10.0 + kHalfSecond;
        // In a 9×9 array i % 10 == 0 picks the diagonal (0, 10, …, 80). The second term makes
        // mirrored entries differ: i = 1 gives 0.04 and i = 9 gives 0.03, so a transposed weight
        // would change the result. Off-diagonals are at most 0.1 against a diagonal of at least 3,
        // which keeps the matrix invertible.
        for (int i = 0; i < 81; ++i)
            record.sqrtInformation1[i] = (i % 10 == 0 ? 3.0 : 0.0) + 0.01 * ((i * 37) % 11);
        // The same pattern for a 3×3 array, whose diagonal is i % 4 == 0; entries 1 and 3 are 0.25
        // and 0.05.
        for (int i = 0; i < 9; ++i)
            record.rotationSqrtInformation1[i] = (i % 4 == 0 ? 2.0 : 0.0) + 0.05 * ((i * 5) % 7);
    }

    // A pose block (camera from world, unit quaternion) near the start camera, and velocities.
    std::vector<double> pose() const
    {
        const Eigen::Quaterniond q = rotation(0.9, {-0.4, 0.8, 0.3});
        return {q.x(), q.y(), q.z(), q.w(), 0.3, -0.6, 1.4};
    }
};

// Residual count, block sizes and parameter values of one cost.
struct Evaluation {
    std::vector<double> residuals;
    std::vector<std::vector<double>> jacobians; // row-major per block
};

// Runs a cost once for residuals and all Jacobians. The blocks must come in the order and with the
// lengths the cost declares, since only raw pointers are handed on and no length is checked.
Evaluation evaluate(const ceres::CostFunction& cost, const std::vector<std::vector<double>>& blocks)
{
    const int residualCount = cost.num_residuals();
    const std::vector<int32_t>& sizes = cost.parameter_block_sizes();
    Evaluation out;
    out.residuals.assign(residualCount, 0.0);
    std::vector<const double*> parameters;
    std::vector<double*> jacobians;
    out.jacobians.resize(sizes.size());
    for (size_t b = 0; b < sizes.size(); ++b) {
        parameters.push_back(blocks[b].data());
        // One row per residual, so entry (r, k) of block b is at r * sizes[b] + k; the callers
        // index it that way.
        out.jacobians[b].assign(residualCount * sizes[b], 0.0);
        jacobians.push_back(out.jacobians[b].data());
    }
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_TRUE(cost.Evaluate(parameters.data(), out.residuals.data(), jacobians.data()));
    return out;
}

// Steps each stored coordinate on its own, the four of the quaternion included, without
// renormalising. The analytic Jacobian is therefore compared as the derivative in the ambient
// coordinates, with seven columns for a pose block, not six of a tangent space.
void expectJacobiansMatchCentralDifferences(const ceres::CostFunction& cost,
                                            const std::vector<std::vector<double>>& blocks)
{
    const Evaluation analytic = evaluate(cost, blocks);
    const int residualCount = cost.num_residuals();
    const std::vector<int32_t>& sizes = cost.parameter_block_sizes();
    for (size_t b = 0; b < sizes.size(); ++b) {
        for (int k = 0; k < sizes[b]; ++k) {
            // Fresh copies for each coordinate, so that a single entry differs from the
            // linearisation point.
            std::vector<std::vector<double>> plus = blocks, minus = blocks;
            plus[b][k] += kStep;
            minus[b][k] -= kStep;
            const Evaluation up = evaluate(cost, plus), down = evaluate(cost, minus);
            for (int r = 0; r < residualCount; ++r) {
                const double numeric = (up.residuals[r] - down.residuals[r]) / (2.0 * kStep);
                EXPECT_NEAR(analytic.jacobians[b][r * sizes[b] + k], numeric, kJacobianTolerance)
                    << "block " << b << " row " << r << " column " << k;
            }
        }
    }
}

TEST(PoseInertialCosts, JacobiansMatchCentralDifferencesAtUnitQuaternions)
{
    const InertialFixture f;
    const PoseRotationPriorCost prior(f.startCamera, f.imuFromCamera, f.record, 5.0);
    const PoseInertialCost full(f.startCamera, f.imuFromCamera, f.gravity, f.record, 5.0);
    expectJacobiansMatchCentralDifferences(prior, {f.pose()});
    // The full cost takes its blocks in the order pose, start velocity, end velocity.
    expectJacobiansMatchCentralDifferences(full, {f.pose(), {0.3, -0.2, 0.9}, {-0.4, 1.1, 0.6}});
}

TEST(PoseInertialCosts, RotationPriorIgnoresTheTranslation)
{
    const InertialFixture f;
    const PoseRotationPriorCost prior(f.startCamera, f.imuFromCamera, f.record, 1.0);
    std::vector<double> moved = f.pose();
    // Entries 4 to 6 of the pose block are the translation; the quaternion in 0 to 3 stays as it
    // was.
    moved[4] += 3.0;
    moved[6] -= 2.0;
    const Evaluation a = evaluate(prior, {f.pose()}), b = evaluate(prior, {moved});
    for (int r = 0; r < 3; ++r) {
        EXPECT_DOUBLE_EQ(a.residuals[r], b.residuals[r]);
        for (int c = 4; c < 7; ++c)
            EXPECT_EQ(a.jacobians[0][r * 7 + c], 0.0) << r << ", " << c;
        // Guards against a Jacobian that is zero everywhere, which would pass the translation
        // check above.
        EXPECT_NE(a.jacobians[0][r * 7], 0.0);
    }
}

TEST(PoseInertialCosts, StartVelocityMovesPositionByDtTimesVelocity)
{
    InertialFixture f;
    // An identity weight keeps the nine rows apart: 0–2 rotation, 3–5 position, 6–8 velocity. The
    // fixture's full matrix would mix them, and the exact zeros below would not hold.
    f.record.sqrtInformation1.fill(0.0);
    for (int i = 0; i < 9; ++i)
        f.record.sqrtInformation1[i * 10] = 1.0;
    const PoseInertialCost full(f.startCamera, f.imuFromCamera, f.gravity, f.record, 1.0);
    const Evaluation e = evaluate(full, {f.pose(), {0.3, -0.2, 0.9}, {-0.4, 1.1, 0.6}});
    const std::vector<double>& start = e.jacobians[1];
    const std::vector<double>& end = e.jacobians[2];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(start[r * 3 + c], 0.0);                        // rotation rows
            // Over the interval a start velocity v shifts the position by v·dt, so each position
            // row is 0.5 times the velocity row of the same axis.
            EXPECT_NEAR(start[(3 + r) * 3 + c], kHalfSecond * start[(6 + r) * 3 + c], 1e-15);
            EXPECT_EQ(end[(3 + r) * 3 + c], 0.0);                    // position rows
            // The velocity residual depends on the difference of the two velocities, so their
            // Jacobians are opposite.
            EXPECT_DOUBLE_EQ(end[(6 + r) * 3 + c], -start[(6 + r) * 3 + c]);
        }
    }
}

TEST(PoseInertialCosts, DoublingTheWeightDoublesResidualsAndJacobians)
{
    const InertialFixture f;
    const std::vector<double> pose = f.pose(), vs = {0.3, -0.2, 0.9}, ve = {-0.4, 1.1, 0.6};
    // Owns its costs through unique_ptr, so a Pair can be moved into the vector but not copied;
    // the loop below takes it by reference.
    struct Pair {
        std::string name;
        std::unique_ptr<ceres::CostFunction> single, twice;
        std::vector<std::vector<double>> blocks;
    };
    std::vector<Pair> pairs;
    pairs.push_back({"rotation prior",
                     std::make_unique<PoseRotationPriorCost>(f.startCamera, f.imuFromCamera,
                                                             f.record, 1.5),
                     std::make_unique<PoseRotationPriorCost>(f.startCamera, f.imuFromCamera,
                                                             f.record, 3.0),
                     {pose}});
    pairs.push_back({"full cost",
                     std::make_unique<PoseInertialCost>(f.startCamera, f.imuFromCamera, f.gravity,
                                                        f.record, 1.5),
                     std::make_unique<PoseInertialCost>(f.startCamera, f.imuFromCamera, f.gravity,
                                                        f.record, 3.0),
                     {pose, vs, ve}});
    for (const Pair& p : pairs) {
        const Evaluation a = evaluate(*p.single, p.blocks), b = evaluate(*p.twice, p.blocks);
        // The weight must enter once and linearly: going from 1.5 to 3.0, a weight applied twice
        // would give a factor of 4 and its square root about 1.41.
        for (size_t r = 0; r < a.residuals.size(); ++r)
            EXPECT_NEAR(b.residuals[r], 2.0 * a.residuals[r], 1e-12) << p.name;
        for (size_t k = 0; k < a.jacobians.size(); ++k)
            for (size_t i = 0; i < a.jacobians[k].size(); ++i)
                EXPECT_NEAR(b.jacobians[k][i], 2.0 * a.jacobians[k][i], 1e-12) << p.name;
    }
}

TEST(PoseInertialCosts, ResidualsVanishWhereThePoseAgreesWithTheImu)
{
    const InertialFixture f;
    // The rotation that the start camera, the extrinsic and ΔR predict: camera-from-world
    // rotation q with qIC ⊗ q ⊗ qWIs ⊗ ΔR = identity.
    const Eigen::Quaterniond qIC = quaternionOf(bv::toQuaternionTranslation(f.imuFromCamera));
    // World-from-IMU rotation at the start: the world-from-camera pose times the inverse
    // extrinsic.
    const Eigen::Quaterniond qWIs =
        quaternionOf(bv::toQuaternionTranslation(f.startCamera * f.imuFromCamera.inversed()));
    const Eigen::Quaterniond delta(f.record.deltaRotation[3], f.record.deltaRotation[0],
                                   f.record.deltaRotation[1], f.record.deltaRotation[2]);
    // Solves the identity above for q. For unit quaternions the conjugate is the inverse, so qIC ⊗
    // q leaves (qWIs ⊗ ΔR)⁻¹, which cancels the remaining factors.
    const Eigen::Quaterniond q = (qIC.conjugate() * (qWIs * delta).conjugate()).normalized();
    const std::vector<double> agreeing = {q.x(), q.y(), q.z(), q.w(), 0.3, -0.6, 1.4};

    const PoseRotationPriorCost prior(f.startCamera, f.imuFromCamera, f.record, 5.0);
    const PoseInertialCost full(f.startCamera, f.imuFromCamera, f.gravity, f.record, 5.0);
    const Evaluation p = evaluate(prior, {agreeing});
    // The full cost's rotation rows are W9 times Log: the Log part alone must be zero, so use
    // an identity weight for it.
    InertialFixture identityWeight = f;
    // The position and velocity residuals are not zero in this state, and the off-diagonal weights
    // would carry them into the rotation rows.
    identityWeight.record.sqrtInformation1.fill(0.0);
    for (int i = 0; i < 9; ++i)
        identityWeight.record.sqrtInformation1[i * 10] = 1.0;
    const PoseInertialCost unweighted(f.startCamera, f.imuFromCamera, f.gravity,
                                      identityWeight.record, 1.0);
    const Evaluation u = evaluate(unweighted, {agreeing, {0, 0, 0}, {0, 0, 0}});
    for (int r = 0; r < 3; ++r) {
        EXPECT_NEAR(p.residuals[r], 0.0, 1e-12);
        EXPECT_NEAR(u.residuals[r], 0.0, 1e-12);
    }

    // No motion, no gravity, no increments: the start camera's own pose gives zero throughout.
    InertialFixture still = f;
    // The identity rotation, with w last.
    still.record.deltaRotation = {0.0, 0.0, 0.0, 1.0};
    still.record.deltaPosition = {0.0, 0.0, 0.0};
    still.record.deltaVelocity = {0.0, 0.0, 0.0};
    // The fixture's full weights can stay here, because a zero error vector remains zero under any
    // matrix.
    const PoseInertialCost rest(still.startCamera, still.imuFromCamera, Eigen::Vector3d::Zero(),
                                still.record, 5.0);
    // The start camera is world-from-camera while the pose block is camera-from-world, hence the
    // inverse.
    const bv::Se3Pose<double> cameraFromWorld =
        bv::toQuaternionTranslation(still.startCamera.inversed());
    const std::vector<double> startPose(cameraFromWorld.values, cameraFromWorld.values + 7);
    const Evaluation e = evaluate(rest, {startPose, {0, 0, 0}, {0, 0, 0}});
    for (int r = 0; r < 9; ++r)
        EXPECT_NEAR(e.residuals[r], 0.0, 1e-12) << r;
    // A step of the end velocity is seen.
    const Evaluation moving = evaluate(rest, {startPose, {0, 0, 0}, {0.1, 0, 0}});
    // The step along world x may spread over all three velocity rows with either sign, so the sum
    // of magnitudes is tested instead of one row.
    EXPECT_GT(std::abs(moving.residuals[6]) + std::abs(moving.residuals[7]) +
                  std::abs(moving.residuals[8]),
              0.1);
}

} // namespace
