#pragma once

// The GPU as the fusion library sees it: memory, streams, waits and the kernel launches of the
// volume, the ICP and the image processing. The program runs on the CUDA device. A build without
// CUDA gets a device that refuses every call with a clear error; tests may install a device that
// runs the same per-element code on the host (setCurrentDevice).
//
// Every failure raises ntk::exception carrying the runtime's error text (raiseCudaError).

#include <marv/reconstruct/kinfu-cuda/cuda/icp_ops.h>
#include <marv/reconstruct/kinfu-cuda/cuda/tsdf_ops.h>

#include <memory>

namespace kfusion {
namespace cuda {

// Raises ntk::exception whose message is `text` alone; the source location is accepted for
// diagnostics but does not enter the message.
[[noreturn]] void raiseCudaError(const char* text, const char* file, int line, const char* func);

enum class CopyKind { HostToDevice, DeviceToHost, DeviceToDevice };

// Opaque handle of a device stream.
using Stream = void*;

class Device
{
public:
    virtual ~Device();

    // Short name for messages ("CUDA", "host", ...).
    virtual const char* name() const = 0;

    // Linear and pitched device memory; `step` receives the row pitch in bytes.
    virtual void* allocate(size_t bytes) = 0;
    virtual void* allocatePitched(size_t widthBytes, size_t rows, size_t& step) = 0;
    virtual void free(void* data) = 0;
    virtual void copy(void* dst, const void* src, size_t bytes, CopyKind kind) = 0;
    virtual void copy2D(void* dst, size_t dstStep, const void* src, size_t srcStep, size_t widthBytes,
                        size_t rows, CopyKind kind) = 0;
    // Page-locked host memory, for asynchronous copies.
    virtual void* allocatePinned(size_t bytes) = 0;
    virtual void freePinned(void* data) = 0;

    virtual Stream createStream() = 0;
    virtual void destroyStream(Stream stream) = 0;
    virtual void synchronizeStream(Stream stream) = 0;
    // Waits until all work of the device has finished.
    virtual void synchronize() = 0;

    // Volume kernels on the default stream. integrate waits for the device before it returns;
    // the others return after the launch.
    virtual void clearVolume(const device::TsdfVolume& volume) = 0;
    virtual void integrate(const device::TsdfIntegrator& integrator, const device::TsdfVolume& volume,
                           const PtrStepSz<uint16_t>& dists, const PtrStepSz<uint8_t>& depthBorder) = 0;
    virtual void raycastPoints(const device::TsdfRaycaster& raycaster, const PtrStepSz<device::Vec4f>& points,
                               const PtrStep<device::Vec4f>& normals) = 0;
    virtual void raycastDepth(const device::TsdfRaycaster& raycaster, const PtrStepSz<uint16_t>& depth,
                              const PtrStep<device::Vec4f>& normals) = 0;

    // One ICP reduction on `stream`: the per-block sums of the current level (grid of 32 x 8
    // blocks over helper.cols x helper.rows, `partialCount` blocks) into rows 0-26 of `buffer`, their
    // totals into row 27, then an asynchronous copy of the 27 totals into `hostSums` (page-locked).
    // Returns without waiting.
    virtual void icpReduce(const device::ComputeIcpHelper& helper, const device::IcpPreviousFrame& previous,
                           const PtrStep<float>& buffer, int partialCount, float* hostSums, Stream stream) = 0;

    // Image kernels on the default stream; they return after the launch.
    virtual void computeDists(const PtrStepSz<uint16_t>& depth, const PtrStep<uint16_t>& dists,
                              const device::Reprojector& reproj) = 0;
    virtual void bilateralFilter(const PtrStepSz<uint16_t>& src, const PtrStep<uint16_t>& dst, int windowSize,
                                 float sigmaSpace2InvHalf, float sigmaColor2InvHalf) = 0;
    virtual void depthBorder(const PtrStepSz<uint16_t>& depth, const PtrStepSz<uint8_t>& border,
                             const PtrStep<uint8_t>& dilated) = 0;
    virtual void truncateDepth(const PtrStepSz<uint16_t>& depth, uint16_t maxMillimetres) = 0;
    virtual void depthPyramid(const PtrStepSz<uint16_t>& src, const PtrStepSz<uint16_t>& dst, float threshold) = 0;
    virtual void pointsNormals(const device::Reprojector& reproj, const PtrStepSz<uint16_t>& depth,
                               const PtrStep<device::Vec4f>& points, const PtrStep<device::Vec4f>& normals) = 0;
    virtual void resizePointsNormals(const PtrStep<device::Vec4f>& points, const PtrStep<device::Vec4f>& normals,
                                     const PtrStepSz<device::Vec4f>& pointsOut,
                                     const PtrStep<device::Vec4f>& normalsOut) = 0;
    virtual void renderShaded(const PtrStepSz<device::Vec4f>& points, const PtrStep<device::Vec4f>& normals,
                              const device::Vec3f& light, const PtrStep<uint32_t>& image) = 0;
    virtual void renderNormalColors(const PtrStepSz<device::Vec4f>& normals, const PtrStep<uint32_t>& image) = 0;
};

// The device all GPU fusion objects use: the CUDA device, or, in a build without CUDA, one that
// raises "CUDA support is not built into this program." on every call.
Device& currentDevice();

// Replaces the current device; null restores the default. Objects holding device memory must
// be destroyed before the device they were made on is replaced. Not thread-safe: set it before
// any fusion object exists.
void setCurrentDevice(std::shared_ptr<Device> device);

} // namespace cuda
} // namespace kfusion
