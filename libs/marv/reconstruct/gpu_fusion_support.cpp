/*
 * The image size set here matters only when this is the process's first call to
 * checkGpuFusionSupport; otherwise the cached answer is returned.
 */
#include "gpu_fusion_support.h"

#include <marv/reconstruct/gpu_fusion_check.h>

namespace marv {

namespace {

constexpr int kProbeDepthCols = 640;
constexpr int kProbeDepthRows = 480;

} // namespace

bool isGpuFusionSupported()
{
    KinectFusion::Params params;
    params.depthCols = kProbeDepthCols;
    params.depthRows = kProbeDepthRows;
    return checkGpuFusionSupport(params);
}

} // namespace marv
