/*
 * Computes the pose that carries volume coordinates into camera coordinates, from gravity alone,
 * from gravity and the volume size, or with the help of a depth image. The table-top path asks
 * detectSupportPlane for a plane, falls back to the depth at the image centre, and builds the pose
 * from the distance found. Each update fills a local CameraPoseEstimate, has isProperPose judge it
 * and publishes it whole through storeEstimate, so readers see no half-written result. A failed
 * update is published too, with hasValidPose false. gravity and lookingDownCount carry over
 * between updates and lie outside the mutex.
 */
#include "calibration/geometry/CameraPoseFromGravity.h"

#include "calibration/geometry/PlaneDetector.h"
#include "frames/camera/UndistortionMapCache.h"
#include "frames/geometry/PoseGeometry.h"
#include "frames/images/DepthImage.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kMinProperDeterminant = 1e-5;
// A candidate plane must face against gravity: normal·g below this.
constexpr float kAgainstGravityDot = -0.75f;
// Shares of the image a plane must cover to be the farthest candidate / taken outright.
constexpr float kFarthestPlaneCoverage = 0.1f;
constexpr float kDominantPlaneCoverage = 0.5f;
// Points this far above the nearest plane (metres), when enough of them (share of the image),
// mean an object stands on it: keep it as the support.
constexpr float kAbovePlaneDistance = 0.03f;
constexpr float kAbovePlaneShare = 0.02f;
// |g.y| at or above this: the camera is level and does not look at the plane.
constexpr float kLevelGravityY = 0.95f;
// Usable centre depths lie strictly between these (millimetres); g.z above this looks too far
// down.
constexpr double kMinCentreDepthMm = 150.0;
constexpr double kMaxCentreDepthMm = 2500.0;
constexpr float kMaxCentreGravityZ = 0.7f;
constexpr float kLookingDownGravityZ = 0.97f;
constexpr std::int32_t kMaxLookingDownCount = 5;
// Without a plane the volume centre sits this share of its depth behind the observed surface.
constexpr float kCentreDepthShare = 0.5f * 0.8f;

// A zero vector divides 0 by 0 and comes back as NaN.
BVVector3<float> normalized(const BVVector3<float>& v)
{
    const float l = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return {v.x / l, v.y / l, v.z / l};
}

Pose3f rotationFrom(const BVVector3<float>& direction, bool force, const BVVector3<float>& up)
{
    Pose3f pose = Pose3f::identity();
    rotationFromDirectionAndUp(pose, direction, force, up);
    return pose;
}

Eigen::Matrix3f toEigen(const Pose3f& pose)
{
    Eigen::Matrix3f r;
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column)
            r(row, column) = pose.r(row, column);
    return r;
}

// The rotation a fraction of the way from a to b.
Pose3f blendRotations(const Pose3f& a, const Pose3f& b, float fraction)
{
    const Eigen::Matrix3f ra = toEigen(a);
    // The step that turns a into b, so that step · a = b. The transpose stands in for the inverse,
    // which holds only for pure rotations.
    Eigen::AngleAxisf step(toEigen(b) * ra.transpose());
    float angle = step.angle();
    // An angle above π is the long way round: 350° becomes -10° about the same axis, so the blend
    // follows the short arc.
    if (angle > float(M_PI))
        angle -= 2.0f * float(M_PI);
    // With 30° between a and b, a fraction of 0.4 turns a by 12°.
    const Eigen::Matrix3f r = Eigen::AngleAxisf(angle * fraction, step.axis()).toRotationMatrix() * ra;
    Pose3f pose = Pose3f::identity();
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column)
            pose.r(row, column) = r(row, column);
    return pose;
}

} // namespace

CameraPoseEstimate::CameraPoseEstimate()
{
    supportPlane.fill(kNaN);
    nearestPlane.fill(kNaN);
}

bool isProperPose(const Pose3f& pose)
{
    // The last row stays 0, 0, 0, 1, so the determinant is that of the rotation part alone: 1 for
    // a rotation, -1 for a mirrored one, near 0 for a collapsed one. The translation has no say in
    // it, which is why all twelve values are searched for NaN as well.
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column)
            m(row, column) = pose.r(row, column);
        m(row, 3) = pose.m[9 + row];
    }
    for (int i = 0; i < 12; ++i)
        if (std::isnan(pose.m[i]))
            return false;
    const double determinant = m.determinant();
    return !std::isnan(determinant) && determinant > kMinProperDeterminant;
}

CameraPoseInitializerState::CameraPoseInitializerState(PlaneDetector& detector)
    : m_detector(detector)
{
}

CameraPoseInitializerState::~CameraPoseInitializerState() = default;

void CameraPoseInitializerState::storeEstimate(const CameraPoseEstimate& estimate)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_estimate = estimate;
}

CameraPoseEstimate CameraPoseInitializerState::estimate() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_estimate;
}

