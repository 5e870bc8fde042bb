#pragma once

// The metadata of a depth frame: intrinsics, timing, the shift-to-depth model of pattern
// projection sensors, the source that produced the frame and the poses of up to eight reference
// cameras in the depth camera's frame. A fixed 576-byte record: shared memory carries it byte for
// byte, so the layout below never changes. Times are seconds, translations metres.

#include "base/depth/ShiftToDepthTables.h"
#include "base/geometry/Pose3.h"

#include <KV/Intrinsics.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#pragma pack(push, 1)
// The pose of one reference camera in the depth camera's frame (29 bytes, packed): the sensor
// extrinsics record. A new record is unregistered with every value NaN.
struct ExtrinsicsFullInfo {
    uint8_t registered = 0;
    float extrinsics[7] = {NAN, NAN, NAN, NAN, NAN, NAN, NAN}; // tx, ty, tz, qx, qy, qz, qw

    // The seven values through aligned copies (the packed floats are not 4-byte aligned).
    void copyExtrinsicsTo(float out[7]) const { std::memcpy(out, extrinsics, sizeof(extrinsics)); }
    void setExtrinsics(const float values[7]) { std::memcpy(extrinsics, values, sizeof(extrinsics)); }
    void setAllExtrinsics(float value)
    {
        const float values[7] = {value, value, value, value, value, value, value};
        setExtrinsics(values);
    }
};
#pragma pack(pop)
static_assert(sizeof(ExtrinsicsFullInfo) == 29, "a reference record is 29 packed bytes");

// The constants of the shift/depth relation.
struct ShiftModel {
    float cmosAndEmitterDistance;
    float referencePlaneDistance;
    float planePixelSize;
};

// The constants that turn shift values s into depth (millimetres) and back:
// depth = k0 / (s + k1) + depthOffset, shift = k0 / (depth − depthOffset) − k1.
struct ShiftConversion {
    double k0;
    double k1;
    double depthOffset;
    float inverseFactor; // −k0
    ShiftModel model;
    int32_t pixelSizeFactor;

    // From the model (D emitter distance, Z reference plane distance, P plane pixel size), the
    // pixel-size factor a and the offset: with e = a·P, k0 = −40·D·Z / e and
    // k1 = −800/a − 4·D/e − 1.5.
    ShiftConversion(const ShiftModel& model, int32_t pixelSizeFactor, float depthOffset);
    double depthOfShift(double shift) const { return k0 / (shift + k1) + depthOffset; }
    double shiftOfDepth(double depth) const { return k0 / (depth - depthOffset) - k1; }
};

// What the stereo frame creation reports of a depth frame it made.
struct StereoFrameRecord {
    double timestamp;
    double exposureDuration;
    KV::Intrinsics depthIntrinsics;
    float firstExtrinsics[7];  // the visible camera in the depth camera's frame
    float secondExtrinsics[7]; // the second camera of the pair
};

// When the timestamp of a frame was taken and how long its exposure lasted.
struct ExposureTiming {
    // 0 no timing; 1 the timestamp is the middle of the exposure; 2 it is its start.
    int32_t kind = 0;
    double midExposure;
    double exposureStart;
    double duration;
    double spare;
    ExposureTiming();
};

// Which kind of source produced a depth frame (255: not set).
enum DepthSource : uint8_t {
    kDepthSourceShift = 0,
    kDepthSourceStereo = 1,
    kDepthSourceShiftRecorded = 2,
    kDepthSourcePlain = 3,
    kDepthSourceCompactShift = 4,
    kDepthSourceLidar = 5,
    kDepthSourceUnset = 255,
};

struct DepthImageMetadata {
    static constexpr size_t kByteSize = 576;
    static constexpr int kReferenceCount = 8;

