/*
 * Passes frames, IMU events and camera poses from the calling threads to the stream writer, as
 * blocks on one worker queue. A write call first registers as pending with beginCall, then, for
 * images, checks the times and the backlog, and at last queues a block that ends the pending call
 * and writes. One mutex guards the writing flag, the pending count and the drop and gap counters.
 * finalizeWriting clears the flag, waits for the pending count to reach zero and runs the end of
 * the file behind the queued blocks, after which a new recording may start.
 */
#include "recording/BVRFileWriter.h"

#include "base/Log.h"
#include "frames/codecs/VideoCodec.h"
#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/depth/DepthFrameThat.h"
#include "frames/infrared/InfraredFrameData.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace KV {

namespace {

// Times below this many seconds (any a clock gives) are shown with their decimals, others in
// exponent form, so that no time (1e300, say) makes a message hundreds of characters long.
constexpr double kLongestFixedSeconds = 1e12;

// A time or a span in seconds for a message, with `decimals` decimals when it is below
// kLongestFixedSeconds.
std::string secondsText(double seconds, int decimals)
{
    // With the 6 decimals used here the longest fixed text has a sign, 13 digits, a point and 6
    // decimals, 21 characters in all, so it fits. A NaN fails the comparison below and is printed
    // by the exponent branch.
    char text[48];
    if (std::fabs(seconds) < kLongestFixedSeconds)
        std::snprintf(text, sizeof(text), "%.*f", decimals, seconds);
    else
        std::snprintf(text, sizeof(text), "%.6g", seconds);
    return text;
}

// Translation and unit quaternion (x, y, z, w) of a column-major rigid transform; all NaN when
// the matrix holds a NaN.
void poseOfMatrix(const Matrix4& matrix, float out[7])
{
    const float* m = matrix.m;
    // One NaN anywhere, even in the bottom row that is not used below, turns all seven values to
    // NaN, so no partly valid pose comes out.
    for (int i = 0; i < 16; ++i)
        if (std::isnan(m[i])) {
            for (int k = 0; k < 7; ++k)
                out[k] = NAN;
            return;
        }
    // Element (r, c) is at 4 * c + r, which puts the translation, column 3, at 12, 13 and 14. The
    // sums and differences below are taken in double to keep digits that float would lose.
    auto at = [&](int r, int c) { return double(m[4 * c + r]); };
    out[0] = m[12];
    out[1] = m[13];
    out[2] = m[14];
    double x, y, z, w;
    const double trace = at(0, 0) + at(1, 1) + at(2, 2);
    // Each branch divides by a quaternion component that is large for its rotation, as dividing by
    // one near zero would magnify rounding errors. A positive trace makes s greater than 2: the
    // identity has trace 3, so s is 4, w is 1 and x, y and z are 0.
    if (trace > 0) {
        const double s = std::sqrt(trace + 1.0) * 2;
        w = 0.25 * s;
        x = (at(2, 1) - at(1, 2)) / s;
        y = (at(0, 2) - at(2, 0)) / s;
        z = (at(1, 0) - at(0, 1)) / s;
    } else if (at(0, 0) > at(1, 1) && at(0, 0) > at(2, 2)) {
        // A half turn about x has the diagonal 1, -1, -1 and trace -1, so it comes here: s is
        // sqrt(4) * 2 = 4, x is 1 and w is 0. The trace branch would have divided by zero.
        const double s = std::sqrt(1.0 + at(0, 0) - at(1, 1) - at(2, 2)) * 2;
        w = (at(2, 1) - at(1, 2)) / s;
        x = 0.25 * s;
        y = (at(0, 1) + at(1, 0)) / s;
        z = (at(0, 2) + at(2, 0)) / s;
    } else if (at(1, 1) > at(2, 2)) {
        const double s = std::sqrt(1.0 + at(1, 1) - at(0, 0) - at(2, 2)) * 2;
        w = (at(0, 2) - at(2, 0)) / s;
        x = (at(0, 1) + at(1, 0)) / s;
        y = 0.25 * s;
        z = (at(1, 2) + at(2, 1)) / s;
    } else {
        // Here the z entry of the diagonal is at least as large as the other two, ties included.
        const double s = std::sqrt(1.0 + at(2, 2) - at(0, 0) - at(1, 1)) * 2;
        w = (at(1, 0) - at(0, 1)) / s;
        x = (at(0, 2) + at(2, 0)) / s;
        y = (at(1, 2) + at(2, 1)) / s;
        z = 0.25 * s;
    }
    out[3] = float(x);
    out[4] = float(y);
    out[5] = float(z);
    out[6] = float(w);
}

// Gaps in the capture's colour frames said one by one; the rest are counted at the end.
constexpr int kReportedCaptureGaps = 5;

// NaN and the infinities fail the first test and negative times the second; zero is usable.
bool usableTime(double time) { return std::isfinite(time) && time >= 0; }

// Null for a null or invalid frame, which the write calls treat as an absent image. The shared
// pointer keeps the data alive for the queued block after the caller's frame has gone.
std::shared_ptr<DepthFrameData> payloadOf(const DepthFrame* frame)
{
    return frame && frame->that() && frame->isValid() ? frame->that()->payload : nullptr;
}

std::shared_ptr<InfraredFrameData> payloadOf(const InfraredFrame* frame)
{
    return frame && frame->that() && frame->isValid() ? frame->that()->payload : nullptr;
}

std::shared_ptr<ColorFrameData> payloadOf(const ColorFrame* frame)
{
    return frame && frame->that() && frame->isValid() ? frame->that()->payload : nullptr;
}

} // namespace

