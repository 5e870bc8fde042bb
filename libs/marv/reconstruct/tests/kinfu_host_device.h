#pragma once

// Test fixture: a GPU fusion device that keeps its "device" memory in host memory and runs the
// kernels' per-element functions in plain loops, so that the fusion library's host code and the
// maths of its kernels run together on the CPU. It counts allocations and can be told to refuse
// some, like a device that runs out of memory.

#include <marv/reconstruct/kinfu-cuda/device.h>

#include <atomic>
#include <memory>

namespace kinfutest {

class HostDevice : public kfusion::cuda::Device
{
public:
    // Row pitch of pitched images: widths are rounded up to this many bytes, so that the code
    // under test meets steps larger than the row width as on a GPU.
    static constexpr size_t kPitchAlignment = 64;

    const char* name() const override { return "host"; }

    void* allocate(size_t bytes) override;
    void* allocatePitched(size_t widthBytes, size_t rows, size_t& step) override;
    void free(void* data) override;
    void copy(void* dst, const void* src, size_t bytes, kfusion::cuda::CopyKind kind) override;
    void copy2D(void* dst, size_t dstStep, const void* src, size_t srcStep, size_t widthBytes, size_t rows,
                kfusion::cuda::CopyKind kind) override;
    void* allocatePinned(size_t bytes) override;
    void freePinned(void* data) override;
    kfusion::cuda::Stream createStream() override;
    void destroyStream(kfusion::cuda::Stream stream) override;
    void synchronizeStream(kfusion::cuda::Stream stream) override;
    void synchronize() override;

    void clearVolume(const kfusion::device::TsdfVolume& volume) override;
    void integrate(const kfusion::device::TsdfIntegrator& integrator, const kfusion::device::TsdfVolume& volume,
                   const kfusion::cuda::PtrStepSz<uint16_t>& dists,
                   const kfusion::cuda::PtrStepSz<uint8_t>& depthBorder) override;
    void raycastPoints(const kfusion::device::TsdfRaycaster& raycaster,
                       const kfusion::cuda::PtrStepSz<kfusion::device::Vec4f>& points,
                       const kfusion::cuda::PtrStep<kfusion::device::Vec4f>& normals) override;
    void raycastDepth(const kfusion::device::TsdfRaycaster& raycaster, const kfusion::cuda::PtrStepSz<uint16_t>& depth,
                      const kfusion::cuda::PtrStep<kfusion::device::Vec4f>& normals) override;
    void icpReduce(const kfusion::device::ComputeIcpHelper& helper, const kfusion::device::IcpPreviousFrame& previous,
                   const kfusion::cuda::PtrStep<float>& buffer, int partialCount, float* hostSums,
                   kfusion::cuda::Stream stream) override;
    void computeDists(const kfusion::cuda::PtrStepSz<uint16_t>& depth, const kfusion::cuda::PtrStep<uint16_t>& dists,
                      const kfusion::device::Reprojector& reproj) override;
    void bilateralFilter(const kfusion::cuda::PtrStepSz<uint16_t>& src, const kfusion::cuda::PtrStep<uint16_t>& dst,
                         int windowSize, float sigmaSpace2InvHalf, float sigmaColor2InvHalf) override;
    void depthBorder(const kfusion::cuda::PtrStepSz<uint16_t>& depth, const kfusion::cuda::PtrStepSz<uint8_t>& border,
                     const kfusion::cuda::PtrStep<uint8_t>& dilated) override;
    void truncateDepth(const kfusion::cuda::PtrStepSz<uint16_t>& depth, uint16_t maxMillimetres) override;
    void depthPyramid(const kfusion::cuda::PtrStepSz<uint16_t>& src, const kfusion::cuda::PtrStepSz<uint16_t>& dst,
                      float threshold) override;
    void pointsNormals(const kfusion::device::Reprojector& reproj, const kfusion::cuda::PtrStepSz<uint16_t>& depth,
                       const kfusion::cuda::PtrStep<kfusion::device::Vec4f>& points,
                       const kfusion::cuda::PtrStep<kfusion::device::Vec4f>& normals) override;
    void resizePointsNormals(const kfusion::cuda::PtrStep<kfusion::device::Vec4f>& points,
                             const kfusion::cuda::PtrStep<kfusion::device::Vec4f>& normals,
                             const kfusion::cuda::PtrStepSz<kfusion::device::Vec4f>& pointsOut,
                             const kfusion::cuda::PtrStep<kfusion::device::Vec4f>& normalsOut) override;
    void renderShaded(const kfusion::cuda::PtrStepSz<kfusion::device::Vec4f>& points,
                      const kfusion::cuda::PtrStep<kfusion::device::Vec4f>& normals,
                      const kfusion::device::Vec3f& light, const kfusion::cuda::PtrStep<uint32_t>& image) override;
    void renderNormalColors(const kfusion::cuda::PtrStepSz<kfusion::device::Vec4f>& normals,
                            const kfusion::cuda::PtrStep<uint32_t>& image) override;

    // The next `count` allocations (linear or pitched) fail with "out of memory".
    void failNextAllocations(int count) { m_failures = count; }
    int allocations() const { return m_allocations; }
    int frees() const { return m_frees; }
    int liveBlocks() const { return m_allocations - m_frees; }
    int reductions() const { return m_reductions; }

private:
    void countAllocation();

    std::atomic<int> m_allocations{0};
    std::atomic<int> m_frees{0};
    std::atomic<int> m_failures{0};

protected:
    std::atomic<int> m_reductions{0};
};

// Installs a device (a HostDevice by default) as the current device for its lifetime and
// restores the default after. Objects holding device memory must be gone before it ends.
template <class DeviceType = HostDevice>
class ScopedDevice
{
public:
    ScopedDevice() : m_device(std::make_shared<DeviceType>()) { kfusion::cuda::setCurrentDevice(m_device); }
    ~ScopedDevice() { kfusion::cuda::setCurrentDevice(nullptr); }
    ScopedDevice(const ScopedDevice&) = delete;
    ScopedDevice& operator=(const ScopedDevice&) = delete;

    DeviceType& device() { return *m_device; }

private:
    std::shared_ptr<DeviceType> m_device;
};

using ScopedHostDevice = ScopedDevice<HostDevice>;

} // namespace kinfutest
