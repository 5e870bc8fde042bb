/*
 * Checks the analytic pose and point costs of the window solver against independent twins
 * differentiated by Ceres, and against hand-computed values. costCases() pairs each analytic cost
 * with its twin, Scene draws the pose, point and observations, and evaluate() runs both over the
 * same parameter blocks so that residuals and Jacobians can be compared entry by entry. A pose
 * block is seven values, the quaternion as x, y, z, w and then the translation, and it maps a
 * point into the camera. The remaining tests fix the depth coefficients, the answer for points
 * behind a camera, the inlier limits, and the equality of a cost group with the same costs added
 * separately.
 */
#include "slam/window/LocalParameterisations.h"
#include "slam/window/PoseOnlyCosts.h"
#include "slam/window/PosePointCosts.h"

#include <ceres/autodiff_cost_function.h>
#include <ceres/gradient_checker.h>
#include <ceres/loss_function.h>
#include <ceres/problem.h>
#include <ceres/solver.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using bv::Se3Pose;
using Blocks = std::vector<std::vector<double>>;

// These are whole numbers, so they survive the narrowing to float in floats() and intrinsics()
// exactly, and the twins can compute in double with the same camera. The two focal lengths differ,
// so a swapped axis would show.
constexpr double kFx = 500.0, kFy = 510.0, kCx = 320.0, kCy = 240.0;
constexpr double kFx1 = 480.0, kFy1 = 490.0, kCx1 = 330.0, kCy1 = 250.0;
// Both agreements are relative for entries above 1 in the comparison with the twins, and this one
// is absolute below that.
constexpr double kJacobianAgreement = 1e-9;
// Looser than the automatic agreement because finite differences carry truncation and rounding
// errors of their own.
constexpr double kNumericAgreement = 1e-6;

// ---- Twins of the costs for automatic differentiation, written from the camera model alone ----

// R(q)·x with the unit-quaternion formula applied to the raw values.
template <typename T, typename P>
void rotate(const T* q, const P* x, T* out)
{
    // The quaternion is deliberately not normalised. The Jacobian is compared in all four raw
    // quaternion columns, and dividing by the norm here would change those columns even at a unit
    // quaternion, where the value itself stays the same.
    const T qx = q[0], qy = q[1], qz = q[2], qw = q[3];
    const T one(1.0), two(2.0);
    out[0] = (one - two * (qy * qy + qz * qz)) * x[0] + two * (qx * qy - qw * qz) * x[1] +
             two * (qx * qz + qw * qy) * x[2];
    out[1] = two * (qx * qy + qw * qz) * x[0] + (one - two * (qx * qx + qz * qz)) * x[1] +
             two * (qy * qz - qw * qx) * x[2];
    out[2] = two * (qx * qz - qw * qy) * x[0] + two * (qy * qz + qw * qx) * x[1] +
             (one - two * (qx * qx + qy * qy)) * x[2];
}

// The camera point of X: at the pose, or through E (the map of E·T, product not renormalised).
template <typename T, typename P>
void cameraPoint(const T* pose, const P* x, const Se3Pose<double>* e, T* out)
{
    // Without an extrinsic the pose alone gives the camera point, R(q)·x + t.
    if (!e) {
        rotate(pose, x, out);
        for (int i = 0; i < 3; ++i)
            out[i] += pose[4 + i];
        return;
    }
    const double* a = e->values;
    const T* b = pose;
    // Quaternion product a·b in x, y, z, w order, so the rotation of E is applied after that of
    // the pose. The derivatives run through this raw product, which is why it is not renormalised.
    const T qc[4] = {a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1],
                     a[3] * b[1] + a[1] * b[3] + a[2] * b[0] - a[0] * b[2],
                     a[3] * b[2] + a[2] * b[3] + a[0] * b[1] - a[1] * b[0],
                     a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2]};
    // E is constant, so its entries become values of T with zero derivatives.
    const T qe[4] = {T(a[0]), T(a[1]), T(a[2]), T(a[3])};
    T rx[3], rt[3];
    // E·T applied to x is Re·R·x + Re·t + te: qc covers the first term, qe turns the pose's
    // translation, and the translation of E is added last.
    rotate(qc, x, rx);
    rotate(qe, pose + 4, rt);
    for (int i = 0; i < 3; ++i)
        out[i] = rx[i] + rt[i] + a[4 + i];
}

// Kept in double so that the twins add no rounding of their own.
struct Camera {
    double fx, fy, cx, cy;
};

template <typename T>
void pinhole(const T* p, const Camera& c, const double* observation, T* r)
{
    // Predicted minus observed pixel, with the principal point moved to the observation's side.
    // There is no depth test, so a twin matches its cost just for points in front of the camera;
    // the depths drawn by Scene stay positive for both cameras.
    r[0] = c.fx * p[0] / p[2] - (observation[0] - c.cx);
    r[1] = c.fy * p[1] / p[2] - (observation[1] - c.cy);
}

