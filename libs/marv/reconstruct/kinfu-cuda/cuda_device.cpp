/*
 * Carries out the memory, stream and wait calls of the device interface through the CUDA runtime,
 * passing each runtime result to kfCudaSafeCall. The runtime hands back new pointers and streams
 * through out-parameters, so each starts as null and is returned only after the check. Both copy
 * calls take their direction from toCuda.
 */
#ifdef MARAVEL_HAVE_CUDA

#include <marv/reconstruct/kinfu-cuda/cuda_device.h>

#include <marv/reconstruct/kinfu-cuda/cuda/cuda_check.h>
#include <marv/reconstruct/kinfu-cuda/device_default.h>

namespace kfusion {
namespace cuda {

namespace {

cudaMemcpyKind toCuda(CopyKind kind)
{
    switch (kind) {
    case CopyKind::HostToDevice:
        return cudaMemcpyHostToDevice;
    case CopyKind::DeviceToHost:
        return cudaMemcpyDeviceToHost;
    case CopyKind::DeviceToDevice:
        // Leaves the switch for the shared return below, so the function also returns a value for
        // a kind outside the enumerators.
        break;
    }
    return cudaMemcpyDeviceToDevice;
}

} // namespace

std::shared_ptr<Device> makeDefaultDevice()
{
    return std::make_shared<CudaDevice>();
}

void* CudaDevice::allocate(size_t bytes)
{
    void* data = nullptr;
    kfCudaSafeCall(cudaMalloc(&data, bytes));
    return data;
}

void* CudaDevice::allocatePitched(size_t widthBytes, size_t rows, size_t& step)
{
    void* data = nullptr;
    // The runtime chooses the pitch, so rows must be addressed through step; it can be larger than
    // widthBytes.
    kfCudaSafeCall(cudaMallocPitch(&data, &step, widthBytes, rows));
    return data;
}

void CudaDevice::free(void* data)
{
    kfCudaSafeCall(cudaFree(data));
}

void CudaDevice::copy(void* dst, const void* src, size_t bytes, CopyKind kind)
{
    kfCudaSafeCall(cudaMemcpy(dst, src, bytes, toCuda(kind)));
}

void CudaDevice::copy2D(void* dst, size_t dstStep, const void* src, size_t srcStep, size_t widthBytes, size_t rows,
                        CopyKind kind)
{
    kfCudaSafeCall(cudaMemcpy2D(dst, dstStep, src, srcStep, widthBytes, rows, toCuda(kind)));
}

void* CudaDevice::allocatePinned(size_t bytes)
{
    void* data = nullptr;
    kfCudaSafeCall(cudaMallocHost(&data, bytes));
    return data;
}

void CudaDevice::freePinned(void* data)
{
    kfCudaSafeCall(cudaFreeHost(data));
}

Stream CudaDevice::createStream()
{
    cudaStream_t stream = nullptr;
    kfCudaSafeCall(cudaStreamCreate(&stream));
    return stream;
}

void CudaDevice::destroyStream(Stream stream)
{
    // Stream is a plain void pointer, so the cast restores the type that createStream obtained.
    kfCudaSafeCall(cudaStreamDestroy(static_cast<cudaStream_t>(stream)));
}

void CudaDevice::synchronizeStream(Stream stream)
{
    kfCudaSafeCall(cudaStreamSynchronize(static_cast<cudaStream_t>(stream)));
}

void CudaDevice::synchronize()
{
    kfCudaSafeCall(cudaDeviceSynchronize());
}

} // namespace cuda
} // namespace kfusion

#endif // MARAVEL_HAVE_CUDA
