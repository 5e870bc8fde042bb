#pragma once

// Launch geometry shared by the .cu files: blocks of 32 x 8 threads, one thread per pixel or per
// voxel column.

#include <cuda_runtime_api.h>

namespace kfusion {
namespace device {

constexpr int kBlockX = 32;
constexpr int kBlockY = 8;

inline int divUp(int total, int block)
{
    return (total + block - 1) / block;
}

inline dim3 gridFor(int cols, int rows)
{
    return dim3(unsigned(divUp(cols, kBlockX)), unsigned(divUp(rows, kBlockY)));
}

inline dim3 blockShape()
{
    return dim3(kBlockX, kBlockY);
}

} // namespace device
} // namespace kfusion

// Pixel or column coordinates of the calling kernel thread.
#define KF_THREAD_X (int(blockIdx.x * blockDim.x + threadIdx.x))
#define KF_THREAD_Y (int(blockIdx.y * blockDim.y + threadIdx.y))