// One reprojection twin: up to two cameras (the second behind E), the point a block or held.
struct ReprojectionTwin {
    // With the flags at their defaults the twin is a single camera at the pose and writes two
    // rows. The switches below add rows or reroute the point, and the residual count given to
    // poseAndPoint() or poseOnly() has to match: 2 plain, 3 with the rectified row, 4 with the
    // second camera.
    Camera camera0;
    double observation0[2];
    // Sends camera 0's point through the extrinsic as well, for a camera that does not sit at the
    // pose itself.
    bool firstThroughExtrinsic = false;
    bool secondCamera = false;
    Camera camera1{};
    double observation1[2] = {0, 0};
    Se3Pose<double> extrinsic = Se3Pose<double>::identity();
    double heldPoint[3] = {0, 0, 0};
    // NaN marks the row as absent, since any finite column could be a real observation.
    double rectifiedRightU = NAN; // a third, rectified row when set
    double baseline = 0.0;

    // The rectified row is written to r[2] and the second camera to r[2] and r[3], so a twin sets
    // one or the other, not both.
    template <typename T>
    bool residuals(const T* pose, const T* x, T* r) const
    {
        T p0[3];
        cameraPoint(pose, x, firstThroughExtrinsic ? &extrinsic : nullptr, p0);
        pinhole(p0, camera0, observation0, r);
        if (!std::isnan(rectifiedRightU))
            r[2] = camera0.fx * (p0[0] + baseline) / p0[2] - (rectifiedRightU - camera0.cx);
        if (secondCamera) {
            T p1[3];
            cameraPoint(pose, x, &extrinsic, p1);
            pinhole(p1, camera1, observation1, r + 2);
        }
        return true;
    }
    // Called by Ceres when the point is a parameter block of its own, so derivatives with respect
    // to it are produced too.
    template <typename T>
    bool operator()(const T* pose, const T* x, T* r) const
    {
        return residuals(pose, x, r);
    }
    template <typename T>
    bool operator()(const T* pose, T* r) const
    {
        // The held point enters as constants, so the pose block is the one that receives
        // derivatives.
        const T x[3] = {T(heldPoint[0]), T(heldPoint[1]), T(heldPoint[2])};
        return residuals(pose, x, r);
    }
};

// g(measured) − g(zc) with g(z) = k0/(z + k1) + k2.
struct DepthTwin {
    // The sign is measured minus predicted. With k = (1, 0, 0), a measured depth of 2 and a point
    // at depth 4, the residual is 1/2 − 1/4 = 0.25.
    bv::DepthModelCoefficients k;
    double measured;
    double heldPoint[3] = {0, 0, 0};

    template <typename T>
    bool operator()(const T* pose, const T* x, T* r) const
    {
        T p[3];
        cameraPoint(pose, x, static_cast<const Se3Pose<double>*>(nullptr), p);
        // The measured term does not depend on the parameters and is evaluated in double before
        // becoming a T. The depth is taken at the pose itself, without an extrinsic.
        r[0] = T(k(measured)) - (k.k0 / (p[2] + k.k1) + k.k2);
        return true;
    }
    template <typename T>
    bool operator()(const T* pose, T* r) const
    {
        const T x[3] = {T(heldPoint[0]), T(heldPoint[1]), T(heldPoint[2])};
        return (*this)(pose, x, r);
    }
};

// ---- The scene and the table ----

Se3Pose<double> unitPose(const Eigen::Vector3d& axisAngle, const Eigen::Vector3d& t)
{
    // A zero vector has no axis to divide out, so it yields the identity rotation rather than NaN.
    const double angle = axisAngle.norm();
    Eigen::Quaterniond q = angle > 0
                               ? Eigen::Quaterniond(Eigen::AngleAxisd(angle, axisAngle / angle))
                               : Eigen::Quaterniond::Identity();
    return {{q.x(), q.y(), q.z(), q.w(), t.x(), t.y(), t.z()}};
}

// The first translation entry, −0.1, also serves as the baseline of the rectified twin, so
// changing it moves both sides of that case together.
const Se3Pose<double>& rigExtrinsic()
{
    static const Se3Pose<double> e =
        unitPose(Eigen::Vector3d(0.01, -0.02, 0.015), Eigen::Vector3d(-0.1, 0.01, 0.02));
    return e;
}

bv::PinholeFloats floats(const Camera& c)
{
    return {float(c.fx), float(c.fy), float(c.cx), float(c.cy)};
}

KV::Intrinsics intrinsics(const Camera& c)
{
    return KV::Intrinsics(640, 480, float(c.fx), float(c.fy), float(c.cx), float(c.cy), 0, 0, 0, 0,
                          0);
}

const bv::DepthModelCoefficients kDepthModel{-0.005, -0.002, 102.0};

// Both factories receive the same point and observations. A pose-only cost takes the point at
// construction; a cost with a point block ignores it there and reads it from the block.
struct CostCase {
    std::string name;
    bool withPoint; // a point block after the pose block
    // The analytic cost and its automatic twin for an observation near the projection of X.
    std::function<std::unique_ptr<ceres::CostFunction>(
        const Eigen::Vector3d& x, const Eigen::Vector2d& o0, const Eigen::Vector2d& o1)>
        analytic;
    std::function<std::unique_ptr<ceres::CostFunction>(
        const Eigen::Vector3d& x, const Eigen::Vector2d& o0, const Eigen::Vector2d& o1)>
        automatic;
};

