/*
 * Carries pixels between the depth and colour cameras through normalised image coordinates, and
 * lifts colour pixels to camera points with the same iterative undistortion.
 */
#include "reloc/forest/PixelMapping.h"

#include "frames/camera/CameraModel.h"

namespace bv::reloc {

bool depthPixelToColour(const KV::Intrinsics& depth, const KV::Intrinsics& colour, float x,
                        float y, float& u, float& v)
{
    const float depthRadial[2] = {depth.k1, depth.k2};
    float ux, uy;
    Intrinsics::undistortPixelRadial2(x, y, depth.fx, depth.fy, depth.cx, depth.cy, depthRadial, ux, uy,
                          kRadialUndistortIterations);
    // With a shared optical centre and orientation, the normalised ray is the same for both
    // cameras, so no depth value is needed here.
    const float xn = (ux - depth.cx) / depth.fx;
    const float yn = (uy - depth.cy) / depth.fy;
    const float r2 = xn * xn + yn * yn;
    // Distorting is a direct evaluation, unlike undistorting: k1 = 0.1, k2 = 0 and r2 = 0.25 give
    // a factor of 1.025.
    const float factor = 1.0f + colour.k1 * r2 + colour.k2 * r2 * r2;
    u = colour.fx * xn * factor + colour.cx;
    v = colour.fy * yn * factor + colour.cy;
    // Inside after truncation toward zero: (-1, width) as floats.
    return u > -1.0f && v > -1.0f && u < static_cast<float>(colour.width) &&
           v < static_cast<float>(colour.height);
}

ScenePoint colourCameraPoint(const KV::Intrinsics& colour, float u, float v, float d)
{
    const float radial[2] = {colour.k1, colour.k2};
    float x, y;
    Intrinsics::undistortPixelRadial2(u + 0.5f, v + 0.5f, colour.fx, colour.fy, colour.cx, colour.cy, radial,
                          x, y, kRadialUndistortIterations);
    return {(x - colour.cx) * d / colour.fx, (y - colour.cy) * d / colour.fy, d};
}

} // namespace bv::reloc
