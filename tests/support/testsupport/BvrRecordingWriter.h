#pragma once

// Writes sensor recording files ("borvanel" packets) for tests: metadata, bit-packed or raw depth
// frames, raw or JPEG colour frames, device motion and the end packet, into a byte buffer that a
// test may also cut or corrupt before saving it.

#include <ntk/camera/sensor_motion.h>

#include <QString>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct SyntheticRecording;
class TumSequence;

// One camera record of the metadata.
struct BvrCameraRecord
{
    int32_t sensorType = 1; // -1: camera absent
    int32_t width = 640;
    int32_t height = 480;
    float fx = 525, fy = 525, cx = 319.5f, cy = 239.5f;
    int32_t depthStreamType = 0; // depth only; 0 = disparity shifts
    bool registeredToRgb = false; // depth only
};

// The chunks of one depth packet (id 20). A parameter left NaN (or d left -1) omits its chunk.
struct BvrDepthPacket
{
    int32_t width = 0;
    int32_t height = 0;
    double timestamp = 0; // seconds
    float fx = 0, fy = 0, cx = 0, cy = 0; // chunk 1, after the size
    float a = 7.5f, b = 120.f, c = 0.1f; // chunk 2
    int32_t d = 1;                       // chunk 4
    double e = 0;                        // chunk 5, millimetres
    float recordedOffset = NAN;          // chunk 8 (millimetres) when not NaN
    std::vector<uint16_t> shifts;        // chunk 7, bit-packed (11-bit values)
    // Raw bytes for chunk 7 instead of encoding `shifts`.
    std::vector<uint8_t> packedDepth;
    // The time stamp chunk after the depth chunk, with an unknown chunk between them.
    bool chunksAfterDepth = false;
};

class BvrRecordingWriter
{
public:
    // Metadata: begin (1), version (3), depth (4), colour (5; skipped when sensorType is -1 and
    // `writeColorRecord` is false), a block of id 19 declaring `colorCaptureInfoSize` bytes
    // (written with the 4 extra bytes such blocks have; none when negative), end (2).
    void writeMetadata(const BvrCameraRecord& depth, const BvrCameraRecord& color, bool writeColorRecord = true,
                       int colorCaptureInfoSize = -1);

    void writePacket(int32_t id, const std::vector<uint8_t>& payload);
    void writeDepthPacket(const BvrDepthPacket& packet);
    // Packet 11: codec 1 bit-packs the values, any other codec stores them as 16-bit values.
    void writeLegacyDepth(int32_t width, int32_t height, double timestamp, uint8_t codec,
                          const std::vector<uint16_t>& values);
    // Packet 13 from R, G, B pixels: codec 0 raw, 2 JPEG (quality 95); others store the raw
    // pixels under that codec byte.
    void writeColor(int32_t width, int32_t height, double timestamp, uint8_t codec, const std::vector<uint8_t>& rgb);
    void writeMotion(const ntk::SensorMotion& motion);
    void writeEnd();

    std::vector<uint8_t>& bytes() { return m_bytes; }
    // Throws std::runtime_error when the file cannot be written.
    void save(const QString& path) const;

private:
    std::vector<uint8_t> m_bytes;
};

// Bit-packs 11-bit values with the depth codec.
std::vector<uint8_t> packDepthShifts(const std::vector<uint16_t>& values);

// The first `count` frames of a TUM sequence as a recording of the older kind: raw 16-bit depth in
// millimetres (packet 11), JPEG colour 4 ms after each depth frame (packet 13), the sequence's
// intrinsics in the metadata.
void writeTumRecording(const TumSequence& sequence, size_t count, const QString& path);
// The first `count` frames of a synthetic recording, rendered, in the same form (the sensor must
// give millimetre depth registered to its colour; throws std::runtime_error otherwise).
void writeSyntheticRecording(const SyntheticRecording& recording, size_t count, const QString& path);
// The first `count` frames of a synthetic recording, rendered, as the frames file of the sensor
// SDK's RGB-D recording writer (its test tool kv_rgbd_recording_writer): int32 width and height,
// float32 fx, fy, cx, cy, then per frame a float64 timestamp (seconds), 16-bit millimetres and
// blue, green, red bytes. The same condition as above.
void writeSdkFramesFile(const SyntheticRecording& recording, size_t count, const QString& path);
// The TUM frames as frame directories "view0000", "view0001", ... below `dir`, as the sensor's
// grabber would have recorded them (no estimated pose).
void writeTumFrameDirectories(const TumSequence& sequence, size_t count, const QString& dir);

} // namespace testsupport