// The autodiff cost takes ownership of the copied twin, so the caller's twin may be a local. The 7
// and 3 are the raw block sizes, which makes the Jacobians cover the full quaternion rather than
// the tangent space.
template <int Residuals, typename Twin>
std::unique_ptr<ceres::CostFunction> poseAndPoint(const Twin& twin)
{
    return std::make_unique<ceres::AutoDiffCostFunction<Twin, Residuals, 7, 3>>(new Twin(twin));
}
template <int Residuals, typename Twin>
std::unique_ptr<ceres::CostFunction> poseOnly(const Twin& twin)
{
    return std::make_unique<ceres::AutoDiffCostFunction<Twin, Residuals, 7>>(new Twin(twin));
}

const Camera kCamera0{kFx, kFy, kCx, kCy};
const Camera kCamera1{kFx1, kFy1, kCx1, kCy1};
// The extrinsics of MonoPointExtrinsicCost, single precision (the cost normalises the quaternion).
const float* extrinsicFloats()
{
    // The buffer is static so that the returned pointer stays valid after the call. Each call
    // refills it with the same values.
    static float f[7];
    for (int i = 0; i < 7; ++i)
        f[i] = float(rigExtrinsic().values[i]);
    return f;
}
// The twin starts from the same rounded floats as the cost. A float can be off by about 6e-8 of
// its value, which is coarser than the 1e-9 agreement, so a twin using rigExtrinsic() directly
// could fail for rounding alone.
Se3Pose<double> extrinsicAsFloats()
{
    return Se3Pose<double>::fromExtrinsics(extrinsicFloats());
}

// Fills in both cameras, the extrinsic and the held point whether or not they are used; each case
// then sets the flags that its cost needs.
ReprojectionTwin twin(const Eigen::Vector3d& x, const Eigen::Vector2d& o0,
                      const Eigen::Vector2d& o1)
{
    ReprojectionTwin t;
    t.camera0 = kCamera0;
    t.observation0[0] = o0.x();
    t.observation0[1] = o0.y();
    t.camera1 = kCamera1;
    t.observation1[0] = o1.x();
    t.observation1[1] = o1.y();
    t.extrinsic = rigExtrinsic();
    for (int i = 0; i < 3; ++i)
        t.heldPoint[i] = x[i];
    return t;
}

std::vector<CostCase> costCases()
{
    using V3 = Eigen::Vector3d;
    using V2 = Eigen::Vector2d;
    std::vector<CostCase> cases;
    cases.push_back(
        {"MonoPointCost", true,
         [](const V3&, const V2& o0, const V2&) -> std::unique_ptr<ceres::CostFunction> {
             // The trailing 2.0 is the inlier threshold. The twin has no counterpart for it, since
             // just residuals and Jacobians are compared.
             return std::make_unique<bv::MonoPointCost>(o0, floats(kCamera0), 2.0);
         },
         [](const V3& x, const V2& o0, const V2& o1) { return poseAndPoint<2>(twin(x, o0, o1)); }});
    cases.push_back(
        {"MonoPointExtrinsicCost", true,
         [](const V3&, const V2& o0, const V2&) -> std::unique_ptr<ceres::CostFunction> {
             return std::make_unique<bv::MonoPointExtrinsicCost>(o0, extrinsicFloats(),
                                                                 floats(kCamera0), 2.0);
         },
         [](const V3& x, const V2& o0, const V2& o1) {
             ReprojectionTwin t = twin(x, o0, o1);
             t.firstThroughExtrinsic = true;
             // Replaces the double extrinsic set by twin(), to match what the analytic cost was
             // given.
             t.extrinsic = extrinsicAsFloats();
             return poseAndPoint<2>(t);
         }});
    cases.push_back(
        {"StereoPointCost", true,
         [](const V3&, const V2& o0, const V2& o1) -> std::unique_ptr<ceres::CostFunction> {
             return std::make_unique<bv::StereoPointCost>(o0, o1, floats(kCamera0),
                                                          floats(kCamera1), rigExtrinsic(), 2.0);
         },
         [](const V3& x, const V2& o0, const V2& o1) {
             ReprojectionTwin t = twin(x, o0, o1);
             t.secondCamera = true;
             return poseAndPoint<4>(t);
         }});
    cases.push_back({"DepthPointCost", true,
                     [](const V3&, const V2&, const V2&) -> std::unique_ptr<ceres::CostFunction> {
                         // The measured depth is fixed at 3.1, while the drawn points lie 2 to 6
                         // along z, so the residual takes both signs over the trials' range.
                         return std::make_unique<bv::DepthPointCost>(kDepthModel, 3.1);
                     },
                     [](const V3&, const V2&, const V2&) {
                         return poseAndPoint<1>(DepthTwin{kDepthModel, 3.1});
                     }});
    cases.push_back(
        {"MonoPoseCost", false,
         [](const V3& x, const V2& o0, const V2&) -> std::unique_ptr<ceres::CostFunction> {
             return std::make_unique<bv::MonoPoseCost>(x, o0, kFx, kFy, kCx, kCy, 2.0);
         },
         [](const V3& x, const V2& o0, const V2& o1) { return poseOnly<2>(twin(x, o0, o1)); }});
    cases.push_back(
        {"MonoPoseExtrinsicCost", false,
         [](const V3& x, const V2& o0, const V2&) -> std::unique_ptr<ceres::CostFunction> {
             return std::make_unique<bv::MonoPoseExtrinsicCost>(x, o0, kFx, kFy, kCx, kCy,
                                                                rigExtrinsic(), 2.0);
         },
         [](const V3& x, const V2& o0, const V2& o1) {
             ReprojectionTwin t = twin(x, o0, o1);
             t.firstThroughExtrinsic = true;
             return poseOnly<2>(t);
         }});
    cases.push_back(
        {"RectifiedStereoPoseCost", false,
         [](const V3& x, const V2& o0, const V2& o1) -> std::unique_ptr<ceres::CostFunction> {
             // A rectified pair shares its image row, so the right view contributes its column
             // alone and the cost has three rows.
             return std::make_unique<bv::RectifiedStereoPoseCost>(
                 x, o0, o1.x(), intrinsics(kCamera0), rigExtrinsic(), 2.0);
         },
         [](const V3& x, const V2& o0, const V2& o1) {
             ReprojectionTwin t = twin(x, o0, o1);
             t.rectifiedRightU = o1.x();
             // In the rectified model the extrinsic is reduced to a shift along x; its rotation
             // and other translations do not enter the twin's third row.
             t.baseline = rigExtrinsic().values[4];
             return poseOnly<3>(t);
         }});
    cases.push_back(
        {"StereoPoseCost", false,
         [](const V3& x, const V2& o0, const V2& o1) -> std::unique_ptr<ceres::CostFunction> {
             return std::make_unique<bv::StereoPoseCost>(x, o0, o1, intrinsics(kCamera0),
                                                         intrinsics(kCamera1), rigExtrinsic(), 2.0);
         },
         [](const V3& x, const V2& o0, const V2& o1) {
             ReprojectionTwin t = twin(x, o0, o1);
             t.secondCamera = true;
             return poseOnly<4>(t);
         }});
    cases.push_back({"DepthPoseCost", false,
                     [](const V3& x, const V2&, const V2&) -> std::unique_ptr<ceres::CostFunction> {
                         return std::make_unique<bv::DepthPoseCost>(x, kDepthModel, 3.1);
                     },
                     [](const V3& x, const V2&, const V2&) {
                         DepthTwin t{kDepthModel, 3.1};
                         for (int i = 0; i < 3; ++i)
                             t.heldPoint[i] = x[i];
                         return poseOnly<1>(t);
                     }});
    return cases;
}

