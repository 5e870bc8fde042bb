#include "kvtest/RgbdRecording.h"

#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/depth/DepthFrameThat.h"
#include "frames/kernels/ColorConversion.h"
#include "kvtest/SyntheticRecording.h"
#include "recording/BVRFileWriter.h"
#include "recording/BVRStreamWriter.h"

#include <thread>

namespace kvtest {

namespace {

// A colour camera whose frames go under packet 29 (kind 2 is the grey visible camera).
constexpr uint8_t kVisibleCameraKind = 1;

KV::DepthFrame depthFrame(const KV::Intrinsics& k, const std::vector<uint16_t>& mm, double time,
                          int set)
{
    const std::vector<float> millimetres(mm.begin(), mm.end());
    auto payload = kvtest::millimetreDepthPayload(k, time, millimetres.data());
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

} // namespace

int recordRgbdFrames(const std::string& path, const KV::Intrinsics& k,
                     const std::function<bool(RgbdFrame&)>& next, int codec, bool depthOnly)
{
    KV::BVRFileWriter writer;
    KV::CaptureSessionSensorInfo sensor;
    sensor.setSerial("rgbd");
    if (!writer.startWritingWithCodec(path.c_str(), sensor, codec))
        return -1;
    const size_t pixels = size_t(k.width) * size_t(k.height);
    RgbdFrame frame;
    int set = 0;
    while (next(frame)) {
        if (frame.millimetres.size() != pixels || (!depthOnly && frame.bgr.size() != pixels * 3)) {
            writer.finalizeWriting();
            return -1;
        }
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
    writer.finalizeWriting();
    return set;
}

} // namespace kvtest
