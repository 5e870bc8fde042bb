// The test support's RGB-D recording writer with an accelerometer log: the readings come back
// from playback as accelerometer events among the frames; without a log there are none.

#include "kvtest/Eventually.h"
#include "kvtest/RgbdRecording.h"
#include "kvtest/ScratchFolder.h"

#include <KV/CaptureSession.h>
#include <KV/CaptureSessionSample.h>
#include <KV/CaptureSessionSettings.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace {

class PlaybackCollector : public KV::CaptureSessionDelegate
{
public:
    void captureSessionDidOutputSample(KV::CaptureSession*, const KV::CaptureSessionSample& s) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (s.type == KV::CaptureSessionSample::Type::SynchronizedFrames)
            ++m_sets;
        if (s.type == KV::CaptureSessionSample::Type::AccelerometerEvent)
            m_accelerometer.push_back(s.accelerometerEvent);
    }
    void captureSessionEventDidOccur(KV::CaptureSession*, KV::CaptureSessionEventId event) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (std::string(KV::CaptureSessionSample::toString(event)) == "End of File")
            m_ended = true;
    }
    bool ended() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ended;
    }
    int sets() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sets;
    }
    std::vector<KV::AccelerometerEvent> accelerometer() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_accelerometer;
    }

private:
    mutable std::mutex m_mutex;
    bool m_ended = false;
    int m_sets = 0;
    std::vector<KV::AccelerometerEvent> m_accelerometer;
};

constexpr int kFrames = 3;

int recordSmallFrames(const std::string& path, const kvtest::AccelerometerLog* log)
{
    const KV::Intrinsics k(8, 6, 10.0f, 10.0f, 4.0f, 3.0f, 0, 0, 0, 0, 0);
    int next = 0;
    return kvtest::recordRgbdFrames(path, k, [&](kvtest::RgbdFrame& frame) {
        if (next == kFrames)
            return false;
        frame.time = 1.0 + 0.1 * next++;
        frame.millimetres.assign(48, 1000);
        frame.bgr.assign(48 * 3, 128);
        return true;
    }, 1, false, log);
}

void play(const std::string& path, PlaybackCollector& collector)
{
    KV::CaptureSession session;
    session.setDelegate(&collector);
    KV::CaptureSessionSettings settings;
    settings.source = 0;
    settings.bvrPlayback.path = path.c_str();
    settings.bvrPlayback.mode = 1; // non-dropping
    settings.bvrPlayback.loop = false;
    settings.kelvoraCore.dropLateFrames = false;
    ASSERT_TRUE(session.startMonitoring(settings) && session.startStreaming());
    EXPECT_TRUE(kvtest::eventually([&] { return collector.ended(); }, std::chrono::minutes(2)));
    session.stopStreaming();
}

TEST(RgbdRecordingWriter, RecordsAnAccelerometerLogAsEvents)
{
    kvtest::ScratchFolder folder("rgbd_accelerometer");
    // Out of order on purpose, one before the first frame and one after the last.
    const kvtest::AccelerometerLog log = {
        {1.15, {0.5f, -9.5f, 0.25f}}, {0.95, {0.1f, -9.8f, 0.0f}}, {1.05, {0.2f, -9.7f, 0.1f}},
        {1.30, {0.3f, -9.6f, 0.2f}}};
    const std::string path = (folder.path() / "with.bvr").string();
    ASSERT_EQ(recordSmallFrames(path, &log), kFrames);
    PlaybackCollector collector;
    play(path, collector);
    EXPECT_EQ(collector.sets(), kFrames);
    const std::vector<KV::AccelerometerEvent> events = collector.accelerometer();
    ASSERT_EQ(events.size(), 4u);
    const double times[] = {0.95, 1.05, 1.15, 1.30};
    for (size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_DOUBLE_EQ(events[i].timestamp(), times[i]);
    }
    EXPECT_FLOAT_EQ(float(events[2].acceleration().x), 0.5f);
    EXPECT_FLOAT_EQ(float(events[2].acceleration().y), -9.5f);
    EXPECT_FLOAT_EQ(float(events[2].acceleration().z), 0.25f);
}

TEST(RgbdRecordingWriter, NoLogNoAccelerometerEvents)
{
    kvtest::ScratchFolder folder("rgbd_no_accelerometer");
    const std::string path = (folder.path() / "without.bvr").string();
    ASSERT_EQ(recordSmallFrames(path, nullptr), kFrames);
    PlaybackCollector collector;
    play(path, collector);
    EXPECT_EQ(collector.sets(), kFrames);
    EXPECT_TRUE(collector.accelerometer().empty());
}

} // namespace
