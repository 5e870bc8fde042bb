/*
 * Finds the floor and the walls in a sparse tracker's map in two stages: prepare() copies points,
 * segments and the camera pose out of the tracker, and detect() works on that copy. The floor
 * comes from a height fit over the points. Long, near-horizontal segments each propose a vertical
 * wall through themselves, which gathers nearby endpoints, is tested and scored, and competes with
 * coplanar candidates; the survivors are re-fitted if the settings ask for it and then outlined.
 * The floor fitter is the state carried from one request to the next: prepare() builds it, the
 * snapshots share it and reset() drops it.
 */
#include "inference/layout/MapPlaneDetector.h"

#include "inference/layout/LayoutGeometry.h"

#include "base/geometry/PlaneFitting.h"
#include "slam/tracker/SparseTracker.h"
#include "tracking/dense/variants/planes/HeightHistogramPlane.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

namespace bv {
namespace layout {

namespace {

constexpr double kDegreesToRadians = 0.017453292519943295;

using namespace geometry;

// An endpoint of a map segment with the segment's unit direction.
struct Evidence {
    Vec3 point;
    Vec3 direction;
};

Vec3 startOf(const MapPlaneDetector::Segment& s) { return {s[0], s[1], s[2]}; }
Vec3 endOf(const MapPlaneDetector::Segment& s) { return {s[3], s[4], s[5]}; }

std::array<float, 3> corner(double x, double y, double z) { return {float(x), float(y), float(z)}; }

// One wall candidate with the evidence that supports it.
struct WallCandidate {
    DetectedPlane plane{PlaneKind::Wall};
    Vec3 normal;
    double offset = 0.0;
    // Endpoints, not segments: a segment lying in the wall adds two entries, so the default
    // minimum of 10 can be met by five segments. The proposing segment's own endpoints count too.
    std::vector<Evidence> inliers;
};

// Re-fits a wall to its inliers (vertical normal component dropped, not renormalised) when
// enough of them run along it, replacing the inliers by those kept.
void refitWall(const MapPlaneDetector::Settings& settings, WallCandidate& wall)
{
    std::vector<PlanePoint> points;
    points.reserve(wall.inliers.size());
    for (const Evidence& e : wall.inliers)
        points.push_back({float(e.point[0]), float(e.point[1]), float(e.point[2])});
    const PlaneEquation fit = fitPlaneLeastSquares(points);
    // The fit's normal has no sense of its own: it keeps the grown wall's, towards the camera.
    Vec3 m{fit.a, fit.b, fit.c};
    if (dot(m, wall.normal) < 0.0)
        m = scaled(m, -1.0);
    const double length = norm(m);
    // Written as a negation so that a NaN length also leaves here, with the grown wall unchanged.
    if (!(length > 0.0))
        return;
    const Vec3 unit{m[0] / length, m[1] / length, m[2] / length};
    // The bound is on the cosine between segment and normal. With 30 degrees it is cos(60) = 0.5,
    // so a segment up to 30 degrees off the wall's plane stays. Only x and z enter the product, so
    // a vertical segment gives 0 and is kept.
    const double limit = std::cos((90.0 - double(settings.refineAngle)) * kDegreesToRadians);
    std::vector<Evidence> kept;
    for (const Evidence& e : wall.inliers)
        if (std::fabs(unit[0] * e.direction[0] + unit[2] * e.direction[2]) < limit)
            kept.push_back(e);
    // Four kept endpoints are the least that change the wall; with three or fewer the grown plane
    // and its full inlier list stay as they were.
    if (kept.size() <= MapPlaneDetector::kMinWallInliers)
        return;
    double meanX = 0.0;
    double meanZ = 0.0;
    for (const Evidence& e : kept) {
        meanX += e.point[0];
        meanZ += e.point[2];
    }
    meanX /= double(kept.size());
    meanZ /= double(kept.size());
    const double a = unit[0];
    const double c = unit[2];
    wall.normal = {a, 0.0, c};
    // Puts the plane through the mean of the kept points. The shortened normal does not shift it:
    // with normal (0, 0, -0.96) and a mean z of 3 the offset is 2.88, and the plane still crosses
    // z = 3.
    wall.offset = -(a * meanX + c * meanZ);
    wall.plane.plane = {a, 0.0, c, wall.offset};
    wall.inliers = std::move(kept);
}

// The outline of a wall: its inliers projected onto it, spanned along the wall and vertically.
void outlineWall(WallCandidate& wall)
{
    // A re-fitted normal can be shorter than 1, so the projection uses a unit copy.
    const double length = norm(wall.normal);
    const Vec3 n{wall.normal[0] / length, wall.normal[1] / length, wall.normal[2] / length};
    // Horizontal and at right angles to the normal, so the products with it order the points from
    // one end of the wall to the other.
    const Vec3 along{-n[2], 0.0, n[0]};
    // These are y values, and y points down: lowest ends up at the edge nearest the ceiling,
    // highest at the edge nearest the floor. The infinite starting values let the first inlier set
    // all four limits, so the list must not be empty; detectWalls() makes sure of that.
    double lowest = INFINITY;
    double highest = -INFINITY;
    double first = INFINITY;
    double last = -INFINITY;
    Vec3 p1{};
    Vec3 p2{};
    for (const Evidence& e : wall.inliers) {
        const double t = signedDistance(wall.normal, wall.offset, e.point);
        const Vec3 q{e.point[0] - t * n[0], e.point[1] - t * n[1], e.point[2] - t * n[2]};
        const double u = dot(q, along);
        if (u < first) {
            first = u;
            p1 = q;
        }
        if (u > last) {
            last = u;
            p2 = q;
        }
        lowest = std::min(lowest, q[1]);
        highest = std::max(highest, q[1]);
    }
    // The ends p1 and p2 give x and z, the extremes give y, so the outline is an upright rectangle
    // even when no inlier sits in a corner. The order is highest y then lowest y at p1, then the
    // same at p2.
    wall.plane.boundary = {corner(p1[0], highest, p1[2]), corner(p1[0], lowest, p1[2]),
                           corner(p2[0], highest, p2[2]), corner(p2[0], lowest, p2[2])};
}

} // namespace

MapPlaneDetector::MapPlaneDetector() = default;

MapPlaneDetector::MapPlaneDetector(const Settings& settings) : m_settings(settings) {}

MapPlaneDetector::~MapPlaneDetector() = default;

// Snapshots already handed out hold their own reference, so a detection using the fitter can
// finish. The next floor request builds a new one from the initial camera height at that time.
void MapPlaneDetector::reset() { m_settings.floorFitter.reset(); }

std::shared_ptr<PlaneDetector::Snapshot> MapPlaneDetector::prepare(const std::vector<PlaneKind>& kinds,
                                                                   Tracker& tracker)
{
    auto* sparse = dynamic_cast<SparseTracker*>(&tracker);
    if (!sparse)
        return nullptr;
    auto snapshot = std::make_shared<Snapshot>();
    // Copied before the fitter may exist, which is why the branch that builds it also stores it in
    // the snapshot's settings.
    snapshot->settings = m_settings;
    const bool floor = containsKind(kinds, PlaneKind::Floor);
    const bool walls = containsKind(kinds, PlaneKind::Wall);
    if (floor && !m_settings.floorFitter) {
        // The floor is looked for from the initial camera's height to kFloorSearchSpan below it.
        float y = sparse->initialCameraPose().pose.m[10];
        // A height that is not finite would spoil the histogram's range, so the search then starts
        // at 0. For a camera at y = 0.1 the range is 0.1 to 2.1, which is 40 bins of 0.05.
        if (!std::isfinite(y))
            y = 0.0f;
        auto fitter = std::make_shared<HeightPlaneEstimator>();
        fitter->histogram = HeightHistogramParameters{kFloorBinWidth, y, y + kFloorSearchSpan, 0,
                                                      kFloorPeakFraction, false};
        // Kept in the detector's settings, so later floor requests reuse the same height range
        // until reset().
        m_settings.floorFitter = std::move(fitter);
        snapshot->settings.floorFitter = m_settings.floorFitter;
    }
    snapshot->floorFitter = m_settings.floorFitter;
    if (floor || (walls && !m_settings.useEndpoints)) {
        std::vector<float> records;
        sparse->collectMapPoints(records, SparseTracker::kMapPointRecords, nullptr);
        // Three floats make a point; an incomplete record at the end is left out by the integer
        // division.
        auto points = std::make_shared<std::vector<std::array<float, 3>>>(records.size() / 3);
        for (size_t i = 0; i < points->size(); ++i)
            (*points)[i] = {records[3 * i], records[3 * i + 1], records[3 * i + 2]};
        snapshot->points = std::move(points);
    }
    if (walls) {
        std::vector<float> records;
        auto ids = std::make_shared<std::vector<slam::FeatureRef>>();
        sparse->collectMapPoints(records, SparseTracker::kMapSegmentRecords, ids.get());
        auto segments = std::make_shared<std::vector<Segment>>(records.size() / 6);
        for (size_t i = 0; i < segments->size(); ++i)
            std::copy(records.begin() + 6 * i, records.begin() + 6 * i + 6, (*segments)[i].begin());
        // detectWalls() indexes the ids by segment number, so both lists must have the same
        // length.
        ids->resize(segments->size());
        snapshot->segments = std::move(segments);
        snapshot->segmentIds = std::move(ids);
        Pose3f pose;
        sparse->lastFramePose(pose, nullptr);
        // The camera position decides which side of a wall is its front. A pose with NaN is
        // replaced by identity, which places the camera at the origin.
        snapshot->cameraPose = pose.hasNaN() ? Pose3f::identity() : pose;
    }
    return snapshot;
}

std::vector<DetectedPlane> MapPlaneDetector::detect(const std::vector<PlaneKind>& kinds,
                                                    const std::shared_ptr<const PlaneDetector::Snapshot>& snapshot)
{
    // A snapshot of another detector's type, or a null one, gives an empty result instead of an
    // error.
    const auto* own = dynamic_cast<const Snapshot*>(snapshot.get());
    if (!own)
        return {};
    return planesByKind(kinds, [own](PlaneKind kind) {
        if (kind == PlaneKind::Floor)
            return detectFloor(*own);
        if (kind == PlaneKind::Wall)
            return detectWalls(*own);
        return std::vector<DetectedPlane>{};
    });
}

std::vector<DetectedPlane> MapPlaneDetector::detectFloor(const Snapshot& snapshot)
{
    // Both are absent when the snapshot was prepared without a floor request and no fitter had
    // been built before.
    if (!snapshot.floorFitter || !snapshot.points)
        return {};
    PlaneEquation plane;
    estimateHeightPlane(*snapshot.floorFitter, plane, *snapshot.points, kHeightPlaneHistogram);
    // An invalid fit becomes an empty list, so callers never receive a floor with unusable
    // coefficients.
    if (!plane.isValid())
        return {};
    DetectedPlane floor(PlaneKind::Floor);
    floor.plane = {plane.a, plane.b, plane.c, plane.d};
    return {floor};
}

std::vector<DetectedPlane> MapPlaneDetector::detectWalls(const Snapshot& snapshot)
{
    const Settings& settings = snapshot.settings;
    if (!snapshot.segments || !snapshot.segmentIds)
        return {};
    const std::vector<Segment>& segments = *snapshot.segments;
    const std::vector<slam::FeatureRef>& ids = *snapshot.segmentIds;

    // Usable segments: long enough and far enough from the vertical.
    const double minAngle = double(settings.minAngleFromVertical) * kDegreesToRadians;
    std::vector<size_t> usable;
    double longest = 0.0;
    for (size_t i = 0; i < segments.size(); ++i) {
        const Vec3 s = startOf(segments[i]);
        const Vec3 e = endOf(segments[i]);
        const double length = norm({e[0] - s[0], e[1] - s[1], e[2] - s[2]});
        // The absolute value makes the angle independent of the segment's direction. At the
        // default 80 degrees the ratio may be at most about 0.17, so a 1 m segment may rise or
        // fall by some 17 cm. A zero-length segment yields NaN, fails the comparison below and is
        // not usable.
        const double angle = std::acos(std::fabs((e[1] - s[1]) / length));
        if (angle >= minAngle && length >= double(settings.minSegmentLength)) {
            usable.push_back(i);
            longest = std::max(longest, length);
        }
    }
    if (usable.empty())
        return {};

    std::vector<Evidence> evidence;
    if (settings.useEndpoints) {
        evidence.reserve(2 * segments.size());
        // All segments give evidence, also the short and steep ones that cannot propose a wall: a
        // door's upright edges supply the vertical extent that near-horizontal segments lack.
        for (const Segment& segment : segments) {
            const Vec3 s = startOf(segment);
            const Vec3 e = endOf(segment);
            const Vec3 difference{e[0] - s[0], e[1] - s[1], e[2] - s[2]};
            const double length = norm(difference);
            // A zero-length segment gets a NaN direction. Its endpoints still support a wall by
            // position, but refitWall() drops them because a comparison with NaN is false.
            const Vec3 direction{difference[0] / length, difference[1] / length, difference[2] / length};
            evidence.push_back({s, direction});
            evidence.push_back({e, direction});
        }
    }

    const Vec3 camera{snapshot.cameraPose.m[9], snapshot.cameraPose.m[10], snapshot.cameraPose.m[11]};
    const double inlierDistance = double(settings.inlierDistance);
    std::vector<WallCandidate> candidates;
    std::unordered_set<slam::FeatureRef, slam::FeatureRefHash> suppressed;
    for (size_t i : usable) {
        const Vec3 s = startOf(segments[i]);
        const Vec3 e = endOf(segments[i]);
        const double length = norm({e[0] - s[0], e[1] - s[1], e[2] - s[2]});
        // Relative to the longest usable segment: if that is 4 m, the default ratio of 0.2 asks
        // for at least 0.8 m here.
        if (length < longest * double(settings.minLengthRatio))
            continue;
        WallCandidate wall;
        const double dx = e[0] - s[0];
        const double dz = e[2] - s[2];
        const double horizontal = std::sqrt(dx * dx + dz * dz);
        // The segment's horizontal direction turned by 90 degrees. A segment along x at z = 3
        // gives (0, 0, -1); seen from the origin that already faces the camera, and d becomes 3.
        Vec3 n{dz / horizontal, 0.0, -dx / horizontal};
        const Vec3 middle{(s[0] + e[0]) / 2, (s[1] + e[1]) / 2, (s[2] + e[2]) / 2};
        if (dot(n, {camera[0] - middle[0], camera[1] - middle[1], camera[2] - middle[2]}) < 0.0)
            n = {-n[0], -n[1], -n[2]};
        const double d = -dot(n, middle);

        int32_t count = 0;
        int32_t behind = 0;
        double squares = 0.0;
        double lowest = s[1];
        double highest = s[1];
        for (const Evidence& p : evidence) {
            const double t = signedDistance(n, d, p.point);
            if (std::fabs(t) < inlierDistance) {
                ++count;
                squares += t * t;
                wall.inliers.push_back(p);
                lowest = std::min(lowest, p.point[1]);
                highest = std::max(highest, p.point[1]);
            }
            // The normal faces the camera, so negative distances lie beyond the wall. Many points
            // there mean the camera sees through it, and the candidate is no real wall.
            if (t < -inlierDistance)
                ++behind;
        }
        // With 10 inliers and the default ratio of 0.1, one endpoint behind is tolerated and two
        // reject the candidate.
        if (highest - lowest < double(settings.minHeight) || count < settings.minInliers ||
            double(behind) > double(count) * double(settings.maxBehindRatio))
            continue;

        // 1 when all inliers lie exactly on the plane, falling towards 0 as they near the distance
        // limit. A mean square of 0.00625 at a limit of 0.25 gives 0.9; a 2 m segment adds log(4)
        // = 1.39 and a height of 1.5 m adds log(2.5) = 0.92, for a score of about 3.2.
        const float fit = float(1.0 - squares / count / (inlierDistance * inlierDistance));
        const float lengthTerm = std::log(float(length) / settings.minSegmentLength);
        const float heightTerm = std::log(float(highest + 1.0 - lowest));
        wall.normal = n;
        wall.offset = d;
        wall.plane.plane = {n[0], n[1], n[2], d};
        wall.plane.score = fit + lengthTerm + heightTerm;
        // The proposing segment's id also identifies the candidate in the suppressed set.
        wall.plane.sourceIds = {ids[i]};
        wall.plane.boundary = {corner(s[0], highest, s[2]), corner(s[0], lowest, s[2]),
                               corner(e[0], highest, e[2]), corner(e[0], lowest, e[2])};

        // Of two coplanar candidates only the better one stays.
        for (const WallCandidate& earlier : candidates) {
            // Both ends of the new segment must lie near the earlier plane, so a wall that merely
            // crosses it is not a duplicate. On equal scores the earlier candidate stays.
            // Suppressed candidates remain in the list and are still compared with later ones.
            if (std::fabs(signedDistance(earlier.normal, earlier.offset, s)) < inlierDistance &&
                std::fabs(signedDistance(earlier.normal, earlier.offset, e)) < inlierDistance)
                suppressed.insert(wall.plane.score > earlier.plane.score ? earlier.plane.sourceIds.front()
                                                                         : ids[i]);
        }
        candidates.push_back(std::move(wall));
    }

    std::vector<DetectedPlane> walls;
    for (WallCandidate& wall : candidates) {
        // Suppression is applied only now, because a later candidate can still displace an earlier
        // one while the list grows.
        if (suppressed.count(wall.plane.sourceIds.front()) || wall.inliers.size() < kMinWallInliers)
            continue;
        if (settings.refineWalls)
            refitWall(settings, wall);
        // Must follow the re-fit, which changes both the plane and the inliers that the outline is
        // computed from.
        outlineWall(wall);
        walls.push_back(std::move(wall.plane));
    }
    return walls;
}

} // namespace layout
} // namespace bv
