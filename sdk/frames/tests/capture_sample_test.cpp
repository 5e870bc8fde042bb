// Capture samples, IMU events, sensor information, and turning capture messages into samples.

#include "frames/color/ColorFrameThat.h"
#include "frames/color/MultiCameraColorFrameThat.h"
#include "frames/depth/DepthFrameThat.h"
#include "frames/session/CaptureSampleFill.h"

#include "kvtest/SessionFrames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Type = KV::CaptureSessionSample::Type;

KV::ImuEventRecord imuRecord(double x, double t)
{
    KV::ImuEventRecord r;
    r.values.x = x;
    r.values.y = 2 * x;
    r.values.z = 3 * x;
    r.values.setTimestamp(t, 0.0);
    r.arrivalTimestamp = t + 0.001;
    return r;
}

TEST(CaptureSessionSample, DefaultsNamesAndCopies)
{
    KV::CaptureSessionSample sample;
    EXPECT_EQ(sample.type, Type::Unset);
    EXPECT_STREQ(KV::CaptureSessionSample::toString(sample.type), "?");
    EXPECT_FALSE(sample.isImage());
    EXPECT_EQ(KV::samplePrivate(sample).sampleType, -1);
    for (const KV::Matrix4* m : {&KV::samplePrivate(sample).matrixA, &KV::samplePrivate(sample).matrixB,
                                 &KV::samplePrivate(sample).matrixC, &KV::samplePrivate(sample).matrixD})
        EXPECT_TRUE(std::isnan(m->m[0]) && std::isnan(m->m[15]));
    EXPECT_TRUE(std::isnan(KV::samplePrivate(sample).timeA));
    EXPECT_TRUE(std::isnan(KV::samplePrivate(sample).timeB));

    const std::vector<const char*> typeNames = {
        "AccelerometerEvent", "GyroscopeEvent",     "InfraredFrame",      "DepthFrame",
        "VisibleFrame",       "ExternalColorFrame", "SynchronizedFrames", "MultiCameraColorFrame"};
    for (int t = 0; t < 8; ++t) {
        EXPECT_STREQ(KV::CaptureSessionSample::toString(Type(t)), typeNames[size_t(t)]);
        sample.type = Type(t);
        EXPECT_EQ(sample.isImage(), t >= 2) << t;
    }
    EXPECT_STREQ(KV::CaptureSessionSample::toString(Type(8)), "?");
    EXPECT_STREQ(KV::CaptureSessionSample::toString(KV::CaptureSessionEventId(14)), "Unknown");
    EXPECT_STREQ(KV::CaptureSessionSample::toString(KV::CaptureSessionEventId(19)), "Detected");
    EXPECT_STREQ(KV::CaptureSessionSample::toString(KV::CaptureSessionEventId(20)), "Unknown");

    // Copies share frames and have private records of their own.
    KV::CaptureSessionSample source;
    source.type = Type::VisibleFrame;
    source.visibleFrame = KV::ColorFrame(new KV::ColorFrame::That(kvtest::colorPayloadAt(4.0)));
    KV::samplePrivate(source).sampleType = 1;
    KV::CaptureSessionSample copy(source);
    KV::CaptureSessionSample assigned;
    assigned = source;
    for (const KV::CaptureSessionSample* s : {&copy, &assigned}) {
        EXPECT_EQ(s->type, Type::VisibleFrame);
        EXPECT_EQ(s->visibleFrame.that()->payload, source.visibleFrame.that()->payload);
        EXPECT_NE(s->privateRecord(), source.privateRecord());
        EXPECT_EQ(KV::samplePrivate(*s).sampleType, 1);
    }
    KV::samplePrivate(copy).sampleType = 0;
    EXPECT_EQ(KV::samplePrivate(source).sampleType, 1);
    // An image of the device-motion path counts as an image whatever the type.
    KV::CaptureSessionSample motion;
    KV::samplePrivate(motion).sampleType = 1;
    EXPECT_TRUE(motion.isImage());
}

