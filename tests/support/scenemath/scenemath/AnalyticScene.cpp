/*
 * Casts rays against a list of planes, boxes and spheres and gives the colour at a surface point.
 * The add functions store each shape in a common record, and intersect() runs the matching helper
 * on every record and keeps the nearest hit. Its primitive index is what surfaceColour() expects,
 * together with the hit point. Distances are multiples of the direction's length, so they are true
 * lengths only for a unit direction.
 */
#include "scenemath/AnalyticScene.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace scenemath {

namespace {

// Negative, so it cannot be mistaken for a hit: real hits lie beyond kMinRayDistance.
constexpr double kNoHit = -1.0;
// Keeps a ray that starts on a surface from hitting that same surface at distance 0.
constexpr double kMinRayDistance = 1e-9;
constexpr double kParallel = 1e-12;
constexpr double kAxisParallel = 1e-15;

double intersectPlane(const Eigen::Vector3d& o, const Eigen::Vector3d& d, const Eigen::Vector3d& p,
                      const Eigen::Vector3d& n)
{
    const double denom = n.dot(d);
    if (std::abs(denom) < kParallel)
        return kNoHit;
    const double t = n.dot(p - o) / denom;
    return t > kMinRayDistance ? t : kNoHit;
}

// Slab test; from inside the box the exit face is hit.
double intersectBox(const Eigen::Vector3d& o, const Eigen::Vector3d& d, const Eigen::Vector3d& lo,
                    const Eigen::Vector3d& hi, Eigen::Vector3d& normal)
{
    double tNear = -std::numeric_limits<double>::infinity();
    double tFar = std::numeric_limits<double>::infinity();
    int nearAxis = -1, farAxis = -1;
    for (int axis = 0; axis < 3; ++axis) {
        // A ray parallel to this pair of faces would divide by almost zero; it misses if it starts
        // outside them, and otherwise they set no limit.
        if (std::abs(d[axis]) < kAxisParallel) {
            if (o[axis] < lo[axis] || o[axis] > hi[axis])
                return kNoHit;
            continue;
        }
        double t0 = (lo[axis] - o[axis]) / d[axis];
        double t1 = (hi[axis] - o[axis]) / d[axis];
        if (t0 > t1)
            std::swap(t0, t1);
        // The ray is inside the box from the latest entry to the earliest exit. From (-1, 0.5,
        // 0.5) along +x into the unit box, x gives 1 and 2, so the hit is at 1.
        if (t0 > tNear) {
            tNear = t0;
            nearAxis = axis;
        }
        if (t1 < tFar) {
            tFar = t1;
            farAxis = axis;
        }
        if (tNear > tFar)
            return kNoHit;
    }
    double t;
    int axis;
    if (tNear > kMinRayDistance) {
        t = tNear;
        axis = nearAxis;
    } else if (tFar > kMinRayDistance) {
        t = tFar;
        axis = farAxis;
    } else {
        return kNoHit;
    }
    normal = Eigen::Vector3d::Zero();
    // Points against the ray, so a hit from inside gets an inward normal.
    normal[axis] = d[axis] > 0 ? -1.0 : 1.0;
    return t;
}

double intersectSphere(const Eigen::Vector3d& o, const Eigen::Vector3d& d, const Eigen::Vector3d& c,
                       double r)
{
    const Eigen::Vector3d oc = o - c;
    const double a = d.squaredNorm();
    // Half the usual linear coefficient, which drops the factors 2 and 4. A unit ray aimed at a
    // sphere of radius 1 whose centre is 5 away has b = -5, cc = 24 and disc = 1, so t0 = 4.
    const double b = oc.dot(d);
    const double cc = oc.squaredNorm() - r * r;
    const double disc = b * b - a * cc;
    if (disc < 0)
        return kNoHit;
    const double s = std::sqrt(disc);
    const double t0 = (-b - s) / a;
    if (t0 > kMinRayDistance)
        return t0;
    // The near root lies behind the origin when the ray starts inside, so the far one is tried.
    const double t1 = (-b + s) / a;
    return t1 > kMinRayDistance ? t1 : kNoHit;
}

} // namespace

void AnalyticScene::addPlane(const Eigen::Vector3d& point, const Eigen::Vector3d& normal,
                             const Surface& surface)
{
    m_primitives.push_back({Kind::Plane, point, normal.normalized(), 0.0, surface});
}

void AnalyticScene::addBox(const Eigen::Vector3d& corner, const Eigen::Vector3d& opposite,
                           const Surface& surface)
{
    // Sorting each coordinate lets callers pass any two opposite corners; the slab test needs lo
    // <= hi.
    m_primitives.push_back(
        {Kind::Box, corner.cwiseMin(opposite), corner.cwiseMax(opposite), 0.0, surface});
}

void AnalyticScene::addSphere(const Eigen::Vector3d& centre, double radius, const Surface& surface)
{
    m_primitives.push_back({Kind::Sphere, centre, Eigen::Vector3d::Zero(), radius, surface});
}

double AnalyticScene::intersect(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction,
                                Eigen::Vector3d* normal, int* primitive) const
{
    double best = kNoHit;
    Eigen::Vector3d bestNormal = Eigen::Vector3d::Zero();
    int bestIndex = -1;
    for (size_t i = 0; i < m_primitives.size(); ++i) {
        const Primitive& p = m_primitives[i];
        Eigen::Vector3d n = Eigen::Vector3d::Zero();
        double t = kNoHit;
        switch (p.kind) {
        case Kind::Plane:
            t = intersectPlane(origin, direction, p.a, p.b);
            n = p.b;
            break;
        case Kind::Box: t = intersectBox(origin, direction, p.a, p.b, n); break;
        case Kind::Sphere:
            t = intersectSphere(origin, direction, p.a, p.radius);
            if (t > 0)
                n = (origin + t * direction - p.a) / p.radius;
            break;
        }
        // The strict comparison lets the shape added first win a tie.
        if (t > 0 && (best < 0 || t < best)) {
            best = t;
            bestNormal = n;
            bestIndex = int(i);
        }
    }
    // On a miss the outputs are still set, to a zero normal and index -1.
    if (normal)
        *normal = bestNormal;
    if (primitive)
        *primitive = bestIndex;
    return best;
}

Colour AnalyticScene::surfaceColour(int primitive, const Eigen::Vector3d& point) const
{
    // at() throws for the -1 of a miss, so callers must check for a hit first.
    const Surface& s = m_primitives.at(size_t(primitive)).surface;
    if (s.checkerSize <= 0)
        return s.colour;
    // floor() keeps cells equal across zero, where truncation would merge the two beside it. With
    // size 1, (1.5, -0.5, 0.2) gives 1 - 1 + 0 = 0, which is even and picks `colour`.
    const long parity = long(std::floor(point.x() / s.checkerSize)) +
                        long(std::floor(point.y() / s.checkerSize)) +
                        long(std::floor(point.z() / s.checkerSize));
    return (parity & 1) ? s.colour2 : s.colour;
}

} // namespace scenemath
