#pragma once

// Reads a BVR recording one packet at a time into recorded events: a kind, the capture time, the
// time a live sensor would have delivered the sample, and a shared payload. One reader is used by
// one thread at a time; it owns no thread. Every failure is a false return with at most one log
// line; damaged input never throws out of the reader.
//
// In growing-file mode the reader follows a file that is still being written: open succeeds on
// an empty file, the metadata block is read by the first readNextPacket that finds it whole, and
// a packet not yet fully on disk reads as no packet (false, position back at its start).

#include "recording/BVRFormat.h"

#include "frames/color/ImageEncodingOptions.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

class ColorFrameData;
class DepthFrameData;
class InfraredFrameData;
namespace bv {
class MultiCameraColorFrame;
}

enum BVRContentFlags : int32_t {
    BVRContentNone = 0,
    BVRContentSensorDepth = 1,
    BVRContentSensorInfrared = 2,
    BVRContentSensorVisible = 4,
    BVRContentIOSColor = 8,
    BVRContentMultiCameraColor = 16,
};

struct BVRMetadata {
    uint64_t version = 0;
    MetadataDepthSensorInfo depthSensorInfo;
    MetadataColorCaptureInfo colorCaptureInfo;
    int32_t contentFlags = 0;
    double firstIOSColorValue = NAN;
    double frameRate = 30.0;
    int32_t deviceModelIndex = -1;
};

enum RecordedEventKind : int32_t {
    RecordedFrameSync = -4,
    RecordedNothing = -2,
    RecordedUnknown = -1,
    RecordedEndOfFile = 0,
    RecordedDeviceMotion = 2,
    RecordedGyroscope = 3,
    RecordedAccelerometer = 4,
    RecordedCameraPose = 5,
    RecordedIOSColorFrame = 6,
    RecordedDepthFrame = 8,
    RecordedInfraredFrame = 9,
    RecordedVisibleFrame = 10,
    RecordedMultiCameraColorFrame = 11,
    RecordedJsonEntry = 12,
};

struct RecordedEventPayload {
    virtual ~RecordedEventPayload() = default;
};
struct ImuEventPayload : RecordedEventPayload {
    ImuEventValues event;
};
struct DeviceMotionPayload : RecordedEventPayload {
    uint8_t record[144];
};
struct CameraPosePayload : RecordedEventPayload {
    CameraPoseRecord pose;
};
struct DepthFramePayload : RecordedEventPayload {
    std::shared_ptr<DepthFrameData> frame;
};
struct InfraredFramePayload : RecordedEventPayload {
    std::shared_ptr<InfraredFrameData> frame;
};
struct ColorFramePayload : RecordedEventPayload {
    std::shared_ptr<ColorFrameData> frame;
};
struct MultiCameraColorPayload : RecordedEventPayload {
    std::shared_ptr<bv::MultiCameraColorFrame> frame;
};
struct JsonEntryPayload : RecordedEventPayload {
    JsonEntryRecord entry;
};

struct RecordedEvent {
    int32_t kind = RecordedNothing;
    double timestamp = NAN;
    double arrivalTime = NAN;
    std::shared_ptr<RecordedEventPayload> payload;

    void reset() { *this = RecordedEvent(); }
};

// The frame decoding of the reader, shared with the public packet decoder (KV::BVRFrameDecoder)
// so that there is one decoder of recorded frames.
//
// A colour packet (id 21 or 29) decoded with its stream's state; null when it does not decode
// to a whole image. A frame without a colour kind gets the stream's: 0 for 21, 2 for 29. The
// colour decoder's bv::exception (a payload without an image record) passes through.
std::shared_ptr<ColorFrameData> decodeRecordedColorPacket(int32_t packetId, const uint8_t* payload,
                                                          uint64_t size, ColorDecoderState* state);
// A depth packet (id 20); null when the payload is refused.
std::shared_ptr<DepthFrameData> readRecordedDepthPacket(const uint8_t* payload, uint64_t size);

// Why reading the recording at `path` stopped at byte `packetStart` before its end-of-file packet,
// as one message naming the file and the byte: the data ends there, after the last whole packet
// (a writer that did not finish, or a file cut at a packet's edge), or the file is cut short or
// damaged inside the packet that starts there. Either way the recording is not whole.
std::string recordingDamage(const std::string& path, int64_t packetStart);

enum PacketFilterAction { PacketDeliver = 0, PacketDecodeOnly = 1, PacketSkip = 2 };
using PacketFilter = std::function<PacketFilterAction(int32_t packetId)>;

class BVRFileReader
{
public:
    BVRMetadata metadata;
    FrameSyncRecord lastFrameSync;
    // Set before open to follow a file that is still being written.
    bool growingFile = false;
    // The IMU delay of a device model, in seconds (the offset given to IMU samples recorded
    // without their own). Without a lookup the delay is 0.
    std::function<double(int32_t deviceModel)> imuDelayLookup;

    BVRFileReader() = default;
    ~BVRFileReader();
    BVRFileReader(const BVRFileReader&) = delete;
    BVRFileReader& operator=(const BVRFileReader&) = delete;

    bool open(const std::string& path);
    void close();
    bool readMetadata();
    bool readNextPacket(RecordedEvent& event, const PacketFilter& filter = {});
    bool readPacketHeader(BVRPacketHeader& header);
    // In growing-file mode at the end of the file: back to the packet start, true.
    bool rewindIfIncomplete();
    void seekTo(int64_t position);
    int64_t tell() const;
    // The decoder state of a compressed colour stream: id 21 (iOS colour), 29 (sensor visible),
    // or camera cameraIndex of id 32; null for any other id or a camera without a state. The
    // states live as long as the reader: a repositioned reader decodes on against them.
    ColorDecoderState* colorDecoderState(int32_t packetId, int32_t cameraIndex = 0);

    // One state per camera of the multi-camera colour stream, grown by its decoder.
    std::vector<ColorDecoderState> multiCameraDecoderStates;

private:
    // Reads size bytes into the payload buffer; false on a short read (the file then counts as
    // at its end) or an insane size.
    bool readPayload(int64_t size);
    bool skip(int64_t size);
    void scanContent();
    double imuDelay() const;
    bool readImu(RecordedEvent& event, const BVRPacketHeader& header);

    ColorDecoderState m_iosColorState;
    ColorDecoderState m_visibleColorState;
    FILE* m_file = nullptr;
    std::vector<uint8_t> m_payload;
    bool m_atEnd = false;
    bool m_metadataRead = false;
    int64_t m_packetStart = 0;
};