TEST(ImuEvents, DefaultsSettersAndDeviceIds)
{
    const KV::AccelerometerEvent accel;
    EXPECT_TRUE(std::isnan(accel.timestamp()));
    EXPECT_TRUE(std::isnan(accel.arrivalTimestamp()));
    EXPECT_TRUE(std::isnan(accel.temperature()));
    EXPECT_TRUE(std::isnan(accel.acceleration().x));
    EXPECT_EQ(accel.deviceId(), 0);
    const KV::Acceleration a;
    const KV::RotationRate r;
    EXPECT_TRUE(std::isnan(a.z) && std::isnan(r.y));

    KV::GyroscopeEvent gyro;
    gyro.setGyroEvent(0.1, 0.2, 0.3, 12.5, "Osprey");
    EXPECT_EQ(gyro.timestamp(), 12.5);
    EXPECT_TRUE(std::isnan(gyro.arrivalTimestamp()));
    EXPECT_EQ(gyro.rotationRate().z, 0.3);
    EXPECT_EQ(KV::imuEventValues(gyro).offset, 0.0);
    EXPECT_EQ(gyro.deviceId(), 2); // kind 2 keeps its number

    KV::AccelerometerEvent set;
    set.setAccelEvent(1, 2, 3, 7.0, "KESTREL", 7.25);
    set.setSaturationThreshold(16);
    EXPECT_EQ(set.arrivalTimestamp(), 7.25);
    EXPECT_EQ(set.deviceId(), 1); // kind 0 reads as 1
    EXPECT_EQ(KV::imuEventValues(set).saturationThreshold, 16);
    KV::AccelerometerEvent copy(set);
    set.setAccelEvent(4, 5, 6, 8.0, "unheard-of", 8.0);
    EXPECT_EQ(copy.acceleration().x, 1);
    EXPECT_EQ(set.deviceId(), 0);

    struct NameCase {
        const char* name;
        int id;
    };
    for (const NameCase& c : std::vector<NameCase>{{"kestrel", 0}, {"Heron", 1}, {"osprey", 2},
                                                   {"PHONE", 3}, {"tablet", 4}, {"headset", 5},
                                                   {"HMD", 5}, {"controller", 6}, {"", 255},
                                                   {"kestrel ", 255}})
        EXPECT_EQ(bv::imuDeviceIdFromName(c.name), c.id) << c.name;
}

TEST(CaptureSessionSensorInfo, DefaultsAndLongSerials)
{
    KV::CaptureSessionSensorInfo info;
    EXPECT_FALSE(info.driverVersionValid || info.firmwareVersionValid);
    EXPECT_EQ(info.batteryValue, 0u);
    EXPECT_STREQ(info.serial, "unknown");

    const std::string exact(255, 's');
    info.setSerial(exact.c_str());
    info.firmwareVersion[2] = 9;
    const KV::CaptureSessionSensorInfo copy = info;
    EXPECT_EQ(std::string(copy.serial), exact);
    EXPECT_EQ(copy.firmwareVersion[2], 9u);
    info.setSerial(std::string(400, 'x').c_str());
    EXPECT_EQ(std::strlen(info.serial), 255u);
}

