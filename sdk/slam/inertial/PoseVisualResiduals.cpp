#include "slam/inertial/PoseVisualResiduals.h"

#include "slam/geometry/QuaternionJacobians.h"
#include "slam/inertial/PoseJacobianCheck.h"
#include "slam/records/ImageSampling.h"
#include "slam/world/PatchWarping.h"

#include "frames/images/CameraImage.h"

#include <Eigen/Geometry>

#include <cmath>
#include <utility>

namespace bv {
namespace slam {

namespace {

using Row6 = Eigen::Matrix<double, 1, 6>;
using Rows2x6 = Eigen::Matrix<double, 2, 6>;
using Vec2 = Eigen::Vector2d;
using Vec3 = Eigen::Vector3d;

// Fractions of the observed segment sampled by the five-sample line distance.
constexpr int kLineSamples = 5;
constexpr float kLineSampleStep = 0.25f;
// The distances of a line with both endpoints behind the camera, for the Jacobian check.
constexpr double kLineBehindDistance = 1000.0;

Vec3 mapThroughPose(const Pose3d& pose, const Vec3& p)
{
    const BVVector3<double> v = pose * BVVector3<double>{p.x(), p.y(), p.z()};
    return {v.x, v.y, v.z};
}

Eigen::Matrix3d poseRotationMatrix(const Pose3d& pose)
{
    Eigen::Matrix3d r;
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            r(k, c) = pose.r(k, c);
    return r;
}

// The row of a residual whose derivative by the observing camera's point is `m`, with respect
// to the reference-camera perturbation at the reference point xr: the derivative is carried
// through the relative rotation first when the camera is not the reference. For a perturbation
// X' = Exp(w)·X + d, ∂/∂w = X × m and ∂/∂d = m.
Row6 chainedRow(const Eigen::RowVector3d& m, const Vec3& xr, const PoseCameraContext& context)
{
    const Eigen::RowVector3d mr =
        context.notReference ? Eigen::RowVector3d(m * context.relativeRotationT.transpose()) : m;
    Row6 row;
    row.head<3>() = xr.cross(mr.transpose()).transpose();
    row.tail<3>() = mr;
    return row;
}

// Rows u and v of the projection (fx·y.x/y.z, fy·y.y/y.z) of a point y that the observing
// camera sees through the rotation `rotation` (quaternion q) of the reference point xr.
Rows2x6 rotatedProjectionRows(const Vec3& y, double fx, double fy, const Vec3& xr,
                              const Eigen::Vector4d& q, const Eigen::Matrix3d& rotation)
{
    const double z = y.z();
    const double a = fx / z, b = fy / z;
    const double c = -y.x() * fx / (z * z), d = -y.y() * fy / (z * z);
    const auto [rowU, rowV] = projectionLocalRotationJacobian(xr, a, b, c, d, q);
    Rows2x6 rows;
    rows.block<1, 3>(0, 0) = rowU.transpose();
    rows.block<1, 3>(1, 0) = rowV.transpose();
    rows.block<1, 3>(0, 3) = Eigen::RowVector3d(a, 0.0, c) * rotation;
    rows.block<1, 3>(1, 3) = Eigen::RowVector3d(0.0, b, d) * rotation;
    return rows;
}

// Rows u and v of the primary camera's projection of its point x.
Rows2x6 projectionRows(const Vec3& x, const Vec3& xr, const PoseCameraContext& context)
{
    if (context.notReference)
        return rotatedProjectionRows(x, context.fx1, context.fy1, xr, context.relativeRotation,
                                     context.relativeRotationT.transpose());
    const double z = x.z();
    return projectionPoseJacobian(x, context.fx1 / z, context.fy1 / z,
                                  -x.x() * context.fx1 / (z * z), -x.y() * context.fy1 / (z * z));
}

Eigen::Quaterniond quaternionOf(const Eigen::Vector4d& xyzw)
{
    return Eigen::Quaterniond(xyzw[3], xyzw[0], xyzw[1], xyzw[2]);
}

// A term enters the normal equations only with a finite error and finite rows; only such a term
// has its rows checked.
template <int Rows>
bool entersSystem(const Eigen::Matrix<double, Rows, 6>& rows, double e2)
{
    return std::isfinite(e2) && rows.allFinite();
}

// Accumulates one term: its rows with their residuals, Huber-weighted on e2.
template <int Rows>
void addVisualTerm(PackedNormalEquations* equations, double* cost,
             const Eigen::Matrix<double, Rows, 6>& rows, const Eigen::Matrix<double, Rows, 1>& r,
             double e2, double k2, double weight)
{
    if (!equations || !entersSystem<Rows>(rows, e2))
        return;
    const double s = huberFactor(e2, k2);
    if (cost)
        *cost += weight * s * e2;
    for (int i = 0; i < Rows; ++i)
        equations->addRow(rows.row(i), r[i], weight * s);
}

// The reference camera's point of a record at `pose`, and the point in the camera that saw it.
std::pair<Vec3, Vec3> recordCameraPoints(const PointResidual& record, const Pose3d& pose)
{
    const PoseCameraContext& context = *record.context;
    const Vec3 xr = mapThroughPose(pose, record.worldPoint);
    const Vec3 x = context.notReference ? mapThroughPose(context.relativePose, xr) : xr;
    return {xr, x};
}

// The reprojection term of a point record, chosen by its right image.
PointTerm reprojectionTerm(const PointResidual& record)
{
    if (std::isnan(record.rightPixel.x()))
        return PointTerm::Mono;
    return record.context->sameCamera ? PointTerm::RectifiedStereo : PointTerm::Rig;
}

// The squared error of a term: its squared residuals summed in order.
double squaredSum(const PointTermResiduals& r)
{
    double e2 = r[0] * r[0];
    for (Eigen::Index i = 1; i < r.size(); ++i)
        e2 += r[i] * r[i];
    return e2;
}

void evaluatePoint(PointResidual& record, const Pose3d& pose, const PointResidualSet& set,
                   PackedNormalEquations* equations, PoseCosts* cost)
{
    const PoseCameraContext& context = *record.context;
    const auto [xr, x] = recordCameraPoints(record, pose);
    if (!(x.z() > 0.0))
        return;
    const PointTerm term = reprojectionTerm(record);
    const PointTermResiduals r = pointTermResiduals(record, pose, term);
    if (r.size() == 0)
        return; // behind the rig's second camera
    record.reprojectionError2 = squaredSum(r);
    const double z = x.z();
    double* pointCost = cost ? &(*cost)[kPointAndLineCost] : nullptr;

    if (equations && term == PointTerm::Mono) {
        Rows2x6 rows = projectionRows(x, xr, context);
        if (set.checkJacobians && entersSystem<2>(rows, record.reprojectionError2)) {
            applyPoseJacobianTestHook("mono", rows);
            checkMonoJacobian(rows, pose, record);
        }
        addVisualTerm<2>(equations, pointCost, rows, Vec2(r[0], r[1]), record.reprojectionError2,
                         set.monoHuber2, record.levelWeight);
    } else if (equations && term == PointTerm::RectifiedStereo) {
        // The right image sees the point shifted by the baseline along x.
        const double shiftedX = x.x() + context.secondPose.m[9];
        Eigen::Matrix<double, 3, 6> rows;
        rows.topRows<2>() = projectionRows(x, xr, context);
        rows.row(2) = chainedRow(
            Eigen::RowVector3d(context.fx1 / z, 0.0, -context.fx1 * shiftedX / (z * z)), xr,
            context);
        if (set.checkJacobians && entersSystem<3>(rows, record.reprojectionError2)) {
            applyPoseJacobianTestHook("stereo", rows);
            checkStereoJacobian(rows, pose, record);
        }
        addVisualTerm<3>(equations, pointCost, rows, Vec3(r[0], r[1], r[2]),
                         record.reprojectionError2, set.stereoHuber2, record.levelWeight);
    } else if (equations) {
        // Two-camera rig: the second camera sees y = secondPose·x.
        const Vec3 y = mapThroughPose(context.secondPose, x);
        Eigen::Quaterniond q = quaternionOf(context.secondRotation);
        Eigen::Matrix3d rotation = poseRotationMatrix(context.secondPose);
        if (context.notReference) {
            q = q * quaternionOf(context.relativeRotation);
            rotation = rotation * context.relativeRotationT.transpose();
        }
        Eigen::Matrix<double, 4, 6> rows;
        rows.topRows<2>() = projectionRows(x, xr, context);
        rows.bottomRows<2>() =
            rotatedProjectionRows(y, context.fx2, context.fy2, xr, q.coeffs(), rotation);
        if (set.checkJacobians && entersSystem<4>(rows, record.reprojectionError2)) {
            applyPoseJacobianTestHook("rig", rows);
            checkRigJacobian(rows, pose, record);
        }
        addVisualTerm<4>(equations, pointCost, rows, Eigen::Vector4d(r[0], r[1], r[2], r[3]),
                         record.reprojectionError2, set.stereoHuber2, record.levelWeight);
    }

    if (!std::isnan(record.depth)) {
        const double rd = pointTermResiduals(record, pose, PointTerm::Depth)[0];
        record.depthError2 = rd * rd;
        if (equations) {
            const Vec3& model = context.depthModel;
            const double slope = -model[0] / ((z + model[1]) * (z + model[1]));
            Eigen::Matrix<double, 1, 6> row =
                chainedRow(Eigen::RowVector3d(0.0, 0.0, slope), xr, context);
            if (set.checkJacobians && entersSystem<1>(row, record.depthError2)) {
                applyPoseJacobianTestHook("depth", row);
                checkDepthJacobian(row, pose, record);
            }
            addVisualTerm<1>(equations, cost ? &(*cost)[kDepthCost] : nullptr, row,
                             Eigen::Matrix<double, 1, 1>(rd), record.depthError2,
                             set.depthHuber2, record.depthWeight);
        }
    }
}

// The endpoints of a line record in the camera at `pose` (y1, y2) and as they are projected
// (x1, x2: an endpoint behind the camera replaced by its reflection through the other one);
// false when both lie behind the camera.
bool lineCameraEndpoints(const LineResidual& record, const Pose3d& pose, Vec3& y1, Vec3& y2,
                         Vec3& x1, Vec3& x2)
{
    y1 = mapThroughPose(pose, record.endpoint1);
    y2 = mapThroughPose(pose, record.endpoint2);
    const bool behind1 = !(y1.z() > 0.0);
    const bool behind2 = !(y2.z() > 0.0);
    if (behind1 && behind2)
        return false;
    x1 = behind1 ? Vec3(2.0 * y2 - y1) : y1;
    x2 = behind2 ? Vec3(2.0 * y1 - y2) : y2;
    return true;
}

Vec2 projectLineEndpoint(const PoseCameraContext& context, const Vec3& x)
{
    return {context.fx1 * x.x() / x.z(), context.fy1 * x.y() / x.z()};
}

// The image line n·q + c = 0 through two projected endpoints, formed in the precision Real.
template <typename Real>
struct ImageLine {
    Real nx, ny, c;