// Fills r with the residuals and j with one row-major matrix per block, of residual count times
// raw block size. The result is whatever Evaluate returns.
bool evaluate(const ceres::CostFunction& cost, const Blocks& blocks, std::vector<double>& r,
              std::vector<std::vector<double>>& j)
{
    std::vector<const double*> parameters;
    std::vector<double*> jacobians;
    r.assign(cost.num_residuals(), 0.0);
    j.clear();
    for (const auto& b : blocks) {
        parameters.push_back(b.data());
        // The filler −7 exposes an entry that a cost leaves unwritten: it would stay −7 and
        // disagree with the twin, whereas a zero filler could hide an omitted zero.
        j.emplace_back(cost.num_residuals() * b.size(), -7.0);
    }
    for (auto& m : j)
        jacobians.push_back(m.data());
    return cost.Evaluate(parameters.data(), r.data(), jacobians.data());
}

// A pose near the identity and a point 2 to 6 in front of it, with observations a few pixels
// off the projections.
struct Scene {
    // The seed is fixed and one generator feeds all the draws, so adding or reordering cases
    // changes the numbers that later cases see.
    std::mt19937 random{2612};
    std::uniform_real_distribution<double> unit{-1.0, 1.0};

    // The point is also returned through x, because a pose-only cost needs it at construction and
    // gets no point block.
    Blocks blocks(bool withPoint, Eigen::Vector3d& x)
    {
        const Se3Pose<double> pose =
            unitPose(0.2 * Eigen::Vector3d(unit(random), unit(random), unit(random)),
                     0.2 * Eigen::Vector3d(unit(random), unit(random), unit(random)));
        x = Eigen::Vector3d(unit(random), unit(random), 4.0 + 2.0 * unit(random));
        Blocks b{std::vector<double>(pose.values, pose.values + 7)};
        if (withPoint)
            b.push_back({x.x(), x.y(), x.z()});
        return b;
    }
    // Drawn within 100 pixels of camera 0's principal point on each axis, independently of the
    // point, and used for the second camera too. The residuals may therefore be large, which does
    // not matter to a Jacobian check.
    Eigen::Vector2d observation()
    {
        return {kCx + 100.0 * unit(random), kCy + 100.0 * unit(random)};
    }
};