// What each alternative and message kind becomes, and which member it fills.
TEST(FillCaptureSample, MessageTable)
{
    const auto depth = kvtest::depthPayloadAt(1.0);
    const auto infrared = kvtest::infraredPayloadAt(1.0);
    const auto color = kvtest::colorPayloadAt(1.0);
    KV::SynchronizedFrameSet set;
    set.depthFrame = std::make_shared<KV::DepthFrame>(new KV::DepthFrame::That(depth));
    set.colorFrame = std::make_shared<KV::ColorFrame>(new KV::ColorFrame::That(color));
    ImuEventValues values;
    values.x = 5;
    values.setTimestamp(2.0, 0.0);
    using M = KV::CaptureMessage;
    using S = KV::CaptureSampleMessage;
    auto rig = std::make_shared<bv::MultiCameraColorFrame>();
    rig->addCamera(kvtest::colorPayloadAt(1.0));
    rig->addCamera(kvtest::colorPayloadAt(1.0));
    const KV::MultiCameraColorFrame rigHandle(new KV::MultiCameraColorFrame::That(rig));

    enum Filled { None, Accel, Gyro, Depth, Infrared, Visible, External, Pair, Rig };
    struct Case {
        const char* name;
        KV::CaptureMessage message;
        Type type;
        std::vector<Filled> filled;
    };
    const std::vector<Case> cases = {
        {"empty", M(), Type::Unset, {}},
        {"sample: set", M::sample(S::synchronizedFrames(set, 1.0)), Type::SynchronizedFrames, {Depth, External}},
        {"sample: gyroscope", M::sample(S::gyroscope(imuRecord(1, 2))), Type::GyroscopeEvent, {Gyro}},
        {"sample: accelerometer", M::sample(S::accelerometer(imuRecord(1, 2))), Type::AccelerometerEvent, {Accel}},
        {"sample: phone colour", M::sample(S::colorFrame(6, color, 1)), Type::ExternalColorFrame, {External}},
        {"sample: depth", M::sample(S::depthFrame(depth, 1)), Type::DepthFrame, {Depth}},
        {"sample: infrared", M::sample(S::infraredFrame(infrared, 1)), Type::InfraredFrame, {Infrared}},
        {"sample: visible", M::sample(S::colorFrame(10, color, 1)), Type::VisibleFrame, {Visible}},
        {"sample: camera pose", M::sample(S::marker(5)), Type::Unset, {}},
        {"sample: end of file", M::sample(S::marker(0)), Type::Unset, {}},
        {"sample: depth without payload", M::sample(S::marker(8)), Type::Unset, {}},
        {"sample: multi-camera without payload", M::sample(S::marker(11)), Type::Unset, {}},
        {"sample: multi-camera", M::sample(S::multiCameraColorFrame(rig, 1)), Type::MultiCameraColorFrame, {Rig}},
        {"multi-camera frame", M::multiCameraColorFrame(rigHandle), Type::MultiCameraColorFrame, {Rig}},
        {"sensor infrared", M::sensorFrames(KV::SensorFrameSet::ofInfrared(infrared)), Type::InfraredFrame, {Infrared}},
        {"sensor depth", M::sensorFrames(KV::SensorFrameSet::ofDepth(depth)), Type::DepthFrame, {Depth}},
        {"sensor visible 4", M::sensorFrames(KV::SensorFrameSet::ofVisible(4, color)), Type::VisibleFrame, {Visible}},
        {"sensor visible 8", M::sensorFrames(KV::SensorFrameSet::ofVisible(8, color)), Type::VisibleFrame, {Visible}},
        {"sensor kind 9", M::sensorFrames(KV::SensorFrameSet::ofVisible(9, color)), Type::Unset, {}},
        {"driver gyroscope", M::driverGyroscope(imuRecord(1, 2)), Type::GyroscopeEvent, {Gyro}},
        {"driver accelerometer", M::driverAccelerometer(imuRecord(1, 2)), Type::AccelerometerEvent, {Accel}},
        {"synchronized set", M::synchronizedSet(set), Type::SynchronizedFrames, {Depth, External}},
        {"colour frame", M::colorFrame(*set.colorFrame), Type::ExternalColorFrame, {External}},
        {"accelerometer", M::accelerometer(values), Type::AccelerometerEvent, {Accel}},
        {"gyroscope", M::gyroscope(values), Type::GyroscopeEvent, {Gyro}},
        {"device motion", M::deviceMotion(values, values), Type::Unset, {Pair}},
        {"no payload", M::emptyOfKind(M::NoPayload), Type::VisibleFrame, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KV::CaptureSessionSample sample;
        KV::fillCaptureSampleFromMessage(c.message, sample);
        EXPECT_EQ(sample.type, c.type);
        auto has = [&](Filled f) {
            for (Filled x : c.filled)
                if (x == f)
                    return true;
            return false;
        };
        EXPECT_EQ(!std::isnan(sample.accelerometerEvent.timestamp()), has(Accel));
        EXPECT_EQ(!std::isnan(sample.gyroscopeEvent.timestamp()), has(Gyro));
        EXPECT_EQ(sample.depthFrame.isValid(), has(Depth));
        EXPECT_EQ(sample.infraredFrame.isValid(), has(Infrared));
        EXPECT_EQ(sample.visibleFrame.isValid(), has(Visible));
        EXPECT_EQ(sample.externalColorFrame.isValid(), has(External));
        EXPECT_EQ(KV::samplePrivate(sample).sampleType, has(Pair) ? 0 : -1);
        EXPECT_EQ(sample.multiCameraColorFrame.getNumberOfCameras(), has(Rig) ? 2 : 0);
        if (has(Depth)) {
            EXPECT_EQ(sample.depthFrame.that()->payload, depth); // shared, not copied
        }
        if (has(Gyro)) {
            EXPECT_FALSE(std::isnan(sample.gyroscopeEvent.rotationRate().x));
        }
    }
}

TEST(CaptureMessage, SampleAndDriverAlternatives)
{
    using M = KV::CaptureMessage;
    // Made empty of kind 1: kind −2, NaN times, no payload, not valid.
    const M sample = M::emptyOfKind(M::Sample);
    EXPECT_EQ(sample.asSample()->kind, -2);
    EXPECT_TRUE(std::isnan(sample.asSample()->timestamp) && std::isnan(sample.asSample()->secondTime));
    EXPECT_FALSE(sample.isValid());
    for (int32_t index : {2, 3, 4}) {
        const M m = M::emptyOfKind(index);
        EXPECT_EQ(m.index(), index);
        EXPECT_FALSE(m.isValid()) << index;
    }
    const M sensor = M::sensorFrames(KV::SensorFrameSet::ofDepth(kvtest::depthPayloadAt(1)));
    EXPECT_TRUE(sensor.isValid());
    EXPECT_EQ(sensor.asSensorFrames()->width, 8);
    EXPECT_EQ(sensor.asSensorFrames()->height, 6);
    M driver = M::driverAccelerometer(imuRecord(1, 2));
    EXPECT_TRUE(driver.isValid());
    driver.reset();
    EXPECT_EQ(driver.index(), M::DriverAccelerometer);
    EXPECT_FALSE(driver.isValid());
    // A payload is read only as the type its kind stands for.
    const KV::CaptureSampleMessage depth = KV::CaptureSampleMessage::depthFrame(kvtest::depthPayloadAt(1), 1);
    EXPECT_NE(depth.depthFramePayload(), nullptr);
    EXPECT_EQ(depth.colorFramePayload(), nullptr);
    EXPECT_EQ(depth.imuRecord(), nullptr);
    EXPECT_EQ(KV::CaptureSampleMessage::colorFrame(8, kvtest::colorPayloadAt(1), 1).kind, -2);
}

} // namespace

