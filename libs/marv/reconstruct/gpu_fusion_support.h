#pragma once

// Whether this machine offers GPU fusion, as the factory, the controller and the scanners ask it.

namespace marv {

// The start-up GPU check (checkGpuFusionSupport) with the default fusion parameters for a 640 x
// 480 depth image: decided on the first call of the process, answered from that decision later.
bool isGpuFusionSupported();

// What is logged when the GPU fusion is asked for and this machine has none.
constexpr const char* kGpuFusionUnsupported = "GPU Fusion is not supported, only CPU reconstruction available.";

} // namespace marv