    KV::Intrinsics intrinsics;                 // 0: as the library uses them
    uint32_t padding0 = 0;
    double timestamp;                          // 48
    double exposureDuration;                   // 56
    ShiftToDepthParameters shiftParameters;    // 64 (72 bytes)
    int32_t pixelSizeFactor = -1;              // 136: 1 or 2 in a valid shift frame
    int32_t spare = -1;                        // 140
    uint8_t reference0Registered = 0;          // 144
    uint8_t padding1[3] = {0, 0, 0};
    float reference0Extrinsics[7];             // 148
    ShiftModel shiftModel;                     // 176
    uint8_t shiftCorrectionFlags[2] = {0, 0};  // 188
    uint8_t padding2[2] = {0, 0};
    float shiftCorrection[2];                  // 192: column offset, column slope
    float depthOffset;                         // 200, millimetres
    int16_t smallField0 = -1;                  // 204
    uint8_t smallField1 = 0;                   // 206
    uint8_t padding3 = 0;
    int32_t smallField2 = 0;                   // 208
    uint32_t padding4 = 0;
    KV::Intrinsics recordedIntrinsics;         // 216: what a depth frame reports
    KV::Intrinsics auxiliaryIntrinsics;        // 260
    uint8_t depthSource = kDepthSourceUnset;   // 304
    uint8_t padding5[7] = {0, 0, 0, 0, 0, 0, 0};
    double recordedTimestamp;                  // 312
    double recordedExposureDuration;           // 320
    double arrivalTimestamp;                   // 328
    int64_t syncId = -1;                       // 336
    ExtrinsicsFullInfo references[kReferenceCount]; // 344

    DepthImageMetadata();

    // recordedIntrinsics usable; for a shift source also a complete shift model, correction
    // values when flagged, and a pixel-size factor of 1 or 2.
    bool isValid() const;
    // The exposure timing of the source's rule applied to the recorded timestamp and duration.
    ExposureTiming computeExposureTiming() const;
    // The pose of a reference camera in the depth camera's frame; the unset pose when any value
    // is NaN or the index is outside 0-7.
    Pose3f referencePose(int index) const;
    void setReference(int index, const float extrinsics[7], bool registered);
    // Whether the camera of that kind (0-7) is registered to this depth frame; false outside.
    bool isRegisteredTo(int cameraKind) const;
    // Whether the costly depth correction applies to this frame.
    bool canApplyExpensiveCorrection() const;
    // Copies every field from intrinsics through the small fields of source, then sets the
    // recorded intrinsics, timestamp and exposure duration from source's own and reference 0
    // from source's mirrored reference 0.
    void syncRecordedFields(const DepthImageMetadata& source);

    // Defaults with the given intrinsics and time, depth source 0.
    static DepthImageMetadata forIntrinsics(const KV::Intrinsics& intrinsics, double timestamp);
    // A pattern-projection shift frame of the given size: the default shift parameters and
    // model, the default shift calibration rescaled to width × height, reference 0 the identity,
    // depth source 2.
    static DepthImageMetadata forShiftFrame(int32_t width, int32_t height, double timestamp);
    // Fills the stereo fields from a record of the stereo frame creation (depth source 1).
    void setFromStereoFrame(const StereoFrameRecord& record);
};

// The default calibration of shift frames (320 × 240), rescaled by forShiftFrame.
KV::Intrinsics defaultShiftCalibration();

// The inverse poses of references 0 and 2 of a depth frame (camera-from-depth), both unset when
// the metadata is absent or not valid, or a reference holds a NaN.
void depthReferenceCameraPoses(const DepthImageMetadata* metadata, Pose3f& first,
                               Pose3f& second);

// The camera record the trackers keep per frame: the caller's header, a value it passes and the
// two reference camera poses of depthReferenceCameraPoses.
template <typename Header>
struct DepthCameraRecord {
    Header header;
    int32_t value;
    Pose3f firstCamera;
    Pose3f secondCamera;
};

template <typename Header>
DepthCameraRecord<Header> cameraRecordFromDepthMetadata(const Header& header, int32_t value,
                                                        const DepthImageMetadata* metadata)
{
    DepthCameraRecord<Header> record{header, value, Pose3f(), Pose3f()};
    depthReferenceCameraPoses(metadata, record.firstCamera, record.secondCamera);
    return record;
}

static_assert(sizeof(DepthImageMetadata) == DepthImageMetadata::kByteSize,
              "DepthImageMetadata keeps its 576-byte layout");

// True when all seven values are exactly 0: the reference camera's frame is the depth frame's.
bool isSameFrameExtrinsics(const float extrinsics[7]);

// Timing of an infrared frame by its timing kind: 0 the timestamp is the middle of the exposure
// (default duration 0.033 s), 1 its start (default 0.016 s); other kinds have no timing.
ExposureTiming computeInfraredFrameTiming(int kind, double timestamp, double exposureDuration);
