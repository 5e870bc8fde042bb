#include "kelvora_test_frames.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace kelvoratest {

namespace {

// Offsets in the depth metadata record.
constexpr size_t kDepthMetadataBytes = 576;
constexpr size_t kLibraryIntrinsicsAt = 0;
constexpr size_t kTimestampAt = 48;
constexpr size_t kExposureAt = 56;
constexpr size_t kRecordedIntrinsicsAt = 216;
constexpr size_t kDepthSourceAt = 304;
constexpr size_t kRecordedTimestampAt = 312;
constexpr size_t kRecordedExposureAt = 320;
constexpr size_t kArrivalAt = 328;
constexpr size_t kReferencesAt = 344;
constexpr size_t kReferenceBytes = 29;
constexpr int kReferenceCount = 8;
constexpr int kVisibleReference = 2;
constexpr uint8_t kPlainDepthSource = 3;
// Tags of a depth block.
constexpr uint32_t kDepthPixelsTag = 0;
constexpr uint32_t kDepthByteCountTag = 1;
constexpr uint32_t kDepthMetadataTag = 2;

// Offsets in the image metadata record.
constexpr size_t kImageMetadataBytes = 376;
constexpr size_t kImageTimestampAt = 184;
constexpr size_t kCameraKindAt = 232;
constexpr size_t kImageTypeAt = 233;
constexpr uint8_t kVisibleCameraKind = 2;
constexpr uint8_t kColourImage = 1;
// Tags of a colour block.
constexpr uint32_t kColorPixelsTag = 0;
constexpr uint32_t kColorMetadataTag = 1;
constexpr uint32_t kColorStrideTag = 2;

template <typename T>
void put(std::vector<uint8_t>& bytes, size_t at, const T& value)
{
    std::memcpy(bytes.data() + at, &value, sizeof(T));
}

void appendRecord(std::vector<uint8_t>& block, uint32_t tag, const void* payload, uint32_t length)
{
    const size_t at = block.size();
    block.resize(at + 8 + length);
    std::memcpy(block.data() + at, &tag, 4);
    std::memcpy(block.data() + at + 4, &length, 4);
    if (length > 0)
        std::memcpy(block.data() + at + 8, payload, length);
}

} // namespace

KV::DepthFrame makeDepthFrame(const DepthSpec& spec)
{
    const KV::Intrinsics intrinsics(spec.width, spec.height, spec.fx, spec.fy, spec.cx, spec.cy, 0,
                                    0, 0, 0, 0);
    std::vector<uint8_t> metadata(kDepthMetadataBytes, 0);
    put(metadata, kLibraryIntrinsicsAt, intrinsics);
    put(metadata, kRecordedIntrinsicsAt, intrinsics);
    put(metadata, kTimestampAt, spec.timestamp);
    put(metadata, kExposureAt, 0.0);
    put(metadata, kDepthSourceAt, kPlainDepthSource);
    put(metadata, kRecordedTimestampAt, spec.timestamp);
    // A zero exposure: the frame's time is the recorded time itself.
    put(metadata, kRecordedExposureAt, 0.0);
    put(metadata, kArrivalAt, spec.timestamp);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int k = 0; k < kReferenceCount; ++k) {
        const size_t at = kReferencesAt + size_t(k) * kReferenceBytes;
        const bool visible = k == kVisibleReference && spec.hasVisiblePose;
        metadata[at] = visible ? 1 : 0;
        for (int i = 0; i < 7; ++i)
            put(metadata, at + 1 + size_t(i) * 4, visible ? spec.visiblePose[i] : nan);
    }

    std::vector<float> pixels = spec.millimetres;
    if (pixels.empty())
        pixels.assign(size_t(spec.width) * size_t(spec.height), spec.depthMm);
    const uint32_t byteCount = uint32_t(pixels.size() * sizeof(float));
    std::vector<uint8_t> block;
    appendRecord(block, kDepthMetadataTag, metadata.data(), uint32_t(metadata.size()));
    appendRecord(block, kDepthByteCountTag, &byteCount, 4);
    appendRecord(block, kDepthPixelsTag, pixels.data(), byteCount);

    KV::DepthFrame frame;
    frame.deserializeFromSharedMemory(block.data(), block.size(), KV::CopyPixels);
    return frame;
}

KV::ColorFrame makeColorFrame(const ColorSpec& spec)
{
    const KV::Intrinsics intrinsics(spec.width, spec.height, spec.fx, spec.fy, spec.cx, spec.cy, 0,
                                    0, 0, 0, 0);
    std::vector<uint8_t> metadata(kImageMetadataBytes, 0);
    put(metadata, 0, intrinsics);
    put(metadata, kImageTimestampAt, spec.timestamp);
    metadata[kCameraKindAt] = kVisibleCameraKind;
    metadata[kImageTypeAt] = kColourImage;

    std::vector<uint8_t> luma(size_t(spec.width) * size_t(spec.height));
    for (size_t i = 0; i < luma.size(); ++i)
        luma[i] = uint8_t(spec.lumaBase + i);
    const uint32_t stride = uint32_t(spec.width);
    std::vector<uint8_t> block;
    appendRecord(block, kColorMetadataTag, metadata.data(), uint32_t(metadata.size()));
    appendRecord(block, kColorStrideTag, &stride, 4);
    appendRecord(block, kColorPixelsTag, luma.data(), uint32_t(luma.size()));

    KV::ColorFrame frame;
    frame.deserializeFromSharedMemory(block.data(), block.size(), KV::CopyPixels);
    return frame;
}

KV::CaptureSessionSample depthSample(const DepthSpec& spec)
{
    KV::CaptureSessionSample sample;
    sample.type = KV::CaptureSessionSample::Type::DepthFrame;
    sample.depthFrame = makeDepthFrame(spec);
    return sample;
}

KV::CaptureSessionSample synchronizedSample(const DepthSpec& depth, const ColorSpec& colour)
{
    KV::CaptureSessionSample sample;
    sample.type = KV::CaptureSessionSample::Type::SynchronizedFrames;
    sample.depthFrame = makeDepthFrame(depth);
    sample.visibleFrame = makeColorFrame(colour);
    return sample;
}

KV::CaptureSessionSample accelerometerSample(double x, double y, double z, double timestamp)
{
    KV::CaptureSessionSample sample;
    sample.type = KV::CaptureSessionSample::Type::AccelerometerEvent;
    sample.accelerometerEvent.setAccelEvent(x, y, z, timestamp, "kestrel", timestamp);
    return sample;
}

} // namespace kelvoratest
