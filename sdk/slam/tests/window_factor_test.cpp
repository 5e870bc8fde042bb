/*
 * Exercises the records that carry a cost and its parameter blocks into a Ceres problem, and the
 * pose costs inside them. Costs are first evaluated directly at poses whose residuals can be
 * worked out by hand. The insertion tests then show which blocks addToProblem passes on and when
 * it leaves the problem alone. The last test runs the whole path: builders make records, the
 * records enter a problem, and a solve recovers a known pose. Poses are seven doubles, quaternion
 * x, y, z, w before translation, and the records point at the caller's block, which must stay in
 * place while the problem is used.
 */
#include "slam/window/LocalParameterisations.h"
#include "slam/window/PoseOnlyCosts.h"
#include "slam/window/PosePriorCost.h"
#include "slam/window/WindowFactor.h"
#include "slam/window/WindowSolverOptions.h"

#include <ceres/problem.h>
#include <ceres/sized_cost_function.h>
#include <ceres/solver.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using bv::Se3Pose;
using bv::WindowFactor;
using Matrix6 = Eigen::Matrix<double, 6, 6>;

// The records hold their costs through shared_ptr and the manifold lives on the stack, so the
// problem must not delete either.
ceres::Problem::Options factorBorrowingOptions()
{
    ceres::Problem::Options o;
    o.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    o.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    o.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    return o;
}

Se3Pose<double> unitPose(const Eigen::Vector3d& axisAngle, const Eigen::Vector3d& t)
{
    // A zero rotation has no axis. Testing the angle first avoids a division by zero, which would
    // fill the quaternion with NaN.
    const double angle = axisAngle.norm();
    const Eigen::Quaterniond q =
        angle > 0 ? Eigen::Quaterniond(Eigen::AngleAxisd(angle, axisAngle / angle))
                  : Eigen::Quaterniond::Identity();
    return {{q.x(), q.y(), q.z(), q.w(), t.x(), t.y(), t.z()}};
}

// The six residuals of a pose prior with weight I at the block.
std::vector<double> priorResiduals(const Se3Pose<double>& prior, const Se3Pose<double>& t,
                                   std::vector<double>* jacobian = nullptr)
{
    // The cost is given the inverse of the prior, so its residual is the logarithm of prior⁻¹·t,
    // weighed here by the identity.
    const auto cost = bv::PosePriorCost::create(prior.inverse(), Matrix6::Identity());
    std::vector<double> r(6);
    const double* parameters[1] = {t.values};
    if (jacobian) {
        // Six residuals by seven stored values, row-major. The seven are the raw pose parameters,
        // not the six tangent ones.
        jacobian->assign(42, 0.0);
        double* j[1] = {jacobian->data()};
        EXPECT_TRUE(cost->Evaluate(parameters, r.data(), j));
    } else {
        EXPECT_TRUE(cost->Evaluate(parameters, r.data(), nullptr));
    }
    return r;
}

