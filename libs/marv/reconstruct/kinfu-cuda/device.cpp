/*
 * Chooses the device that the fusion library talks to and raises its errors as exceptions.
 * currentDevice prefers a device installed with setCurrentDevice and otherwise falls back to a
 * default that is built on first need. Without CUDA that default is a device whose memory, stream
 * and kernel calls all raise the same text. The installed pointer is shared by the whole process
 * and is not locked.
 */
#include <marv/reconstruct/kinfu-cuda/device.h>
#include <marv/reconstruct/kinfu-cuda/device_default.h>

#include <ntk/utils/debug.h>

namespace kfusion {
namespace cuda {

const char* const kCudaNotBuiltText = "CUDA support is not built into this program.";

void raiseCudaError(const char* text, const char* /*file*/, int /*line*/, const char* /*func*/)
{
    throw ntk::exception(text);
}

// The only virtual function of Device that is not pure, so it needs a body even though it does
// nothing itself; derived destructors call it.
Device::~Device() = default;

namespace {

#ifndef MARAVEL_HAVE_CUDA
// The device of a build without CUDA: every call fails.
class UnavailableDevice final : public Device
{
public:
    // Answers instead of failing, so a message can still name the device.
    const char* name() const override { return "none"; }
    void* allocate(size_t) override { fail(); }
    void* allocatePitched(size_t, size_t, size_t&) override { fail(); }
    // An empty buffer handle does not get here: allocate raises before the handle has a reference
    // count, and release skips free without one.
    void free(void*) override { fail(); }
    void copy(void*, const void*, size_t, CopyKind) override { fail(); }
    void copy2D(void*, size_t, const void*, size_t, size_t, size_t, CopyKind) override { fail(); }
    void* allocatePinned(size_t) override { fail(); }
    void freePinned(void*) override { fail(); }
    Stream createStream() override { fail(); }
    void destroyStream(Stream) override { fail(); }
    void synchronizeStream(Stream) override { fail(); }
    void synchronize() override { fail(); }
    void clearVolume(const device::TsdfVolume&) override { fail(); }
    void integrate(const device::TsdfIntegrator&, const device::TsdfVolume&, const PtrStepSz<uint16_t>&,
                   const PtrStepSz<uint8_t>&) override { fail(); }
    void raycastPoints(const device::TsdfRaycaster&, const PtrStepSz<device::Vec4f>&,
                       const PtrStep<device::Vec4f>&) override { fail(); }
    void raycastDepth(const device::TsdfRaycaster&, const PtrStepSz<uint16_t>&,
                      const PtrStep<device::Vec4f>&) override { fail(); }
    void icpReduce(const device::ComputeIcpHelper&, const device::IcpPreviousFrame&, const PtrStep<float>&, int,
                   float*, Stream) override { fail(); }
    void computeDists(const PtrStepSz<uint16_t>&, const PtrStep<uint16_t>&, const device::Reprojector&) override
    {
        fail();
    }
    void bilateralFilter(const PtrStepSz<uint16_t>&, const PtrStep<uint16_t>&, int, float, float) override { fail(); }
    void depthBorder(const PtrStepSz<uint16_t>&, const PtrStepSz<uint8_t>&, const PtrStep<uint8_t>&) override
    {
        fail();
    }
    void truncateDepth(const PtrStepSz<uint16_t>&, uint16_t) override { fail(); }
    void depthPyramid(const PtrStepSz<uint16_t>&, const PtrStepSz<uint16_t>&, float) override { fail(); }
    void pointsNormals(const device::Reprojector&, const PtrStepSz<uint16_t>&, const PtrStep<device::Vec4f>&,
                       const PtrStep<device::Vec4f>&) override { fail(); }
    void resizePointsNormals(const PtrStep<device::Vec4f>&, const PtrStep<device::Vec4f>&,
                             const PtrStepSz<device::Vec4f>&, const PtrStep<device::Vec4f>&) override { fail(); }
    void renderShaded(const PtrStepSz<device::Vec4f>&, const PtrStep<device::Vec4f>&, const device::Vec3f&,
                      const PtrStep<uint32_t>&) override { fail(); }
    void renderNormalColors(const PtrStepSz<device::Vec4f>&, const PtrStep<uint32_t>&) override { fail(); }

private:
    // Being noreturn lets the overrides with a result, such as allocate, end without a return
    // statement.
    [[noreturn]] static void fail() { raiseCudaError(kCudaNotBuiltText, __FILE__, __LINE__, __func__); }
};
#endif

// Returns a reference so that setCurrentDevice can assign through it. The pointer is null until a
// device is installed.
std::shared_ptr<Device>& installedDevice()
{
    static std::shared_ptr<Device> device;
    return device;
}

// Kept apart from the installed pointer, so installing another device and removing it again does
// not rebuild the default.
Device& defaultDevice()
{
    // Created once, on first use, whichever thread gets there first.
    static const std::shared_ptr<Device> device = makeDefaultDevice();
    return *device;
}

} // namespace

#ifndef MARAVEL_HAVE_CUDA
// Counterpart of the definition in cuda_device.cpp; the macro lets exactly one of them into a
// build.
std::shared_ptr<Device> makeDefaultDevice()
{
    return std::make_shared<UnavailableDevice>();
}
#endif

// The reference holds no share of the device, so it must not be kept across a call of
// setCurrentDevice.
Device& currentDevice()
{
    const std::shared_ptr<Device>& installed = installedDevice();
    return installed ? *installed : defaultDevice();
}

void setCurrentDevice(std::shared_ptr<Device> device)
{
    // Drops the share of the previous device, which may destroy it. Buffers ask currentDevice
    // again when they free, so one that outlived the swap would hand its memory to the wrong
    // device.
    installedDevice() = std::move(device);
}

} // namespace cuda
} // namespace kfusion
