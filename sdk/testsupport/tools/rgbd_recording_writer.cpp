// Records RGB-D frames given by a client program through the recording writer, as a capture
// session with a depth camera and a visible colour camera registered to it would record them:
// each frame as a synchronized set of a millimetre depth frame and a visible colour frame (packet
// 29, colour kind 1), for programs that use the library only through its shared library.
// Usage: <frames file> <path> [--codec <0 H.264 | 1 JPEG | 3 H.265>] [--depth-only]
//   frames file: int32 width and height, float32 fx, fy, cx, cy (both cameras), then per frame a
//                float64 timestamp (seconds), width × height uint16 millimetres (0: no depth) and
//                width × height × 3 bytes of colour in the order blue, green, red
//   --depth-only records the depth frames alone
// Prints the number of frames recorded and exits 0 on success.

#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/depth/DepthFrameThat.h"
#include "frames/kernels/ColorConversion.h"
#include "recording/BVRFileWriter.h"
#include "kvtest/SyntheticRecording.h"
#include "recording/BVRStreamWriter.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int32_t kMaxSide = 4096;
// A colour camera whose frames go under packet 29 (kind 2 is the grey visible camera).
constexpr uint8_t kVisibleCameraKind = 1;

template <class T>
bool get(std::ifstream& in, T& value)
{
    return bool(in.read(reinterpret_cast<char*>(&value), sizeof(T)));
}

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

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <frames file> <path> [--codec <n>] [--depth-only]\n",
                     argv[0]);
        return 2;
    }
    int codec = 1;
    bool depthOnly = false;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--codec" && i + 1 < argc) {
            codec = std::atoi(argv[++i]);
        } else if (arg == "--depth-only") {
            depthOnly = true;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    std::ifstream in(argv[1], std::ios::binary);
    int32_t width = 0, height = 0;
    float fx = 0, fy = 0, cx = 0, cy = 0;
    if (!get(in, width) || !get(in, height) || !get(in, fx) || !get(in, fy) || !get(in, cx) ||
        !get(in, cy) || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
        std::fprintf(stderr, "%s: not a frames file\n", argv[1]);
        return 2;
    }
    const KV::Intrinsics k(width, height, fx, fy, cx, cy, 0, 0, 0, 0, 0);

    KV::BVRFileWriter writer;
    KV::CaptureSessionSensorInfo sensor;
    sensor.setSerial("rgbd");
    if (!writer.startWritingWithCodec(argv[2], sensor, codec))
        return 1;
    const size_t pixels = size_t(width) * size_t(height);
    std::vector<uint16_t> mm(pixels);
    std::vector<uint8_t> bgr(pixels * 3);
    int set = 0;
    double time = 0;
    while (get(in, time) && in.read(reinterpret_cast<char*>(mm.data()), std::streamsize(2 * pixels)) &&
           in.read(reinterpret_cast<char*>(bgr.data()), std::streamsize(bgr.size()))) {
        const KV::DepthFrame depth = depthFrame(k, mm, time, set);
        if (depthOnly) {
            writer.writeDepthFrame(depth);
        } else {
            const KV::ColorFrame visible = colorFrame(k, bgr, time, set);
            writer.writeSynchronizedFrames(nullptr, &depth, &visible, nullptr);
        }
        ++set;
        // No frame is dropped: the writer's backlog stays below its bound.
        writer.flushWritingQueue();
        while (writer.streamWriter().imageQueueSize() > KV::BVRFileWriter::kImageBacklog / 2)
            std::this_thread::yield();
    }
    writer.finalizeWriting();
    std::printf("%d\n", set);
    return set > 0 ? 0 : 1;
}
