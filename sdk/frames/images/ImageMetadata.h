#pragma once

// The metadata of one SDK camera image: its intrinsics, times, exposure and the camera's pose and
// fisheye model. The record has a fixed 376-byte layout because shared memory carries it byte for
// byte; only the extra data (a shared pointer, bytes 288-303) is meaningful within one process.
// A colour image's exposure gain model follows the recorded bytes: copies carry it, recordings
// and shared memory do not.

#include "frames/camera/FisheyeIntrinsics.h"
#include "frames/images/ExposureGainModel.h"

#include <KV/Intrinsics.h>

#include <cstdint>
#include <memory>

struct ImageMetadata {
    // Bytes of the record as recorded and carried by shared memory (the gain model excluded).
    static constexpr size_t kByteSize = 376;
    // Camera kind of an image whose camera is unknown.
    static constexpr uint8_t kUnknownCameraKind = 255;
    // Image types of live frame creation.
    static constexpr uint8_t kColorImage = 1;
    static constexpr uint8_t kMonochromeImage = 2;
    static constexpr uint8_t kUnsetImageType = 255;
    // Tone-curve kinds: what the luma went through before it became 8-bit.
    static constexpr int32_t kNoToneCurve = 0;
    static constexpr int32_t kBt709TenBitCurve = 1; // BT.709 transfer on 10-bit samples
    static constexpr int32_t kSrgbCurve = 2;
    static constexpr int32_t kUnsetToneCurve = 255;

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
    uint8_t imageType = kUnsetImageType; // 233: 1 colour, 2 monochrome (not recorded)
    uint8_t padding1[2] = {0, 0};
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
    // Not recorded (after byte 376): mode kNoCompensation unless the frame's producer set it.
    ExposureGainModel exposureGain;
    uint32_t padding5 = 0;

    ImageMetadata();

    // The values of live frame creation that live in the carried fields above. This is their one
    // definition; recordings carry them as those fields (writeImageMetadataRun):
    //   spare values   cameraSettings[0..2]  offsets 208-216, tags 8-10 (0 from live creation)
    //   gain           cameraSettings[3]     offset 220, tag 11 (product of the sensor's gains)
    //   extended word  carriedWord           offset 176, tag 2: intrinsics4 with this word is the
    //                                        extended intrinsics record, the word its tenth float
    //   tone curve     carriedInts[1]        offset 260; colour runs record its low byte (tag 29)
    //   black level    carriedInts[2]        offset 264; colour runs record it (tag 30)
    // The image type has its own byte (imageType, offset 233), which recordings do not carry.
    static constexpr int kGainSetting = 3;
    static constexpr int kSpareSettings = 3;
    static constexpr int kToneCurveInt = 1;
    static constexpr int kBlackLevelInt = 2;

    float gain() const { return cameraSettings[kGainSetting]; }
    void setGain(float value) { cameraSettings[kGainSetting] = value; }
    // Sets the spare camera settings (0 … kSpareSettings − 1) to value.
    void setSpareSettings(float value);
    // The tone-curve kind (k…Curve); a recording restores only the low byte, so the kind is read
    // from it (kUnsetToneCurve when unset).
    int32_t toneCurveKind() const { return carriedInts[kToneCurveInt] & 0xFF; }
    void setToneCurveKind(int32_t kind) { carriedInts[kToneCurveInt] = kind; }
    // The black level the image's tone curve was built for (-1 when unset).
    int32_t blackLevel() const { return carriedInts[kBlackLevelInt]; }
    void setBlackLevel(int32_t level) { carriedInts[kBlackLevelInt] = level; }
    // The tenth float of the extended intrinsics record (NaN when unset).
    float extendedIntrinsicsWord() const;
    void setExtendedIntrinsicsWord(float value);

    // Writes the 376 bytes as laid out, with the extra-data bytes zero.
    void toBytes(uint8_t* out) const;
    // Reads 376 bytes written by toBytes; the extra data is dropped and the gain model reset.
    void fromBytes(const uint8_t* in);
};

// The recorded bytes come first, the gain model (and its padding) after them.
static_assert(sizeof(ImageMetadata) == ImageMetadata::kByteSize + sizeof(ExposureGainModel) + sizeof(uint32_t),
              "ImageMetadata keeps its 376-byte recorded layout");
