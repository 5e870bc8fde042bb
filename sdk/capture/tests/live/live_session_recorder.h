#pragma once

// What the live-source tests share: a delegate that records what a session hands it, the
// settings of a live session on the simulated sensor and a fixture that leaves the stand-in bus
// empty.

#include "kvtest/Eventually.h"
#include "kvtest/SimulatedSensor.h"

#include <KV/CaptureSession.h>
#include <KV/DepthFrame.h>
#include <KV/MultiCameraColorFrame.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace livetest {


template <typename Pred>
inline bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    return kvtest::eventually(done, limit);
}

// Records what a session hands its delegate.
class Recorder : public KV::CaptureSessionDelegate {
public:
    void captureSessionDidOutputSample(KV::CaptureSession*, const KV::CaptureSessionSample& sample) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        switch (sample.type) {
        case KV::CaptureSessionSample::Type::AccelerometerEvent:
            ++accelerometer;
            lastAcceleration = sample.accelerometerEvent.acceleration();
            lastAccelerometer = sample.accelerometerEvent;
            accelerometerTimes.push_back(sample.accelerometerEvent.timestamp());
            break;
        case KV::CaptureSessionSample::Type::GyroscopeEvent: ++gyroscope; break;
        case KV::CaptureSessionSample::Type::SynchronizedFrames:
            ++sets;
            if (sample.depthFrame.isValid()) {
                ++setsWithDepth;
                lastDepth = sample.depthFrame;
            }
            if (sample.visibleFrame.isValid())
                ++setsWithVisible;
            if (sample.visibleFrame.isValid() && firstSetWithVisibleAtEarly < 0)
                firstSetWithVisibleAtEarly = early;
            break;
        case KV::CaptureSessionSample::Type::DepthFrame:
            ++singleDepth;
            lastDepth = sample.depthFrame;
            break;
        case KV::CaptureSessionSample::Type::MultiCameraColorFrame:
            ++multiCamera;
            lastMultiCamera = sample.multiCameraColorFrame;
            break;
        default: ++other; break;
        }
    }
    void captureSessionDidOutputEarlySample(KV::CaptureSession*, const KV::CaptureSessionSample& sample) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (sample.type == KV::CaptureSessionSample::Type::VisibleFrame && sample.visibleFrame.isValid())
            ++early;
        if (sample.type == KV::CaptureSessionSample::Type::MultiCameraColorFrame)
            ++earlyMultiCamera;
    }
    void captureSessionDidDropPartiallySynchronizedSample(KV::CaptureSession*, const KV::CaptureSessionSample&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++dropped;
    }
    void captureSessionEventDidOccur(KV::CaptureSession*, KV::CaptureSessionEventId event) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
    }

    bool saw(KV::CaptureSessionEventId event) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    int count(KV::CaptureSessionEventId event) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return int(std::count(events.begin(), events.end(), event));
    }
    // Index of the first occurrence at or after `from`; -1 when none.
    int indexOf(KV::CaptureSessionEventId event, size_t from = 0) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = from; i < events.size(); ++i)
            if (events[i] == event)
                return int(i);
        return -1;
    }
    size_t eventCount() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events.size();
    }
    template <typename F>
    auto read(F f) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return f();
    }

    mutable std::mutex mutex;
    std::vector<KV::CaptureSessionEventId> events;
    int accelerometer = 0, gyroscope = 0, sets = 0, setsWithDepth = 0, setsWithVisible = 0, singleDepth = 0;
    int early = 0, dropped = 0, other = 0;
    int multiCamera = 0, earlyMultiCamera = 0;
    int firstSetWithVisibleAtEarly = -1;
    KV::Acceleration lastAcceleration;
    KV::AccelerometerEvent lastAccelerometer;
    std::vector<double> accelerometerTimes;
    KV::DepthFrame lastDepth;
    KV::MultiCameraColorFrame lastMultiCamera;
};

inline std::string bootDirectory(const char* name)
{
    const char* tmp = std::getenv("MARAVEL_TEST_TMP");
    return kvtest::SimulatedSensor::makeBootDirectory(std::string(tmp ? tmp : "/tmp") + "/live_source_" + name);
}

inline kvtest::SimulatedSensor::Options sensorOptions(const std::string& serial = "SIM0001")
{
    kvtest::SimulatedSensor::Options o;
    o.serial = serial;
    o.visibleBytesPerPixel = 1; // the 8-bit Bayer mosaic the driver streams as format 6
    o.infraredBytesPerPixel = 2;
    return o;
}

inline KV::CaptureSessionSettings liveSettings(const char* bootPath)
{
    KV::CaptureSessionSettings s;
    s.source = 1;
    s.frameSync = true;
    s.kelvoraCore.depthEnabled = true;
    s.kelvoraCore.visibleEnabled = true;
    s.kelvoraCore.accelerometerEnabled = true;
    s.kelvoraCore.gyroscopeEnabled = true;
    s.kelvoraCore.depthResolution = 0; // the simulated sensor streams 320 x 240
    s.kelvoraCore.imuRate = 0;         // 100 Hz
    s.kelvoraCore.dropLateFrames = false;
    s.kelvoraCore.initializationTimeout = 20000;
    if (bootPath) {
        s.kelvoraCore.bootMode = 1;
        s.kelvoraCore.firmwareBootPath = bootPath;
    }
    return s;
}

// Lists the mosaic format on the current firmware so that the visible stream has a format.
inline void offerVisibleFormat(kvtest::SimulatedSensor& sensor)
{
    if (auto firmware = sensor.firmware())
        firmware->setSupportedFormats(bv::control::StreamSource::VISIBLE, {bv::control::FrameFormat::BAYER_BGGR});
}

class LiveSourceFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kvusb::isStandIn());
        kvusb::unplugAll();
    }
    void TearDown() override { kvusb::unplugAll(); }
};

} // namespace livetest
