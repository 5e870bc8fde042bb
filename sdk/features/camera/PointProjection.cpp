/*
 * Projects a camera-frame point through the pinhole model in double precision and, on request,
 * moves the pixel through one of two single-precision lens models.
 */
#include "features/camera/PointProjection.h"

namespace bv {

ProjectedPixel projectPointWithIntrinsics(double x, double y, double z,
                                          const KV::Intrinsics& in, bool distort)
{
    const double u = double(in.fx) * x / z + double(in.cx);
    const double v = double(in.fy) * y / z + double(in.cy);
    if (!distort)
        return {u, v};
    float du = float(u);
    float dv = float(v);
    if (in.k3p1p2AreZero()) {
        // The narrowed pixel, not x / z, is normalised again, so its float rounding carries into
        // the result.
        const float xn = (du - in.cx) / in.fx;
        const float yn = (dv - in.cy) / in.fy;
        const float r2 = xn * xn + yn * yn;
        const float radial = 1 + in.k1 * r2 + in.k2 * r2 * r2;
        du = radial * xn * in.fx + in.cx;
        dv = radial * yn * in.fy + in.cy;
    } else {
        KV::Intrinsics::distortPixel(du, dv, in);
    }
    return {double(du), double(dv)};
}

} // namespace bv