// The stream exists from here on, so isWriting and streamWriter can be called before a recording
// has started.
BVRFileWriter::BVRFileWriter() : m_stream(std::make_unique<BVRStreamWriter>()) {}

BVRFileWriter::~BVRFileWriter() { finalizeWriting(); }

bool BVRFileWriter::startWritingToFile(const std::string& path,
                                       const CaptureSessionSensorInfo& sensor, bool useH264)
{
    return startWritingWithCodec(path, sensor, useH264 ? kColorVideoH264 : 1);
}

bool BVRFileWriter::startWritingWithCodec(const std::string& path,
                                          const CaptureSessionSensorInfo& sensor, int32_t codec)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // finalizeWriting clears m_writing before the stream is finished, so the stream's own state is
    // checked too; otherwise a start in between could reopen a stream that is still in use.
    if (m_writing || m_stream->isOpen())
        return false;
    std::string why;
    // An encoder that is not available is refused before the file is created, so no file is left
    // behind for it.
    if (isColorVideoCodec(codec) && !ColorVideoEncoder::available(codec, &why)) {
        BV_LOG_ERROR("[BVRFileWriter] Cannot record %s colour: %s.", colorVideoCodecName(codec),
                     why.c_str());
        return false;
    }
    m_stream->setCodecMode(codec);
    if (!m_stream->open(path, MetadataDepthSensorInfo::forRecording(sensor.serial), {})) {
        BV_LOG_INFO("BVR path: %s", path.c_str());
        BV_LOG_ERROR("Unable to create and open file for BVR writing (Does the directory exist? "
                     "Is the file open elsewhere?)");
        return false;
    }
    // The queue is made only once the file is open, and m_writing is set last. A call that
    // beginCall lets in therefore finds both the queue and the open stream.
    m_writingQueue = std::make_unique<BlockWorker>("writingQueue");
    // NaN means that no colour frame has come yet, so the first one is not measured against the
    // end of an earlier recording.
    m_lastColorTimestamp = NAN;
    m_path = path;
    m_droppedImages = m_droppedAtLastColor = m_captureGaps = m_refusedFrames = 0;
    m_writing = true;
    BV_LOG_INFO("Writing BVR to %s", path.c_str());
    return true;
}

bool BVRFileWriter::isWriting() const
{
    // A failed stream reads as not writing here, yet m_writing stays true until finalizeWriting
    // runs, so a new recording is refused until then. The mutex is not recursive: do not call this
    // while holding it.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writing && !m_stream->failed();
}

// A true result must be paired with exactly one endCall, made by the queued block or by the check
// that turns the frame away. A missing one would leave finalizeWriting waiting for ever.
bool BVRFileWriter::beginCall()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_writing)
        return false;
    ++m_pendingCalls;
    return true;
}

void BVRFileWriter::endCall()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_pendingCalls;
    m_callsDone.notify_all();
}

