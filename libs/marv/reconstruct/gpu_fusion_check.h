#pragma once

// The start-up check that decides whether GPU fusion is offered: a CUDA device with a compute
// capability above 1.x and more than 900 MiB of global memory, on which a trial GPU pipeline can
// be built. Without one the program reconstructs on the CPU.

#include <marv/reconstruct/kinect_fusion.h>

namespace marv {

// Global memory a device needs for GPU fusion, MiB (strictly more than this).
constexpr int kGpuFusionMinMemoryMb = 900;

// The check, done on the first call and cached for the process: later calls return the first
// answer whatever their parameters. Call it at start-up, before reconstructions run.
bool checkGpuFusionSupport(const KinectFusion::Params& params);

// The check itself, uncached. Logs the device description, then either the warning "CUDA device
// specs are NOT enough for GPU fusion, disabled. (CUDA supported: %d) (CUDA with fermi support:
// %d) (More than 900 Mbytes of memory: %d)", or "CUDA device specs seem ok." followed by the
// outcome of building a GPU back end with `params` ("Could instanciate a GPU fusion
// successfully." or the warning "Could NOT instanciate a GPU fusion, disabled.").
bool evaluateGpuFusionSupport(const KinectFusion::Params& params);

} // namespace marv