TEST(WindowPointCosts, JacobiansMatchAutomaticAndNumericDifferentiation)
{
    Scene scene;
    const bv::LocalParamSe3Analytic se3;
    for (const CostCase& c : costCases()) {
        for (int trial = 0; trial < 5; ++trial) {
            Eigen::Vector3d x;
            // This call fills x, so it has to come before the factories that read it.
            const Blocks blocks = scene.blocks(c.withPoint, x);
            const Eigen::Vector2d o0 = scene.observation(), o1 = scene.observation();
            const auto analytic = c.analytic(x, o0, o1);
            const auto automatic = c.automatic(x, o0, o1);
            std::vector<double> ra, rb;
            std::vector<std::vector<double>> ja, jb;
            ASSERT_TRUE(evaluate(*analytic, blocks, ra, ja)) << c.name;
            ASSERT_TRUE(evaluate(*automatic, blocks, rb, jb)) << c.name;
            // The allowed difference grows with values above 1: a residual of 80 may differ by
            // 8e-8, one of 0.01 by 1e-9.
            for (size_t i = 0; i < ra.size(); ++i)
                EXPECT_NEAR(ra[i], rb[i], kJacobianAgreement * std::max(1.0, std::abs(rb[i])))
                    << c.name << " residual " << i;
            for (size_t b = 0; b < ja.size(); ++b)
                for (size_t i = 0; i < ja[b].size(); ++i)
                    EXPECT_NEAR(ja[b][i], jb[b][i],
                                kJacobianAgreement * std::max(1.0, std::abs(jb[b][i])))
                        << c.name << " block " << b << " entry " << i;

            // Ceres' own check, in the pose's tangent space.
            std::vector<const ceres::Manifold*> manifolds{&se3};
            // The null entry tells Ceres that the point block is plain Euclidean space; the list
            // needs one entry per parameter block.
            if (c.withPoint)
                manifolds.push_back(nullptr);
            ceres::NumericDiffOptions options;
            ceres::GradientChecker checker(analytic.get(), &manifolds, options);
            ceres::GradientChecker::ProbeResults results;
            std::vector<const double*> parameters;
            for (const auto& b : blocks)
                parameters.push_back(b.data());
            // This check is independent of the twins, so an error made both in a cost and in its
            // twin's derivatives would still be caught here.
            EXPECT_TRUE(checker.Probe(parameters.data(), kNumericAgreement, &results))
                << c.name << ": " << results.error_log;
        }
    }
}

TEST(WindowPointCosts, DepthModelCoefficients)
{
    const auto k = bv::depthModelCoefficients({1.0f, 1.0f, 1.0f, 8, 0.0f});
    ASSERT_TRUE(k.has_value());
    EXPECT_DOUBLE_EQ(k->k0, -0.005);
    EXPECT_DOUBLE_EQ(k->k1, 0.0);
    EXPECT_DOUBLE_EQ(k->k2, 102.0);
    // Integer steps: 800/6 = 133, 133/4 = 33.
    const auto six = bv::depthModelCoefficients({1.0f, 1.0f, 1.0f, 6, 0.0f});
    ASSERT_TRUE(six.has_value());
    // The step is the truncated 33 plus 0.375, giving 201.25/1.5 ≈ 134.17. Without the integer
    // truncation it would be 33.33 + 0.375 and the result 135.5.
    EXPECT_DOUBLE_EQ(six->k2, (1.0 + 33.375 * 6.0) / 1.5);
    // A zero here would be the divisor of the 800/n step, so the function answers with an empty
    // optional.
    EXPECT_FALSE(bv::depthModelCoefficients({1.0f, 1.0f, 1.0f, 0, 0.0f}).has_value());
}

const double kIdentity[7] = {0, 0, 0, 1, 0, 0, 0};

TEST(WindowPointCosts, MonoPointAtThePrincipalPoint)
{
    bv::MonoPointCost cost({kCx, kCy}, floats(kCamera0), 2.0);
    // On the optical axis both projected offsets are 0/2, which is exact, so the residuals can be
    // compared with zero without a tolerance.
    const double point[3] = {0, 0, 2};
    const double* parameters[2] = {kIdentity, point};
    double r[2], jPose[14], jPoint[6];
    double* jacobians[2] = {jPose, jPoint};
    ASSERT_TRUE(cost.Evaluate(parameters, r, jacobians));
    EXPECT_EQ(r[0], 0.0);
    EXPECT_EQ(r[1], 0.0);
    // The derivative of fx·x/z by x is fx/z = 500/2 = 250. The y column is zero for this row, and
    // so is the z column, because x is 0.
    EXPECT_DOUBLE_EQ(jPoint[0], kFx / 2.0);
    EXPECT_EQ(jPoint[1], 0.0);
    EXPECT_EQ(jPoint[2], 0.0);
}

