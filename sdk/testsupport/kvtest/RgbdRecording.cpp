/*
 * Pulls RGB-D frames from a callback and writes them, with an optional accelerometer log, into one
 * recording. Each accepted frame first releases the readings due by its time, then goes out as a
 * depth frame or a depth and colour pair. Frames of the wrong size end the recording, while frames
 * with an unusable time are only left out and reported. An optional check has the last word before
 * the file is finalised.
 */
#include "kvtest/RgbdRecording.h"

#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/depth/DepthFrameThat.h"
#include "frames/kernels/ColorConversion.h"
#include "frames/session/ImuEventValues.h"
#include "kvtest/SyntheticRecording.h"
#include "recording/BVRFileWriter.h"
#include "recording/BVRStreamWriter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace kvtest {

namespace {

// Frames with an unusable time named one by one in the report.
constexpr size_t kReportedRefusals = 5;

// A colour camera whose frames go under packet 29 (kind 2 is the grey visible camera).
constexpr uint8_t kVisibleCameraKind = 1;

KV::DepthFrame depthFrame(const KV::Intrinsics& k, const std::vector<float>& millimetres, double time,
                          int set)
{
    auto payload = kvtest::millimetreDepthPayload(k, time, millimetres.data());
    // The colour frame of the same set carries this number as its frameValue, which ties the pair
    // together.
    payload->metadata.syncId = set;
    // The visible camera registered to the depth camera: the same pose (identity extrinsics).
    const float sameFrame[7] = {0, 0, 0, 0, 0, 0, 1};
    payload->metadata.setReference(kVisibleCameraKind, sameFrame, true);
    return KV::DepthFrame(new KV::DepthFrame::That(std::move(payload)));
}

KV::ColorFrame colorFrame(const KV::Intrinsics& k, const std::vector<uint8_t>& bgr, double time,
                          int set)
{
    auto payload = ColorFrameData::create();
    payload->allocatePlanes(k.width, k.height);
    YCbCrImage& planes = *payload->planes;
    // The source rows are tightly packed at three bytes a pixel: a width of 640 gives a stride of
    // 1920.
    convertRgbToYCbCr(k.width, k.height, bgr.data(), int64_t(k.width) * 3, PixelOrder::BGR,
                      planes.luma.pixels.data(), planes.luma.stride, planes.chroma.pixels.data(),
                      planes.chroma.stride);
    ImageMetadata m;
    m.intrinsics = k;
    m.cameraKind = kVisibleCameraKind;
    m.timestamp = time;
    m.frameValue = set;
    payload->setMetadata(m);
    return KV::ColorFrame(new KV::ColorFrame::That(std::move(payload)));
}

// The accelerometer events of a log, written in time order as the frames reach their times.
class AccelerometerFeed
{
public:
    // Works on a sorted copy, so the caller's log may be in any order and stays unchanged. A null
    // log leaves the feed empty and writeUntil does nothing.
    AccelerometerFeed(KV::BVRFileWriter& writer, const AccelerometerLog* log) : m_writer(writer)
    {
        if (log)
            m_log = *log;
        std::stable_sort(m_log.begin(), m_log.end(),
                         [](const TumStretch::AccelerometerSample& a,
                            const TumStretch::AccelerometerSample& b) { return a.time < b.time; });
    }
    // Writes the readings up to and including time (all of them for +infinity).
    void writeUntil(double time)
    {
        // m_next only moves forward, so no reading is written twice. With readings at 0.1, 0.2 and
        // 0.3 s, a call for 0.2 writes two and the next call starts at the third.
        for (; m_next < m_log.size() && !(m_log[m_next].time > time); ++m_next) {
            const TumStretch::AccelerometerSample& sample = m_log[m_next];
            ImuEventValues event;
            event.x = sample.value[0];
            event.y = sample.value[1];
            event.z = sample.value[2];
            event.deviceCode = 0;
            event.setTimestamp(sample.time, NAN);
            m_writer.writeAccelerometerEvent(event);
        }
    }

private:
    KV::BVRFileWriter& m_writer;
    AccelerometerLog m_log;
    size_t m_next = 0;
};

} // namespace

