/*
 * Produces a recording whose contents a test can predict: pixel values are simple functions of the
 * set number, the position and the camera. recordSyntheticSession steps through IMU ticks, writes
 * a gyroscope and an accelerometer sample at each, and adds a frame set with a camera pose
 * whenever the next one is due. Depth comes either as given millimetres, stored directly, or as
 * raw sensor values in a DepthKind, from which prepareMillimeters derives them once the metadata
 * and raw values are in place. The frames of one set share its time.
 */
#include "kvtest/SyntheticRecording.h"

#include "frames/color/ColorFrameThat.h"
#include "frames/color/MultiCameraColorFrameThat.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/depth/DepthFrameThat.h"
#include "frames/depth/DepthKinds.h"
#include "frames/infrared/InfraredFrameData.h"
#include "recording/BVRFileWriter.h"

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

namespace kvtest {

// Set 2 at x = 10, y = 5 gives 800 + 4 + 10 + 15 = 829 mm. The different steps for x and y make
// swapped axes show up.
float syntheticDepth(int set, int x, int y) { return float(800 + 2 * set + x + 3 * y); }

unsigned short syntheticInfrared(int set, int x, int y)
{
    // The mask keeps ten bits, 0 to 1023: set 10 at x = 100, y = 50 sums to 1660 and gives 636.
    return static_cast<unsigned short>((set * 31 + x * 7 + y * 13) & 0x3FF);
}

unsigned char syntheticMultiCameraLuma(int set, int camera)
{
    // Repeats after 100 sets. Camera 0 runs from 30 to 129, camera 1 from 90 to 189 and camera 2
    // from 150 to 249; higher cameras can pass 255 and wrap.
    return static_cast<unsigned char>(30 + (set % 100) + 60 * camera);
}

float syntheticMultiCameraBaseline(int camera) { return 0.064f * float(camera); }

namespace {

// A focal length equal to the width gives every image size the same horizontal field of view,
// about 53 degrees, with the centre in the middle of the image.
KV::Intrinsics pinhole(int width, int height)
{
    return KV::Intrinsics(width, height, float(width), float(width), width / 2.0f, height / 2.0f, 0,
                          0, 0, 0, 0);
}

std::shared_ptr<DepthFrameData> millimetrePayload(const SyntheticSessionOptions& o, int set,
                                                  double time)
{
    std::vector<float> millimetres;
    for (int y = 0; y < o.depthHeight; ++y)
        for (int x = 0; x < o.depthWidth; ++x)
            millimetres.push_back(syntheticDepth(set, x, y));
    return millimetreDepthPayload(pinhole(o.depthWidth, o.depthHeight), time, millimetres.data());
}

// The stereo frame is 320 × 240 whatever depth size the options ask for; the other kinds follow
// the options.
std::unique_ptr<DepthKind> stereoKind(int set, double time)
{
    auto kind = std::make_unique<StereoDisparityDepthKind>();
    StereoCalibration& c = kind->primary.calibration;
    c.depthIntrinsics = KV::Intrinsics(320, 240, 250, 250, 160, 120, 0, 0, 0, 0, 0);
    c.leftIntrinsics = c.depthIntrinsics;
    c.rightIntrinsics = c.depthIntrinsics;
    c.block[1] = 80;
    c.block[3] = 0;
    c.disparityOffsetA = 0;
    c.disparityOffsetB = 0;
    c.timestamp = time;
    c.exposureDuration = 0.004;
    // Seven values laid out like the camera pose in multiCameraFrame: the x offset first, 1 last
    // and zeros between.
    for (int i = 0; i < 7; ++i)
        c.extrinsicsReference0[i] = c.extrinsicsReference2[i] =
            i == 6 ? 1.0f : (i == 0 ? 0.025f : 0.0f);
    kind->primary.allocate(320, 240);
    // Diagonals where x + y + set is a multiple of 50 are invalid. Elsewhere blocks of 8 × 8
    // pixels take one of 16 levels, 16 apart, from 0x200F to 0x20FF: x = 16, y = 8 in set 0 is
    // level 3, 0x203F.
    for (int32_t y = 0; y < 240; ++y)
        for (int32_t x = 0; x < 320; ++x)
            kind->primary.row(y)[x] = (x + y + set) % 50 == 0
                                          ? kInvalidDisparity
                                          : uint16_t(0x200F + ((x / 8 + y / 8 + set) % 16) * 16);
    return kind;
}

std::unique_ptr<DepthKind> compactKind(const SyntheticSessionOptions& o, int set, double time)
{
    auto kind = std::make_unique<CompactShiftDepthKind>();
    kind->intrinsics = pinhole(o.depthWidth, o.depthHeight);
    kind->model = {6.5f, 90.0f, 0.078f};
    kind->timestamp = time;
    kind->secondTime = time;
    for (float& v : kind->extrinsics)
        v = 0;
    kind->raw.allocate(o.depthWidth, o.depthHeight);
    // Column 7 is 0 in every row, the rest lies between 600 and 899. The set number shifts the
    // pattern by one pixel, so neighbouring sets differ.
    for (int32_t y = 0; y < o.depthHeight; ++y)
        for (int32_t x = 0; x < o.depthWidth; ++x)
            kind->raw.row(y)[x] = uint16_t(x == 7 ? 0 : 600 + (x + y + set) % 300);
    return kind;
}

std::unique_ptr<DepthKind> lidarKind(const SyntheticSessionOptions& o, int set, double time)
{
    auto kind = std::make_unique<bv::AppleLiDARRawDepth>();
    kind->intrinsics = pinhole(o.depthWidth, o.depthHeight);
    kind->model = {6.5f, 90.0f, 0.078f};
    kind->timestamp = time;
    kind->secondTime = time;
    kind->raw.allocate(o.depthWidth, o.depthHeight);
    kind->confidencePlane = std::make_shared<CameraImage>();
    kind->confidencePlane->allocate8bit(o.depthWidth, o.depthHeight);
    for (int32_t y = 0; y < o.depthHeight; ++y)
        for (int32_t x = 0; x < o.depthWidth; ++x) {
            // Column 3 is 0; elsewhere x = 10, y = 5 in set 2 gives 400 + 100 + 5 + 2 = 507.
            kind->raw.row(y)[x] = uint16_t(x == 3 ? 0 : 400 + 10 * x + y + set);
            // Addressed through the plane's stride, as its rows may be longer than the image is
            // wide. The confidence cycles through 0 to 3 along x and y.
            kind->confidencePlane->pixels.data()[y * kind->confidencePlane->stride + x] =
                uint8_t((x + y) % 4);
        }
    return kind;
}

// Wraps a filled kind in a payload. The kind has to export its metadata before it is moved into
// the payload, and the millimetres come last because they are derived from it.
std::shared_ptr<DepthFrameData> rawPayload(std::unique_ptr<DepthKind> kind, uint8_t source,
                                           double time)
{
    auto payload = std::make_shared<DepthFrameData>();
    payload->metadata.depthSource = source;
    kind->exportMetadata(payload->metadata);
    if (payload->metadata.intrinsics.isValid())
        payload->metadata.recordedIntrinsics = payload->metadata.intrinsics;
    // Set once more because exportMetadata writes to the same metadata; the source and the times
    // given by the caller are the ones that stay.
    payload->metadata.depthSource = source;
    payload->metadata.recordedTimestamp = time;
    payload->metadata.timestamp = time;
    payload->kind = std::move(kind);
    // A live frame has its millimetres once a client asked for them.
    payload->prepareMillimeters();
    return payload;
}

KV::DepthFrame depthFrame(const SyntheticSessionOptions& o, int set, double time)
{
    auto payload = syntheticDepthPayload(o, syntheticDepthKindOfSet(o, set), set, time);
    // The set number also goes into the infrared frame as its sync id, which ties the two images
    // of a set together.
    payload->metadata.syncId = set;
    return KV::DepthFrame(new KV::DepthFrame::That(std::move(payload)));
}

KV::InfraredFrame infraredFrame(const SyntheticSessionOptions& o, int set, double time)
{
    auto payload = std::make_shared<InfraredFrameData>();
    payload->metadata.setIntrinsics(pinhole(o.infraredWidth, o.infraredHeight));
    payload->metadata.timestamp = time;
    payload->metadata.timingKind = 0;
    setInfraredShiftModel(payload->metadata, ShiftModel{6.5f, 90.f, 0.078f});
    setInfraredSyncId(payload->metadata, set);
    // Two bytes per pixel. The loop below writes the rows as 16-bit values packed without gaps.
    payload->image.allocate(o.infraredWidth, o.infraredHeight, 2);
    auto* pixels = reinterpret_cast<uint16_t*>(payload->image.pixels.data());
    for (int y = 0; y < o.infraredHeight; ++y)
        for (int x = 0; x < o.infraredWidth; ++x)
            pixels[y * o.infraredWidth + x] = syntheticInfrared(set, x, y);
    return KV::InfraredFrame(new KV::InfraredFrame::That(std::move(payload)));
}

KV::ColorFrame colorFrame(int width, int height, uint8_t kind, int set, double time, int model)
{
    auto payload = ColorFrameData::create();
    payload->allocatePlanes(width, height);
    // Uniform luma of 40 to 189, repeating after 150 sets; chroma 128 is neutral, so the image is
    // grey. A set of -1 gives 40 - 1 = 39.
    std::memset(payload->planes->luma.pixels.data(), 40 + (set % 150),
                payload->planes->luma.pixels.size());
    std::memset(payload->planes->chroma.pixels.data(), 128, payload->planes->chroma.pixels.size());
    ImageMetadata m;
    m.intrinsics = pinhole(width, height);
    m.cameraKind = kind;
    m.timestamp = time;
    m.frameValue = set;
    m.deviceModelIndex = model;
    payload->setMetadata(m);
    return KV::ColorFrame(new KV::ColorFrame::That(std::move(payload)));
}

// Uniform grey cameras of a multi-camera rig (colour kind 6), each offset along x.
KV::MultiCameraColorFrame multiCameraFrame(const SyntheticSessionOptions& o, int set, double time)
{
    auto frame = std::make_shared<bv::MultiCameraColorFrame>();
    // The cameras of a set differ only in luma and x position, so a mix-up of cameras shows in
    // both: in set 0, camera 1 has luma 90 and x = 0.064.
    for (int c = 0; c < o.multiCameraCount; ++c) {
        auto payload = ColorFrameData::create();
        payload->allocatePlanes(o.multiCameraWidth, o.multiCameraHeight);
        std::memset(payload->planes->luma.pixels.data(), syntheticMultiCameraLuma(set, c),
                    payload->planes->luma.pixels.size());
        std::memset(payload->planes->chroma.pixels.data(), 128,
                    payload->planes->chroma.pixels.size());
        ImageMetadata m;
        m.intrinsics = pinhole(o.multiCameraWidth, o.multiCameraHeight);
        m.cameraKind = 6;
        m.timestamp = time;
        m.arrivalTimestamp = time;
        m.frameValue = set;
        const float pose[7] = {syntheticMultiCameraBaseline(c), 0, 0, 0, 0, 0, 1};
        std::memcpy(m.cameraPose, pose, sizeof(pose));
        payload->setMetadata(m);
        frame->addCamera(payload);
    }
    return KV::MultiCameraColorFrame(new KV::MultiCameraColorFrame::That(std::move(frame)));
}

} // namespace

// Reads k.width × k.height floats row by row and copies them, so the caller's buffer need not
// outlive the call.
std::shared_ptr<DepthFrameData> millimetreDepthPayload(const KV::Intrinsics& k, double time,
                                                       const float* millimetres)
{
    auto payload = std::make_shared<DepthFrameData>();
    payload->metadata.recordedIntrinsics = k;
    payload->metadata.intrinsics = k;
    payload->metadata.recordedTimestamp = time;
    payload->metadata.timestamp = time;
    // Millimetres as they are: a frame without a source reads back as a sensor's shift frame,
    // which is not valid without the sensor's shift model.
    payload->metadata.depthSource = kDepthSourcePlain;
    payload->millimeterImage.allocate(k.width, k.height);
    payload->shiftImage.allocate(k.width, k.height);
    for (int32_t y = 0; y < k.height; ++y)
        for (int32_t x = 0; x < k.width; ++x) {
            const float value = millimetres[size_t(y) * size_t(k.width) + size_t(x)];
            // Zero, negative and NaN input all fail the comparison and are stored as NaN, no
            // depth. The shift image has the same size but holds NaN throughout, since no shifts
            // lie behind these millimetres.
            payload->millimeterImage.row(y)[x] = value > 0 ? value : NAN;
            payload->shiftImage.row(y)[x] = NAN;
        }
    payload->hasStoredMillimeterImage = true;
    return payload;
}

SyntheticDepthKind syntheticDepthKindOfSet(const SyntheticSessionOptions& o, int set)
{
    // With everyDepthKind the sets go through the kinds in turn and start again after
    // kSyntheticDepthKindCount sets. The cast needs enumerators that run from 0 without a gap.
    return o.everyDepthKind ? SyntheticDepthKind(set % kSyntheticDepthKindCount) : o.depthKind;
}

std::shared_ptr<DepthFrameData> syntheticDepthPayload(const SyntheticSessionOptions& o,
                                                      SyntheticDepthKind kind, int set,
                                                      double time)
{
    switch (kind) {
    case SyntheticDepthKind::Shift: {
        auto payload = std::make_shared<DepthFrameData>();
        payload->resetToShiftFrame(o.depthWidth, o.depthHeight, time);
        // The cast relies on resetToShiftFrame having just given the payload a ShiftDepthKind.
        auto& shift = static_cast<ShiftDepthKind&>(*payload->kind);
        for (int32_t y = 0; y < shift.raw.height; ++y)
            for (int32_t x = 0; x < shift.raw.width; ++x)
                shift.raw.row(y)[x] = uint16_t(x == 5 ? 2047 : 800 + (x + 2 * y + set) % 150);
        shift.exportMetadata(payload->metadata);
        payload->metadata.recordedTimestamp = time;
        payload->prepareMillimeters();
        return payload;
    }
    case SyntheticDepthKind::Stereo: return rawPayload(stereoKind(set, time), 1, time);
    case SyntheticDepthKind::CompactShift: return rawPayload(compactKind(o, set, time), 4, time);
    case SyntheticDepthKind::LiDAR: return rawPayload(lidarKind(o, set, time), 5, time);
    // Leaves the switch for the return below it, the one path that stores millimetres without raw
    // sensor values.
    case SyntheticDepthKind::Millimetres: break;
    }
    return millimetrePayload(o, set, time);
}

bool recordSyntheticSession(const std::string& path, const SyntheticSessionOptions& o,
                            SyntheticSessionCounts* counts)
{
    KV::BVRFileWriter writer;
    KV::CaptureSessionSensorInfo sensor;
    sensor.setSerial("synthetic");
    // A failed start returns before anything is made and leaves counts untouched.
    if (!writer.startWritingWithCodec(path, sensor, o.colorCodec))
        return false;
    SyntheticSessionCounts made;
    const int imuTicks = int(std::lround(o.seconds * kSyntheticImuRate));
    const int setCount = int(std::lround(o.seconds * kSyntheticFrameRate));
    int set = 0;
    for (int tick = 0; tick < imuTicks; ++tick) {
        const double t = o.startTime + tick / kSyntheticImuRate;
        ImuEventValues gyro;
        // The x rate grows by 0.01 per tick, as the accelerometer's z does by 0.001, so a sample
        // read back tells which tick it came from.
        gyro.x = 0.01 * tick;
        gyro.y = -0.02;
        gyro.z = 0.5;
        gyro.deviceCode = 0;
        gyro.setTimestamp(t, NAN);
        // Copied after setTimestamp, so that both samples of a tick carry the same time and device
        // code.
        ImuEventValues accel = gyro;
        accel.x = 0;
        accel.y = -9.81;
        accel.z = 0.001 * tick;
        writer.writeGyroscopeEvent(gyro);
        writer.writeAccelerometerEvent(accel);
        ++made.imuSamples;
        // The set whose time the IMU clock has reached.
        if (set < setCount && set * kSyntheticImuRate <= tick * kSyntheticFrameRate) {
            // The frames carry the set's own time, which may lie a little before the tick that
            // writes them.
            const double ft = o.startTime + set / kSyntheticFrameRate;
            const KV::DepthFrame depth = depthFrame(o, set, ft);
            const KV::InfraredFrame infrared = infraredFrame(o, set, ft);
            const KV::ColorFrame visible =
                colorFrame(o.colorWidth, o.colorHeight, 2, set, ft, o.deviceModel);
            writer.writeSynchronizedFrames(&infrared, &depth, &visible, nullptr);
            // The set number -1 makes this image the same uniform grey, luma 39, in every set;
            // only its time changes.
            writer.writeColorFrame(colorFrame(o.iosWidth, o.iosHeight, 0, -1, ft, o.deviceModel));
            if (o.multiCameraCount > 0)
                KV::writeMultiCameraColorFrame(&writer, multiCameraFrame(o, set, ft));
            KV::Matrix4 pose;
            for (float& v : pose.m)
                v = 0;
            pose.m[0] = pose.m[5] = pose.m[10] = pose.m[15] = 1;
            // The identity, with the translation in the last column of a column-major matrix: the
            // camera moves 1 cm along x per set, to x = 0.1 at set 10.
            pose.m[12] = float(0.01 * set);
            writer.writeCameraPose(pose, ft, 0);
            ++made.frameSets;
            ++made.poses;
            ++set;
            // Keep the backlog below the drop bound: a synthetic session has no real-time clock.
            writer.flushWritingQueue();
            // Ends only as the writer works off its queue elsewhere, which is why the loop yields.
            // Waiting for half the bound leaves the other half to the next set's images.
            while (writer.streamWriter().imageQueueSize() > KV::BVRFileWriter::kImageBacklog / 2)
                std::this_thread::yield();
        }
    }
    writer.finalizeWriting();
    // The counts are what was handed to the writer, tallied here and not read back from the file.
    // A caller that does not need them passes null.
    if (counts)
        *counts = made;
    return true;
}

} // namespace kvtest