// A false result has already ended the pending call, so the caller must just return. A backlog of
// 60 still passes and 61 does not. A dropped frame set counts as one drop, however many images it
// holds.
bool BVRFileWriter::acceptImage(const char* what)
{
    const int waiting = m_stream->imageQueueSize();
    if (waiting <= kImageBacklog)
        return true;
    BV_LOG_ERROR("[BVRFileWriter] The serializer is not going fast enough, dropping %s (image "
                 "queue size = %d)",
                 what, waiting);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_droppedImages;
    }
    endCall();
    return false;
}

// True means refused, with the pending call already ended. Only the first refusal of a recording
// is logged here; finalizeWriting reports the total when there were more, so a broken clock cannot
// flood the log.
bool BVRFileWriter::refuseUnusableTime(const char* what, double time)
{
    if (usableTime(time))
        return false;
    bool first;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        first = m_refusedFrames++ == 0;
    }
    if (first)
        BV_LOG_ERROR("[BVRFileWriter] Refused %s for %s: its time (%.6g s) is no capture time (not finite, or "
                     "negative).",
                     what, m_path.c_str(), time);
    endCall();
    return true;
}

void BVRFileWriter::writeCaptureSample(const CaptureSessionSample& sample)
{
    // This also stops samples after a failed file write, which beginCall alone would still let in.
    if (!isWriting())
        return;
    using Type = CaptureSessionSample::Type;
    switch (sample.type) {
    case Type::AccelerometerEvent: writeAccelerometerEvent(imuEventValues(sample.accelerometerEvent)); break;
    case Type::GyroscopeEvent: writeGyroscopeEvent(imuEventValues(sample.gyroscopeEvent)); break;
    case Type::InfraredFrame: writeInfraredFrame(sample.infraredFrame); break;
    case Type::DepthFrame: writeDepthFrame(sample.depthFrame); break;
    case Type::VisibleFrame: writeVisibleFrame(sample.visibleFrame); break;
    // External colour goes in as a set of one, so it gets a sync record and the gap check; a lone
    // visible frame gets neither.
    case Type::ExternalColorFrame:
        writeSynchronizedFrames(nullptr, nullptr, nullptr, &sample.externalColorFrame);
        break;
    case Type::SynchronizedFrames:
        // A set with multi-camera images is handed on as a multi-camera frame alone.
        if (sample.multiCameraColorFrame.getNumberOfCameras() > 0) {
            writeMultiCameraColorFrame(sample.multiCameraColorFrame);
            break;
        }
        writeSynchronizedFrames(sample.infraredFrame.isValid() ? &sample.infraredFrame : nullptr,
                                sample.depthFrame.isValid() ? &sample.depthFrame : nullptr,
                                sample.visibleFrame.isValid() ? &sample.visibleFrame : nullptr,
                                sample.externalColorFrame.isValid() ? &sample.externalColorFrame : nullptr);
        break;
    case Type::MultiCameraColorFrame: writeMultiCameraColorFrame(sample.multiCameraColorFrame); break;
    default:
        // A sample of private type 0 carries both IMU events, and the gyroscope one is queued
        // first. Other unlisted types are ignored.
        if (samplePrivate(sample).sampleType == 0) {
            writeGyroscopeEvent(imuEventValues(samplePrivate(sample).gyroscopeEvent));
            writeAccelerometerEvent(imuEventValues(samplePrivate(sample).accelerometerEvent));
        }
        break;
    }
}

void BVRFileWriter::writeAccelerometerEvent(const ImuEventValues& event)
{
    if (!beginCall())
        return;
    m_writingQueue->async([this, event] {
        // Ending the call before the write is enough: finalizeWriting queues the end of the file
        // behind this block, so the stream stays open until the write below is done.
        endCall();
        m_stream->writeImuEvent(BVRPacketId::AccelRate, event);
    });
}

void BVRFileWriter::writeGyroscopeEvent(const ImuEventValues& event)
{
    if (!beginCall())
        return;
    m_writingQueue->async([this, event] {
        endCall();
        m_stream->writeImuEvent(BVRPacketId::GyroRate, event);
    });
}

void BVRFileWriter::writeDepthFrame(const DepthFrame& frame)
{
    if (!beginCall())
        return;
    auto payload = payloadOf(&frame);
    // The order matters, as each check ends the pending call when it fails: the short circuit
    // makes sure that only one of them does. A frame without a payload skips the time check, and
    // its block then only ends the call.
    if ((payload && refuseUnusableTime("a depth frame", payload->metadata.recordedTimestamp)) ||
        !acceptImage("a depth frame"))
        return;
    m_writingQueue->async([this, payload] {
        endCall();
        if (payload)
            m_stream->writeDepthFrame(*payload);
    });
}

