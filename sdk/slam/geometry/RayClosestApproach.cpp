#include "slam/geometry/RayClosestApproach.h"

#include <cmath>
#include <limits>

namespace bv {
namespace slam {

namespace {

// Below this |b² − a·c| the rays count as parallel.
constexpr float kParallelLimit = 1e-10f;

float dot(const Point3& a, const Point3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

} // namespace

float Point3::rayClosestApproach(const Point3& d1, const Point3& origin2, const Point3& d2,
                                 float* t1Out, float* t2Out) const
{
    // Minimising |o1 + t1·d1 − o2 − t2·d2|² gives a 2x2 linear system whose determinant is m.
    const Point3 w{x - origin2.x, y - origin2.y, z - origin2.z};
    const float a = dot(d1, d1);
    const float b = dot(d1, d2);
    const float c = dot(d2, d2);
    const float m = b * b - a * c;
    if (!(std::fabs(m) >= kParallelLimit))
        return std::numeric_limits<float>::quiet_NaN();
    const float e = dot(d1, w);
    const float f = dot(d2, w);
    const float t1 = (e * c - f * b) / m;
    const float t2 = (e * b - f * a) / m;
    if (t1Out)
        *t1Out = t1;
    if (t2Out)
        *t2Out = t2;
    const Point3 gap{x + t1 * d1.x - origin2.x - t2 * d2.x, y + t1 * d1.y - origin2.y - t2 * d2.y,
                     z + t1 * d1.z - origin2.z - t2 * d2.z};
    return std::sqrt(dot(gap, gap));
}

} // namespace slam
} // namespace bv
