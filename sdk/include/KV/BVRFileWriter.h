#pragma once

// Records a capture session into a BVR file without blocking the callers: any thread may hand
// in samples; frames travel by shared reference to the "writingQueue" thread, which copies or
// encodes them for the stream writer, whose "BVRWriting" thread writes the packets. Image frames
// are dropped, with an error message, while more than 60 image packets wait (480 for
// multi-camera frames); IMU events and camera poses are never dropped. Colour is recorded as
// JPEG, or as H.264 when asked (H.265 through startWritingWithCodec).
//
// A file write that fails (a full disk, say) stops the recording with an error naming the file:
// isWriting answers false and no further packet is written; finalizeWriting still closes the file.
// A frame whose time is no capture time (not finite, or negative) is refused with an error. A
// colour frame more than 0.05 s after the one before is a frame missing from the capture when
// the recorder dropped none since (said as such), else one the recorder dropped; finalizeWriting
// sums both up.

#include <KV/CaptureSessionSensorInfo.h>
#include <KV/ColorFrame.h>
#include <KV/DepthFrame.h>
#include <KV/Export.h>
#include <KV/InfraredFrame.h>
#include <KV/Matrix4.h>
#include <KV/MultiCameraColorFrame.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

class BVRStreamWriter;
class BlockWorker;
struct ImuEventValues;

namespace KV {

struct CaptureSessionSample;

class KV_EXPORT BVRFileWriter
{
public:
    // Image packets that may wait before image frames are dropped.
    static constexpr int kImageBacklog = 60;
    static constexpr int kMultiCameraBacklog = 480;

    BVRFileWriter();
    // Finalises an open recording.
    ~BVRFileWriter();
    BVRFileWriter(const BVRFileWriter&) = delete;
    BVRFileWriter& operator=(const BVRFileWriter&) = delete;

    // Records the session's samples into path: the session (a KV::CaptureSession) only names its
    // sensor here, so this forwards to the form taking its sensor information.
    template <class Session,
              class = std::enable_if_t<std::is_convertible<
                  decltype(std::declval<const Session&>().sensorInfo()),
                  CaptureSessionSensorInfo>::value>>
    bool startWritingToFile(const char* path, const Session& session, bool useH264 = false)
    {
        return startWritingToFile(std::string(path ? path : ""),
                                  CaptureSessionSensorInfo(session.sensorInfo()), useH264);
    }

    // Creates the file and writes its metadata block; colour goes as H.264 with useH264, else
    // as JPEG. False while already writing, when the file cannot be created or when the H.264
    // encoder is missing (with an error line saying so).
    bool startWritingToFile(const std::string& path, const CaptureSessionSensorInfo& sensor,
                            bool useH264 = false);
    bool startWritingToFile(const std::string& path)
    {
        return startWritingToFile(path, CaptureSessionSensorInfo(), false);
    }
    // As above with the colour codec given: 0 H.264, 1 JPEG, 3 H.265.
    bool startWritingWithCodec(const std::string& path, const CaptureSessionSensorInfo& sensor,
                               int32_t codec);
    // False once finalised or after a failed file write.
    bool isWriting() const;

    // Hands a session sample to the write call of its type.
    void writeCaptureSample(const CaptureSessionSample& sample);
    void writeAccelerometerEvent(const ImuEventValues& event);
    void writeGyroscopeEvent(const ImuEventValues& event);
    void writeDepthFrame(const DepthFrame& frame);
    void writeInfraredFrame(const InfraredFrame& frame);
    void writeVisibleFrame(const ColorFrame& frame);
    void writeColorFrame(const ColorFrame& frame);
    // One synchronized set; each pointer may be null. Announced by a frame-sync packet when the
    // set's sync id is not negative.
    void writeSynchronizedFrames(const InfraredFrame* infrared, const DepthFrame* depth,
                                 const ColorFrame* visible, const ColorFrame* color);
    // Deep-copies the frame and queues it as a multi-camera packet; dropped with an error while
    // more than 480 image packets wait, and refused with a warning when not writing.
    void writeMultiCameraColorFrame(const MultiCameraColorFrame& frame);
    int acceptedMultiCameraFrames() const { return m_acceptedMultiCameraFrames.load(); }
    int droppedMultiCameraFrames() const { return m_droppedMultiCameraFrames.load(); }
    // The image backlog over the multi-camera bound, as of the last multi-camera frame.
    float multiCameraQueueLoad() const { return m_multiCameraQueueLoad.load(); }
    // frameOfReference: the public tracker frame of reference (0, 1, 2).
    void writeCameraPose(const Matrix4& pose, double timestamp, int frameOfReference = 1);

    // Stops taking samples, waits for every call already accepted, writes the end of file and
    // closes the file. Nothing when not writing.
    void finalizeWriting();

    // Waits until the writing queue has run everything handed to it so far.
    void flushWritingQueue();
    BVRStreamWriter& streamWriter() { return *m_stream; }

private:
    // Under the mutex: false when not writing; else one more pending call.
    bool beginCall();
    void endCall();
    // Pending call taken; drops (with message) when the backlog is full.
    bool acceptImage(const char* what);
    // Pending call taken; refuses (with message, and the call ended) a frame whose time is no
    // capture time: not finite, or negative.
    bool refuseUnusableTime(const char* what, double time);

    mutable std::mutex m_mutex;
    bool m_writing = false;
    int m_pendingCalls = 0;
    std::condition_variable m_callsDone;
    double m_lastColorTimestamp = NAN;
    // Of the current recording, under the mutex: its path, the image frames it dropped (and how
    // many it had dropped at the last colour frame), the gaps in the capture's colour frames, the
    // frames it refused for their times.
    std::string m_path;
    int m_droppedImages = 0;
    int m_droppedAtLastColor = 0;
    int m_captureGaps = 0;
    int m_refusedFrames = 0;
    std::unique_ptr<BVRStreamWriter> m_stream;
    std::unique_ptr<BlockWorker> m_writingQueue;
    std::atomic<int> m_acceptedMultiCameraFrames{0};
    std::atomic<int> m_droppedMultiCameraFrames{0};
    std::atomic<float> m_multiCameraQueueLoad{0.0f};
};

} // namespace KV