// Behind the camera (or at depth 0): 1000 in every residual, zero Jacobians, error 1000.
TEST(WindowPointCosts, PointsBehindACameraGiveTheConstantResidual)
{
    const Eigen::Vector3d behind(0.1, 0.2, -2.0), atZero(0.1, 0.2, 0.0);
    for (const Eigen::Vector3d& x : {behind, atZero}) {
        bv::MonoPoseCost pose(x, {kCx, kCy}, kFx, kFy, kCx, kCy, 2.0);
        const double* parameters[1] = {kIdentity};
        double r[2], j[14];
        double* jacobians[1] = {j};
        // Evaluate still reports success here. Ceres takes false as a failed evaluation, while a
        // constant residual with zero Jacobians simply exerts no pull on the solve.
        ASSERT_TRUE(pose.Evaluate(parameters, r, jacobians));
        EXPECT_EQ(r[0], 1000.0);
        EXPECT_EQ(r[1], 1000.0);
        for (double v : j)
            EXPECT_EQ(v, 0.0);
        // The error is the constant itself and not the norm of the two rows, which would be about
        // 1414.
        EXPECT_EQ(pose.error(Se3Pose<double>::identity()), 1000.0);
        EXPECT_EQ(pose.lastError, 1000.0);

        // The pose-and-point form answers the same and is never an inlier.
        bv::MonoPointCost point({kCx, kCy}, floats(kCamera0), 1e9);
        const double p[3] = {x.x(), x.y(), x.z()};
        const double* both[2] = {kIdentity, p};
        double jPoint[6];
        double* jacobians2[2] = {j, jPoint};
        ASSERT_TRUE(point.Evaluate(both, r, jacobians2));
        EXPECT_EQ(r[0], 1000.0);
        for (double v : jPoint)
            EXPECT_EQ(v, 0.0);
        // The threshold of 1e9 is far above the error of 1000, so the refusal must come from the
        // depth and not from the error.
        EXPECT_FALSE(point.isInlier(Se3Pose<double>::identity(), p));
        EXPECT_FALSE(point.inFront);
        EXPECT_EQ(point.lastError, 1000.0);
    }

    // In front of camera 0, behind camera 1.
    Se3Pose<double> e = Se3Pose<double>::identity();
    // The extrinsic moves the point from depth 2 to 2 − 3 = −1 in camera 1.
    e.values[6] = -3.0;
    bv::StereoPoseCost stereo({0.1, 0.2, 2.0}, {kCx, kCy}, {kCx1, kCy1}, intrinsics(kCamera0),
                              intrinsics(kCamera1), e, 2.0);
    const double* parameters[1] = {kIdentity};
    double r[4];
    ASSERT_TRUE(stereo.Evaluate(parameters, r, nullptr));
    // One camera without a valid depth sets all four rows, including those of camera 0, which does
    // see the point.
    for (double v : r)
        EXPECT_EQ(v, 1000.0);
    EXPECT_EQ(stereo.error(Se3Pose<double>::identity()), 1000.0);
}

TEST(WindowPointCosts, InlierDecisions)
{
    // Observation 3 and 4 pixels off: error exactly 5.
    bv::MonoPointCost cost({kCx + 3.0, kCy + 4.0}, floats(kCamera0), 5.0);
    const double point[3] = {0, 0, 2};
    EXPECT_TRUE(cost.isInlier(Se3Pose<double>::identity(), point));
    EXPECT_EQ(cost.lastError, 5.0);
    // The largest double below 5. Together with the acceptance at exactly 5 it pins the limit as
    // inclusive.
    cost.threshold = std::nextafter(5.0, 0.0);
    EXPECT_FALSE(cost.isInlier(Se3Pose<double>::identity(), point));
    cost.threshold = 1e9;
    const double behind[3] = {0, 0, -2};
    EXPECT_FALSE(cost.isInlier(Se3Pose<double>::identity(), behind));
    // In front, but a NaN error.
    bv::MonoPointCost unset({NAN, kCy}, floats(kCamera0), 1e9);
    // Comparisons with NaN are false, so the decision has to be phrased as error within the
    // threshold; a test for error beyond the threshold would let this one through.
    EXPECT_FALSE(unset.isInlier(Se3Pose<double>::identity(), point));
    EXPECT_TRUE(unset.inFront);

    // Depth: inlier while |residual| ≤ 4.
    const bv::DepthModelCoefficients k{1.0, 0.0, 0.0};
    // The second argument is the measured depth, not a threshold. With these coefficients g(z) =
    // 1/z.
    bv::DepthPointCost depth(k, 2.0);
    const double same[3] = {0, 0, 2};
    EXPECT_EQ(depth.error(Se3Pose<double>::identity(), same), 0.0);
    EXPECT_TRUE(depth.isInlier(Se3Pose<double>::identity(), same));
    bv::DepthPointCost far(k, 0.1); // g = 10 against g(2) = 0.5
    EXPECT_FALSE(far.isInlier(Se3Pose<double>::identity(), same));
    bv::DepthPointCost edge(k, 0.25); // g = 4 against g(1e300), which rounds the residual to 4
    const double deep[3] = {0, 0, 1e300};
    // 1/1e300 vanishes beside 4, so the residual is exactly 4 and the limit is shown to be
    // inclusive.
    EXPECT_TRUE(edge.isInlier(Se3Pose<double>::identity(), deep));
}

