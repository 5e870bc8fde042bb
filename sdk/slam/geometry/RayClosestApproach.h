#pragma once

// A point of the sparse SLAM's single-precision geometry, and the closest approach of two rays.

namespace bv {
namespace slam {

struct Point3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    // The distance between the closest points of ray 1 (from this point along direction1) and
    // ray 2 (from origin2 along direction2), NaN for parallel rays (|b² − a·c| < 1e-10 with
    // a = d1·d1, b = d1·d2, c = d2·d2). The ray parameters of the two closest points go to t1 and
    // t2 when given (origin + t·direction; either may be negative).
    float rayClosestApproach(const Point3& direction1, const Point3& origin2,
                             const Point3& direction2, float* t1 = nullptr,
                             float* t2 = nullptr) const;
};

} // namespace slam
} // namespace bv
