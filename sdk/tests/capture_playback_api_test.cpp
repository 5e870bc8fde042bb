// A program that plays a recording through the shared library and its public headers only: a
// capture session in each playback mode, counting what its delegate receives.

#include <KV/CaptureSession.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>

// Has a separate writer program produce a half-second synthetic recording, then plays that one
// file once per playback mode, with a fresh session and delegate each time. The delegate's
// callbacks only bump counters. The test thread polls the end-of-file counter, stops streaming and
// then compares the totals with what the recording holds.
extern char** environ;

namespace {

// The counters are atomic because the test thread polls them while callbacks may still be arriving
// on another thread.
class CountingDelegate : public KV::CaptureSessionDelegate {
public:
    void captureSessionDidOutputSample(KV::CaptureSession*, const KV::CaptureSessionSample& sample) override
    {
        switch (sample.type) {
        case KV::CaptureSessionSample::Type::GyroscopeEvent: ++gyroscope; break;
        case KV::CaptureSessionSample::Type::AccelerometerEvent: ++accelerometer; break;
        case KV::CaptureSessionSample::Type::SynchronizedFrames: ++sets; break;
        default: ++other; break;
        }
    }
    void captureSessionDidOutputEarlySample(KV::CaptureSession*, const KV::CaptureSessionSample&) override { ++early; }
    void captureSessionEventDidOccur(KV::CaptureSession*, KV::CaptureSessionEventId event) override
    {
        if (event == KV::CaptureSessionEventReady)
            ++ready;
        if (event == KV::CaptureSessionEventEndOfFile)
            ++ends;
    }
    std::atomic<int> gyroscope{0}, accelerometer{0}, sets{0}, other{0}, early{0}, ready{0}, ends{0};
};

// Polls every 2 ms and gives up after 30 s, so a playback that never ends fails the test instead
// of hanging it. A counter already past the value also counts as reached.
bool waitFor(const std::atomic<int>& counter, int value)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (counter < value) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(KelvoraCapturePlaybackApiTest, PlaysARecordingInEachMode)
{
    const std::string root = std::getenv("MARAVEL_TEST_TMP") ? std::getenv("MARAVEL_TEST_TMP") : "/tmp";
    const std::string path = root + "/kelvora_api_playback.bvr";
    // By convention the first entry is the program itself, and posix_spawn needs the closing null
    // to find the end of the list.
    const char* argv[] = {KV_SYNTHETIC_RECORDING_WRITER, path.c_str(), "0.5", nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, KV_SYNTHETIC_RECORDING_WRITER, nullptr, nullptr, const_cast<char* const*>(argv),
                          environ),
              0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first; a writer
    // killed by a signal fails here too.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    constexpr int kSets = 15;  // half a second at 30 Hz
    constexpr int kImu = 100;  // half a second at 200 Hz

    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        // Declared before the session, so it is destroyed after it and the session's delegate
        // pointer stays valid throughout.
        CountingDelegate delegate;
        KV::CaptureSession session;
        session.setDelegate(&delegate);
        KV::CaptureSessionSettings settings;
        settings.source = 0;
        settings.bvrPlayback.path = path.c_str();
        settings.bvrPlayback.mode = mode;
        settings.bvrPlayback.loop = false;
        settings.kelvoraCore.dropLateFrames = false;
        ASSERT_TRUE(session.startMonitoring(settings));
        EXPECT_STREQ(session.sensorInfo().serial, "synthetic");
        ASSERT_TRUE(session.startStreaming());
        ASSERT_TRUE(waitFor(delegate.ends, 1));
        session.stopStreaming();
        std::printf("mode %d: %d gyroscope, %d accelerometer, %d sets, %d early, %d other\n", mode,
                    delegate.gyroscope.load(), delegate.accelerometer.load(), delegate.sets.load(),
                    delegate.early.load(), delegate.other.load());
        // The wait returns at the first end event, so this also catches a second one counted by
        // now.
        EXPECT_EQ(delegate.ends, 1);
        if (mode == 1) {
            // Non-dropping: everything, paired.
            EXPECT_EQ(delegate.ready, 1);
            EXPECT_EQ(delegate.gyroscope, kImu);
            EXPECT_EQ(delegate.accelerometer, kImu);
            EXPECT_EQ(delegate.sets, kSets);
        } else {
            // These modes need not deliver everything: from 1 to 100 gyroscope events and 1 to 15
            // sets pass.
            EXPECT_GT(delegate.gyroscope, 0);
            EXPECT_LE(delegate.gyroscope, kImu);
            EXPECT_GT(delegate.sets, 0);
            EXPECT_LE(delegate.sets, kSets);
        }
        if (mode == 2) {
            // The real-time mode hands on visible frames early as they come.
            EXPECT_GT(delegate.early, 0);
            EXPECT_FALSE(std::isnan(session.getBvrFromSystemTimeOffset()));
        }
    }
}

} // namespace
