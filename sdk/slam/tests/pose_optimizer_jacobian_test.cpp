// The analytic normal equations of the pose optimiser's visual residuals against central
// differences of their cost: for every residual kind, seen by the reference camera and by another
// camera of the frame, the gradient g = Jᵀr at an offset observation and the matrix H = JᵀJ at an
// exact one (where the cost's Hessian is JᵀJ alone).

#include "pose_optimizer_scene.h"

#include "slam/inertial/PoseJacobianCheck.h"
#include "slam/inertial/PoseOptimizer.h"
#include "slam/inertial/PoseVisualResiduals.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <string>

namespace {

using bv::slam::FramePoseOptimizer;
using bv::slam::LineResidualSet;
using bv::slam::PointResidualSet;
using bv::slam::PoseCosts;
using bv::slam::PoseOptimizerCamera;
using Matrix6 = Eigen::Matrix<double, 6, 6>;
using Vector6 = Eigen::Matrix<double, 6, 1>;
using pose_scene::SceneKind;

// Key of the second camera in the optimiser's camera map. It must differ from kReferenceCamera, or
// makeOptimizer would overwrite the reference camera with the side one.
constexpr int32_t kSideCamera = 1;
// Point terms cost w·e², so their cost gradient is 2·Jᵀr and Hessian 2·JᵀJ; line terms cost
// w·(d1² + d2²)/2, so theirs are Jᵀd and JᵀJ.
constexpr double kPointCostFactor = 2.0;
constexpr double kLineCostFactor = 1.0;
// Steps of the differences: the line distances are formed in single precision, so their steps
// are larger.
constexpr double kPointGradientStep = 1e-6;
// Larger than the gradient step because a second difference divides by 4·step²: 4e-8 here, where
// 1e-6 would give 4e-12 and let the rounding of the costs swamp the result.
constexpr double kPointHessianStep = 1e-4;
constexpr double kLineStep = 1e-3;
// Scaling by the largest entry lets entries that are truly zero carry a little noise, where an
// entry-by-entry relative test would fail on them.
constexpr double kPointTolerance = 1e-4; // relative to the largest entry
constexpr double kLineTolerance = 2e-3;

// The pose moved by a left increment: X' = Exp(w)·X + d.
Pose3d perturbed(const Pose3d& pose, const Vector6& delta)
{
    // The increment holds the rotation in entries 0 to 2 and the translation in 3 to 5. The
    // numeric gradient and Hessian inherit this order, so it has to match the columns of the
    // analytic system.
    const Eigen::Vector3d w = delta.head<3>();
    // A pure translation increment has w = 0 and so no rotation axis; the identity is taken
    // directly instead of normalising a zero vector.
    const Eigen::Matrix3d step =
        w.norm() > 0.0 ? Eigen::AngleAxisd(w.norm(), w.normalized()).toRotationMatrix()
                       : Eigen::Matrix3d::Identity();
    // Being a left increment, the rotation also turns the old translation: t' = step·t + d.
    // Leaving t unturned would differentiate a different parametrisation from the one under test.
    return pose_scene::poseFrom(step * pose_scene::rotationOf(pose),
                                step * pose_scene::translationOf(pose) + delta.tail<3>());
}

// One evaluation of the residual sets at a pose. `h` and `g` are the raw JᵀJ and Jᵀr, so a caller
// multiplies them by the cost factor of its term before comparing them with differences of `cost`.
struct Evaluation {
    Matrix6 h;
    Vector6 g;
    double cost;
};

Evaluation evaluate(const Pose3d& pose, PointResidualSet& points, LineResidualSet& lines)
{
    Evaluation e;
    PoseCosts costs{};
    bv::slam::accumulateVisualResiduals(pose, points, lines,
                                        bv::slam::VisualSystem{&e.h, &e.g, &costs}, false, false);
    // The differences need one scalar for the whole system, so the depth part, which is reported
    // separately, is added to the point and line part.
    e.cost = costs[bv::slam::kPointAndLineCost] + costs[bv::slam::kDepthCost];
    return e;
}

// Central differences, one increment coordinate at a time: the error falls with step², where a
// one-sided difference would keep an error linear in the step. Only the costs of the twelve
// evaluations are used.
Vector6 numericGradient(const Pose3d& pose, PointResidualSet& points, LineResidualSet& lines,
                        double step)
{
    Vector6 g;
    for (int i = 0; i < 6; ++i) {
        const Vector6 d = Vector6::Unit(i) * step;
        g[i] = (evaluate(perturbed(pose, d), points, lines).cost -
                evaluate(perturbed(pose, -d), points, lines).cost) /
               (2.0 * step);
    }
    return g;
}

// Mixed second differences from four costs per entry. On the diagonal a + b is a double step and a
// − b is zero, so the formula becomes (c(2s) − 2c(0) + c(−2s)) / 4s², the ordinary second
// difference with step 2s.
Matrix6 numericHessian(const Pose3d& pose, PointResidualSet& points, LineResidualSet& lines,
                       double step)
{
    Matrix6 h;
    for (int i = 0; i < 6; ++i)
        for (int k = 0; k < 6; ++k) {
            const Vector6 a = Vector6::Unit(i) * step, b = Vector6::Unit(k) * step;
            h(i, k) = (evaluate(perturbed(pose, a + b), points, lines).cost -
                       evaluate(perturbed(pose, a - b), points, lines).cost -
                       evaluate(perturbed(pose, -a + b), points, lines).cost +
                       evaluate(perturbed(pose, -a - b), points, lines).cost) /
                      (4.0 * step * step);
        }
    return h;
}

// Counts the mismatch reports in captured output by their "analytic:" heading. The search resumes
// one character after each hit, so a heading is counted once and empty text gives 0.
size_t blocksIn(const std::string& text)
{
    size_t n = 0;
    for (size_t at = text.find("analytic:\n"); at != std::string::npos;
         at = text.find("analytic:\n", at + 1))
        ++n;
    return n;
}

// With the Jacobian-check switch on, the optimiser's own comparison finds the rows equal to
// central differences and prints nothing; an entry of the term's rows corrupted before the
// comparison is reported once.
void expectCheckedRows(const Pose3d& pose, PointResidualSet& points, LineResidualSet& lines,
                       const std::string& term)
{
    // Turns the check on for both sets and, on leaving the function, off again. The hook is
    // installed through a free function and would otherwise outlive this call, corrupting the rows
    // of the next term or the next test.
    struct Switches {
        PointResidualSet& points;
        LineResidualSet& lines;
        Switches(PointResidualSet& p, LineResidualSet& l) : points(p), lines(l)
        {
            points.checkJacobians = lines.checkJacobians = true;
        }
        ~Switches()
        {
            points.checkJacobians = lines.checkJacobians = false;
            bv::slam::setPoseJacobianTestHook(nullptr);
        }
    } on(points, lines);
    // This run comes before the hook is installed, so anything printed is a real disagreement.
    // GoogleTest permits one stdout capture at a time, hence each capture is collected before the
    // next begins.
    testing::internal::CaptureStdout();
    evaluate(pose, points, lines);
    const std::string agreeing = testing::internal::GetCapturedStdout();
    EXPECT_EQ(agreeing, "") << term;

    // The hook keeps its own copy of `term`, so it does not depend on the caller's string.
    bv::slam::setPoseJacobianTestHook(
        [term](const std::string& name, Eigen::Ref<Eigen::MatrixXd> jacobian) {
            // Only the named term is touched, which is why exactly one report is expected even
            // where a point has both a pixel and a depth term. The added 1.0 matters for zero
            // entries: 1.5·0 alone would leave 0 and nothing to detect, while 1.5·0 + 1 gives 1.
            if (name == term)
                jacobian(jacobian.rows() - 1, 2) = 1.5 * jacobian(jacobian.rows() - 1, 2) + 1.0;
        });
    testing::internal::CaptureStdout();
    evaluate(pose, points, lines);
    const std::string corrupted = testing::internal::GetCapturedStdout();
    EXPECT_EQ(blocksIn(corrupted), 1u) << term << "\n" << corrupted;
}

// An optimiser with the reference camera and a side camera of the same kind, the reference
// camera at `pose` (camera-from-world).
FramePoseOptimizer makeOptimizer(SceneKind kind, const Pose3d& pose)
{
    FramePoseOptimizer o;
    // The same 0.1 is the shift used for the expected right pixel of the rectified case in the
    // point test; the two have to change together.
    PoseOptimizerCamera camera = pose_scene::cameraFor(kind, 0.1);
    // These numbers reappear in the point test's exact depth observation, a / (z + b) + c with a =
    // 50, b = 0.3 and c = 0.02.
    camera.depthModel = {50.0, 0.3, 0.02};
    // The map receives a copy, so the extrinsic set on `camera` afterwards changes the side camera
    // only.
    o.cameras[pose_scene::kReferenceCamera] = camera;
    // A turn about a skew axis plus a shift, so that a side-camera Jacobian which ignored the
    // extrinsic, or applied it in the wrong order, would not match by luck.
    const Eigen::Matrix3d turn =
        Eigen::AngleAxisd(0.2, Eigen::Vector3d(0.1, 1.0, -0.3).normalized()).toRotationMatrix();
    camera.extrinsic = pose_scene::poseFrom(turn, Eigen::Vector3d(0.15, -0.05, 0.02));
    o.cameras[kSideCamera] = camera;
    o.referenceCamera = pose_scene::kReferenceCamera;
    // `pose` is camera-from-world while the optimiser starts from a world-from-camera pose, hence
    // the inverse.
    o.initialPose = pose.inversed();
    // A NaN threshold switches the Huber weighting off. With it on, the offset observations could
    // leave the quadratic range, and the fixed factors between cost and normal equations would no
    // longer hold.
    o.config.poseMonoHuberThreshold() = std::numeric_limits<double>::quiet_NaN();
    o.config.poseStereoHuberThreshold() = std::numeric_limits<double>::quiet_NaN();
    o.config.poseDepthHuberThreshold() = std::numeric_limits<double>::quiet_NaN();
    o.config.poseLineWeight() = 1.0;
    return o;
}

// A general rotation and translation: at the identity, a rotation mistaken for its transpose or a
// missing lever arm would go unnoticed.
Pose3d referencePose()
{
    return pose_scene::poseFrom(
        Eigen::AngleAxisd(0.3, Eigen::Vector3d(1.0, 0.5, -0.2).normalized()).toRotationMatrix(),
        Eigen::Vector3d(0.1, -0.3, 0.4));
}

struct PointCase {
    const char* name;
    SceneKind kind;
    bool sideCamera;
};

class PoseOptimizerPointJacobians : public ::testing::TestWithParam<PointCase>
{
};

// The residual is built through the optimiser, then its record is edited in place. The Hessian is
// checked first, while the residual is zero, and the gradient after the offset, because at an
// exact observation the gradient vanishes and would compare nothing.
TEST_P(PoseOptimizerPointJacobians, MatchCentralDifferences)
{
    const PointCase& c = GetParam();
    const Pose3d pose = referencePose();
    FramePoseOptimizer o = makeOptimizer(c.kind, pose);
    const int32_t cameraIndex = c.sideCamera ? kSideCamera : pose_scene::kReferenceCamera;
    const PoseOptimizerCamera& camera = o.cameras.at(cameraIndex);

    // A point 2 m in front of the observing camera, observed exactly.
    const Pose3d worldFromObserving =
        pose.inversed() * o.cameras.at(pose_scene::kReferenceCamera).extrinsic.inversed() *
        camera.extrinsic;
    // Coordinates in the observing camera's frame. For the reference camera the two extrinsics in
    // the product above cancel, leaving the inverse of `pose`.
    const Eigen::Vector3d x(0.3, -0.2, 2.0);
    o.points = {pose_scene::apply(worldFromObserving, x)};
    bv::slam::OptimizerPointObservation observation;
    // The zero pixel is only a placeholder: key points store floats, and the cost bound of 1e-12
    // below needs the projection in double, so it is written into the record later.
    observation.keypoint = bv::KeyPoint(0.0f, 0.0f, 7.0f, 0.0f, 1.0f);
    observation.rightKeypoint = bv::KeyPoint(0.0f, 0.0f, 7.0f, 0.0f, 1.0f);
    observation.depth = 1.0;
    observation.cameraIndex = cameraIndex;
    o.pointObservations = {observation};

    PointResidualSet points;
    LineResidualSet lines;
    ASSERT_TRUE(o.buildResidualSets(points, lines));
    ASSERT_EQ(points.points.size(), 1u);
    // A reference, so that every later change of the record is seen by the next call of evaluate.
    bv::slam::PointResidual& record = points.points[0];
    ASSERT_EQ(record.context->notReference, c.sideCamera);
    // The observation: the exact projection, then an offset for the gradient check.
    const double z = x.z();
    // Pixels in the record are relative to the principal point, so none is added: this point gives
    // (0.15·fx, −0.1·fy).
    record.pixel = {camera.primary.fx * x.x() / z, camera.primary.fy * x.y() / z};
    if (c.kind == SceneKind::RectifiedStereo) {
        ASSERT_TRUE(record.context->sameCamera);
        // The right camera sees the point shifted by the 0.1 baseline: x = fx·(0.3 − 0.1) / 2 =
        // 0.1·fx. The second coordinate can be 0 because it does not enter the rectified cost; the
        // near-zero cost check below would fail otherwise.
        record.rightPixel = {camera.primary.fx * (x.x() - 0.1) / z, 0.0};
    } else if (c.kind == SceneKind::Rig) {
        ASSERT_FALSE(record.context->sameCamera);
        const Eigen::Vector3d y = pose_scene::apply(camera.secondPose, x);
        // The second camera of a rig has its own pose and intrinsics, so the point is first moved
        // into its frame and both coordinates count.
        record.rightPixel = {camera.second.fx * y.x() / y.z(), camera.second.fy * y.y() / y.z()};
    } else if (c.kind == SceneKind::Depth) {
        // The observation in the units of the depth model, not metres: 50 / 2.3 + 0.02 ≈ 21.76 for
        // z = 2.
        record.depth = 50.0 / (z + 0.3) + 0.02;
        record.depthWeight = 1.0;
    }
    record.levelWeight = 1.0;

    const Evaluation exact = evaluate(pose, points, lines);
    // Shows that the observations written above agree with the residual's own projection. Without
    // a zero residual the Hessian would gain second-derivative terms that JᵀJ lacks.
    EXPECT_NEAR(exact.cost, 0.0, 1e-12);
    const Matrix6 hessian = numericHessian(pose, points, lines, kPointHessianStep);
    EXPECT_LT((hessian - kPointCostFactor * exact.h).cwiseAbs().maxCoeff(),
              kPointTolerance * hessian.cwiseAbs().maxCoeff())
        << "numeric\n" << hessian << "\nanalytic\n" << kPointCostFactor * exact.h;

    record.pixel += Eigen::Vector2d(1.3, -0.7);
    // NaN marks an observation the point does not have: monocular and depth points have no right
    // pixel, and points of the other kinds have no depth to offset.
    if (!std::isnan(record.rightPixel.x()))
        record.rightPixel += Eigen::Vector2d(-0.9, 0.6);
    if (!std::isnan(record.depth))
        record.depth += 0.4;
    const Evaluation offset = evaluate(pose, points, lines);
    const Vector6 gradient = numericGradient(pose, points, lines, kPointGradientStep);
    EXPECT_LT((gradient - kPointCostFactor * offset.g).cwiseAbs().maxCoeff(),
              kPointTolerance * gradient.cwiseAbs().maxCoeff())
        << "numeric " << gradient.transpose() << "\nanalytic "
        << kPointCostFactor * offset.g.transpose();

    // Names as the residual code passes them to the hook. A depth point has its pixel rows under
    // "mono" and its depth row under "depth", so the latter is checked in a second call.
    const char* term = c.kind == SceneKind::RectifiedStereo ? "stereo"
                       : c.kind == SceneKind::Rig           ? "rig"
                                                            : "mono";
    expectCheckedRows(pose, points, lines, term);
    if (c.kind == SceneKind::Depth)
        expectCheckedRows(pose, points, lines, "depth");
}

// Each camera kind runs through both cameras. The name function replaces GoogleTest's numeric
// suffix, so names may hold only letters, digits and underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(
    Terms, PoseOptimizerPointJacobians,
    ::testing::Values(PointCase{"Mono", SceneKind::Mono, false},
                      PointCase{"MonoSideCamera", SceneKind::Mono, true},
                      PointCase{"RectifiedStereo", SceneKind::RectifiedStereo, false},
                      PointCase{"RectifiedStereoSideCamera", SceneKind::RectifiedStereo, true},
                      PointCase{"Rig", SceneKind::Rig, false},
                      PointCase{"RigSideCamera", SceneKind::Rig, true},
                      PointCase{"Depth", SceneKind::Depth, false},
                      PointCase{"DepthSideCamera", SceneKind::Depth, true}),
    [](const ::testing::TestParamInfo<PointCase>& info) { return std::string(info.param.name); });

