#pragma once

// The default device of the fusion library (internal): the CUDA device when the program is built
// with CUDA, else the device that refuses every call.

#include <marv/reconstruct/kinfu-cuda/device.h>

namespace kfusion {
namespace cuda {

std::shared_ptr<Device> makeDefaultDevice();

// Text of the failures of a build without CUDA.
extern const char* const kCudaNotBuiltText;

} // namespace cuda
} // namespace kfusion