TEST(PosePriorCost, ResidualIsTheLogarithmInThePriorsFrame)
{
    const Se3Pose<double> prior =
        unitPose(Eigen::Vector3d(0.3, -0.2, 0.4), Eigen::Vector3d(1.0, -2.0, 0.5));
    std::vector<double> jacobian;
    const std::vector<double> atPrior = priorResiduals(prior, prior, &jacobian);
    for (double v : atPrior)
        EXPECT_NEAR(v, 0.0, 1e-12);
    // The translation residuals move with the block's translation by R(prior⁻¹).
    const Eigen::Matrix3d r = prior.inverse().toMatrix().topLeftCorner<3, 3>();
    // Columns 4 to 6 of each seven-wide row belong to the translation, and rows 0 to 2 are the
    // translation residuals.
    for (int i = 0; i < 3; ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(jacobian[i * 7 + 4 + c], r(i, c), 1e-12);

    // prior⁻¹·(prior·step) leaves just the step. It has no rotation, so its logarithm is the
    // translation itself, in residuals 0 to 2.
    const Se3Pose<double> step = unitPose(Eigen::Vector3d::Zero(), Eigen::Vector3d(0.1, -0.2, 0.3));
    const std::vector<double> shifted = priorResiduals(prior, prior * step);
    const double expectedShift[6] = {0.1, -0.2, 0.3, 0, 0, 0};
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(shifted[i], expectedShift[i], 1e-12) << i;

    // A turn of 0.1 about z without translation appears only in the last residual, which shows
    // that rotation follows translation.
    const Se3Pose<double> turn = unitPose(Eigen::Vector3d(0, 0, 0.1), Eigen::Vector3d::Zero());
    const std::vector<double> turned = priorResiduals(prior, prior * turn);
    const double expectedTurn[6] = {0, 0, 0, 0, 0, 0.1};
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(turned[i], expectedTurn[i], 1e-12) << i;

    // A stored quaternion of norm 2 acts as its unit version.
    Se3Pose<double> inverse = prior.inverse();
    // Only the four quaternion values are scaled; the translation keeps its length.
    for (int i = 0; i < 4; ++i)
        inverse.values[i] *= 2.0;
    const auto doubled = bv::PosePriorCost::create(inverse, Matrix6::Identity());
    // Combines a shift and a turn, so that a quaternion left at norm 2 would disturb both the
    // rotation and the translation residuals.
    const Se3Pose<double> t = prior * step * turn;
    const double* parameters[1] = {t.values};
    double r2[6];
    ASSERT_TRUE(doubled->Evaluate(parameters, r2, nullptr));
    const std::vector<double> r1 = priorResiduals(prior, t);
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(r2[i], r1[i], 1e-12);
}

TEST(PosePriorCost, BuilderWeighsByTheInverseSquareRoot)
{
    Se3Pose<double> block = Se3Pose<double>::identity();
    const Se3Pose<double> prior = unitPose(Eigen::Vector3d::Zero(), Eigen::Vector3d(1, 0, 0));
    const WindowFactor f =
        WindowFactor::posePrior({1, 2}, prior, Matrix6::Identity(), block.values);
    ASSERT_TRUE(f.costFunction);
    EXPECT_EQ(f.parameterBlocks[0], block.values);
    EXPECT_EQ(f.label, bv::kPosePriorFactorLabel);
    const double* parameters[1] = {block.values};
    double r[6];
    ASSERT_TRUE(f.costFunction->Evaluate(parameters, r, nullptr));
    // log(prior⁻¹·I) = (−1, 0, 0, 0, 0, 0), weighed by 1/√(1 + 1e-8).
    EXPECT_DOUBLE_EQ(r[0], -1.0 / std::sqrt(1.0 + 1e-8));
    for (int i = 1; i < 6; ++i)
        EXPECT_EQ(r[i], 0.0);

    // A covariance without a finite inverse square root gives a record the insertion skips.
    Matrix6 bad = Matrix6::Identity();
    // One NaN on the diagonal is enough for the builder to return a record without a cost.
    bad(2, 2) = NAN;
    WindowFactor skipped = WindowFactor::posePrior({1, 2}, prior, bad, block.values);
    EXPECT_FALSE(skipped.costFunction);
    ceres::Problem problem(factorBorrowingOptions());
    // With no cost there is nothing to add: the call returns normally, the problem stays empty and
    // the handle stays null.
    skipped.addToProblem(problem);
    EXPECT_EQ(problem.NumResidualBlocks(), 0);
    EXPECT_EQ(skipped.residualBlockId, nullptr);
}

// Counts parameter blocks and remembers the ones it was given.
class ThreeBlockCost : public ceres::SizedCostFunction<1, 1, 2, 3> {
public:
    // The residual is a constant zero and the Jacobians are not written, so this cost serves
    // insertion, not solving. Its block sizes 1, 2 and 3 let Ceres tell a correct block list from
    // a wrong one.
    bool Evaluate(const double* const*, double* r, double**) const override
    {
        r[0] = 0.0;
        return true;
    }
};

TEST(WindowFactorRecord, InsertionUsesTheSlotsOrTheList)
{
    double a[1] = {0}, b[2] = {0, 0}, c[3] = {0, 0, 0};
    ceres::Problem problem(factorBorrowingOptions());

    // A default record names no second frame: both words of that id are all ones, which isValid()
    // reports as invalid.
    const WindowFactor fresh;
    EXPECT_EQ(fresh.kind, -1);
    EXPECT_FALSE(fresh.otherFrameId.isValid());
    EXPECT_EQ(fresh.otherFrameId.w0, ~uint64_t(0));
    EXPECT_EQ(fresh.otherFrameId.w1, ~uint64_t(0));
    EXPECT_EQ(fresh.residualBlockId, nullptr);

    WindowFactor slots;
    slots.costFunction = std::make_shared<ThreeBlockCost>();
    slots.parameterBlocks = {a, b, c};
    // The three slots are handed over in order, and the handle of the new residual block is stored
    // in the record.
    slots.addToProblem(problem);
    ASSERT_NE(slots.residualBlockId, nullptr);
    std::vector<double*> given;
    problem.GetParameterBlocksForResidualBlock(slots.residualBlockId, &given);
    EXPECT_EQ(given, (std::vector<double*>{a, b, c}));

    // The list wins over the slots (which here would not even fit the cost).
    WindowFactor listed;
    listed.costFunction = slots.costFunction;
    // Two blocks of size 3 do not match the sizes 1, 2, 3, so using the slots here would make
    // Ceres abort.
    listed.parameterBlocks = {c, c};
    listed.parameterBlockList = {a, b, c};
    listed.addToProblem(problem);
    problem.GetParameterBlocksForResidualBlock(listed.residualBlockId, &given);
    EXPECT_EQ(given, (std::vector<double*>{a, b, c}));
    EXPECT_EQ(problem.NumResidualBlocks(), 2);

    // A record without blocks leaves the problem and its earlier handle alone.
    WindowFactor empty;
    empty.costFunction = slots.costFunction;
    const ceres::ResidualBlockId old = slots.residualBlockId;
    // The record borrows the handle of an earlier insertion, so the test can tell an untouched
    // handle from one reset to null.
    empty.residualBlockId = old;
    empty.addToProblem(problem);
    EXPECT_EQ(empty.residualBlockId, old);
    EXPECT_EQ(problem.NumResidualBlocks(), 2);

    // Copies share the cost.
    const WindowFactor copy = slots;
    EXPECT_EQ(copy.costFunction.get(), slots.costFunction.get());
    // The four holders are slots, listed, empty and copy; the problem keeps only a raw pointer and
    // does not count.
    EXPECT_EQ(slots.costFunction.use_count(), 4);
}

TEST(WindowFactorRecord, BuildersHandEachValueToItsMeaning)
{
    Se3Pose<double> block = Se3Pose<double>::identity();
    const bv::slam::FrameId frame{3, 9};
    // Point (0.1, 0.2, 2) at the identity projects to (fx·0.05, fy·0.1) from the principal
    // point; with fx 500, fy 400, cx 320, cy 240 and observation (300, 250) the residuals are
    // (25 + 20, 40 − 10).
    const WindowFactor f =
        WindowFactor::monoPoseExtrinsic(frame, {0.1, 0.2, 2.0}, {300.0, 250.0}, 500.0, 400.0, 320.0,
                                        240.0, Se3Pose<double>::identity(), 1.5, block.values);
    EXPECT_EQ(f.frameId, frame);
    EXPECT_FALSE(f.otherFrameId.isValid());
    EXPECT_EQ(f.kind, -1);
    EXPECT_EQ(f.label, bv::kMonoPoseExtrinsicFactorLabel);
    EXPECT_EQ(f.parameterBlocks[0], block.values);
    // A cost on the pose alone fills the first slot and leaves the next one null.
    EXPECT_EQ(f.parameterBlocks[1], nullptr);
    const double* parameters[1] = {block.values};
    double r[2];
    ASSERT_TRUE(f.costFunction->Evaluate(parameters, r, nullptr));
    EXPECT_NEAR(r[0], 45.0, 1e-9);
    EXPECT_NEAR(r[1], 30.0, 1e-9);
    // The cost object can also be reached as a PoseOnlyObservation, through which the threshold
    // given to the builder can be read back.
    const auto* observation = dynamic_cast<bv::PoseOnlyObservation*>(f.costFunction.get());
    ASSERT_NE(observation, nullptr);
    EXPECT_EQ(observation->threshold, 1.5);

    const WindowFactor mono = WindowFactor::monoPose(frame, {0.1, 0.2, 2.0}, {300.0, 250.0}, 500.0,
                                                     400.0, 320.0, 240.0, 1.5, block.values);
    ASSERT_TRUE(mono.costFunction->Evaluate(parameters, r, nullptr));
    EXPECT_NEAR(r[0], 45.0, 1e-9);
    EXPECT_NEAR(r[1], 30.0, 1e-9);
    EXPECT_EQ(mono.costFunction->num_residuals(), 2);

    const KV::Intrinsics camera(640, 480, 500.0f, 400.0f, 320.0f, 240.0f, 0, 0, 0, 0, 0);
    // The rig moves points by −0.1 along x, so the point at x = 0.1 lands at x = 0 in the second
    // camera.
    Se3Pose<double> rig = Se3Pose<double>::identity();
    rig.values[4] = -0.1;
    // The right observation's y of −1 is no part of the expected third residual, which compares x
    // alone: 500 · 0 / 2 − (310 − 320) = 10.
    const WindowFactor rectified = WindowFactor::rectifiedStereoPose(
        frame, {0.1, 0.2, 2.0}, {300.0, 250.0}, {310.0, -1.0}, camera, rig, 1.5, block.values);
    EXPECT_EQ(rectified.costFunction->num_residuals(), 3);
    double r3[3];
    ASSERT_TRUE(rectified.costFunction->Evaluate(parameters, r3, nullptr));
    EXPECT_NEAR(r3[2], 500.0 * 0.0 / 2.0 - (310.0 - 320.0), 1e-9);
    const WindowFactor stereo =
        WindowFactor::stereoPose(frame, {0.1, 0.2, 2.0}, {300.0, 250.0}, {310.0, 250.0}, camera,
                                 camera, rig, 1.5, block.values);
    // The general stereo cost has two residuals per camera, against three in all for the rectified
    // one.
    EXPECT_EQ(stereo.costFunction->num_residuals(), 4);
    EXPECT_EQ(stereo.label, bv::kStereoPoseFactorLabel);
    EXPECT_EQ(rectified.label, bv::kRectifiedStereoPoseFactorLabel);
    EXPECT_EQ(mono.label, bv::kMonoPoseFactorLabel);
}

TEST(WindowFactorRecord, SparseSchurIsTheSharedLinearSolver)
{
    ceres::Solver::Options options;
    bv::useSparseSchur(options);
    EXPECT_EQ(options.linear_solver_type, ceres::SPARSE_SCHUR);
    // Pins the numeric value as well, so a Ceres build that renumbers its solver types fails here.
    EXPECT_EQ(int(options.linear_solver_type), 4);
}

TEST(WindowFactorRecord, PoseOnlyProblemRecoversThePose)
{
    constexpr int kPoints = 200;
    constexpr double kFx = 450.0, kFy = 460.0, kCx = 320.0, kCy = 240.0;
    constexpr double kDegree = 3.141592653589793 / 180.0;
    const Se3Pose<double> truth =
        unitPose(Eigen::Vector3d(0.1, -0.05, 0.2), Eigen::Vector3d(0.3, -0.1, 0.2));
    std::mt19937 random(144);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);

    // The start is 2 degrees and about 0.051 in translation away from the truth: √(0.03² + 0.03² +
    // 0.0283²).
    Se3Pose<double> block =
        truth * unitPose(Eigen::Vector3d(2.0 * kDegree, 0, 0), Eigen::Vector3d(0.03, 0.03, 0.0283));
    std::vector<WindowFactor> factors;
    // The pose takes world points into the camera, so its inverse places points drawn in front of
    // the camera into the world.
    const Se3Pose<double> toWorld = truth.inverse();
    for (int i = 0; i < kPoints; ++i) {
        // A point in front of the true camera, taken into the world.
        const double inCamera[3] = {2.0 * unit(random), 1.5 * unit(random),
                                    5.0 + 2.0 * unit(random)};
        double world[3];
        toWorld.transformPoint(inCamera, world);
        // The observations carry no noise, so the true pose has zero residuals and can be demanded
        // to 1e-9.
        const Eigen::Vector2d observation(kFx * inCamera[0] / inCamera[2] + kCx,
                                          kFy * inCamera[1] / inCamera[2] + kCy);
        factors.push_back(WindowFactor::monoPose({1, 1}, {world[0], world[1], world[2]},
                                                 observation, kFx, kFy, kCx, kCy, 2.0,
                                                 block.values));
    }
    const bv::LocalParamSe3Analytic se3;
    ceres::Problem problem(factorBorrowingOptions());
    // addToProblem writes the handle into the record, hence the non-const reference. The records
    // must also outlive the solve, because they own the costs.
    for (auto& f : factors)
        f.addToProblem(problem);
    // Ceres takes a non-const pointer, which explains the cast. The call comes after the
    // insertions because a manifold can only be set on a block the problem already contains.
    problem.SetManifold(block.values, const_cast<bv::LocalParamSe3Analytic*>(&se3));
    ceres::Solver::Options options;
    options.linear_solver_type = ceres::DENSE_QR;
    options.max_num_iterations = 50;
    // Tolerances this small keep the solver from stopping early, while the error is still above
    // what the checks below allow.
    options.function_tolerance = 1e-20;
    options.gradient_tolerance = 1e-20;
    options.parameter_tolerance = 1e-20;
    ceres::Solver::Summary summary;
    ceres::Solve(options, &problem, &summary);
    ASSERT_TRUE(summary.IsSolutionUsable()) << summary.BriefReport();
    // The quaternion up to its sign.
    const double sign = block.values[3] * truth.values[3] < 0 ? -1.0 : 1.0;
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(sign * block.values[i], truth.values[i], 1e-9) << i;
    for (int i = 4; i < 7; ++i)
        EXPECT_NEAR(block.values[i], truth.values[i], 1e-9) << i;
    for (const auto& f : factors)
        EXPECT_LT(dynamic_cast<bv::PoseOnlyObservation&>(*f.costFunction).error(block), 1e-6);
}

} // namespace
