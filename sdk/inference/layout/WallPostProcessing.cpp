// The walls' post-processing of the layout plane tracker: rebuilt as upright rectangles on their
// map segments, filtered by score against the best wall, aligned to the room's dominant direction
// and its perpendicular, and freed of walls that lie on a better wall's plane.

#include "inference/layout/LayoutPlaneTracker.h"

#include "inference/layout/LayoutGeometry.h"

#include <cmath>
#include <unordered_map>

namespace bv {
namespace layout {

namespace {

using namespace geometry;

constexpr double kRadiansToDegrees = 57.29577951308232;
// Boundary points of a wall: top and bottom at its first end, top and bottom at its second.
constexpr size_t kWallCorners = 4;

Vec3 floatUnit(const Vec3& v)
{
    const Vec3 f{float(v[0]), float(v[1]), float(v[2])};
    return scaled(f, 1.0 / norm(f));
}

Vec3 normalOf(const DetectedPlane& plane) { return {plane.plane[0], plane.plane[1], plane.plane[2]}; }

Vec3 pointOf(const std::array<float, 3>& p) { return {p[0], p[1], p[2]}; }

// The angle (degrees) between two unit vectors, from their dot product in single precision.
double angleBetween(const Vec3& a, const Vec3& b)
{
    const float cosine = float(a[0]) * float(b[0]) + float(a[1]) * float(b[1]) + float(a[2]) * float(b[2]);
    return std::acos(double(std::min(1.0f, std::max(-1.0f, cosine)))) * kRadiansToDegrees;
}

// Rebuilds a wall as the upright rectangle on its segment's horizontal direction, keeping the
// centre of its bottom edge, its width and its height.
void rebuildOnSegment(DetectedPlane& wall, const MapPlaneDetector::Segment& segment)
{
    if (wall.boundary.size() < kWallCorners)
        return;
    Vec3 n = floatUnit({segment[2] - segment[5], 0.0, segment[3] - segment[0]});
    const Vec3 m = floatUnit(normalOf(wall));
    if (dot(scaled(n, -1.0), m) > dot(n, m))
        n = scaled(n, -1.0);
    const Vec3 b0 = pointOf(wall.boundary[0]);
    const Vec3 b1 = pointOf(wall.boundary[1]);
    const Vec3 b2 = pointOf(wall.boundary[2]);
    const Vec3 b3 = pointOf(wall.boundary[3]);
    const Vec3 c = scaled(plus(b1, b3), 0.5);
    const double width = norm(minus(b2, b0));
    const double height = norm(minus(b1, b0));
    const double hx = n[2] * width / 2;
    const double hz = n[0] * width / 2;
    wall.plane = {n[0], 0.0, n[2], -(n[0] * c[0] + n[2] * c[2])};
    const auto at = [](double x, double y, double z) { return std::array<float, 3>{float(x), float(y), float(z)}; };
    wall.boundary = {at(c[0] + hx, c[1] + height, c[2] - hz), at(c[0] + hx, c[1], c[2] - hz),
                     at(c[0] - hx, c[1] + height, c[2] + hz), at(c[0] - hx, c[1], c[2] + hz)};
}

// Turns n onto ±d when it lies within tolerance of either sense of d.
Vec3 snapped(const Vec3& n, const Vec3& d, double tolerance)
{
    const double angle = angleBetween(n, d);
    if (angle < tolerance)
        return d;
    if (angle > 180.0 - tolerance)
        return scaled(d, -1.0);
    return n;
}

double pointPlaneDistance(const DetectedPlane& plane, const Vec3& x)
{
    const Vec3 n = normalOf(plane);
    return std::fabs(dot(n, x) + plane.plane[3]) / norm(n);
}

bool isBetter(const DetectedPlane& r, const DetectedPlane& q)
{
    if (r.score > q.score)
        return true;
    if (q.score > r.score)
        return false;
    return uint64_t(r.id) > uint64_t(q.id);
}

} // namespace

void LayoutPlaneTracker::postProcessWalls(const Settings& settings, const Snapshot& snapshot, WallStore& walls,
                                          std::vector<DetectedPlane>& current, std::vector<DetectedPlane>& removed)
{
    // 1. Upright on the segments they were grown from.
    if (settings.rebuildWallsFromSegments && snapshot.segments && snapshot.segmentIds) {
        std::unordered_map<slam::FeatureRef, size_t, slam::FeatureRefHash> positions;
        for (size_t i = 0; i < snapshot.segmentIds->size(); ++i)
            positions[(*snapshot.segmentIds)[i]] = i;
        for (auto& [key, wall] : walls) {
            const auto position = positions.find(key);
            if (position != positions.end() && position->second < snapshot.segments->size())
                rebuildOnSegment(wall, (*snapshot.segments)[position->second]);
        }
    }

    // 2, 3. The best wall, and the walls that score well enough beside it.
    // A NaN score is never the best (it fails the filter below).
    const DetectedPlane* best = nullptr;
    for (const auto& entry : walls)
        if (!best || entry.second.score > best->score || (std::isnan(best->score) && !std::isnan(entry.second.score)))
            best = &entry.second;
    const float bestScore = best->score;
    std::vector<DetectedPlane> working;
    for (const auto& entry : walls) {
        if (entry.second.score >= bestScore * settings.wallScoreRatio)
            working.push_back(entry.second);
        else
            removed.push_back(removedPlaneRecord(entry.second));
    }

    // 4. The dominant direction.
    Vec3 d1 = floatUnit(normalOf(*best));
    const double tolerance = settings.alignAngle;
    if (settings.averageWallDirections && !working.empty()) {
        Vec3 sum{0.0, 0.0, 0.0};
        int count = 0;
        for (const DetectedPlane& wall : working) {
            const Vec3 n = floatUnit(normalOf(wall));
            const double along = angleBetween(n, d1);
            if (along < tolerance)
                sum = plus(sum, n);
            else if (along > 180.0 - tolerance)
                sum = minus(sum, n);
            const Vec3 q = floatUnit({-n[2], 0.0, n[0]});
            const double across = angleBetween(q, d1);
            if (across < tolerance) {
                sum = plus(sum, q);
                ++count;
            } else if (across > 180.0 - tolerance) {
                sum = minus(sum, q);
                ++count;
            }
        }
        if (count > 0)
            d1 = floatUnit(scaled(sum, 1.0 / count));
    }

    // 5. Aligned to it and its perpendicular (the store keeps the walls as they are).
    const Vec3 d2 = floatUnit({-d1[2], 0.0, d1[0]});
    for (DetectedPlane& wall : working) {
        const Vec3 n = snapped(snapped(floatUnit(normalOf(wall)), d1, tolerance), d2, tolerance);
        Vec3 k{0.0, 0.0, 0.0};
        for (const auto& p : wall.boundary)
            k = plus(k, pointOf(p));
        if (!wall.boundary.empty())
            k = scaled(k, 1.0 / double(wall.boundary.size()));
        const double d = -dot(n, k);
        wall.plane = {n[0], n[1], n[2], d};
        for (auto& p : wall.boundary) {
            const Vec3 x = pointOf(p);
            const Vec3 q = minus(x, scaled(n, (dot(n, x) + d) / dot(n, n)));
            p = {float(q[0]), float(q[1]), float(q[2])};
        }
    }

    // 6. A wall on the plane of a better one goes.
    for (const DetectedPlane& q : working) {
        bool covered = false;
        for (const DetectedPlane& r : working) {
            bool within = true;
            for (const auto& p : r.boundary)
                within = within && pointPlaneDistance(q, pointOf(p)) <= double(settings.duplicateDistance);
            if (within && isBetter(r, q)) {
                covered = true;
                break;
            }
        }
        if (covered) {
            removed.push_back(removedPlaneRecord(q));
            if (!q.sourceIds.empty())
                walls.erase(q.sourceIds.front());
        } else {
            current.push_back(q);
        }
    }
}

} // namespace layout
} // namespace bv
