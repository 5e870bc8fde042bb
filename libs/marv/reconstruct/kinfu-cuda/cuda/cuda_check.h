#pragma once

// Checking of CUDA runtime calls and kernel launches (only for code built with CUDA): a failure
// raises ntk::exception with the runtime's error text.

#include <marv/reconstruct/kinfu-cuda/device.h>

#include <cuda_runtime_api.h>

namespace kfusion {
namespace cuda {

inline void checkCudaResult(cudaError_t error, const char* file, int line, const char* func)
{
    if (error != cudaSuccess)
        raiseCudaError(cudaGetErrorString(error), file, line, func);
}

} // namespace cuda
} // namespace kfusion

// Tests a runtime call.
#define kfCudaSafeCall(expr) ::kfusion::cuda::checkCudaResult((expr), __FILE__, __LINE__, __func__)
// Tests the kernel launch just made.
#define kfCheckLaunch() ::kfusion::cuda::checkCudaResult(cudaGetLastError(), __FILE__, __LINE__, __func__)
