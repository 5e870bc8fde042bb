/*
 * Rules a device out by its specs first and builds a trial pipeline only on one that passes. The
 * cached entry point runs this once and keeps the answer in a static.
 */
#include <marv/reconstruct/gpu_fusion_check.h>

#include <marv/reconstruct/kinect_fusion_cuda.h>
#include <marv/reconstruct/kinfu-cuda/device_query.h>

#include <ntk/utils/debug.h>

namespace marv {

bool evaluateGpuFusionSupport(const KinectFusion::Params& params)
{
    const bool present = listCudaDevices();
    bool fermi = false, memory = false;
    // Without a device the other two properties are not queried, so the warning reports them as 0.
    if (present) {
        fermi = cudaDeviceIsFermiOrLater(-1);
        memory = cudaDeviceMemoryMb(-1) > kGpuFusionMinMemoryMb;
    }
    if (!present || !fermi || !memory) {
        ntk_log_warning("CUDA device specs are NOT enough for GPU fusion, disabled. (CUDA supported: %d) (CUDA with "
                        "fermi support: %d) (More than 900 Mbytes of memory: %d)",
                        present ? 1 : 0, fermi ? 1 : 0, memory ? 1 : 0);
        return false;
    }
    ntk_log_info("CUDA device specs seem ok.");
    KinectFusionCuda fusion;
    fusion.initialize(params);
    const bool supported = fusion.isSupported(params);
    if (supported)
        ntk_log_info("Could instanciate a GPU fusion successfully.");
    else
        ntk_log_warning("Could NOT instanciate a GPU fusion, disabled.");
    return supported;
}

bool checkGpuFusionSupport(const KinectFusion::Params& params)
{
    // A function-local static is initialised once even with several threads: callers arriving
    // meanwhile wait until the trial has finished.
    static const bool supported = evaluateGpuFusionSupport(params);
    return supported;
}

} // namespace marv
