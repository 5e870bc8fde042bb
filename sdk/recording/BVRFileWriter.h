#pragma once

// Records a capture session into a BVR file without blocking the callers: any thread may hand
// in samples; frames travel by shared reference to the "writingQueue" thread, which copies or
// encodes them for the stream writer, whose "BVRWriting" thread writes the packets. Image frames
// are dropped, with an error message, while more than 60 image packets wait (480 for
// multi-camera frames); IMU events and camera poses are never dropped.

#include "frames/session/CaptureSessionSample.h"
#include "recording/BVRStreamWriter.h"

#include <KV/ColorFrame.h>
#include <KV/DepthFrame.h>
#include <KV/InfraredFrame.h>
#include <KV/Matrix4.h>
#include <KV/MultiCameraColorFrame.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace KV {

class BVRFileWriter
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

    // Creates the file and writes its metadata block. False while already writing, when the
    // file cannot be created, and for H.264 colour, which this build does not encode.
    bool startWritingToFile(const std::string& path, const CaptureSessionSensorInfo& sensor,
                            bool useH264 = false);
    bool startWritingToFile(const std::string& path)
    {
        return startWritingToFile(path, CaptureSessionSensorInfo(), false);
    }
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

    mutable std::mutex m_mutex;
    bool m_writing = false;
    int m_pendingCalls = 0;
    std::condition_variable m_callsDone;
    double m_lastColorTimestamp = NAN;
    std::unique_ptr<BVRStreamWriter> m_stream;
    std::unique_ptr<BlockWorker> m_writingQueue;
    std::atomic<int> m_acceptedMultiCameraFrames{0};
    std::atomic<int> m_droppedMultiCameraFrames{0};
    std::atomic<float> m_multiCameraQueueLoad{0.0f};
};

} // namespace KV
