#include "calibration/preprocess/RectifiedCameraModel.h"

#if !defined(KV_HAVE_CUDA)
// Without the CUDA back end every image is rectified on the CPU.
bool rectifyImageGpu(const RectifiedCameraModel&, const std::uint8_t*, std::int64_t, std::int32_t,
                     std::int32_t, std::uint8_t*, std::int64_t)
{
    return false;
}
#endif
