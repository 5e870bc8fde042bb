/*
 * Builds the quadric of a single plane and scales quadrics by a factor.
 */
#include "quadric.h"

#include <cmath>

namespace marv {

// A sum of squared distances is never negative at the origin, so c = -1 can mark the unset state.
Quadric::Quadric() : a{0, 0, 0, 0, 0, 0, 0, 0, 0}, b{0, 0, 0}, c(-1.0) {}

Quadric Quadric::fromPlane(const float point[3], const float normal[3])
{
    const double nx = normal[0], ny = normal[1], nz = normal[2];
    Quadric q;
    q.a[0] = nx * nx;
    q.a[1] = q.a[3] = nx * ny;
    q.a[2] = q.a[6] = nx * nz;
    q.a[4] = ny * ny;
    q.a[5] = q.a[7] = ny * nz;
    q.a[8] = nz * nz;
    // Point (0, 0, 2) with normal (0, 0, 1) gives d = -2 and c = 4, the squared distance from the
    // origin.
    const double d = -(nx * double(point[0]) + ny * double(point[1]) + nz * double(point[2]));
    q.b[0] = d * nx;
    q.b[1] = d * ny;
    q.b[2] = d * nz;
    q.c = d * d;
    return q;
}

Quadric& Quadric::operator*=(double factor)
{
    for (double& v : a)
        v *= factor;
    for (double& v : b)
        v *= factor;
    c *= factor;
    return *this;
}

} // namespace marv
