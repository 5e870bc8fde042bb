#pragma once

// The metadata of one SDK camera image: its intrinsics, times, exposure and the camera's pose and
// fisheye model. The record has a fixed 376-byte layout because shared memory carries it byte for
// byte; only the extra data (a shared pointer, bytes 288-303) is meaningful within one process.

#include "frames/camera/FisheyeIntrinsics.h"

#include <KV/Intrinsics.h>

#include <cstdint>
#include <memory>

struct ImageMetadata {
    // Bytes of the record as laid out in memory and in shared memory.
    static constexpr size_t kByteSize = 376;
    // Camera kind of an image whose camera is unknown.
    static constexpr uint8_t kUnknownCameraKind = 255;

    KV::Intrinsics intrinsics;  // image size and pinhole model (offset 0)
    KV::Intrinsics intrinsics2; // further pinhole records carried along (44, 88, 132)
    KV::Intrinsics intrinsics3;
    KV::Intrinsics intrinsics4;
    uint32_t carriedWord = 0xFFC00000u; // 176
    uint32_t padding0 = 0;
    double timestamp;                 // 184, seconds
    double arrivalTimestamp;          // 192, seconds
    double exposureDuration;          // 200, seconds
    float cameraSettings[4];          // 208
    double endOfPreprocessingTimestamp; // 224, seconds
    uint8_t cameraKind = kUnknownCameraKind; // 232: 0-7, 255 unknown
    uint8_t padding1[3] = {0, 0, 0};
    int32_t deviceModelIndex = -1;    // 236: selects the readout time
    int32_t referenceWidth = -1;      // 240
    int32_t referenceHeight = -1;     // 244
    float carriedFloat;               // 248
    uint8_t shortReadout = 0;         // 252
    uint8_t instantExposure = 255;    // 253: 1 = exposure taken as instantaneous
    uint8_t padding2[2] = {0, 0};
    int32_t carriedInts[4] = {-1, -1, -1, -1}; // 256
    int64_t frameValue = -1;          // 272
    int32_t sampleNumber = 0;         // 280
    uint32_t padding3 = 0;
    std::shared_ptr<void> extraData;  // 288: shared between copies
    float cameraPose[7];              // 304: tx, ty, tz, qx, qy, qz, qw in the first camera
    FisheyeIntrinsics kannalaBrandt;  // 332 (+ its width and height at 364, 368)
    uint32_t padding4 = 0;

    ImageMetadata();

    // Writes the 376 bytes as laid out, with the extra-data bytes zero.
    void toBytes(uint8_t* out) const;
    // Reads 376 bytes written by toBytes; the extra data is dropped.
    void fromBytes(const uint8_t* in);
};

static_assert(sizeof(ImageMetadata) == ImageMetadata::kByteSize,
              "ImageMetadata keeps its 376-byte layout");
