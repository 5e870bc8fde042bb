#pragma once

// Reader of the sensor recording files ("borvanel" packets): the metadata with the two camera
// records, then depth frames (bit-packed or raw, disparity shifts turned into millimetres),
// colour frames (raw or JPEG) and device motion, handed one packet at a time to a delegate.
// Recordings of the sensor SDK's recorder are read too: their compressed colour streams and the
// depth kinds other than shift values are decoded by the SDK's own decoder (KV::BVRFrameDecoder).

#include <ntk/camera/sensor_motion.h>
#include <ntk/thread/ptr.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <memory>
#include <vector>

namespace KV {
class BVRFrameDecoder;
}

namespace ntk {

class RGBDCalibration;

// One camera's metadata record as stored in the file (packed: 118 bytes for depth, the first 113
// for colour).
struct BvrCameraInfo
{
    static constexpr size_t kDepthRecordSize = 118;
    static constexpr size_t kColorRecordSize = 113;

    uint8_t id = 0;
    int32_t sensorType = -1; // -1: no such camera
    int32_t width = -1;
    int32_t height = -1;
    float fx = 0, fy = 0, cx = 0, cy = 0;
    float k1 = 0, k2 = 0, k3 = 0, p1 = 0, p2 = 0;
    float unused[16];
    int32_t depthStreamType = 0;  // depth only; 0 = the values are disparity shifts
    uint8_t isRegisteredToRgb = 0; // depth only

    BvrCameraInfo();
    // Reads the first `size` bytes of the packed form.
    void unpack(const uint8_t* bytes, size_t size);
};

// The newer depth-sensor record (metadata 24) of recordings made by the sensor SDK's recorder:
// tagged records {uint32 tag, uint32 length, payload}, of which the reader takes the sensor code
// (tag 1, int32) and the depth intrinsics (tag 4: int32 width, int32 height, float32 fx, fy, cx,
// cy, then five distortion coefficients).
struct BvrDepthSensorInfo
{
    bool present = false;
    int32_t sensorCode = -1;
    int32_t width = 0;
    int32_t height = 0;
    float fx = 0, fy = 0, cx = 0, cy = 0;
};

struct BvrMetadata
{
    uint8_t version[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    BvrCameraInfo depth;
    BvrCameraInfo color;
    BvrDepthSensorInfo depthSensor;
    bool shiftDepth = true; // computed at the end of the metadata
    bool hasColor = false;
    // The compressed colour stream played (packet 29, sensor visible colour, or else 21, iOS
    // colour), found after the metadata among the first frame packets of a recording without a
    // colour camera record; 0 when there is none whose first frame decodes. Its first frame
    // describes the colour camera.
    int32_t colorStream = 0;
};

struct BvrDepthFrame
{
    int32_t width = -1;
    int32_t height = -1;
    std::vector<uint16_t> values; // in the calibration's raw depth unit (or raw sensor units), width x height
    double timestamp = 0;         // seconds
};

struct BvrColorFrame
{
    int32_t width = -1;
    int32_t height = -1;
    std::vector<uint8_t> pixels; // red, green, blue, width x height x 3
    double timestamp = 0;        // seconds
};

// Receives what the parser reads; the records stay owned by the parser.
class BvrStreamerDelegate
{
public:
    virtual ~BvrStreamerDelegate() = default;
    virtual void onDepthFrame(const BvrDepthFrame& frame) = 0;
    virtual void onColorFrame(const BvrColorFrame& frame) = 0;
    virtual void onMotionEvent(const SensorMotion& motion) = 0;
};

class BvrStreamer
{
public:
    virtual ~BvrStreamer() = default;
};

// Reads one recording file on one thread. Recordings of the sensor SDK's recorder describe their
// depth camera only in the depth-sensor record (metadata 24), often with placeholder intrinsics;
// when a file has no depth camera record (4), the depth camera comes from that record or, when its
// intrinsics are not usable, from the intrinsics of the file's first depth frame. Every size read from the file is checked against the
// file's length and against kMaxSide before anything is allocated; each failure logs one ERROR
// line naming the step and makes the call return false.
class BvrParser : public BvrStreamer
{
public:
    // Largest width or height of a frame the reader accepts.
    static constexpr int32_t kMaxSide = 8192;

