/*
 * Carries one floor and a set of walls from one detection to the next, so that a plane seen again
 * keeps its id. prepare copies the poses and map segments out of the sparse tracker and the
 * detector's snapshot, and update works on that copy. update first folds the detections into the
 * two stores, then decides whether the floor may be reported, and only then lets the walls through
 * to postProcessWalls. The stores and the id counter live until reset.
 */
#include "inference/layout/LayoutPlaneTracker.h"

#include "inference/layout/LayoutGeometry.h"

#include "base/geometry/PoseHelpers.h"
#include "slam/tracker/SparseTracker.h"

#include <algorithm>
#include <cmath>

namespace bv {
namespace layout {

namespace {

using namespace geometry;

constexpr double kRadiansToDegrees = 57.29577951308232;

// The normal of a plane as floats, normalised.
Vec3 unitFloatNormal(const DetectedPlane& plane)
{
    const Vec3 n{float(plane.plane[0]), float(plane.plane[1]), float(plane.plane[2])};
    return scaled(n, 1.0 / norm(n));
}

Vec3 centroidOf(const std::vector<std::array<float, 3>>& points)
{
    Vec3 sum{0.0, 0.0, 0.0};
    // An empty outline gives the origin, which mergeInto then projects to the plane's point
    // nearest the world origin.
    if (points.empty())
        return sum;
    for (const auto& p : points)
        sum = plus(sum, {p[0], p[1], p[2]});
    return scaled(sum, 1.0 / double(points.size()));
}

// x moved onto the plane n·x + d = 0 along its (unnormalised) normal.
Vec3 projectedOnto(const Vec3& x, const Vec3& n, double d) { return minus(x, scaled(n, (dot(n, x) + d) / dot(n, n))); }

} // namespace

std::shared_ptr<PlaneTracker::Snapshot> LayoutPlaneTracker::prepare(const std::vector<PlaneKind>& kinds, Tracker& tracker,
                                                                    const std::shared_ptr<const PlaneDetector::Snapshot>& detectorSnapshot)
{
    auto* sparse = dynamic_cast<SparseTracker*>(&tracker);
    if (!sparse)
        return nullptr;
    auto snapshot = std::make_shared<Snapshot>();
    // Without Floor among the kinds the pose list stays empty. update then finds zero coverage,
    // reports no floor and clears the walls.
    if (containsKind(kinds, PlaneKind::Floor)) {
        sparse->collectKeyframePoses(snapshot->keyframePoses);
        double time = -1.0;
        sparse->lastFramePose(snapshot->lastFramePose, &time);
        if (time == -1.0)
            return nullptr;
    }
    snapshot->cameraPose = sparse->initialCameraPose().poseForSensor(1);
    // The segments are shared with the detector's snapshot by pointer. With another detector, or
    // none, both pointers stay null.
    if (const auto* map = dynamic_cast<const MapPlaneDetector::Snapshot*>(detectorSnapshot.get()))
        if (map->segments) {
            snapshot->segments = map->segments;
            snapshot->segmentIds = map->segmentIds;
        }
    return snapshot;
}

void LayoutPlaneTracker::update(const std::vector<DetectedPlane>& detected,
                                const std::shared_ptr<const PlaneTracker::Snapshot>& snapshot,
                                std::vector<DetectedPlane>& current, std::vector<DetectedPlane>& removed)
{
    const auto* own = beginUpdate<Snapshot>(snapshot, current, removed);
    if (!own)
        return;
    for (const DetectedPlane& found : detected) {
        // Works on a copy, because the id and possibly the blended plane are written into it.
        DetectedPlane p = found;
        if (p.kind == PlaneKind::Floor) {
            if (m_floors.empty()) {
                // Floors and walls draw from the same counter, so their ids do not collide.
                p.id = m_nextId++;
                m_floors[p.id] = p;
                continue;
            }
            DetectedPlane& f = m_floors.begin()->second;
            if (m_settings.mergeFloor)
                mergeInto(m_settings, p, f);
            // Set here as well because mergeInto, which also copies the id, is skipped when
            // mergeFloor is off. Any blend comes before the comparison and can change its outcome.
            // With a stored offset of 1.4, a new floor at 1.5 replaces it and one at 1.3 is
            // discarded.
            p.id = f.id;
            // The lower of two floors (the larger offset, y pointing down) is kept.
            if (p.plane[3] >= f.plane[3])
                f = p;
        } else if (p.kind == PlaneKind::Wall) {
            if (p.sourceIds.empty())
                continue;
            // A wall is recognised by its first source id alone; one with the same geometry but
            // another first id is stored as a new wall.
            const slam::FeatureRef key = p.sourceIds.front();
            const auto stored = m_walls.find(key);
            if (stored != m_walls.end())
                mergeInto(m_settings, p, stored->second);
            else
                p.id = m_nextId++;
            // The new detection replaces the stored wall even when the two were too far apart to
            // blend; only the id carries over.
            m_walls[key] = p;
        }
    }

    bool floorReported = false;
    if (!m_floors.empty()) {
        const float coverage = computeHeadingCoverage(own->keyframePoses);
        const double y = own->cameraPose.m[10];
        for (const auto& entry : m_floors) {
            const DetectedPlane& f = entry.second;
            // With y pointing down, the floor's offset minus the camera's y is the camera height:
            // an offset of 1.5 and a camera at y = -0.1 give 1.6 m, which is plausible.
            const double height = double(float(f.plane[3] - y));
            const bool plausible = height > kMinCameraHeight && height < kMaxCameraHeight;
            if (coverage > kMinFloorCoverage && (plausible || coverage > kAnyHeightCoverage)) {
                current.push_back(f);
                floorReported = true;
            }
        }
    }
    if (!floorReported) {
        // The walls are forgotten without entries in removed, and they get new ids when they are
        // detected again. The stored floor stays.
        m_walls.clear();
        return;
    }
    if (!m_walls.empty())
        postProcessWalls(m_settings, *own, m_walls, current, removed);
}

void LayoutPlaneTracker::reset()
{
    m_floors.clear();
    m_walls.clear();
    // Numbering starts over, so ids handed out before a reset can appear again for other planes.
    m_nextId = 0;
}

float LayoutPlaneTracker::computeHeadingCoverage(const std::vector<Pose3f>& keyframePoses)
{
    int bins[kHeadingBins] = {};
    for (const Pose3f& pose : keyframePoses) {
        float r[9];
        std::copy(pose.m, pose.m + 9, r);
        orthonormalizeRotation3fInPlace(r);
        // The viewing direction: the rotation's third column.
        const float vx = r[6];
        const float vy = r[7];
        const float vz = r[8];
        // The tangent of 10° is about 0.176, so a keyframe counts once vy exceeds that.
        const float pitch = float(std::atan(double(vy)) * kRadiansToDegrees);
        const float horizontal = std::sqrt(vx * vx + vz * vz);
        float heading = float(std::acos(double(vz / horizontal)) * kRadiansToDegrees);
        // acos covers only 0° to 180°, so directions with negative x are mirrored into the other
        // half: vx = -1 with vz = 0 gives 90° and then 270°.
        if (vx / horizontal < 0.0f)
            heading = 360.0f - heading;
        // A view straight down has no horizontal part, its heading is 0 / 0, and the NaN test
        // skips it. The negated comparison drops a NaN pitch too.
        if (!(pitch > kMinCoveragePitch) || std::isnan(heading))
            continue;
        // The bin width is slightly over 10°, so a heading of exactly 360° still falls into bin
        // 35.
        const int bin = int(std::floor(heading / kHeadingBinDegrees));
        if (bin >= 0 && bin < kHeadingBins)
            ++bins[bin];
    }
    float coverage = 0.0f;
    // A bin counts once however many keyframes fall into it. Three bins sum to just over 30° and
    // pass the floor threshold; twelve pass the one for any height.
    for (int count : bins)
        if (count > 0)
            coverage += kHeadingBinDegrees;
    return coverage;
}

void LayoutPlaneTracker::mergeInto(const Settings& settings, DetectedPlane& p, const DetectedPlane& s)
{
    const Vec3 n1 = unitFloatNormal(p);
    const Vec3 n2 = unitFloatNormal(s);
    const Vec3 pn{p.plane[0], p.plane[1], p.plane[2]};
    const Vec3 sn{s.plane[0], s.plane[1], s.plane[2]};
    const Vec3 c1 = projectedOnto(centroidOf(p.boundary), pn, p.plane[3]);
    const Vec3 c2 = projectedOnto(centroidOf(s.boundary), sn, s.plane[3]);
    // Opposite normals measure 180° and do not blend. The clamp keeps rounding from making acos
    // return NaN.
    const double angle = std::acos(std::min(1.0, std::max(-1.0, dot(n1, n2)))) * kRadiansToDegrees;
    const double distance = std::fabs(dot(sn, c1) + s.plane[3]) / norm(sn);
    if (angle <= double(settings.mergeAngle) && distance <= double(settings.mergeDistance)) {
        const double f = settings.blendWeight;
        const double g = 1.0 - f;
        const Vec3 m = plus(scaled(n1, g), scaled(n2, f));
        const Vec3 k = plus(scaled(c1, g), scaled(c2, f));
        // m is left unnormalised, and the offset is computed from the same m so that the plane
        // passes through the blended centre. For parallel normals (0, -1, 0), a new offset of 1.5
        // and a stored one of 1.4 give 1.41 at the default weight.
        p.plane = {m[0], m[1], m[2], -dot(m, k)};
        p.score = float((1.0 - f) * double(p.score) + f * double(s.score));
        const Vec3 along = unit(m);
        // The outline remains that of the new detection, moved onto the blended plane; the stored
        // outline contributes only its centre.
        for (auto& point : p.boundary) {
            const Vec3 q = projectedAlong({point[0], point[1], point[2]}, m, p.plane[3], along);
            point = {float(q[0]), float(q[1]), float(q[2])};
        }
    }
    p.id = s.id;
}

} // namespace layout
} // namespace bv
