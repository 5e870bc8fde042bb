#pragma once

// The payload of an infrared frame: packed metadata (timing kind, intrinsics, fields the
// recording format carries, times) and the 16-bit image.

#include "frames/images/CameraImage.h"

#include <KV/InfraredFrame.h>

#include <cstdint>
#include <memory>
#include <type_traits>

#pragma pack(push, 1)
struct InfraredFrameMetadata {
    static constexpr size_t kByteSize = 144;

    uint8_t timingKind = 255;     // 0: mid-exposure timestamp, 1: start of exposure
    // 1: the camera's KV::Intrinsics as bytes, since at this offset they are not aligned for
    // their fields; read and written through the accessors below, which copy.
    uint8_t intrinsicsBytes[44];
    // 45: fields of the recording format: shift model at 0, extrinsics at 12, sync id at 40,
    // bytes 48-74 unused (accessors beside the recording format's infrared payload).
    uint8_t carried[75] = {};
    double timestamp;             // 120, seconds
    double exposureDuration;      // 128, seconds
    double arrivalTimestamp;      // 136, seconds

    InfraredFrameMetadata();
    KV::Intrinsics intrinsics() const;
    void setIntrinsics(const KV::Intrinsics& intrinsics);
};
#pragma pack(pop)
static_assert(sizeof(KV::Intrinsics) == sizeof(InfraredFrameMetadata::intrinsicsBytes) &&
                  std::is_trivially_copyable<KV::Intrinsics>::value,
              "the intrinsics are copied as their 44 bytes");
static_assert(sizeof(InfraredFrameMetadata) == InfraredFrameMetadata::kByteSize,
              "the infrared metadata is 144 packed bytes");

class InfraredFrameData
{
public:
    virtual ~InfraredFrameData() = default;
    InfraredFrameMetadata metadata;
    PixelImage image; // uint16 samples
    // The camera's pose (tx, ty, tz, qx, qy, qz, qw) given by live creation; NaN when unset.
    // Recordings do not carry it.
    float cameraPose[7];

    InfraredFrameData();
};

struct KV::InfraredFrame::That {
    std::shared_ptr<InfraredFrameData> payload;
    That() = default;
    explicit That(std::shared_ptr<InfraredFrameData> data) : payload(std::move(data)) {}
};
