// The CUDA path of fisheye rectification: one thread per target pixel, the same per-pixel maths
// as the CPU path (WarpGridMaths.h). Used only when a device is present.

#include "calibration/preprocess/RectifiedCameraModel.h"

#include <cuda_runtime.h>

namespace {

constexpr int kBlockSide = 16;

__global__ void rectifyKernel(WarpGridView grid, const std::uint8_t* source,
                              std::int64_t sourceStride, std::int32_t sourceWidth,
                              std::int32_t sourceHeight, float scaleX, float scaleY,
                              std::uint8_t* target, std::int64_t targetStride,
                              std::int32_t targetWidth, std::int32_t targetHeight)
{
    const std::int32_t x = std::int32_t(blockIdx.x * blockDim.x + threadIdx.x);
    const std::int32_t y = std::int32_t(blockIdx.y * blockDim.y + threadIdx.y);
    if (x >= targetWidth || y >= targetHeight)
        return;
    target[std::int64_t(y) * targetStride + x] =
        rectifyPixel(grid, source, sourceStride, sourceWidth, sourceHeight, scaleX, scaleY, x, y);
}

bool deviceAvailable()
{
    static const bool available = [] {
        int count = 0;
        return cudaGetDeviceCount(&count) == cudaSuccess && count > 0;
    }();
    return available;
}

// Device memory released when the scope ends.
struct DeviceBuffer
{
    void* data = nullptr;
    explicit DeviceBuffer(size_t bytes)
    {
        if (cudaMalloc(&data, bytes) != cudaSuccess)
            data = nullptr;
    }
    ~DeviceBuffer()
    {
        if (data)
            cudaFree(data);
    }
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;
};

} // namespace

bool rectifyImageGpu(const RectifiedCameraModel& model, const std::uint8_t* source,
                     std::int64_t sourceStride, std::int32_t sourceWidth,
                     std::int32_t sourceHeight, std::uint8_t* target, std::int64_t targetStride)
{
    if (!deviceAvailable() || sourceWidth <= 0 || sourceHeight <= 0)
        return false;
    const std::int32_t width = model.target.width, height = model.target.height;
    const size_t sourceBytes = size_t(sourceStride) * size_t(sourceHeight);
    const size_t targetBytes = size_t(width) * size_t(height);
    const size_t gridBytes = model.grid.size() * sizeof(float);
    DeviceBuffer gridOnDevice(gridBytes), sourceOnDevice(sourceBytes), targetOnDevice(targetBytes);
    if (!gridOnDevice.data || !sourceOnDevice.data || !targetOnDevice.data)
        return false;
    if (cudaMemcpy(gridOnDevice.data, model.grid.data(), gridBytes, cudaMemcpyHostToDevice) !=
            cudaSuccess ||
        cudaMemcpy(sourceOnDevice.data, source, sourceBytes, cudaMemcpyHostToDevice) != cudaSuccess)
        return false;
    WarpGridView view = model.gridView();
    view.nodes = static_cast<const float*>(gridOnDevice.data);
    const dim3 block(kBlockSide, kBlockSide);
    const dim3 blocks((unsigned(width) + kBlockSide - 1) / kBlockSide,
                      (unsigned(height) + kBlockSide - 1) / kBlockSide);
    rectifyKernel<<<blocks, block>>>(view, static_cast<const std::uint8_t*>(sourceOnDevice.data),
                                     sourceStride, sourceWidth, sourceHeight,
                                     float(sourceWidth) / float(model.fisheye.getWidth()),
                                     float(sourceHeight) / float(model.fisheye.getHeight()),
                                     static_cast<std::uint8_t*>(targetOnDevice.data), width, width,
                                     height);
    if (cudaGetLastError() != cudaSuccess)
        return false;
    return cudaMemcpy2D(target, size_t(targetStride), targetOnDevice.data, size_t(width),
                        size_t(width), size_t(height), cudaMemcpyDeviceToHost) == cudaSuccess;
}