void BVRFileWriter::writeInfraredFrame(const InfraredFrame& frame)
{
    if (!beginCall())
        return;
    auto payload = payloadOf(&frame);
    if ((payload && refuseUnusableTime("an infrared frame", payload->metadata.timestamp)) ||
        !acceptImage("an infrared frame"))
        return;
    m_writingQueue->async([this, payload] {
        endCall();
        if (payload)
            m_stream->writeInfraredFrame(*payload);
    });
}

void BVRFileWriter::writeVisibleFrame(const ColorFrame& frame)
{
    if (!beginCall())
        return;
    auto payload = payloadOf(&frame);
    if ((payload && refuseUnusableTime("a visible frame", payload->metadata.timestamp)) ||
        !acceptImage("a visible frame"))
        return;
    m_writingQueue->async([this, payload] {
        endCall();
        if (payload)
            m_stream->writeColorFrame(*payload);
    });
}

void BVRFileWriter::writeColorFrame(const ColorFrame& frame)
{
    writeSynchronizedFrames(nullptr, nullptr, nullptr, &frame);
}

void BVRFileWriter::writeSynchronizedFrames(const InfraredFrame* infrared, const DepthFrame* depth,
                                            const ColorFrame* visible, const ColorFrame* color)
{
    if (!beginCall())
        return;
    auto depthPayload = payloadOf(depth);
    auto infraredPayload = payloadOf(infrared);
    auto visiblePayload = payloadOf(visible);
    auto colorPayload = payloadOf(color);
    // The first unusable time turns away the whole set, so no set is written with some of its
    // images missing for that reason.
    if ((depthPayload && refuseUnusableTime("a frame set's depth frame", depthPayload->metadata.recordedTimestamp)) ||
        (infraredPayload && refuseUnusableTime("a frame set's infrared frame", infraredPayload->metadata.timestamp)) ||
        (visiblePayload && refuseUnusableTime("a frame set's visible frame", visiblePayload->metadata.timestamp)) ||
        (colorPayload && refuseUnusableTime("a frame set's colour frame", colorPayload->metadata.timestamp)) ||
        !acceptImage("a depth/color pair"))
        return;
    // The visible frame's time wins over the external colour frame's. NaN is left only for a set
    // with neither, because NaN times were refused above, and such a set leaves the gap state
    // untouched.
    const double t = visiblePayload ? visiblePayload->metadata.timestamp
                     : colorPayload ? colorPayload->metadata.timestamp
                                    : NAN;
    if (!std::isnan(t)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Refused and dropped sets do not get this far, so the span runs from the last accepted
        // colour. With colour at 1.000 s, a set dropped at 1.033 s and the next at 1.066 s, the
        // span is 0.066 s and the drop count has changed, so the recorder is named as the likely
        // cause. Times that run backwards give a negative span and no warning.
        if (!std::isnan(m_lastColorTimestamp) && t - m_lastColorTimestamp > 0.05) {
            if (m_droppedImages != m_droppedAtLastColor) {
                BV_LOG_WARNING("[BVRFileWriter] Warning: we've probably dropped a color frame during "
                               "capture or during BVR recording.");
            } else if (++m_captureGaps <= kReportedCaptureGaps) {
                // The recorder dropped nothing since the frame before: the gap was in what it was given.
                BV_LOG_WARNING("[BVRFileWriter] The colour frame at %s s comes %s s after the one before: a "
                               "frame is missing from the capture (the recorder dropped none).",
                               secondsText(t, 6).c_str(), secondsText(t - m_lastColorTimestamp, 3).c_str());
            }
        }
        m_lastColorTimestamp = t;
        m_droppedAtLastColor = m_droppedImages;
    }
    // The block copies the shared pointers, not the images, so the caller's frames may go away
    // before it runs.
    m_writingQueue->async([=] {
        endCall();
        if (!depthPayload && !infraredPayload && !visiblePayload && !colorPayload)
            return;
        FrameSyncRecord sync;
        sync.timestamp = NAN;
        // The set takes its id and time from the first image present in the order depth, infrared,
        // external colour, visible.
        if (depthPayload) {
            sync.syncId = depthPayload->metadata.syncId;
            sync.timestamp = depthPayload->metadata.recordedTimestamp;
        } else if (infraredPayload) {
            sync.syncId = infraredSyncId(infraredPayload->metadata);
            sync.timestamp = infraredPayload->metadata.timestamp;
        } else if (colorPayload) {
            sync.syncId = colorPayload->metadata.frameValue;
            sync.timestamp = colorPayload->metadata.timestamp;
        } else {
            sync.syncId = visiblePayload->metadata.frameValue;
            sync.timestamp = visiblePayload->metadata.timestamp;
        }
        if (depthPayload)
            sync.setHasDepth();
        if (colorPayload)
            sync.setHasColor();
        if (infraredPayload)
            sync.setHasInfrared();
        if (visiblePayload)
            sync.setHasVisible();
        // The record goes ahead of the images it announces. With a negative id it is left out, but
        // the images are still stamped and written.
        if (sync.syncId >= 0)
            m_stream->writeFrameSync(sync);
        // The set's sync id is stamped into the shared payloads.
        auto stampColor = [&](const std::shared_ptr<ColorFrameData>& payload) {
            // With depth id 41 and a colour frameValue of 97, the colour is written as 41, so that
            // it matches the sync record.
            ImageMetadata m = payload->metadata;
            m.frameValue = sync.syncId;
            payload->setMetadata(m);
            m_stream->writeColorFrame(*payload);
        };
        if (colorPayload)
            stampColor(colorPayload);
        if (depthPayload) {
            depthPayload->metadata.syncId = sync.syncId;
            m_stream->writeDepthFrame(*depthPayload);
        }
        if (infraredPayload) {
            setInfraredSyncId(infraredPayload->metadata, sync.syncId);
            m_stream->writeInfraredFrame(*infraredPayload);
        }
        if (visiblePayload)
            stampColor(visiblePayload);
    });
}

