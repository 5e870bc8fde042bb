// The device manager with two simulated sensors: a session per sensor, each streaming its own
// sensor, and a removal that ends only the session of the sensor that left.

#include "kvtest/SimulatedSensor.h"

#include <KV/DeviceManager.h>

#include "live_session_recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

using livetest::eventually;

namespace {

class PerSession : public KV::CaptureSessionDelegate {
public:
    void captureSessionDidOutputSample(KV::CaptureSession* session, const KV::CaptureSessionSample& sample) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (sample.type == KV::CaptureSessionSample::Type::DepthFrame)
            ++depth[session];
    }
    void captureSessionEventDidOccur(KV::CaptureSession* session, KV::CaptureSessionEventId event) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (event == KV::CaptureSessionEventDetected)
            ++detected;
        if (event == KV::CaptureSessionEventConnected)
            ++connected[session];
    }
    int depthOf(KV::CaptureSession* s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return depth[s];
    }
    int connectedOf(KV::CaptureSession* s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return connected[s];
    }
    int detectedCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return detected;
    }

    std::mutex mutex;
    int detected = 0;
    std::map<KV::CaptureSession*, int> depth, connected;
};

kvtest::SimulatedSensor::Options optionsFor(const char* serial)
{
    kvtest::SimulatedSensor::Options o;
    o.serial = serial;
    return o;
}

KV::CaptureSessionSettings depthOnly()
{
    KV::CaptureSessionSettings s;
    s.source = 1;
    s.kelvoraCore.depthResolution = 0;
    s.kelvoraCore.dropLateFrames = false;
    s.kelvoraCore.initializationTimeout = 20000;
    return s;
}

} // namespace

TEST(DeviceManager, OneSessionPerSensorEachStreamingItsOwn)
{
    ASSERT_TRUE(kvusb::isStandIn());
    kvusb::unplugAll();
    kvtest::SimulatedSensor first(optionsFor("SIM-A")), second(optionsFor("SIM-B"));
    first.plug(true);
    second.plug(true);

    PerSession delegate;
    KV::DeviceManager manager;
    EXPECT_FALSE(manager.initialize(nullptr));
    ASSERT_TRUE(manager.initialize(&delegate));
    EXPECT_FALSE(manager.initialize(&delegate));
    ASSERT_TRUE(eventually([&] { return manager.getNumberOfDevices() == 2; }));
    // The manager lists a session before its delegate hears "Detected".
    EXPECT_TRUE(eventually([&] { return delegate.detectedCount() == 2; }));
    EXPECT_EQ(manager.getDevicePtr("SIM-A"), nullptr);
    EXPECT_THROW(manager.getDevicePtr(2), std::out_of_range);

    KV::CaptureSession* sessions[2] = {manager.getDevicePtr(0), manager.getDevicePtr(1)};
    for (KV::CaptureSession* session : sessions) {
        ASSERT_TRUE(session->startMonitoring(depthOnly()));
        ASSERT_TRUE(session->startStreaming());
    }
    for (KV::CaptureSession* session : sessions)
        ASSERT_TRUE(eventually([&] { return delegate.depthOf(session) >= 3; }));
    std::map<std::string, KV::CaptureSession*> bySerial;
    for (KV::CaptureSession* session : sessions)
        bySerial[session->sensorInfo().serial] = session;
    ASSERT_EQ(bySerial.size(), 2u);
    ASSERT_TRUE(bySerial.count("SIM-A") && bySerial.count("SIM-B"));

    // The first sensor leaves: only its session ends; the other streams on.
    KV::CaptureSession* remaining = bySerial["SIM-B"];
    first.unplug();
    ASSERT_TRUE(eventually([&] { return manager.getNumberOfDevices() == 1; }));
    EXPECT_EQ(manager.getDevicePtr(0), remaining);
    const int before = delegate.depthOf(remaining);
    EXPECT_TRUE(eventually([&] { return delegate.depthOf(remaining) >= before + 3; }));

    manager.release();
    // The session left is destroyed with the manager.
}
