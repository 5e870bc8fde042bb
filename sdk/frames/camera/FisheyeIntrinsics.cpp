/*
 * Checks fisheye camera records and rescales them to another image size, falling back to the unset
 * default record for invalid input.
 */
#include "frames/camera/FisheyeIntrinsics.h"

#include <cmath>

bool FisheyeIntrinsics::isValid() const
{
    if (width <= 0 || height <= 0 || !(fx > 0) || !(fy > 0))
        return false;
    // One NaN or infinite parameter makes the whole sum non-finite.
    return std::isfinite(fx + fy + cx + cy + k1 + k2 + k3 + k4);
}

FisheyeIntrinsics scaleFisheyeIntrinsics(const FisheyeIntrinsics& f, int32_t width,
                                         int32_t height, int mode)
{
    if (!f.isValid())
        return FisheyeIntrinsics();
    if (width == f.width && height == f.height)
        return f;
    const float sx = float(width) / float(f.width);
    const float sy = float(height) / float(f.height);
    FisheyeIntrinsics r = f;
    r.width = width;
    r.height = height;
    if (mode == 1) {
        r.fx = f.fx * sx;
        r.fy = f.fy * sy;
        r.cx = f.cx * sx;
        r.cy = f.cy * sy;
    } else if (mode == 0 && int(1.0f / sx) >= 2) {
        // The width ratio alone decides: 640 to 320 gives 2 and scales, 640 to 400 truncates to 1
        // and keeps the parameters.
        r.fx = f.fx * sx;
        r.fy = f.fy * sy;
        r.cx = f.cx * sx + 0.25f;
        r.cy = f.cy * sy + 0.25f;
    }
    return r;
}
