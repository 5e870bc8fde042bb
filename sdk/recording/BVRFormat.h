#pragma once

// The BVR recording file: packet framing, packet identifiers and the records that packets carry.
// Every packet is the 8 magic bytes "borvanel", an int32 identifier, an int32 payload size and the
// payload; a recording starts with the metadata block (1, 3, 24, 19, 2) and a finished one ends
// with packet 6. All numbers are little-endian.

#include "base/ByteBuffer.h"
#include "base/serialization/Serializable.h"
#include "frames/depth/DepthImageMetadata.h"
#include "frames/infrared/InfraredFrameData.h"
#include "frames/session/ImuEventValues.h"

#include <KV/Intrinsics.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace BVRPacketId {
enum : int32_t {
    MetadataBegin = 1,
    MetadataEnd = 2,
    MetadataFileVersion = 3,
    EndOfFile = 6,
    AccelSample = 8,
    GyroSample = 9,
    DeviceMotionEvent = 10,
    LegacyDepth = 11,
    LegacyInfrared = 12,
    MetadataColorCaptureInfo = 19,
    SensorDepthFrame = 20,
    IOSColorFrame = 21,
    FrameSync = 22,
    SensorInfraredFrame = 23,
    MetadataDepthSensorInfo = 24,
    CameraPose = 25,
    GyroEvent = 26,
    AccelEvent = 27,
    StopMarker = 28,
    SensorVisibleFrame = 29,
    GyroRate = 30,
    AccelRate = 31,
    MultiCameraColorFrame = 32,
    JsonEntry = 33,
};
}

inline constexpr char kBVRMagic[8] = {'b', 'o', 'r', 'v', 'a', 'n', 'e', 'l'};
inline constexpr int64_t kBVRFileVersion = 4;
// Largest payload a reader accepts for one packet; larger (or negative) sizes are damage.
inline constexpr int64_t kBVRMaxPacketSize = int64_t(1) << 30;

struct BVRPacketHeader {
    int32_t id = 0;
    int32_t size = 0;
};

// The 16 header bytes of a packet.
void encodePacketHeader(int32_t id, int32_t size, uint8_t out[16]);

// The packet id of a colour payload by the colour kind byte of its image metadata: 0 and 5 → 21;
// 1, 2 and 7 → 29; anything else → 21. A lone colour frame never goes under 32, which readers
// take for the multi-camera form.
int32_t colorPacketIdForKind(int colorKind);

enum FrameSyncFlags : uint32_t {
    FrameSyncHasDepth = 0x01,
    FrameSyncHasColor = 0x02,
    FrameSyncHasInfrared = 0x04,
    FrameSyncHasVisible = 0x10,
    FrameSyncHasMultiCameraColor = 0x20,
};

#pragma pack(push, 1)
struct FrameSyncRecord {
    uint32_t flags = 0;
    double timestamp = -1.0;
    int64_t syncId = -1;

    void setHasDepth() { flags |= FrameSyncHasDepth; }
    void setHasColor() { flags |= FrameSyncHasColor; }
    void setHasInfrared() { flags |= FrameSyncHasInfrared; }
    void setHasVisible() { flags |= FrameSyncHasVisible; }
};
#pragma pack(pop)
static_assert(sizeof(FrameSyncRecord) == 20, "the frame-sync record is 20 packed bytes");

// The IMU calibration entry stored with the depth-sensor record: registry slot, device kind, the
// IMU-from-sensor transform (translation, quaternion) and whether it was published.
struct ImuCalibrationEntry : bv::Serializable {
    int32_t slot = -1;
    int32_t kind = -1;
    float transform[7];
    bool valid = false;

    ImuCalibrationEntry();
    uint64_t serialize(bv::SerializationBuffer& buffer) const override;
    uint64_t serializedSize() const override;
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
};

// Packet 24: the depth sensor. Tags 1 to 5 are required in order, 6 (name) and 7 optional.
struct MetadataDepthSensorInfo : bv::Serializable {
    int32_t firstSensorCode = -1;
    float extrinsics[7];
    int32_t secondSensorCode = -1;
    KV::Intrinsics intrinsics;
    float fixedParams[3];
    std::string sensorName;
    ImuCalibrationEntry imuExtrinsics;

    MetadataDepthSensorInfo();
    // What a recording writer stores for a session whose sensor is named name.
    static MetadataDepthSensorInfo forRecording(const std::string& name);
    uint64_t serialize(bv::SerializationBuffer& buffer) const override;
    uint64_t serializedSize() const override;
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
};

// Packet 19: the colour cameras, a flat record of two camera blocks. In memory each model keeps
// fx, fy, cx, cy, d1..d5; on file the coefficients go d1, d2, d5, d3, d4.
struct ColorCameraModel {
    int32_t width = 0;
    int32_t height = 0;
    float parameters[9];
    std::vector<double> firstList; // first camera only
    int32_t modelCode = -1;
    std::vector<double> coefficients;

    ColorCameraModel();
};

struct MetadataColorCaptureInfo {
    ColorCameraModel first;
    ColorCameraModel second;

    std::vector<uint8_t> serialize() const;
    // False when a field the record announces lies outside the bytes.
    bool deserialize(const uint8_t* data, uint64_t size);
};

// Packets 30 and 31: tags 1–5 required in order, then 6, 7, 8 and 0 when they follow in order.
struct ImuRateRecord : bv::Serializable {
    ImuEventValues event;

    uint64_t serialize(bv::SerializationBuffer& buffer) const override;
    uint64_t serializedSize() const override;
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
};

// Packet 25: tags in any order, unknown ones skipped.
struct CameraPoseRecord : bv::Serializable {
    double timestamp = NAN;
    float pose[7]; // translation, then quaternion x, y, z, w
    int32_t frameOfReference = 1;
    int32_t poseWord = -1;

    CameraPoseRecord();
    void set(double timestamp, const float pose[7], int32_t frameOfReference, int32_t word);
    uint64_t serialize(bv::SerializationBuffer& buffer) const override;
    uint64_t serializedSize() const override;
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
};

// Packet 33: a JSON text with its time, the family code of what wrote it and the entry's kind.
// Tagged records 1 (text, required), 2 (double), 3 and 4 (int32), in any order; unknown tags are
// skipped.
struct JsonEntryRecord : bv::Serializable {
    std::string text;
    double timestamp = NAN;
    int32_t family = 0;
    int32_t kind = -1;

    uint64_t serialize(bv::SerializationBuffer& buffer) const override;
    uint64_t serializedSize() const override { return 44 + text.size(); }
    uint64_t deserialize(const ByteBuffer& source, uint64_t offset) override;
};

// The recording fields of an infrared frame that live in its metadata's carried bytes.
ShiftModel infraredShiftModel(const InfraredFrameMetadata& metadata);
void setInfraredShiftModel(InfraredFrameMetadata& metadata, const ShiftModel& model);
void infraredExtrinsics(const InfraredFrameMetadata& metadata, float out[7]);
void setInfraredExtrinsics(InfraredFrameMetadata& metadata, const float extrinsics[7]);
int64_t infraredSyncId(const InfraredFrameMetadata& metadata);
void setInfraredSyncId(InfraredFrameMetadata& metadata, int64_t syncId);

// Packet 23: 173 bytes of records plus the 16-bit pixels.
uint64_t writeInfraredPayload(const InfraredFrameData& frame, bv::SerializationBuffer& buffer);
// Resets frame, then reads records in any order; the image is sized from tag 1, which must come
// before the pixels. False on damage.
bool readInfraredPayload(InfraredFrameData& frame, const uint8_t* data, uint64_t size);
