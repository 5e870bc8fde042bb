#pragma once

// Writes the packets of one recording file. open() writes the metadata block on the calling
// thread; every other operation returns at once and its packet is written later, in call order,
// on the "BVRWriting" packet thread. Every file write is checked: on the first failure the writer
// logs an error naming the file and the system's reason (failure()) and writes nothing more
// (finish still closes the file). The
// packets go into "<path>.partial-<pid>" beside the target, which finish() renames over the
// target once the end-of-file packet is written and flushed: whenever the writer dies, the target
// is the earlier whole file (or none), and the next recording into the same folder clears the
// cut one (a "*.partial-<pid>" recording whose process no longer runs).
// A recording whose writes failed leaves the target as it was.

#include "recording/BVRFormat.h"
#include "recording/BlockWorker.h"

#include "frames/color/ImageEncodingOptions.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ColorFrameData;
namespace bv {
class MultiCameraColorFrame;
}
class DepthFrameData;
class InfraredFrameData;

class BVRStreamWriter
{
public:
    BVRStreamWriter();
    // Finishes an open file.
    ~BVRStreamWriter();
    BVRStreamWriter(const BVRStreamWriter&) = delete;
    BVRStreamWriter& operator=(const BVRStreamWriter&) = delete;

    // Colour codec of the files opened from now on: 0 H.264, 1 and 2 JPEG, 3 H.265.
    void setCodecMode(int32_t codec) { m_codecMode = codec; }

    // Opens the file, makes the colour encoders of the codec mode (false when one is missing)
    // and writes the metadata block.
    bool open(const std::string& path, const MetadataDepthSensorInfo& depthSensor,
              const MetadataColorCaptureInfo& colorCapture);
    // Writes the end-of-file packet behind everything queued, closes the file and puts it in place.
    void finish();
    // Makes the next finish() close the file and remove it instead of putting it in place: the
    // target keeps what it held (for a recording its caller found wrong before it ended).
    void abandon() { m_abandoned = true; }
    bool isOpen() const { return m_file != nullptr; }
    // True once a file write failed.
    bool failed() const { return m_failed.load(); }
    // Why the file could not be opened, written or put in place (what failed and the system's
    // reason, "a write failed: No space left on device"); empty while nothing failed.
    std::string failure() const;
    // Image packets queued and not yet written.
    int imageQueueSize() const { return m_imageQueueSize.load(); }

    void writeImuEvent(int32_t packetId, const ImuEventValues& event);
    void writeCameraPose(const CameraPoseRecord& pose);
    void writeDeviceMotion(const uint8_t record[144]);
    void writeFrameSync(const FrameSyncRecord& record);
    void writeJsonEntry(const JsonEntryRecord& entry);
    // The payload is deep-copied on the calling thread.
    void writeDepthFrame(const DepthFrameData& frame);
    void writeInfraredFrame(const InfraredFrameData& frame);
    // Encodes on the calling thread; the id follows the frame's colour kind. False when the frame
    // could not be encoded (nothing is written). Frames of one stream (one packet id, 21 or 29)
    // must come from one thread at a time when the stream is video.
    bool writeColorFrame(const ColorFrameData& frame);
    // The encoding options of the stream a frame of this colour kind belongs to: the visible
    // camera's for the kinds written under id 29 (1, 2, 7), the colour stream's for the others.
    const ImageEncodingOptions& colorOptions(int colorKind) const;
    // Serialises on the calling thread (every camera a JPEG image) and queues a multi-camera
    // packet. False when the frame could not be serialised (nothing is written).
    bool writeMultiCameraColorFrame(const bv::MultiCameraColorFrame& frame);

    // Parks and resumes the packet thread (the image queue then builds up).
    void holdPackets() { m_packets.hold(); }
    void releasePackets() { m_packets.release(); }

private:
    void queuePacket(int32_t id, std::vector<uint8_t> payload, bool image);
    // On the packet thread (or before it has work): header and payload, checked.
    bool writePacket(int32_t id, const uint8_t* payload, uint64_t size);
    // Marks the file failed; the first failure keeps `what` and the reason (errno's text when
    // `reason` is null) and is logged. False, for the caller to return.
    bool fail(const std::string& what, const char* reason = nullptr);

    int32_t m_codecMode = 1;
    // The colour streams of ids 29 (the sensor's visible camera) and 21.
    ImageEncodingOptions m_visibleOptions;
    ImageEncodingOptions m_colorOptions;
    std::string m_path;
    std::string m_partialPath;
    FILE* m_file = nullptr;
    std::atomic<bool> m_failed{false};
    mutable std::mutex m_failureMutex;
    std::string m_failure;
    std::atomic<bool> m_abandoned{false};
    std::atomic<int> m_imageQueueSize{0};
    BlockWorker m_packets;
};