    double distance(Real qx, Real qy) const { return static_cast<double>(nx * qx + ny * qy + c); }
};

template <typename Real>
ImageLine<Real> imageLineThrough(const Vec2& p1, const Vec2& p2)
{
    const Real dx = static_cast<Real>(p2.x()) - static_cast<Real>(p1.x());
    const Real dy = static_cast<Real>(p2.y()) - static_cast<Real>(p1.y());
    const Real length = std::sqrt(dx * dx + dy * dy);
    const Real nx = dy / length, ny = -dx / length;
    return {nx, ny, -(nx * static_cast<Real>(p1.x()) + ny * static_cast<Real>(p1.y()))};
}

void evaluateLine(LineResidual& record, const Pose3d& pose, const LineResidualSet& set,
                  bool fiveSampleLines, PackedNormalEquations* equations, PoseCosts* cost)
{
    const PoseCameraContext& context = *record.context;
    Vec3 y1, y2, x1, x2;
    if (!lineCameraEndpoints(record, pose, y1, y2, x1, x2))
        return;
    const Vec2 p1 = projectLineEndpoint(context, x1);
    const Vec2 p2 = projectLineEndpoint(context, x2);

    // The distances are formed in single precision.
    const ImageLine<float> line = imageLineThrough<float>(p1, p2);
    const float o1x = static_cast<float>(record.observed1.x());
    const float o1y = static_cast<float>(record.observed1.y());
    const float o2x = static_cast<float>(record.observed2.x());
    const float o2y = static_cast<float>(record.observed2.y());
    const double d1 = line.distance(o1x, o1y);
    const double d2 = line.distance(o2x, o2y);
    if (fiveSampleLines) {
        const float stepX = (o2x - o1x) * kLineSampleStep;
        const float stepY = (o2y - o1y) * kLineSampleStep;
        double sum = 0.0;
        for (int i = 0; i < kLineSamples; ++i) {
            const double d = line.distance(o1x + static_cast<float>(i) * stepX,
                                           o1y + static_cast<float>(i) * stepY);
            sum += d * d;
        }
        record.meanDistance2 = sum / kLineSamples;
    } else {
        record.meanDistance2 = 0.5 * (d1 * d1 + d2 * d2);
    }
    if (!equations)
        return;

    const Eigen::Matrix<double, 4, 6> endpoints = lineEndpointsProjectionJacobian(
        context.fx1, context.fy1, x1, x2, y1, y2, record.endpoint1, record.endpoint2, pose);
    Eigen::Matrix<double, 2, 6> rows;
    rows.row(0) = pointLineDistanceJacobian(record.observed1, p1, p2).transpose() * endpoints;
    rows.row(1) = pointLineDistanceJacobian(record.observed2, p1, p2).transpose() * endpoints;
    if (set.checkJacobians && entersSystem<2>(rows, record.meanDistance2)) {
        applyPoseJacobianTestHook("line", rows);
        checkLineJacobian(rows, pose, record);
    }
    addVisualTerm<2>(equations, cost ? &(*cost)[kPointAndLineCost] : nullptr, rows, Vec2(d1, d2),
                     record.meanDistance2, set.lineHuber2, record.weight);
}

// One patch pixel: r = source intensity - current intensity at the pixel's projection, its row
// the source image's gradient through the source camera's projection, carried into the current
// camera (source-from-current rotation) and negated (r falls as the current intensity rises).
// The residual of a patch pixel at camera-from-world `pose`: source intensity minus the current
// image at the pixel's projection; NaN when the point is behind the camera or projects outside.
double patchResidual(const PatchResidual& record, const Pose3d& pose, const PointResidualSet& set,
                     Vec3* cameraPoint)
{
    const Vec3 x = mapThroughPose(pose, record.worldPoint);
    if (cameraPoint)
        *cameraPoint = x;
    if (!(x.z() > 0.0) || !set.patchImage)
        return PatchResidual::kNaN;
    // In double precision (distorted through the single-precision model only when the camera
    // has distortion), so that the residual is smooth enough for the Jacobian check.
    const KV::Intrinsics& camera = set.patchCamera;
    double u = camera.fx * x.x() / x.z() + camera.cx;
    double v = camera.fy * x.y() / x.z() + camera.cy;
    if (!camera.k1k2k3p1p2AreZero()) {
        const PatchOffset distorted = projectForPatch(camera, {x.x(), x.y(), x.z()});
        u = distorted.first;
        v = distorted.second;
    }
    if (!containsSamplePoint(*set.patchImage, u, v))
        return PatchResidual::kNaN;
    return record.intensity - sampleBilinear(*set.patchImage, u - 0.5, v - 0.5);
}

// One patch pixel: r = source intensity - current intensity at the pixel's projection, its row
// the source image's gradient through the source camera's projection, carried into the current
// camera (source-from-current rotation) and negated (r falls as the current intensity rises).
void evaluatePatch(const PatchResidual& record, const Pose3d& pose, const PointResidualSet& set,
                   PackedNormalEquations* equations, PoseCosts* cost)
{
    const PoseCameraContext& context = *record.context;
    Vec3 x;
    const double r = patchResidual(record, pose, set, &x);
    if (std::isnan(r))
        return;
    const Vec3& xs = record.sourcePoint;
    const double zs = xs.z();
    const Eigen::RowVector3d bySource(record.gradientX * context.fx1 / zs,
                                      record.gradientY * context.fy1 / zs,
                                      -(record.gradientX * context.fx1 * xs.x() +
                                        record.gradientY * context.fy1 * xs.y()) /
                                          (zs * zs));
    // Source-from-current: the source pose after the inverse of the current one. The current
    // camera's point x moves with the perturbation itself (no relative pose).
    const Eigen::Matrix3d sourceFromCurrent =
        poseRotationMatrix(record.sourcePose) * poseRotationMatrix(pose).transpose();
    const Eigen::RowVector3d m = bySource * sourceFromCurrent;
    Row6 row;
    row.head<3>() = -x.cross(m.transpose()).transpose();
    row.tail<3>() = -m;
    if (set.checkJacobians) {
        applyPoseJacobianTestHook("patch", row);
        checkPatchJacobian(row, pose, [&](const Pose3d& at) {
            return patchResidual(record, at, set, nullptr);
        });
    }
    addVisualTerm<1>(equations, cost ? &(*cost)[kPatchCost] : nullptr, row,
                     Eigen::Matrix<double, 1, 1>(r), r * r, kPatchHuber2, set.patchWeight);
}

} // namespace

PointTermResiduals pointTermResiduals(const PointResidual& record, const Pose3d& pose,
                                      PointTerm term)
{
    const PoseCameraContext& context = *record.context;
    const Vec3 x = recordCameraPoints(record, pose).second;
    PointTermResiduals r;
    if (!(x.z() > 0.0))
        return r;
    const double z = x.z();
    if (term == PointTerm::Depth) {
        const Vec3& model = context.depthModel;
        r.resize(1);
        r[0] = model[0] / (z + model[1]) + model[2] - record.depth;
        return r;
    }
    const double a = context.fx1 / z, b = context.fy1 / z;
    const double ru = a * x.x() - record.pixel.x();
    const double rv = b * x.y() - record.pixel.y();
    if (term == PointTerm::Mono) {
        r.resize(2);
        r << ru, rv;
    } else if (term == PointTerm::RectifiedStereo) {
        const double shiftedX = x.x() + context.secondPose.m[9];
        r.resize(3);
        r << ru, rv, context.fx1 * shiftedX / z - record.rightPixel.x();
    } else {
        const Vec3 y = mapThroughPose(context.secondPose, x);
        if (!(y.z() > 0.0))
            return r;
        r.resize(4);
        r << ru, rv, context.fx2 * y.x() / y.z() - record.rightPixel.x(),
            context.fy2 * y.y() / y.z() - record.rightPixel.y();
    }
    return r;
}

Eigen::Vector2d lineEndpointDistancesAt(const LineResidual& record, const Pose3d& pose)
{
    Vec3 y1, y2, x1, x2;
    if (!lineCameraEndpoints(record, pose, y1, y2, x1, x2))
        return Eigen::Vector2d::Constant(kLineBehindDistance);
    const PoseCameraContext& context = *record.context;
    const ImageLine<double> line =
        imageLineThrough<double>(projectLineEndpoint(context, x1), projectLineEndpoint(context, x2));
    return {line.distance(record.observed1.x(), record.observed1.y()),
            line.distance(record.observed2.x(), record.observed2.y())};
}

void PackedNormalEquations::addRow(const Eigen::Matrix<double, 1, 6>& j, double r, double w)
{
    int index = 0;
    for (int i = 0; i < 6; ++i) {
        const double wj = w * j[i];
        for (int k = i; k < 6; ++k)
            m_h[index++] += wj * j[k];
        m_g[i] += wj * r;
    }
}

Eigen::Matrix<double, 6, 6> PackedNormalEquations::matrix() const
{
    Eigen::Matrix<double, 6, 6> h;
    int index = 0;
    for (int i = 0; i < 6; ++i)
        for (int k = i; k < 6; ++k) {
            h(i, k) = m_h[index];
            h(k, i) = m_h[index];
            ++index;
        }
    return h;
}

double huberFactor(double e2, double k2)
{
    if (!std::isnan(k2) && e2 > k2)
        return std::sqrt(k2 / e2);
    return 1.0;
}

void accumulateVisualResiduals(const Pose3d& pose, PointResidualSet& pointSet,
                               LineResidualSet& lineSet, const VisualSystem& system,
                               bool inliersOnly, bool fiveSampleLines)
{
    const bool withSystem = system.h != nullptr;
    PackedNormalEquations equations;
    PackedNormalEquations* accumulator = withSystem ? &equations : nullptr;
    PoseCosts* cost = withSystem ? system.cost : nullptr;
    if (cost) {
        (*cost)[kPointAndLineCost] = 0.0;
        (*cost)[kDepthCost] = 0.0;
        (*cost)[kPatchCost] = 0.0;
    }

    for (PointResidual& record : pointSet.points) {
        record.reprojectionError2 = PointResidual::kNaN;
        record.depthError2 = PointResidual::kNaN;
        if (!inliersOnly || record.inlier)
            evaluatePoint(record, pose, pointSet, accumulator, cost);
    }
    if (withSystem)
        for (const PatchResidual& record : pointSet.patches)
            evaluatePatch(record, pose, pointSet, accumulator, cost);
    for (LineResidual& record : lineSet.lines) {
        record.meanDistance2 = LineResidual::kNaN;
        if ((!inliersOnly || record.inlier) && record.usable)
            evaluateLine(record, pose, lineSet, fiveSampleLines, accumulator, cost);
    }

    if (withSystem) {
        *system.h = equations.matrix();
        if (system.g)
            *system.g = equations.gradient();
    }
}

} // namespace slam
} // namespace bv