// Returns the number of frames written, or -1 with the reason in the report. The count leaves out
// refused frames.
int recordRgbdFrames(const std::string& path, const KV::Intrinsics& k,
                     const std::function<bool(RgbdFrame&)>& next, int codec, bool depthOnly,
                     const AccelerometerLog* accelerometer, RgbdRecordingReport* report,
                     const RecordingCheck& check)
{
    RgbdRecordingReport local;
    RgbdRecordingReport& said = report ? *report : local;
    // Clears what an earlier recording left in the caller's report.
    said = RgbdRecordingReport();
    KV::BVRFileWriter writer;
    KV::CaptureSessionSensorInfo sensor;
    sensor.setSerial("rgbd");
    if (!writer.startWritingWithCodec(path.c_str(), sensor, codec)) {
        said.failure = "cannot record into " + path + ": " + writer.streamWriter().failure();
        return -1;
    }
    const size_t pixels = size_t(k.width) * size_t(k.height);
    AccelerometerFeed feed(writer, accelerometer);
    // One object is reused for all calls, so any field that next does not set keeps the previous
    // frame's value.
    RgbdFrame frame;
    int set = 0;
    // index counts the frames pulled and set those written: if frame 1 of three is refused, frames
    // 0 and 2 become sets 0 and 1. Messages use index, so they match the source.
    for (int index = 0; next(frame); ++index) {
        if (frame.millimetres.size() != pixels || (!depthOnly && frame.bgr.size() != pixels * 3)) {
            said.failure = "frame " + std::to_string(index) + " has another size than " + std::to_string(k.width) +
                           " x " + std::to_string(k.height);
            writer.streamWriter().abandon();
            writer.finalizeWriting();
            return -1;
        }
        // A frame without a usable time would be played at no time (and would take every later
        // accelerometer reading before it).
        if (!std::isfinite(frame.time) || frame.time < 0) {
            // Only the first few are described, but all are counted: seven bad frames give five
            // messages and refused = 7.
            if (said.refusals.size() < kReportedRefusals) {
                char time[64];
                std::snprintf(time, sizeof(time), "%.6g", frame.time);
                said.refusals.push_back("frame " + std::to_string(index) + " is left out: its time (" + time +
                                        " s) is no capture time");
            }
            ++said.refused;
            continue;
        }
        // Readings go first so that those up to the frame's time precede it in the file.
        feed.writeUntil(frame.time);
        const KV::DepthFrame depth = depthFrame(k, frame.millimetres, frame.time, set);
        if (depthOnly) {
            writer.writeDepthFrame(depth);
        } else {
            const KV::ColorFrame visible = colorFrame(k, frame.bgr, frame.time, set);
            writer.writeSynchronizedFrames(nullptr, &depth, &visible, nullptr);
        }
        ++set;
        // No frame is dropped: the writer's backlog stays below its bound.
        writer.flushWritingQueue();
        while (writer.streamWriter().imageQueueSize() > KV::BVRFileWriter::kImageBacklog / 2)
            std::this_thread::yield();
    }
    // Writes the readings later than the last frame, which no frame time has released.
    feed.writeUntil(INFINITY);
    std::string why;
    // The check runs before finalizeWriting, while the recording can still be abandoned. Without
    // any written frame it is not called and the recording is abandoned as well.
    const bool keep = set > 0 && (!check || check(why));
    if (!keep)
        writer.streamWriter().abandon();
    writer.finalizeWriting();
    if (set > 0 && !keep) {
        said.failure = why;
        return -1;
    }
    // Asked after finalizeWriting, so a failure while finishing the file is reported too.
    if (writer.streamWriter().failed()) {
        said.failure = "the recording " + path + " could not be written: " + writer.streamWriter().failure();
        return -1;
    }
    return set;
}

} // namespace kvtest