TEST(WindowPointCosts, DepthResidualAndTranslationColumns)
{
    // With g(z) = 1/z the residual is 1/2 − 1/4 = 0.25, and its derivative by depth is 1/z² = 1/16
    // = 0.0625.
    const bv::DepthModelCoefficients k{1.0, 0.0, 0.0};
    const double point[3] = {0, 0, 4};
    bv::DepthPoseCost pose(Eigen::Vector3d(0, 0, 4), k, 2.0);
    bv::DepthPointCost both(k, 2.0);
    double r[1], jPose[7], jPoint[3];
    {
        const double* parameters[1] = {kIdentity};
        double* jacobians[1] = {jPose};
        ASSERT_TRUE(pose.Evaluate(parameters, r, jacobians));
        EXPECT_DOUBLE_EQ(r[0], 0.25);
        // Moving sideways does not change the depth, so just the z translation column, index 6, is
        // nonzero among the three.
        EXPECT_EQ(jPose[4], 0.0);
        EXPECT_EQ(jPose[5], 0.0);
        EXPECT_DOUBLE_EQ(jPose[6], 0.0625);
        EXPECT_DOUBLE_EQ(pose.error(Se3Pose<double>::identity()), 0.25);
    }
    {
        const double* parameters[2] = {kIdentity, point};
        double* jacobians[2] = {jPose, jPoint};
        ASSERT_TRUE(both.Evaluate(parameters, r, jacobians));
        EXPECT_DOUBLE_EQ(r[0], 0.25);
        EXPECT_DOUBLE_EQ(jPose[6], 0.0625);
        // At the identity rotation a shift of the point along z changes the depth just as a shift
        // of the pose does, so the two columns agree.
        EXPECT_DOUBLE_EQ(jPoint[2], 0.0625);
    }
}

TEST(WindowPointCosts, RectifiedRightRow)
{
    KV::Intrinsics camera(640, 480, 500.0f, 500.0f, 320.0f, 240.0f, 0, 0, 0, 0, 0);
    Se3Pose<double> e = Se3Pose<double>::identity();
    e.values[4] = -0.1;
    // The expected right column is 500·(0 − 0.1)/2 + 320 = 295, so the third residual is zero when
    // the baseline enters with its sign.
    bv::RectifiedStereoPoseCost cost({0, 0, 2}, {320.0, 240.0}, 295.0, camera, e, 2.0);
    const double* parameters[1] = {kIdentity};
    double r[3];
    ASSERT_TRUE(cost.Evaluate(parameters, r, nullptr));
    EXPECT_NEAR(r[2], 0.0, 1e-12);
    EXPECT_NEAR(r[0], 0.0, 1e-12);
}