void BVRFileWriter::writeCameraPose(const Matrix4& pose, double timestamp, int frameOfReference)
{
    if (!beginCall())
        return;
    // The file numbers the frames of reference differently from the public values: 1 is stored as
    // 2 and 2 as 1, while values outside 0 to 2 become 255.
    const int32_t code = frameOfReference == 0   ? 0
                         : frameOfReference == 1 ? 2
                         : frameOfReference == 2 ? 1
                                                 : 255;
    CameraPoseRecord record;
    float values[7];
    // The conversion runs on the calling thread and the block holds its own copy of the record. A
    // matrix with a NaN is still recorded, as seven NaNs.
    poseOfMatrix(pose, values);
    record.set(timestamp, values, code, 0);
    m_writingQueue->async([this, record] {
        endCall();
        m_stream->writeCameraPose(record);
    });
}

void BVRFileWriter::flushWritingQueue()
{
    // There is no queue before the first start or after finalising, and then there is nothing to
    // wait for. Packets already handed to the stream writer may still be waiting there when this
    // returns.
    if (m_writingQueue)
        m_writingQueue->drain();
}

void BVRFileWriter::finalizeWriting()
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_writing)
            return;
        // Cleared first, so that beginCall lets nobody else in and the pending count can only
        // fall. The wait releases the mutex, which endCall needs. A second caller returns at the
        // test above, perhaps before the file is closed.
        m_writing = false;
        // Calls already past the writing check finish queueing their blocks.
        m_callsDone.wait(lock, [&] { return m_pendingCalls == 0; });
    }
    // Runs behind the blocks already queued and waits for the result, without holding the mutex.
    // The queue may be destroyed only after that.
    m_writingQueue->sync([this] { m_stream->finish(); });
    m_writingQueue.reset();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_captureGaps > 0)
        BV_LOG_WARNING("[BVRFileWriter] %s: %d colour frames came more than 0.05 s after the one before them in "
                       "the capture; the recorder dropped %d image frames.",
                       m_path.c_str(), m_captureGaps, m_droppedImages);
    // A single refusal was already logged when it happened, so the total is given only from two
    // on.
    if (m_refusedFrames > 1)
        BV_LOG_ERROR("[BVRFileWriter] %s: %d frames were refused for their times.", m_path.c_str(), m_refusedFrames);
}

} // namespace KV