    BvrParser();
    ~BvrParser() override;

    // Opens the file (UTF-8 path) and reads the metadata, then walks the packet headers to learn
    // whether the recording runs to its end-of-file packet (no payload is read).
    bool open(const std::string& path);
    // Once open: empty when the recording is whole, else one message naming the file and the
    // byte where it stops, cut at a packet's edge (its writer did not finish) or cut short or
    // damaged inside a packet. Reading then ends there, quietly for a cut at a packet's edge.
    const std::string& damage() const { return m_damage; }
    // After a failed open: why, as the end of a sentence about the file ("it is not a sensor
    // recording: ..."); empty after a successful one.
    const std::string& openError() const { return m_openError; }
    bool readMetadata();
    bool readPacketHeader(int32_t& id, int32_t& size);
    // True when a packet was handled or skipped; false at the end packet (id 6) or on an error.
    bool readNextPacket();
    // Seeks back to the start and reads the metadata again.
    bool rewind();
    void close();

    bool hasColor() const { return m_metadata.color.sensorType != -1; }
    const BvrMetadata& metadata() const { return m_metadata; }

    // A new calibration from the metadata: pinhole intrinsics without distortion, identity
    // depth-to-colour transform, depth unit 1 mm (0.2 mm for recordings of the sensor SDK's
    // recorder, whose depth images keep what the SDK's depth holds below a millimetre); registered
    // depth takes the colour intrinsics scaled by the width ratio.
    Ptr<RGBDCalibration> buildCalibration() const;

    BvrStreamerDelegate* delegate = nullptr;

private:
    bool readBytes(void* out, size_t size);
    bool skipTo(int64_t position);
    int64_t position();
    bool readFrameHeader(int32_t& width, int32_t& height, double& timestamp, uint8_t& codec);
    bool readDepthPacket(int32_t size);
    bool readColorPacket(int32_t size);
    bool readDepthFramePacket(int32_t size);
    bool readMotionPacket();
    // A frame of the compressed colour stream, decoded by the SDK; one it cannot decode is
    // passed over (the packet still counts as handled).
    bool readRecordedColorPacket(int32_t id, int32_t size);
    // Looks for the colour stream to play among the first frame packets; the read position is
    // kept.
    void findColorStream();
    // The depth of a packet whose depth kind the reader does not convert itself, converted by
    // the SDK; false when the SDK cannot convert it.
    bool convertRecordedDepth(BvrDepthFrame& depth);
    void finishMetadata();
    // True when the 8 bytes at `at` are a packet magic; the read position is kept.
    bool magicAt(int64_t at);
    bool readDepthSensorInfo(int32_t size);
    // Walks the packet headers from the read position (kept) to the end-of-file packet.
    std::string findDamage(const std::string& path);
    // Fills the depth camera record from the depth-sensor record or the first depth frame.
    void takeDepthCameraFromSensorInfo();
    bool firstDepthFrameCamera(BvrCameraInfo& camera);

    std::ifstream m_file;
    int64_t m_fileSize = 0;
    BvrMetadata m_metadata;
    BvrDepthFrame m_depth;
    BvrColorFrame m_color;
    std::vector<uint8_t> m_packet;
    SensorMotion m_motion;
    std::unique_ptr<KV::BVRFrameDecoder> m_frames;
    std::string m_damage;
    std::string m_openError;
    // Raw depth values per millimetre in the depth frames handed on (see buildCalibration).
    double m_depthUnitsPerMillimetre = 1.0;
    // One warning per pass for colour frames that do not decode.
    bool m_colorFailureLogged = false;
};

} // namespace ntk