// A group of pose-only costs, each with its own loss, against the same costs as blocks of their
// own: the same cost, gradient and Jacobian rows (the group's last row is the zero row of its
// remainder) at a pose where some residuals lie beyond the Huber corner, and the same solve.
TEST(WindowPointCosts, AGroupOfCostsIsTheCostsAsBlocksOfTheirOwn)
{
    std::mt19937 random(7);
    std::uniform_real_distribution<double> spread(-1.0, 1.0);
    const Se3Pose<double> truth =
        unitPose(Eigen::Vector3d(0.05, -0.1, 0.02), Eigen::Vector3d(0.1, -0.05, 0.2));
    ceres::HuberLoss huber(1.5), depthHuber(1.0);
    ceres::TrivialLoss trivial;
    // The scaled losses point to the losses above without owning them, since those live on the
    // stack.
    const ceres::ScaledLoss robust(&huber, 1.44, ceres::DO_NOT_TAKE_OWNERSHIP);
    const ceres::ScaledLoss plain(&trivial, 0.7, ceres::DO_NOT_TAKE_OWNERSHIP);
    const ceres::ScaledLoss depthLoss(&depthHuber, 1.0, ceres::DO_NOT_TAKE_OWNERSHIP);
    std::vector<std::unique_ptr<ceres::CostFunction>> costs;
    std::vector<const ceres::LossFunction*> losses;
    for (int i = 0; i < 40; ++i) {
        const Eigen::Vector3d x(spread(random), spread(random), 3.0 + spread(random));
        // Eigen's constructor takes w first, while the pose stores it last.
        const Eigen::Quaterniond q(truth.values[3], truth.values[0], truth.values[1],
                                   truth.values[2]);
        const Eigen::Vector3d xc =
            q * x + Eigen::Vector3d(truth.values[4], truth.values[5], truth.values[6]);
        // Every fifth observation 15 pixels off: an outlier on the Huber line.
        const double off = i % 5 == 0 ? 15.0 : 0.3 * spread(random);
        const Eigen::Vector2d pixel(kFx * xc.x() / xc.z() + kCx + off,
                                    kFy * xc.y() / xc.z() + kCy - off);
        costs.push_back(std::make_unique<bv::MonoPoseCost>(x, pixel, kFx, kFy, kCx, kCy, 2.0));
        // Multiples of 3 get the unrobustified loss, so the outliers at 0, 15 and 30 stay
        // quadratic and the other five, such as 5 and 10, fall on the Huber line. The mixture
        // shows that each cost keeps its own loss.
        losses.push_back(i % 3 == 0 ? &plain : &robust);
        if (i % 2 == 0) {
            costs.push_back(
                std::make_unique<bv::DepthPoseCost>(x, kDepthModel, xc.z() * (1.0 + 0.01 * off)));
            losses.push_back(&depthLoss);
        }
    }

    ceres::Problem::Options options;
    // The same costs, losses and manifold serve both problems and are owned by this test, so
    // neither problem may delete them.
    options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    options.manifold_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    bv::LocalParamSe3Analytic manifold;
    const Se3Pose<double> start =
        unitPose(Eigen::Vector3d(0.06, -0.09, 0.03), Eigen::Vector3d(0.12, -0.04, 0.17));
    // Each problem gets its own copy of the start, so that solving one does not move the other.
    Se3Pose<double> separatePose = start, groupPose = start;
    ceres::Problem separate(options), grouped(options);
    bv::PoseOnlyCostGroup group;
    for (size_t i = 0; i < costs.size(); ++i) {
        separate.AddResidualBlock(costs[i].get(), const_cast<ceres::LossFunction*>(losses[i]),
                                  separatePose.values);
        group.add(costs[i].get(), losses[i]);
    }
    // No loss is given for the group as a whole: one applied here would act on the summed squares
    // of all the costs instead of on each cost.
    grouped.AddResidualBlock(&group, nullptr, groupPose.values);
    // Ceres has to know the parameter block before it can take a manifold, so this follows the
    // residual blocks.
    separate.SetManifold(separatePose.values, &manifold);
    grouped.SetManifold(groupPose.values, &manifold);

    double separateCost = 0.0, groupCost = 0.0;
    std::vector<double> separateResiduals, groupResiduals, separateGradient, groupGradient;
    ceres::CRSMatrix separateJacobian, groupJacobian;
    ASSERT_TRUE(separate.Evaluate(ceres::Problem::EvaluateOptions(), &separateCost,
                                  &separateResiduals, &separateGradient, &separateJacobian));
    ASSERT_TRUE(grouped.Evaluate(ceres::Problem::EvaluateOptions(), &groupCost, &groupResiduals,
                                 &groupGradient, &groupJacobian));
    // The 40 pixel costs give 80 rows and the 20 depth costs give 20, so the group has 101 with
    // its remainder.
    ASSERT_EQ(groupResiduals.size(), separateResiduals.size() + 1);
    // Rescaled Huber residuals square to less than the robust cost. For a norm of 21 and a corner
    // of 1.5 the loss is 2·1.5·21 − 2.25 = 60.75, but the rescaled row squares to 1.5·21 = 31.5.
    // The last row carries what is left over, so that half the sum of squares still equals the
    // cost.
    EXPECT_GT(groupResiduals.back(), 1.0); // the outliers' share of the cost
    EXPECT_NEAR(groupCost, separateCost, 1e-12 * separateCost);
    ASSERT_EQ(groupGradient.size(), separateGradient.size());
    for (size_t i = 0; i < separateGradient.size(); ++i)
        EXPECT_NEAR(groupGradient[i], separateGradient[i],
                    1e-9 * std::abs(separateGradient[i]) + 1e-12);
    for (size_t i = 0; i < separateResiduals.size(); ++i)
        EXPECT_NEAR(groupResiduals[i], separateResiduals[i],
                    1e-12 * std::abs(separateResiduals[i]) + 1e-14);
    ASSERT_EQ(groupJacobian.num_rows, separateJacobian.num_rows + 1);
    ASSERT_EQ(groupJacobian.num_cols, separateJacobian.num_cols);
    // Looks an entry up by position and reads an unstored one as zero, so the comparison does not
    // depend on which zeros each problem chooses to store.
    const auto entry = [](const ceres::CRSMatrix& m, int row, int col) {
        for (int k = m.rows[row]; k < m.rows[row + 1]; ++k)
            if (m.cols[k] == col)
                return m.values[k];
        return 0.0;
    };
    // The loop runs one row past the separate problem to reach the remainder's row, which is
    // expected to be zero and so adds nothing to the gradient or the normal equations.
    for (int row = 0; row <= separateJacobian.num_rows; ++row)
        for (int col = 0; col < separateJacobian.num_cols; ++col) {
            const double expected =
                row < separateJacobian.num_rows ? entry(separateJacobian, row, col) : 0.0;
            EXPECT_NEAR(entry(groupJacobian, row, col), expected,
                        1e-9 * std::abs(expected) + 1e-12);
        }

    ceres::Solver::Options solver;
    solver.linear_solver_type = ceres::DENSE_NORMAL_CHOLESKY;
    solver.max_num_iterations = 10;
    solver.function_tolerance = 1e-6;
    solver.logging_type = ceres::SILENT;
    ceres::Solver::Summary separateSummary, groupSummary;
    ceres::Solve(solver, &separate, &separateSummary);
    ceres::Solve(solver, &grouped, &groupSummary);
    // Ceres accepts or rejects steps by comparing costs, so equal iteration counts depend on the
    // remainder row as well as on equal Jacobians.
    EXPECT_EQ(groupSummary.iterations.size(), separateSummary.iterations.size());
    EXPECT_EQ(groupSummary.termination_type, separateSummary.termination_type);
    EXPECT_NEAR(groupSummary.final_cost, separateSummary.final_cost,
                1e-10 * separateSummary.final_cost);
    for (int i = 0; i < 7; ++i)
        EXPECT_NEAR(groupPose.values[i], separatePose.values[i], 1e-10) << i;
    EXPECT_GT(std::abs(groupPose.values[4] - start.values[4]), 1e-3); // the solve moved the pose
}

} // namespace
