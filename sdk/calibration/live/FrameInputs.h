#pragma once

// What the live capture source hands to frame creation for one driver frame of the visible,
// stereo and infrared streams (the depth stream's record is beside its creator): the driver's
// pixels, which it keeps alive for the call, its times and the device calibration of the camera.
// Times are seconds: the capture time is the device's timestamp, the arrival time the host clock
// when the driver received the frame.

#include "base/geometry/Pose3.h"

#include <KV/Extrinsics.h>
#include <KV/Intrinsics.h>

#include <cstdint>

namespace bv {

// Pixel formats of the visible stream.
enum VisibleFrameKind : int32_t {
    kVisibleRgb565 = 4,
    kVisibleBgr = 5,            // three bytes B, G, R
    kVisibleMosaic10 = 6,       // B G / G R mosaic, 10-bit samples in 16-bit words
    kVisibleMonochrome10 = 7,   // 10-bit samples in 16-bit words
    kVisibleMonochrome10B = 8,  // the same
};

// Demosaicing of the visible mosaic, from the capture setting values 0, 1, 2.
enum DemosaicMode : int32_t {
    kDemosaicNone = 0,          // the frame is not a mosaic
    kDemosaicBilinear = 1,
    kDemosaicToYCbCr = 2,       // straight into the luma and chroma planes
    kDemosaicDirectional = 3,
};

struct VisibleFrameInput {
    int32_t kind = 0;           // VisibleFrameKind
    int32_t width = 0;
    int32_t height = 0;
    float exposure = 0;         // seconds
    double captureTime = 0;
    double arrivalTime = 0;
    const void* pixels = nullptr; // rows packed
    uint8_t imageType = 255;    // 1 colour (kinds 4-6), 2 monochrome (kinds 7 and 8)
    // The visible camera's calibration; size 0 × 0 and NaN when the device has none.
    KV::Intrinsics intrinsics;
    KV::KBIntrinsics kbIntrinsics;
    Pose3f pose;                // the visible camera's pose; NaN when uncalibrated
    float gain = 1;             // product of the driver's two gain factors
    bool toneCurve = false;     // apply the tone curve
    int32_t demosaicMode = kDemosaicNone;
};

// Pixel formats of the stereo stream: the camera images lie side by side in each row.
enum StereoFrameKind : int32_t {
    kStereoMono10 = 9,          // 10-bit samples in 16-bit words
    kStereoMono8 = 10,          // one byte a pixel
    kStereoBgr = 11,            // three bytes B, G, R
    kStereoMosaic8 = 12,        // one-byte B G / G R mosaic
};

struct StereoFrameInput {
    static constexpr int kMaxCameras = 4;

    int32_t kind = 0;           // StereoFrameKind
    int32_t width = 0;          // of one camera image: rowPixels / cameraCount
    int32_t height = 0;
    float exposure = 0;         // seconds
    double captureTime = 0;
    double arrivalTime = 0;
    const void* pixels = nullptr;
    int32_t cameraCount = 0;    // camera images side by side (2)
    int32_t rowPixels = 0;      // pixels of one input row, all cameras
    uint8_t imageType = 255;    // 2 for kinds 9 and 10, 1 for kinds 11 and 12
    KV::Intrinsics intrinsics[kMaxCameras];
    KV::KBIntrinsics kbIntrinsics[kMaxCameras];
    KV::Extrinsics extrinsics[kMaxCameras]; // each camera's pose from the calibration
    float gain = 1;
    int32_t toneCurve = 0;      // non-zero: apply the tone curve
    int32_t blackLevel = 0;     // the device's black level in 10-bit codes
    double calibrationValue = 0; // carried for the source, not read by creation
};

struct InfraredFrameInput {
    int32_t kind = 0;           // the driver's format (1 or 2), not stored
    int32_t width = 0;
    int32_t height = 0;
    float exposure = 0;         // seconds
    double captureTime = 0;
    double arrivalTime = 0;
    const uint16_t* pixels = nullptr; // rows packed
    KV::Intrinsics intrinsics;
    KV::Extrinsics extrinsics;  // passed through
    Pose3f pose;                // the camera's pose
};

} // namespace bv
