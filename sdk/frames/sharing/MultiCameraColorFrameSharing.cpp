// The shared-memory block of a multi-camera colour frame: the camera count n (8 bytes), then per
// camera its block size (8 bytes) and its colour-frame block, in native byte order.

#include "frames/color/ColorFrameThat.h"
#include "frames/color/MultiCameraColorFrameThat.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace KV {

namespace {

constexpr uint64_t kCountBytes = 8;
constexpr uint64_t kSizeBytes = 8;

void putWord(uint8_t* at, uint64_t value) { std::memcpy(at, &value, 8); }

uint64_t getWord(const uint8_t* at)
{
    uint64_t value;
    std::memcpy(&value, at, 8);
    return value;
}

} // namespace

uint64_t MultiCameraColorFrame::serializeToSharedMemory(void* block, uint64_t capacity,
                                                        int maxCameras,
                                                        RequestedImage requested) const
{
    const int count = std::max(0, std::min(maxCameras, getNumberOfCameras()));
    // Cameras go through getColorFrame, so an invalid camera is written as an empty frame.
    std::vector<ColorFrame> cameras;
    std::vector<uint64_t> sizes;
    uint64_t required = kCountBytes;
    for (int i = 0; i < count; ++i) {
        cameras.push_back(getColorFrame(i));
        sizes.push_back(cameras.back().serializeToSharedMemory(nullptr, 0, requested));
        required += kSizeBytes + sizes.back();
    }
    if (!block)
        return required;
    // A block too small for the frame receives nothing.
    if (capacity < required)
        return 0;
    uint8_t* out = static_cast<uint8_t*>(block);
    putWord(out, uint64_t(count));
    uint64_t at = kCountBytes;
    for (int i = 0; i < count; ++i) {
        putWord(out + at, sizes[size_t(i)]);
        at += kSizeBytes;
        if (sizes[size_t(i)] > 0 &&
            cameras[size_t(i)].serializeToSharedMemory(out + at, sizes[size_t(i)], requested) !=
                sizes[size_t(i)])
            return 0;
        at += sizes[size_t(i)];
    }
    return at;
}

uint64_t MultiCameraColorFrame::deserializeFromSharedMemory(void* block, uint64_t size,
                                                            Ownership ownership)
{
    uint8_t* bytes = static_cast<uint8_t*>(block);
    if (!bytes || size < kCountBytes)
        return 0;
    const uint64_t count = getWord(bytes);
    // Each camera needs at least its size word.
    if (count > (size - kCountBytes) / kSizeBytes || count > uint64_t(bv::MultiCameraColorFrame::kMaxCameras))
        return 0;
    auto frame = std::make_shared<bv::MultiCameraColorFrame>();
    uint64_t at = kCountBytes;
    for (uint64_t i = 0; i < count; ++i) {
        if (size - at < kSizeBytes)
            return 0;
        const uint64_t cameraBytes = getWord(bytes + at);
        at += kSizeBytes;
        if (cameraBytes > size - at)
            return 0;
        ColorFrame camera;
        if (cameraBytes > 0)
            camera.deserializeFromSharedMemory(bytes + at, cameraBytes, ownership);
        frame->addCamera(camera.that()->payload);
        at += cameraBytes;
    }
    m_that->frame = std::move(frame);
    return at;
}

} // namespace KV
