#pragma once

// Projection of camera-frame points to pixels, shared by the keyframe index and the sparse SLAM.

#include <KV/Intrinsics.h>

namespace bv {

struct ProjectedPixel {
    double u;
    double v;
};

// The pixel of the camera-frame point (x, y, z): the pinhole projection in double precision
// (u = fx x / z + cx, v = fy y / z + cy), and with distort set, that pixel moved through the lens
// model in single precision: the radial k1, k2 model alone when k3, p1 and p2 are exactly 0,
// the full Brown-Conrady model (KV::Intrinsics::distortPixel) otherwise. z = 0 gives a
// non-finite pixel, as the arithmetic does.
ProjectedPixel projectPointWithIntrinsics(double x, double y, double z,
                                          const KV::Intrinsics& intrinsics, bool distort);

} // namespace bv
