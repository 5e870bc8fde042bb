#include <marv/reconstruct/kinfu-cuda/camera_intrinsics.h>

#include <cstring>

namespace kfusion {

namespace {

// The NaN of unset intrinsics: sign set, quiet bit set (bit pattern 0xFFC00000).
float unsetValue()
{
    const uint32_t bits = 0xFFC00000u;
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

} // namespace

CameraIntrinsics::CameraIntrinsics() : fx(unsetValue()), fy(unsetValue()), cx(unsetValue()), cy(unsetValue()) {}

CameraIntrinsics::CameraIntrinsics(float fx_, float fy_, float cx_, float cy_) : fx(fx_), fy(fy_), cx(cx_), cy(cy_) {}

CameraIntrinsics CameraIntrinsics::atLevel(int level) const
{
    const float scale = float(1 << level);
    return CameraIntrinsics(fx / scale, fy / scale, cx / scale, cy / scale);
}

} // namespace kfusion