void CameraPoseInitializerState::updateFromGravity(const BVVector3<float>& g)
{
    gravity = g;
    CameraPoseEstimate estimate;
    estimate.pose = rotationFrom(g, true, {0.0f, 0.0f, 1.0f});
    estimate.hasValidPose = isProperPose(estimate.pose);
    estimate.hasSupportPlane = false;
    storeEstimate(estimate);
}

void CameraPoseInitializerState::updateFromGravityAndVolume(const BVVector3<float>& g,
                                                            const BVVector3<float>& v)
{
    gravity = g;
    const BVVector3<float> n = normalized(g);
    CameraPoseEstimate estimate;
    // Read from the right: the volume is moved so that its centre lies at the origin and then
    // turned, so the camera stays at the centre whatever the rotation.
    estimate.pose = rotationFrom(n, false, {1.0f, 0.0f, 0.0f}) *
                    Pose3f::fromTranslation(-0.5f * v.x, -0.5f * v.y, -0.5f * v.z);
    estimate.hasValidPose = isProperPose(estimate.pose);
    estimate.hasSupportPlane = false;
    storeEstimate(estimate);
}

bool CameraPoseInitializerState::detectSupportPlane(CameraPoseEstimate& estimate,
                                                    const DepthImage& depthMm,
                                                    const KV::Intrinsics& intrinsics,
                                                    PointImage& scratch, std::int32_t& planeIndex,
                                                    const BVVector3<float>& g)
{
    const int64_t w = depthMm.width, h = depthMm.height;
    bv::unprojectDepthMillimetersToPoints(depthMm, intrinsics, scratch, {});
    // A pixel without depth (0) unprojects to the camera centre; it must not count as a point on
    // a plane or above one.
    if (scratch.width == depthMm.width && scratch.height == depthMm.height)
        for (int32_t y = 0; y < depthMm.height; ++y) {
            const float* row = depthMm.row(y);
            // Marking x alone is enough for the count of points above the plane further down,
            // which tests only x.
            for (int32_t x = 0; x < depthMm.width; ++x)
                if (!(row[x] > 0.0f))
                    scratch.at(x, y)[0] = kNaN;
        }

    const PlaneDetectionSettings settings;
    std::vector<PointImagePlane> planes;
    std::vector<std::int32_t> counts, candidates;
    m_detector.detect(settings, scratch, planes, counts, candidates);

    // For 640 × 480 pixels and the default coverage, a nearest candidate needs more than 76800
    // points and a farthest one more than 30720.
    const int64_t nearestMinPoints = int64_t(float(h) * minPlaneCoverage * float(w));
    const int64_t farthestMinPoints = int64_t(float(h) * kFarthestPlaneCoverage * float(w));
    int32_t nearest = -1, farthest = -1;
    for (std::int32_t index : candidates) {
        if (index < 0 || size_t(index) >= planes.size() || size_t(index) >= counts.size())
            continue;
        const PointImagePlane& p = planes[size_t(index)];
        // For unit vectors a product under -0.75 means the normal lies within about 41° of
        // straight up. The negated comparison also drops a plane whose product is NaN.
        if (requirePlaneAgainstGravity && !(p[0] * g.x + p[1] * g.y + p[2] * g.z < kAgainstGravityDot))
            continue;
        // With a unit normal, |d| is the distance from the camera to the plane, so both searches
        // rank planes by that distance.
        const float offset = std::fabs(p[3]);
        if (counts[size_t(index)] > nearestMinPoints &&
            (nearest < 0 || offset < std::fabs(planes[size_t(nearest)][3])))
            nearest = index;
        if (counts[size_t(index)] > farthestMinPoints &&
            (farthest < 0 || offset > std::fabs(planes[size_t(farthest)][3])))
            farthest = index;
    }

    estimate.nearestPlaneFound = nearest >= 0;
    if (nearest >= 0) {
        estimate.nearestPlane = planes[size_t(nearest)];
        estimate.nearestPlaneIndex = nearest;
    }

    // The farthest plane is the default. In a 640 × 480 image the nearest one replaces it with
    // more than 153600 points of its own, or when about 6144 points lie at least 3 cm above it.
    int32_t chosen = farthest;
    if (nearest >= 0) {
        if (float(counts[size_t(nearest)]) > kDominantPlaneCoverage * float(w * h)) {
            chosen = nearest;
        } else {
            const PointImagePlane& p = planes[size_t(nearest)];
            int64_t above = 0;
            // xyz holds three floats per point. The signed distance n·q + d grows along the
            // normal, so points behind the plane do not count.
            for (size_t i = 0; i + 2 < scratch.xyz.size(); i += 3) {
                const float* q = scratch.xyz.data() + i;
                if (!std::isnan(q[0]) &&
                    p[0] * q[0] + p[1] * q[1] + p[2] * q[2] + p[3] >= kAbovePlaneDistance)
                    ++above;
            }
            if (float(above) >= kAbovePlaneShare * float(w * h))
                chosen = nearest;
        }
    }

    estimate.supportPlaneFound = chosen >= 0;
    if (chosen >= 0) {
        estimate.supportPlane = planes[size_t(chosen)];
        // From here the plane, not the measured direction, defines down: updateTableTopCube takes
        // its rotation from this member unless it falls back to the centre depth.
        gravity = {-estimate.supportPlane[0], -estimate.supportPlane[1], -estimate.supportPlane[2]};
    }
    planeIndex = chosen;
    return estimate.supportPlaneFound;
}