TEST(CaptureSessionSample, PrivateRecordCopiesShareFramesAndDuplicateValues)
{
    KV::CaptureSessionSamplePrivate source;
    source.sampleType = 0;
    ImuEventValues values;
    values.x = 3;
    source.gyroscopeEvent = KV::makeGyroscopeEvent(values, 1.5);
    source.accelerometerEvent = KV::makeAccelerometerEvent(values, 2.5);
    auto rig = std::make_shared<bv::MultiCameraColorFrame>();
    rig->addCamera(kvtest::colorPayloadAt(1.0));
    source.frame = KV::MultiCameraColorFrame(new KV::MultiCameraColorFrame::That(rig));
    source.matrixB.m[5] = 7.0f;
    source.timeB = 4.0;

    KV::CaptureSessionSamplePrivate copy(source);
    KV::CaptureSessionSamplePrivate assigned;
    assigned = source;
    for (const KV::CaptureSessionSamplePrivate* p : {&copy, &assigned}) {
        EXPECT_EQ(p->sampleType, 0);
        ASSERT_NE(p->frame.that(), nullptr);
        EXPECT_NE(p->frame.that(), source.frame.that());
        EXPECT_EQ(p->frame.that()->frame, rig);
        EXPECT_NE(p->gyroscopeEvent.that(), source.gyroscopeEvent.that());
        EXPECT_EQ(KV::imuEventValues(p->gyroscopeEvent).x, 3);
        EXPECT_EQ(p->matrixB.m[5], 7.0f);
        EXPECT_TRUE(std::isnan(p->matrixB.m[4]));
        EXPECT_EQ(p->timeB, 4.0);
        EXPECT_TRUE(std::isnan(p->timeA));
    }
}
