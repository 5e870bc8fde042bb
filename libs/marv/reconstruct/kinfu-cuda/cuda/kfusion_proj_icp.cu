// Kernels of the projective ICP: per-block sums of the linearised system and their totals.

#include <marv/reconstruct/kinfu-cuda/cuda/cuda_check.h>
#include <marv/reconstruct/kinfu-cuda/cuda/icp_ops.h>
#include <marv/reconstruct/kinfu-cuda/cuda/launch_geometry.h>
#include <marv/reconstruct/kinfu-cuda/cuda_device.h>

namespace kfusion {
namespace device {
namespace {

static_assert(kIcpBlockX * kIcpBlockY == kIcpReduceThreads, "one correspondence block is one reduction width");

// Sum of `value` over the 256 threads of the block, valid in thread 0. Ends with every thread
// past the last read of `shared`.
__device__ float blockSum(float value, float* shared, int tid)
{
    shared[tid] = value;
    __syncthreads();
    for (int stride = kIcpReduceThreads / 2; stride > 0; stride >>= 1) {
        if (tid < stride)
            shared[tid] += shared[tid + stride];
        __syncthreads();
    }
    const float sum = shared[0];
    __syncthreads();
    return sum;
}

// One thread per current pixel; block b writes its 27 sums to column b of rows 0-26.
__global__ void icp_helper_kernel(ComputeIcpHelper helper, IcpPreviousFrame previous, cuda::PtrStep<float> buffer)
{
    __shared__ float shared[kIcpReduceThreads];
    const int tid = int(threadIdx.y * blockDim.x + threadIdx.x);
    float row[7] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    if (!helper.correspondenceRow(KF_THREAD_X, KF_THREAD_Y, previous.points, previous.depth, previous.normals,
                                  previous.depthForm, row)) {
        for (int i = 0; i < 7; ++i)
            row[i] = 0.0f;
    }
    const int column = int(blockIdx.x + gridDim.x * blockIdx.y);
    int k = 0;
    for (int i = 0; i < 6; ++i) {
        for (int j = i; j < 7; ++j, ++k) {
            const float sum = blockSum(row[i] * row[j], shared, tid);
            if (tid == 0)
                buffer.ptr(k)[column] = sum;
        }
    }
}

// Block k sums row k of the buffer over `length` columns into output[k].
__global__ void icp_final_reduce_kernel(cuda::PtrStep<float> buffer, int length, float* output)
{
    __shared__ float shared[kIcpReduceThreads];
    const int tid = int(threadIdx.x);
    const float* row = buffer.ptr(int(blockIdx.x));
    float sum = 0.0f;
    for (int i = tid; i < length; i += kIcpReduceThreads)
        sum += row[i];
    sum = blockSum(sum, shared, tid);
    if (tid == 0)
        output[blockIdx.x] = sum;
}

} // namespace
} // namespace device

namespace cuda {

void CudaDevice::icpReduce(const device::ComputeIcpHelper& helper, const device::IcpPreviousFrame& previous,
                           const PtrStep<float>& buffer, int partialCount, float* hostSums, Stream stream)
{
    const cudaStream_t s = static_cast<cudaStream_t>(stream);
    const dim3 grid = device::gridFor(int(helper.cols), int(helper.rows));
    device::icp_helper_kernel<<<grid, device::blockShape(), 0, s>>>(helper, previous, buffer);
    kfCheckLaunch();
    float* totals = buffer.ptr(device::kIcpSums);
    device::icp_final_reduce_kernel<<<device::kIcpSums, device::kIcpReduceThreads, 0, s>>>(buffer, partialCount,
                                                                                          totals);
    kfCheckLaunch();
    kfCudaSafeCall(
        cudaMemcpyAsync(hostSums, totals, device::kIcpSums * sizeof(float), cudaMemcpyDeviceToHost, s));
}

} // namespace cuda
} // namespace kfusion