// One world line, given by endpoints in the reference camera's frame. At least one endpoint must
// have positive z, since the test reflects the other about it.
struct LineCase {
    const char* name;
    Eigen::Vector3d first;  // camera-frame endpoints
    Eigen::Vector3d second;
};

class PoseOptimizerLineJacobians : public ::testing::TestWithParam<LineCase>
{
};

// Same order as the point test, exact and then offset, but with the coarser line steps and
// tolerance.
TEST_P(PoseOptimizerLineJacobians, MatchCentralDifferences)
{
    const LineCase& c = GetParam();
    const Pose3d pose = referencePose();
    FramePoseOptimizer o = makeOptimizer(SceneKind::Mono, pose);
    const Pose3d worldFromCamera = pose.inversed();
    o.lines = {{pose_scene::apply(worldFromCamera, c.first),
                pose_scene::apply(worldFromCamera, c.second)}};
    bv::slam::OptimizerLineObservation observation;
    observation.x1 = observation.y1 = observation.x2 = observation.y2 = 0.0f;
    observation.cameraIndex = pose_scene::kReferenceCamera;
    o.lineObservations = {observation};

    PointResidualSet points;
    LineResidualSet lines;
    ASSERT_TRUE(o.buildResidualSets(points, lines));
    // The zero endpoints of the observation are replaced in this record before the first
    // evaluation.
    bv::slam::LineResidual& record = lines.lines[0];

    // Observed endpoints on the projected line (through the reflection of an endpoint behind
    // the camera): exact, then moved across it.
    const auto reflect = [](const Eigen::Vector3d& p, const Eigen::Vector3d& other) {
        // 2·other − p lies on the same 3D line beyond `other`, so it is in front whenever p is
        // behind and `other` in front, and it projects onto the same image line. In FirstBehind,
        // (−0.4, 0.2, −0.5) about (0.5, −0.3, 2.0) gives (1.4, −0.8, 4.5).
        return p.z() > 0.0 ? p : Eigen::Vector3d(2.0 * other - p);
    };
    const Eigen::Vector3d x1 = reflect(c.first, c.second), x2 = reflect(c.second, c.first);
    const double f = pose_scene::kFocal;
    const Eigen::Vector2d p1(f * x1.x() / x1.z(), f * x1.y() / x1.z());
    const Eigen::Vector2d p2(f * x2.x() / x2.z(), f * x2.y() / x2.z());
    // The residual is the distance of an observed endpoint from the projected line, so points 20 %
    // and 90 % along it cost nothing although they match neither projected endpoint.
    record.observed1 = p1 + 0.2 * (p2 - p1);
    record.observed2 = p1 + 0.9 * (p2 - p1);

    const Evaluation exact = evaluate(pose, points, lines);
    // Looser than the 1e-12 of the points because the line distances are in single precision.
    EXPECT_NEAR(exact.cost, 0.0, 1e-6);
    const Matrix6 hessian = numericHessian(pose, points, lines, kLineStep);
    EXPECT_LT((hessian - kLineCostFactor * exact.h).cwiseAbs().maxCoeff(),
              kLineTolerance * hessian.cwiseAbs().maxCoeff())
        << "numeric\n" << hessian << "\nanalytic\n" << exact.h;

    // Different shifts for the two endpoints, so that d1 and d2 are unequal and swapping their
    // rows would show in the gradient.
    record.observed1 += Eigen::Vector2d(2.0, -1.5);
    record.observed2 += Eigen::Vector2d(-1.0, 2.5);
    const Evaluation offset = evaluate(pose, points, lines);
    const Vector6 gradient = numericGradient(pose, points, lines, kLineStep);
    EXPECT_LT((gradient - kLineCostFactor * offset.g).cwiseAbs().maxCoeff(),
              kLineTolerance * gradient.cwiseAbs().maxCoeff())
        << "numeric " << gradient.transpose() << "\nanalytic " << offset.g.transpose();

    expectCheckedRows(pose, points, lines, "line");
}

// Covers both branches of the reflection, one endpoint at a time, besides a line wholly in front.
INSTANTIATE_TEST_SUITE_P(
    Endpoints, PoseOptimizerLineJacobians,
    ::testing::Values(
        LineCase{"InFront", {-0.4, 0.2, 1.5}, {0.5, -0.3, 2.5}},
        LineCase{"FirstBehind", {-0.4, 0.2, -0.5}, {0.5, -0.3, 2.0}},
        LineCase{"SecondBehind", {-0.4, 0.2, 1.8}, {0.5, -0.3, -0.4}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

} // namespace
