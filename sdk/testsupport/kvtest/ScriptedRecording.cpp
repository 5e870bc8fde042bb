#include "kvtest/ScriptedRecording.h"

#include "frames/color/ColorFrameData.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/infrared/InfraredFrameData.h"
#include "recording/BVRStreamWriter.h"

#include <cstring>

namespace kvtest {

namespace {

constexpr int kDepthWidth = 8;
constexpr int kDepthHeight = 6;
constexpr int kColorWidth = 16;
constexpr int kColorHeight = 12;

KV::Intrinsics pinhole(int width, int height)
{
    return KV::Intrinsics(width, height, float(width), float(width), width / 2.0f, height / 2.0f, 0,
                          0, 0, 0, 0);
}

void writeEvent(BVRStreamWriter& writer, const ScriptedEvent& e)
{
    switch (e.kind) {
    case ScriptedKind::Gyro:
    case ScriptedKind::Accel: {
        ImuEventValues v;
        v.x = e.value;
        v.y = 0;
        v.z = 0;
        v.deviceCode = 0;
        v.setTimestamp(e.timestamp, NAN);
        writer.writeImuEvent(e.kind == ScriptedKind::Gyro ? BVRPacketId::GyroRate : BVRPacketId::AccelRate, v);
        break;
    }
    case ScriptedKind::DeviceMotion: {
        uint8_t record[144] = {};
        const double value = e.value;
        std::memcpy(record, &value, sizeof value);
        std::memcpy(record + 136, &e.timestamp, sizeof e.timestamp);
        writer.writeDeviceMotion(record);
        break;
    }
    case ScriptedKind::CameraPose: {
        CameraPoseRecord pose;
        const float values[7] = {float(e.value), 0, 0, 0, 0, 0, 1};
        pose.set(e.timestamp, values, 1, 0);
        writer.writeCameraPose(pose);
        break;
    }
    case ScriptedKind::Depth: {
        DepthFrameData frame;
        frame.metadata.recordedIntrinsics = pinhole(kDepthWidth, kDepthHeight);
        frame.metadata.intrinsics = frame.metadata.recordedIntrinsics;
        frame.metadata.recordedTimestamp = e.timestamp;
        frame.metadata.timestamp = e.timestamp;
        frame.millimeterImage.allocate(kDepthWidth, kDepthHeight);
        frame.shiftImage.allocate(kDepthWidth, kDepthHeight);
        for (int y = 0; y < kDepthHeight; ++y)
            for (int x = 0; x < kDepthWidth; ++x) {
                frame.millimeterImage.row(y)[x] = float(1000 + e.value);
                frame.shiftImage.row(y)[x] = NAN;
            }
        frame.hasStoredMillimeterImage = true;
        writer.writeDepthFrame(frame);
        break;
    }
    case ScriptedKind::Infrared: {
        InfraredFrameData frame;
        frame.metadata.setIntrinsics(pinhole(kDepthWidth, kDepthHeight));
        frame.metadata.timestamp = e.timestamp;
        frame.metadata.timingKind = 0;
        frame.image.allocate(kDepthWidth, kDepthHeight, 2);
        auto* pixels = reinterpret_cast<uint16_t*>(frame.image.pixels.data());
        for (int i = 0; i < kDepthWidth * kDepthHeight; ++i)
            pixels[i] = uint16_t(e.value & 0x3FF);
        writer.writeInfraredFrame(frame);
        break;
    }
    case ScriptedKind::Visible:
    case ScriptedKind::IOSColor: {
        auto frame = ColorFrameData::create();
        frame->allocatePlanes(kColorWidth, kColorHeight);
        std::memset(frame->planes->luma.pixels.data(), e.value & 0xFF, frame->planes->luma.pixels.size());
        std::memset(frame->planes->chroma.pixels.data(), 128, frame->planes->chroma.pixels.size());
        ImageMetadata m;
        m.intrinsics = pinhole(kColorWidth, kColorHeight);
        m.cameraKind = e.kind == ScriptedKind::Visible ? 2 : 0;
        m.timestamp = e.timestamp;
        frame->setMetadata(m);
        writer.writeColorFrame(*frame);
        break;
    }
    }
}

} // namespace

bool writeScriptedRecording(const std::string& path, const std::vector<ScriptedEvent>& events,
                            const ScriptedRecordingOptions& options)
{
    MetadataDepthSensorInfo sensor = MetadataDepthSensorInfo::forRecording(options.sensorName);
    sensor.imuExtrinsics = options.imuExtrinsics;
    BVRStreamWriter writer;
    if (!writer.open(path, sensor, {}))
        return false;
    for (const ScriptedEvent& e : events)
        writeEvent(writer, e);
    writer.finish();
    return !writer.failed();
}

} // namespace kvtest