void CameraPoseInitializerState::updateTableTopCube(const DepthImage& depthMm,
                                                    const KV::Intrinsics& intrinsics,
                                                    const BVVector3<float>& g,
                                                    const BVVector3<float>& v)
{
    CameraPoseEstimate estimate;
    volumeSize = v;
    PointImage scratch;
    std::int32_t planeIndex = -1;
    const bool found = detectSupportPlane(estimate, depthMm, intrinsics, scratch, planeIndex, g);

    float z = kNaN;
    bool onPlane = true;
    if (found && std::fabs(g.y) < kLevelGravityY) {
        // On the optical axis x and y are 0, which leaves n.z · z + d = 0. A normal of (0, -0.6,
        // -0.8) with d = 0.8 is met at z = 1 m.
        z = -estimate.supportPlane[3] / estimate.supportPlane[2];
    } else {
        const int32_t cx = depthMm.width / 2, cy = depthMm.height / 2;
        // The centre pixel and its eight neighbours are averaged, leaving out those outside the
        // image or without depth, so a single hole does not lose the measurement.
        double sum = 0.0;
        int count = 0;
        for (int32_t y = cy - 1; y <= cy + 1; ++y)
            for (int32_t x = cx - 1; x <= cx + 1; ++x) {
                if (x < 0 || y < 0 || x >= depthMm.width || y >= depthMm.height)
                    continue;
                const float value = *depthMm.pixelAt(x, y);
                if (!std::isnan(value) && value > 0.0f) {
                    sum += value;
                    ++count;
                }
            }
        const double meanMm = count > 0 ? sum / count : double(kNaN);
        if (!std::isnan(meanMm) && meanMm > kMinCentreDepthMm && meanMm < kMaxCentreDepthMm &&
            g.z <= kMaxCentreGravityZ) {
            // A plane found while the camera is level has already overwritten gravity, so the
            // measured direction is put back. If the centre depth is unusable too, z stays NaN,
            // spreads into the pose and makes isProperPose refuse it.
            gravity = g;
            z = float(meanMm * 0.001);
            onPlane = false;
        }
    }

    const BVVector3<float> n = normalized(gravity);
    // The count moves by one per update and sets the weight of the blend below: 3 of 5 gives 60 %
    // of the second rotation. Crossing the threshold, about 14° from straight down, thus turns the
    // volume over five updates instead of at once.
    if (g.z > kLookingDownGravityZ)
        lookingDownCount = std::min(lookingDownCount + 1, kMaxLookingDownCount);
    else
        lookingDownCount = std::max(lookingDownCount - 1, 0);

    // This up direction is perpendicular to g and lies in the image plane. Before normalizing it
    // shrinks towards 0 as the camera turns to look straight down, so a small tilt could swing it
    // widely; there the fixed x axis takes over step by step.
    const Pose3f r1 = rotationFrom(n, !onPlane, normalized({g.y, -g.x, 0.0f}));
    Pose3f rotation = r1;
    if (lookingDownCount > 0) {
        const Pose3f r2 = rotationFrom(n, !onPlane, {1.0f, 0.0f, 0.0f});
        rotation = blendRotations(r1, r2, float(lookingDownCount) / float(kMaxLookingDownCount));
    }

    // Off a plane the centre goes behind the surface: a surface at 0.8 m and a volume 0.5 m deep
    // give 0.8 + 0.4 · 0.5 = 1.0 m.
    const float depth = onPlane ? z : z + kCentreDepthShare * v.z;
    // n points down, so the negative factor raises the volume: one 0.4 m high has its centre
    // lifted by 0.2 m and rests on the plane.
    const float lift = -0.5f * v.y;
    const Pose3f d = onPlane ? Pose3f::fromTranslation(lift * n.x, lift * n.y, lift * n.z)
                             : Pose3f::identity();
    // From the right: centre the volume on the origin, turn it, push it out along the optical
    // axis, then lift it. The lift must come after the turn because n is given in camera
    // coordinates.
    estimate.pose = d * Pose3f::fromTranslation(0.0f, 0.0f, depth) * rotation *
                    Pose3f::fromTranslation(-0.5f * v.x, -0.5f * v.y, -0.5f * v.z);
    estimate.hasValidPose = isProperPose(estimate.pose);
    estimate.hasSupportPlane = onPlane;
    storeEstimate(estimate);
}
