/*
 * Declares the device that does the fusion library's work on the GPU through CUDA. Callers reach
 * it as a Device through currentDevice. They allocate memory, pass views of it to the kernel
 * launches, and fetch results with a copy or, for the ICP sums, through page-locked host memory.
 * Launches may return before the GPU has finished, so a wait has to come before the host relies on
 * their results.
 */
#pragma once

// The CUDA device of the fusion library (internal; only in builds with CUDA). Memory, streams
// and waits are in cuda_device.cpp, the kernel launches in the .cu files of cuda/.

#include <marv/reconstruct/kinfu-cuda/device.h>

namespace kfusion {
namespace cuda {

// Has no data members: memory and streams belong to whoever asked for them and go back through the
// matching free, freePinned or destroyStream.
class CudaDevice final : public Device
{
public:
    const char* name() const override { return "CUDA"; }

    void* allocate(size_t bytes) override;
    void* allocatePitched(size_t widthBytes, size_t rows, size_t& step) override;
    void free(void* data) override;
    void copy(void* dst, const void* src, size_t bytes, CopyKind kind) override;
    void copy2D(void* dst, size_t dstStep, const void* src, size_t srcStep, size_t widthBytes, size_t rows,
                CopyKind kind) override;
    void* allocatePinned(size_t bytes) override;
    // Takes only pointers from allocatePinned; device memory goes to free instead, because the
    // runtime releases the two kinds through different calls.
    void freePinned(void* data) override;
    Stream createStream() override;
    void destroyStream(Stream stream) override;
    void synchronizeStream(Stream stream) override;
    void synchronize() override;

    void clearVolume(const device::TsdfVolume& volume) override;
    void integrate(const device::TsdfIntegrator& integrator, const device::TsdfVolume& volume,
                   const PtrStepSz<uint16_t>& dists, const PtrStepSz<uint8_t>& depthBorder) override;
    // Only points carries a size. The normals view is a bare pointer with a pitch, so the caller
    // must make that image large enough for the same pixels.
    void raycastPoints(const device::TsdfRaycaster& raycaster, const PtrStepSz<device::Vec4f>& points,
                       const PtrStep<device::Vec4f>& normals) override;
    void raycastDepth(const device::TsdfRaycaster& raycaster, const PtrStepSz<uint16_t>& depth,
                      const PtrStep<device::Vec4f>& normals) override;
    // The totals in hostSums may be read only after synchronizeStream on the same stream, and that
    // memory must stay allocated until then.
    void icpReduce(const device::ComputeIcpHelper& helper, const device::IcpPreviousFrame& previous,
                   const PtrStep<float>& buffer, int partialCount, float* hostSums, Stream stream) override;
    void computeDists(const PtrStepSz<uint16_t>& depth, const PtrStep<uint16_t>& dists,
                      const device::Reprojector& reproj) override;
    void bilateralFilter(const PtrStepSz<uint16_t>& src, const PtrStep<uint16_t>& dst, int windowSize,
                         float sigmaSpace2InvHalf, float sigmaColor2InvHalf) override;
    void depthBorder(const PtrStepSz<uint16_t>& depth, const PtrStepSz<uint8_t>& border,
                     const PtrStep<uint8_t>& dilated) override;
    void truncateDepth(const PtrStepSz<uint16_t>& depth, uint16_t maxMillimetres) override;
    void depthPyramid(const PtrStepSz<uint16_t>& src, const PtrStepSz<uint16_t>& dst, float threshold) override;
    void pointsNormals(const device::Reprojector& reproj, const PtrStepSz<uint16_t>& depth,
                       const PtrStep<device::Vec4f>& points, const PtrStep<device::Vec4f>& normals) override;
    // The inputs come without sizes; just pointsOut states its extent, so matching the input
    // images to it is up to the caller.
    void resizePointsNormals(const PtrStep<device::Vec4f>& points, const PtrStep<device::Vec4f>& normals,
                             const PtrStepSz<device::Vec4f>& pointsOut,
                             const PtrStep<device::Vec4f>& normalsOut) override;
    void renderShaded(const PtrStepSz<device::Vec4f>& points, const PtrStep<device::Vec4f>& normals,
                      const device::Vec3f& light, const PtrStep<uint32_t>& image) override;
    void renderNormalColors(const PtrStepSz<device::Vec4f>& normals, const PtrStep<uint32_t>& image) override;
};

} // namespace cuda
} // namespace kfusion
