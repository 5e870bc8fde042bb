// Recordings played through a real capture session in each playback mode: rate-limited
// windows and drops, non-dropping delivery of every message, real-time pacing with newest-wins
// channels and the clock offset; paired and unpaired; looping; events and sensor information;
// damaged and cut files.

#include "capture/CaptureSessionThat.h"
#include "capture/QueuedBVRCaptureSource.h"
#include "capture/RealtimeBVRCaptureSource.h"
#include "egl/HiddenGLContext.h"
#include "frames/calibration/DeviceCalibrationRegistry.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/depth/DepthFrameThat.h"
#include "kvtest/CalibrationRegistryScope.h"
#include "kvtest/ScriptedRecording.h"
#include "kvtest/SyntheticRecording.h"
#include "recording/BVRFormat.h"

#include <KV/CaptureSession.h>
#include <KV/Utilities.h>

#include "kvtest/Eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using kvtest::ScriptedEvent;
using kvtest::ScriptedKind;

constexpr int kModeRateLimited = 0;
constexpr int kModeNonDropping = 1;
constexpr int kModeRealtime = 2;

// A file in this process's own scratch folder: the test runner starts every test in a process of
// its own, several at once, and each writes the fixture recording.
std::string scratchFile(const std::string& name)
{
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    fs::path dir = fs::path(root ? root : fs::temp_directory_path().string()) /
                   ("bvr_playback-" + std::to_string(getpid()));
    fs::create_directories(dir);
    return (dir / name).string();
}

template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
    return kvtest::eventually(done, limit);
}

// One short synthetic session (the iOS colour frames kept small), made once.
struct SyntheticFixture {
    std::string path;
    kvtest::SyntheticSessionCounts counts;
};

const SyntheticFixture& syntheticFixture()
{
    static const SyntheticFixture fixture = [] {
        SyntheticFixture f;
        f.path = scratchFile("synthetic.bvr");
        kvtest::SyntheticSessionOptions options;
        options.seconds = 0.5;
        options.iosWidth = 64;
        options.iosHeight = 48;
        EXPECT_TRUE(kvtest::recordSyntheticSession(f.path, options, &f.counts));
        return f;
    }();
    return fixture;
}

// Every delegate call in order, as "out GyroscopeEvent", "early VisibleFrame",
// "dropped SynchronizedFrames" or "event End of File", with the samples of the output calls.
// A test may hold the delegate: the next output call waits until it is released.
class Log : public KV::CaptureSessionDelegate {
public:
    void captureSessionDidOutputSample(KV::CaptureSession*, const KV::CaptureSessionSample& s) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_lines.push_back(std::string("out ") + KV::CaptureSessionSample::toString(s.type));
        m_samples.push_back(s);
        ++m_outputs;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_hold; });
    }
    void captureSessionDidOutputEarlySample(KV::CaptureSession*, const KV::CaptureSessionSample& s) override
    {
        add(std::string("early ") + KV::CaptureSessionSample::toString(s.type));
    }
    void captureSessionDidDropPartiallySynchronizedSample(KV::CaptureSession*,
                                                          const KV::CaptureSessionSample& s) override
    {
        add(std::string("dropped ") + KV::CaptureSessionSample::toString(s.type));
    }
    void captureSessionEventDidOccur(KV::CaptureSession*, KV::CaptureSessionEventId event) override
    {
        add(std::string("event ") + KV::CaptureSessionSample::toString(event));
    }

    void hold(bool on)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = on;
        m_changed.notify_all();
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    std::vector<KV::CaptureSessionSample> samples() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_samples;
    }
    int count(const std::string& line) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return int(std::count(m_lines.begin(), m_lines.end(), line));
    }
    int outputs() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_outputs;
    }

private:
    void add(std::string line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(std::move(line));
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_hold = false;
    int m_outputs = 0;
    std::vector<std::string> m_lines;
    std::vector<KV::CaptureSessionSample> m_samples;
};

KV::CaptureSessionSettings playbackSettings(const std::string& path, int mode, bool frameSync, bool loop)
{
    KV::CaptureSessionSettings s;
    s.source = 0;
    s.bvrPlayback.path = path.c_str();
    s.bvrPlayback.mode = mode;
    s.bvrPlayback.loop = loop;
    s.frameSync = frameSync;
    // Recorded frames carry recording times; the late rule would judge them by the clock.
    s.kelvoraCore.dropLateFrames = false;
    return s;
}

// The lines between the first "event Ready" and the first "event End of File" after it.
std::vector<std::string> firstPass(const std::vector<std::string>& lines)
{
    std::vector<std::string> pass;
    bool inside = false;
    for (const std::string& line : lines) {
        if (line == "event Ready") {
            inside = true;
            continue;
        }
        if (line == "event End of File" && inside)
            break;
        if (inside)
            pass.push_back(line);
    }
    return pass;
}

int countIn(const std::vector<std::string>& lines, const std::string& line)
{
    return int(std::count(lines.begin(), lines.end(), line));
}

// A session playing one recording; a factory hook lets a test reach the source it makes.
struct Player {
    Log log;
    KV::CaptureSession session;
    std::shared_ptr<KV::CaptureSource> source;

    Player()
    {
        session.setDelegate(&log);
        session.that()->setSourceFactory([this](KV::CaptureSession::That& that, const KV::CaptureSessionSettings& s) {
            source = KV::createCaptureSource(that, s);
            return source;
        });
    }
    template <typename Source>
    Source* as() const
    {
        return dynamic_cast<Source*>(source.get());
    }
};

std::vector<ScriptedEvent> gyroEvents(const std::vector<double>& times)
{
    std::vector<ScriptedEvent> events;
    for (size_t i = 0; i < times.size(); ++i)
        events.push_back({ScriptedKind::Gyro, times[i], int(i)});
    return events;
}

// The scripted value of each gyroscope message of a batch.
std::vector<int> batchValues(const KV::MessageBatch& batch)
{
    std::vector<int> values;
    for (int32_t i = 0; i < batch.count; ++i) {
        const KV::CaptureSampleMessage* sample = batch.messages[size_t(i)].asSample();
        const KV::ImuEventRecord* record = sample ? sample->imuRecord() : nullptr;
        values.push_back(record ? int(std::lround(record->values.x)) : -1);
    }
    return values;
}

std::vector<int> deliveredGyroValues(const Log& log)
{
    std::vector<int> values;
    for (const KV::CaptureSessionSample& s : log.samples())
        if (s.type == KV::CaptureSessionSample::Type::GyroscopeEvent)
            values.push_back(int(std::lround(s.gyroscopeEvent.rotationRate().x)));
    return values;
}

std::shared_ptr<DepthFrameData> depthAt(double t)
{
    auto frame = std::make_shared<DepthFrameData>();
    frame->resetToBlankShiftFrame(t);
    return frame;
}

} // namespace


// One table over mode x frame pairing x loop, playing the synthetic session through a session.
// Playback publishes a recording's calibration into the process-wide registry.
class BVRPlayback : public ::testing::Test
{
protected:
    kvtest::CalibrationRegistryScope m_registry;
};

TEST_F(BVRPlayback, PlaysEachModePairedOrNotOnceOrLooping)
{
    const SyntheticFixture& fixture = syntheticFixture();
    const int sets = fixture.counts.frameSets;
    const int imu = fixture.counts.imuSamples;
    ASSERT_GT(sets, 10);
    struct Case {
        int mode;
        bool frameSync;
        bool loop;
    };
    std::vector<Case> cases;
    for (int mode : {kModeNonDropping, kModeRateLimited, kModeRealtime})
        for (bool frameSync : {false, true})
            for (bool loop : {false, true})
                cases.push_back({mode, frameSync, loop});
    for (const Case c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " frameSync " + std::to_string(c.frameSync) +
                     " loop " + std::to_string(c.loop));
        Player player;
        const double startedAt = KV::getTimestampNow();
        ASSERT_TRUE(player.session.startMonitoring(playbackSettings(fixture.path, c.mode, c.frameSync, c.loop)));
        ASSERT_TRUE(player.session.startStreaming());
        const bool passesRepeat = c.loop && c.mode != kModeRealtime; // the real-time mode plays once
        const int ends = passesRepeat ? 2 : 1;
        ASSERT_TRUE(eventually([&] { return player.log.count("event End of File") >= ends; }));
        player.session.stopStreaming();
        const std::vector<std::string> lines = player.log.lines();
        if (!passesRepeat) {
            EXPECT_EQ(countIn(lines, "event End of File"), 1);
        }
        EXPECT_EQ(countIn(lines, "event Error"), 0);
        EXPECT_EQ(countIn(lines, "out ?"), 0) << "camera poses are never delivered";

        if (c.mode == kModeRealtime) {
            // Newest-wins channels: what arrives depends on the pace, not its exact count.
            EXPECT_GT(countIn(lines, "out GyroscopeEvent"), 0);
            EXPECT_GT(countIn(lines, "out AccelerometerEvent"), 0);
            EXPECT_GT(countIn(lines, "early VisibleFrame"), 0);
            for (const char* frame : {"out DepthFrame", "out InfraredFrame", "out VisibleFrame"})
                EXPECT_EQ(countIn(lines, frame) > 0, !c.frameSync) << frame;
            if (c.frameSync)
                EXPECT_GT(countIn(lines, "out SynchronizedFrames"), 0);
            else
                EXPECT_EQ(countIn(lines, "out SynchronizedFrames"), 0);
            continue;
        }

        const std::vector<std::string> pass = firstPass(lines);
        ASSERT_FALSE(pass.empty());
        if (passesRepeat) {
            // The second pass starts with its own "Ready" after the first end.
            const auto firstEnd = std::find(lines.begin(), lines.end(), "event End of File");
            EXPECT_NE(std::find(firstEnd, lines.end(), "event Ready"), lines.end());
        }
        if (c.mode == kModeNonDropping) {
            EXPECT_EQ(countIn(pass, "out GyroscopeEvent"), imu);
            EXPECT_EQ(countIn(pass, "out AccelerometerEvent"), imu);
            // Each set's multi-camera frame goes out on its own, paired or not: early first,
            // then as output.
            EXPECT_EQ(countIn(pass, "out MultiCameraColorFrame"), sets);
            EXPECT_EQ(countIn(pass, "early MultiCameraColorFrame"), sets);
            for (size_t i = 0; i < pass.size(); ++i)
                if (pass[i] == "out MultiCameraColorFrame") {
                    EXPECT_TRUE(i > 0 && pass[i - 1] == "early MultiCameraColorFrame");
                }
            if (c.frameSync) {
                EXPECT_EQ(countIn(pass, "out SynchronizedFrames"), sets);
                EXPECT_EQ(countIn(pass, "out DepthFrame"), 0);
                EXPECT_EQ(countIn(pass, "early VisibleFrame"), 0);
            } else {
                for (const char* frame : {"out DepthFrame", "out InfraredFrame", "out VisibleFrame",
                                          "out ExternalColorFrame", "early VisibleFrame"})
                    EXPECT_EQ(countIn(pass, frame), sets) << frame;
                // Each visible frame goes out early first, then as output.
                for (size_t i = 0; i < pass.size(); ++i)
                    if (pass[i] == "out VisibleFrame") {
                        EXPECT_TRUE(i > 0 && pass[i - 1] == "early VisibleFrame");
                    }
            }
        } else {
            // Rate-limited: windows of at most 8 messages; a slow consumer may lose some.
            EXPECT_GT(countIn(pass, "out GyroscopeEvent"), 0);
            EXPECT_LE(countIn(pass, "out GyroscopeEvent"), imu);
            if (c.frameSync) {
                EXPECT_GT(countIn(pass, "out SynchronizedFrames"), 0);
            }
        }
        // File order: the gyroscope samples of the first pass come in increasing time.
        std::vector<double> gyroTimes;
        for (const KV::CaptureSessionSample& s : player.log.samples())
            if (s.type == KV::CaptureSessionSample::Type::GyroscopeEvent)
                gyroTimes.push_back(s.gyroscopeEvent.timestamp());
        const size_t firstPassGyro = size_t(countIn(pass, "out GyroscopeEvent"));
        for (size_t i = 1; i < std::min(firstPassGyro, gyroTimes.size()); ++i)
            EXPECT_LT(gyroTimes[i - 1], gyroTimes[i]);
        if (c.frameSync) {
            for (const KV::CaptureSessionSample& s : player.log.samples())
                if (s.type == KV::CaptureSessionSample::Type::SynchronizedFrames && c.mode == kModeNonDropping) {
                    // (The synthetic depth frames carry no intrinsics, so their handle is not
                    // "valid"; the payload is what the set must hold.)
                    EXPECT_TRUE(s.depthFrame.that() && s.depthFrame.that()->payload);
                    EXPECT_TRUE(s.infraredFrame.isValid());
                    EXPECT_TRUE(s.visibleFrame.isValid());
                    // Stamped when handed on.
                    EXPECT_FALSE(std::isnan(s.visibleFrame.endOfPreprocessingTimestamp()));
                }
        }
        if (c.mode == kModeNonDropping) {
            // Every camera of a multi-camera frame is stamped after its early delivery.
            for (const KV::CaptureSessionSample& s : player.log.samples())
                if (s.type == KV::CaptureSessionSample::Type::MultiCameraColorFrame) {
                    ASSERT_GT(s.multiCameraColorFrame.getNumberOfCameras(), 0);
                    for (int k = 0; k < s.multiCameraColorFrame.getNumberOfCameras(); ++k)
                        EXPECT_GE(s.multiCameraColorFrame.endOfPreprocessingTimestamp(k), startedAt) << k;
                }
        }
    }
}

TEST_F(BVRPlayback, RateLimitedReleasesWindowsOfTheRecordingTime)
{
    struct Case {
        const char* name;
        std::vector<double> times;
        std::vector<std::vector<int>> batches; // non-empty releases, by scripted value
    };
    const std::vector<Case> cases = {
        // 10 ms apart at 30 windows per second: at most 4 per 33.3 ms window.
        {"10 ms apart", {1.0, 1.01, 1.02, 1.03, 1.04, 1.05, 1.06, 1.07, 1.08}, {{0, 1, 2, 3}, {4, 5, 6}, {7, 8}}},
        // Nine equal times: a batch holds 8; the ninth goes with the next release.
        {"nine equal", std::vector<double>(9, 2.0), {{0, 1, 2, 3, 4, 5, 6, 7}, {8}}},
        // A 100 ms gap: the window catches up one window per message and drops the held one.
        {"100 ms gap", {1.0, 1.01, 1.02, 1.12, 1.13, 1.14, 1.15}, {{0, 1, 2}, {4}, {5, 6}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratchFile(std::string("windows-") + std::to_string(&c - cases.data()) + ".bvr");
        ASSERT_TRUE(kvtest::writeScriptedRecording(path, gyroEvents(c.times)));
        Player player;
        ASSERT_TRUE(player.session.startMonitoring(playbackSettings(path, kModeRateLimited, false, false)));
        std::mutex mutex;
        std::vector<std::vector<int>> released;
        auto* source = player.as<KV::RateLimitedBVRCaptureSource>();
        ASSERT_NE(source, nullptr);
        source->setReleaseObserver([&](const KV::MessageBatch& batch) {
            std::lock_guard<std::mutex> lock(mutex);
            if (batch.count > 0)
                released.push_back(batchValues(batch));
        });
        ASSERT_TRUE(player.session.startStreaming());
        ASSERT_TRUE(eventually([&] { return player.log.count("event End of File") == 1; }));
        player.session.stopStreaming();
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(released, c.batches);
        // What was delivered is what was released, in order (a loaded machine may lose batches).
        std::vector<int> all;
        for (const auto& batch : released)
            all.insert(all.end(), batch.begin(), batch.end());
        const std::vector<int> delivered = deliveredGyroValues(player.log);
        EXPECT_TRUE(std::includes(all.begin(), all.end(), delivered.begin(), delivered.end()));
    }
}

TEST_F(BVRPlayback, RateLimitedBlockedConsumerGetsOnlyTheNewestBatch)
{
    // One message per window (34 ms apart at 30 per second).
    std::vector<double> times;
    for (int i = 0; i < 10; ++i)
        times.push_back(3.0 + 0.034 * i);
    const std::string path = scratchFile("blocked.bvr");
    ASSERT_TRUE(kvtest::writeScriptedRecording(path, gyroEvents(times)));
    Player player;
    player.log.hold(true);
    ASSERT_TRUE(player.session.startMonitoring(playbackSettings(path, kModeRateLimited, false, false)));
    ASSERT_TRUE(player.session.startStreaming());
    // The consumer sits on the first message while every later window is released.
    ASSERT_TRUE(eventually([&] { return player.log.count("event End of File") == 1; }));
    player.log.hold(false);
    ASSERT_TRUE(eventually([&] { return player.log.outputs() == 2; }));
    player.session.stopStreaming();
    EXPECT_EQ(deliveredGyroValues(player.log), (std::vector<int>{0, 9}));
}

TEST_F(BVRPlayback, RateLimitedRefusesARateThatIsNotPositive)
{
    const std::string path = scratchFile("rate.bvr");
    ASSERT_TRUE(kvtest::writeScriptedRecording(path, gyroEvents({1.0, 1.1})));
    for (float rate : {0.0f, -30.0f, NAN, INFINITY}) {
        SCOPED_TRACE(rate);
        Player player;
        KV::CaptureSessionSettings settings = playbackSettings(path, kModeRateLimited, false, false);
        settings.bvrPlayback.rate = rate;
        ASSERT_TRUE(player.session.startMonitoring(settings));
        player.session.startStreaming();
        ASSERT_TRUE(eventually([&] { return player.log.count("event Error") == 1; }));
        EXPECT_EQ(player.log.outputs(), 0);
    }
}

TEST_F(BVRPlayback, NonDroppingWaitsForASlowConsumer)
{
    const SyntheticFixture& fixture = syntheticFixture();
    Player player;
    ASSERT_TRUE(player.session.startMonitoring(playbackSettings(fixture.path, kModeNonDropping, false, false)));
    player.log.hold(true);
    ASSERT_TRUE(player.session.startStreaming());
    ASSERT_TRUE(eventually([&] { return player.log.outputs() == 1; }));
    // Held: the reading thread waits instead of moving on.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(player.log.outputs(), 1);
    player.log.hold(false);
    ASSERT_TRUE(eventually([&] { return player.log.count("event End of File") == 1; }));
    EXPECT_EQ(player.log.count("out GyroscopeEvent"), fixture.counts.imuSamples);
}

TEST_F(BVRPlayback, StopReleasesAReaderWaitingOnABlockedConsumer)
{
    const SyntheticFixture& fixture = syntheticFixture();
    Player player;
    ASSERT_TRUE(player.session.startMonitoring(playbackSettings(fixture.path, kModeNonDropping, false, true)));
    player.log.hold(true);
    ASSERT_TRUE(player.session.startStreaming());
    ASSERT_TRUE(eventually([&] { return player.log.outputs() == 1; }));
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        player.log.hold(false);
    });
    player.session.stopStreaming();
    release.join();
    EXPECT_EQ(player.log.count("event End of File"), 0);
}

TEST_F(BVRPlayback, EventsOfMetadataOnlyEndOfFilePacketAndCutFiles)
{
    const std::string empty = scratchFile("metadata-only.bvr");
    ASSERT_TRUE(kvtest::writeScriptedRecording(empty, {}));
    // The same with an explicit end-of-file packet after a few packets.
    const std::string withEnd = scratchFile("explicit-end.bvr");
    ASSERT_TRUE(kvtest::writeScriptedRecording(withEnd, gyroEvents({1.0, 1.01, 1.02})));
    {
        uint8_t header[16];
        encodePacketHeader(BVRPacketId::EndOfFile, 0, header);
        std::ofstream out(withEnd, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(header), sizeof header);
    }
    // The synthetic session cut in the middle of a packet.
    const std::string cut = scratchFile("cut.bvr");
    fs::copy_file(syntheticFixture().path, cut, fs::copy_options::overwrite_existing);
    fs::resize_file(cut, fs::file_size(cut) * 2 / 3 + 7);

    // The same cut at the start of a packet two thirds in: no end-of-file packet follows.
    const std::string cutAtEdge = scratchFile("cut-at-edge.bvr");
    fs::copy_file(syntheticFixture().path, cutAtEdge, fs::copy_options::overwrite_existing);
    {
        std::ifstream in(cutAtEdge, std::ios::binary);
        uintmax_t edge = 0;
        for (uint8_t header[16]; edge < fs::file_size(cutAtEdge) * 2 / 3 && in.read(reinterpret_cast<char*>(header), 16);) {
            int32_t size;
            std::memcpy(&size, header + 12, 4);
            edge += 16 + uintmax_t(size);
            in.seekg(std::streamoff(edge));
        }
        fs::resize_file(cutAtEdge, edge);
    }

    // A recording cut short, inside a packet or at a packet's edge, ends with the error event,
    // after everything before the cut.
    struct Case {
        std::string path;
        int gyro; // -1: some
        const char* end;
    };
    for (const Case& c : {Case{empty, 0, "event End of File"}, Case{withEnd, 3, "event End of File"},
                          Case{cut, -1, "event Error"}, Case{cutAtEdge, -1, "event Error"}})
        for (int mode : {kModeNonDropping, kModeRateLimited})
            for (bool frameSync : {false, true}) {
                SCOPED_TRACE(c.path + " mode " + std::to_string(mode) + " frameSync " + std::to_string(frameSync));
                Player player;
                ASSERT_TRUE(player.session.startMonitoring(playbackSettings(c.path, mode, frameSync, false)));
                testing::internal::CaptureStderr();
                ASSERT_TRUE(player.session.startStreaming());
                const bool ended = eventually([&] { return player.log.count(c.end) == 1; });
                player.session.stopStreaming();
                const std::string log = testing::internal::GetCapturedStderr();
                ASSERT_TRUE(ended);
                const std::vector<std::string> lines = player.log.lines();
                ASSERT_FALSE(lines.empty());
                EXPECT_EQ(lines.front(), "event Ready");
                EXPECT_EQ(lines.back(), c.end);
                EXPECT_EQ(countIn(lines, "event End of File") + countIn(lines, "event Error"), 1)
                    << "one end per pass, paired or not";
                if (c.path == cut) {
                    // The message names the file and the byte where it stops.
                    EXPECT_NE(log.find("The recording " + cut + " is cut short or damaged: it ends inside the packet at byte "),
                              std::string::npos)
                        << log;
                }
                if (c.path == cutAtEdge) {
                    // Said once; the end of the data is no damaged header.
                    const std::string says = "The recording " + cutAtEdge + " is cut short: it ends at byte ";
                    const size_t at = log.find(says);
                    EXPECT_NE(at, std::string::npos) << log;
                    EXPECT_EQ(log.find(says, at + 1), std::string::npos) << log;
                    EXPECT_EQ(log.find("Bad magic"), std::string::npos) << log;
                }
                if (mode == kModeNonDropping) {
                    if (c.gyro >= 0) {
                        EXPECT_EQ(player.log.count("out GyroscopeEvent"), c.gyro);
                    } else {
                        EXPECT_GT(player.log.count("out GyroscopeEvent"), 0);
                    }
                }
            }
}

TEST_F(BVRPlayback, DamagedRecordingsEndTheirPassWithoutACrash)
{
    const std::string original = syntheticFixture().path;
    std::ifstream in(original, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 1000u);
    std::mt19937 random(44);
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        std::vector<char> damaged = bytes;
        // Scramble a run of bytes somewhere after the first kilobyte (headers, sizes, pixels).
        const size_t at = 1000 + random() % (damaged.size() - 1100);
        for (size_t i = 0; i < 64; ++i)
            damaged[at + i] = char(random());
        const std::string path = scratchFile("damaged-" + std::to_string(round) + ".bvr");
        std::ofstream(path, std::ios::binary).write(damaged.data(), std::streamsize(damaged.size()));
        Player player;
        ASSERT_TRUE(player.session.startMonitoring(playbackSettings(path, kModeNonDropping, round % 2 == 0, false)));
        ASSERT_TRUE(player.session.startStreaming());
        ASSERT_TRUE(eventually([&] {
            return player.log.count("event End of File") == 1 || player.log.count("event Error") == 1;
        }));
        player.session.stopStreaming();
    }
}

TEST_F(BVRPlayback, SensorInformationCarriesTheRecordedSerial)
{
    const std::string path = scratchFile("serial.bvr");
    kvtest::ScriptedRecordingOptions options;
    options.sensorName = "KV-SERIAL-0044";
    ASSERT_TRUE(kvtest::writeScriptedRecording(path, gyroEvents({1.0}), options));
    for (int mode : {kModeRateLimited, kModeNonDropping, kModeRealtime}) {
        Player player;
        ASSERT_TRUE(player.session.startMonitoring(playbackSettings(path, mode, true, false)));
        EXPECT_STREQ(player.session.sensorInfo().serial, "KV-SERIAL-0044");
        EXPECT_EQ(player.session.sensorInfo().firmwareVersion[0], 0u);
        EXPECT_EQ(player.session.sensorInfo().batteryValue, 0u);
    }
    Player missing;
    ASSERT_TRUE(missing.session.startMonitoring(playbackSettings(scratchFile("absent.bvr"), kModeNonDropping, true, false)));
    EXPECT_EQ(missing.source->sensorInformation(), nullptr);
    EXPECT_STREQ(missing.session.sensorInfo().serial, "unknown");
    // An unreadable recording fails the start: "Error", nothing delivered.
    missing.session.startStreaming();
    ASSERT_TRUE(eventually([&] { return missing.log.count("event Error") == 1; }));
    EXPECT_EQ(missing.log.count("event Ready"), 0);
}

TEST_F(BVRPlayback, WithoutAFrameDispatcherEveryModeFailsToStart)
{
    const SyntheticFixture& fixture = syntheticFixture();
    for (int mode : {kModeRateLimited, kModeNonDropping, kModeRealtime}) {
        SCOPED_TRACE(mode);
        Player player;
        KV::CaptureSessionSettings settings = playbackSettings(fixture.path, mode, true, false);
        settings.dispatchMethod = 0;
        ASSERT_TRUE(player.session.startMonitoring(settings));
        player.session.startStreaming();
        ASSERT_TRUE(eventually([&] { return player.log.count("event Error") == 1; }));
        EXPECT_EQ(player.log.outputs(), 0);
    }
}

TEST_F(BVRPlayback, RecordedCalibrationIsPublishedOnlyIntoAnEmptySlot)
{
    DeviceCalibrationRegistry& registry = DeviceCalibrationRegistry::instance();
    auto recordingWith = [](const std::string& name, float tx) {
        kvtest::ScriptedRecordingOptions options;
        options.imuExtrinsics.slot = kSlotVive;
        options.imuExtrinsics.kind = kImuExtrinsicsRecordKind;
        const float transform[7] = {tx, 0, 0, 0, 0, 0, 1};
        std::copy(transform, transform + 7, options.imuExtrinsics.transform);
        const std::string path = scratchFile(name);
        EXPECT_TRUE(kvtest::writeScriptedRecording(path, gyroEvents({1.0}), options));
        return path;
    };
    const std::string first = recordingWith("calibration-a.bvr", 0.25f);
    const std::string second = recordingWith("calibration-b.bvr", 0.75f);
    for (const std::string& path : {first, second}) {
        Player player;
        ASSERT_TRUE(player.session.startMonitoring(playbackSettings(path, kModeNonDropping, false, false)));
        ASSERT_TRUE(player.session.startStreaming());
        ASSERT_TRUE(eventually([&] { return player.log.count("event End of File") == 1; }));
        DeviceCalibrationRecord record;
        ASSERT_TRUE(registry.extrinsicsForSlot(kSlotVive, &record));
        EXPECT_EQ(record.kind, kImuExtrinsicsRecordKind);
        EXPECT_FLOAT_EQ(record.firstPose.m[9], 0.25f) << "the first recording's calibration stays";
    }
}

TEST_F(BVRPlayback, RealtimeReportsTheRecordingToClockOffset)
{
    const SyntheticFixture& fixture = syntheticFixture();
    Player player;
    ASSERT_TRUE(player.session.startMonitoring(playbackSettings(fixture.path, kModeRealtime, false, false)));
    EXPECT_TRUE(std::isnan(player.session.getBvrFromSystemTimeOffset()));
    ASSERT_TRUE(player.session.startStreaming());
    ASSERT_TRUE(eventually([&] { return player.log.count("out GyroscopeEvent") > 3; }));
    const double offset = player.session.getBvrFromSystemTimeOffset();
    ASSERT_FALSE(std::isnan(offset));
    // The synthetic session starts at 100 s of recording time; it was released just now.
    EXPECT_NEAR(offset, 100.0 - KV::getTimestampNow(), 5.0);
    // Samples come on the library clock: adding the offset gives their recorded time back.
    std::map<long, double> recorded; // by the synthetic tick (gyroscope x = 0.01 tick)
    BVRFileReader reader;
    // Read as the player reads: with the recording device's IMU delay.
    reader.imuDelayLookup = [](int32_t model) { return imuDelayForDevice(model); };
    ASSERT_TRUE(reader.open(fixture.path));
    for (RecordedEvent e; reader.readNextPacket(e); e.reset())
        if (e.kind == RecordedGyroscope)
            if (auto* imu = dynamic_cast<const ImuEventPayload*>(e.payload.get()))
                recorded[std::lround(imu->event.x / 0.01)] = imu->event.correctedTimestamp;
    int compared = 0;
    for (const KV::CaptureSessionSample& s : player.log.samples())
        if (s.type == KV::CaptureSessionSample::Type::GyroscopeEvent) {
            const long tick = std::lround(s.gyroscopeEvent.rotationRate().x / 0.01);
            ASSERT_EQ(recorded.count(tick), 1u);
            EXPECT_NEAR(s.gyroscopeEvent.timestamp() + offset, recorded[tick], 1e-6);
            ++compared;
        }
    EXPECT_GT(compared, 0);
    player.session.stopStreaming();
}

TEST_F(BVRPlayback, RealtimeChannelsKeepTheNewestMessageAndTheNewestMultiCameraTime)
{
    const std::string empty = scratchFile("realtime-empty.bvr");
    ASSERT_TRUE(kvtest::writeScriptedRecording(empty, {}));
    Player player;
    ASSERT_TRUE(player.session.startMonitoring(playbackSettings(empty, kModeRealtime, false, false)));
    ASSERT_TRUE(player.session.startStreaming());
    ASSERT_TRUE(eventually([&] { return player.log.count("event End of File") == 1; }));
    auto* source = player.as<KV::RealtimeBVRCaptureSource>();
    ASSERT_NE(source, nullptr);

    // A blocked frame dispatcher sees only the newest depth frame posted meanwhile.
    player.log.hold(true);
    source->didReadDepthFrame(depthAt(1.0));
    ASSERT_TRUE(eventually([&] { return player.log.outputs() == 1; }));
    for (double t : {2.0, 3.0, 4.0})
        source->didReadDepthFrame(depthAt(t));
    player.log.hold(false);
    ASSERT_TRUE(eventually([&] { return player.log.outputs() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<double> depthTimes;
    for (const KV::CaptureSessionSample& s : player.log.samples())
        depthTimes.push_back(s.depthFrame.timestamp());
    EXPECT_EQ(depthTimes, (std::vector<double>{1.0, 4.0}));

    // A phone camera's frame keeps its kind when it comes as a visible frame.
    auto phone = ColorFrameData::create();
    ImageMetadata metadata = phone->metadata;
    metadata.cameraKind = 0;
    metadata.timestamp = 5.0;
    phone->setMetadata(metadata);
    source->didReadVisibleFrame(phone);
    ASSERT_TRUE(eventually([&] { return player.log.count("out ExternalColorFrame") == 1; }));

    // Multi-camera frames: an older one is ignored, an equal time passes.
    auto multi = [](double t) {
        auto frame = std::make_shared<bv::MultiCameraColorFrame>();
        auto camera = ColorFrameData::create();
        ImageMetadata m = camera->metadata;
        m.timestamp = t;
        camera->setMetadata(m);
        frame->addCamera(camera);
        return frame;
    };
    const int before = int(player.log.lines().size());
    for (double t : {10.0, 9.0, 10.0})
        source->didReadMultiCameraColorFrame(multi(t));
    auto earlyLines = [&] {
        const std::vector<std::string> lines = player.log.lines();
        return countIn(std::vector<std::string>(lines.begin() + before, lines.end()), "early MultiCameraColorFrame");
    };
    EXPECT_EQ(earlyLines(), 2);
    // A new start forgets the newest time: an earlier recording plays again.
    player.session.stopStreaming();
    ASSERT_TRUE(player.session.startStreaming());
    ASSERT_TRUE(eventually([&] { return player.log.count("event End of File") == 2; }));
    source->didReadMultiCameraColorFrame(multi(1.0));
    EXPECT_EQ(earlyLines(), 3);
    player.session.stopStreaming();
}

namespace {

// Records each call with its phase and whether a hidden context was current during it.
class RecordingHook : public KV::ColorFrameHook {
public:
    explicit RecordingHook(std::vector<std::string>* calls, std::mutex* mutex) : m_calls(calls), m_mutex(mutex) {}
    void call(ColorFrameData&, int32_t phase) override
    {
        std::lock_guard<std::mutex> lock(*m_mutex);
        m_calls->push_back(std::to_string(phase) + (kvegl::HiddenGLContext::current() ? "+gl" : "-gl"));
    }

private:
    std::vector<std::string>* m_calls;
    std::mutex* m_mutex;
};

// The same for the multi-camera hook, its calls marked "m".
class RecordingMultiCameraHook : public KV::MultiCameraColorFrameHook {
public:
    explicit RecordingMultiCameraHook(std::vector<std::string>* calls, std::mutex* mutex)
        : m_calls(calls), m_mutex(mutex)
    {
    }
    void call(bv::MultiCameraColorFrame&, int32_t phase) override
    {
        std::lock_guard<std::mutex> lock(*m_mutex);
        m_calls->push_back("m" + std::to_string(phase) + (kvegl::HiddenGLContext::current() ? "+gl" : "-gl"));
    }

private:
    std::vector<std::string>* m_calls;
    std::mutex* m_mutex;
};

} // namespace

TEST_F(BVRPlayback, ColorFrameHooksBracketEarlyFramesAndMarkSets)
{
    const SyntheticFixture& fixture = syntheticFixture();
    const int sets = fixture.counts.frameSets;
    struct Case {
        int mode;
        bool frameSync;
        int phase0, phase1, phase2;
    };
    for (const Case c : {Case{kModeNonDropping, false, 0, sets, sets}, Case{kModeNonDropping, true, sets, 0, 0},
                         Case{kModeRealtime, true, 0, sets, sets}}) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " frameSync " + std::to_string(c.frameSync));
        Player player;
        std::mutex mutex;
        std::vector<std::string> calls;
        const bool made = player.session.that()->colorFrameHooks->setHooks(
            [&] { return std::make_unique<RecordingHook>(&calls, &mutex); },
            [&] { return std::make_unique<RecordingMultiCameraHook>(&calls, &mutex); });
        if (!made)
            GTEST_SKIP() << "no hidden OpenGL context on this machine: the hooks stay absent";
        ASSERT_TRUE(player.session.that()->colorFrameHooks->hasMultiCameraHook());
        ASSERT_TRUE(player.session.startMonitoring(playbackSettings(fixture.path, c.mode, c.frameSync, false)));
        ASSERT_TRUE(player.session.startStreaming());
        ASSERT_TRUE(eventually([&] { return player.log.count("event End of File") == 1; }));
        // Real-time playback drops a frame whose stream is still busy when its time comes (a
        // loaded machine), so there every frame that began its bracket must close it, and no
        // more frames than the recording holds may arrive.
        const bool mayDrop = c.mode == kModeRealtime;
        if (mayDrop) {
            ASSERT_TRUE(eventually([&] {
                std::lock_guard<std::mutex> lock(mutex);
                const int opened = countIn(calls, "1+gl");
                const int openedMulti = countIn(calls, "m1+gl");
                return opened > 0 && countIn(calls, "2+gl") == opened && countIn(calls, "m2+gl") == openedMulti;
            }));
        }
        player.session.stopStreaming();
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(countIn(calls, "0+gl"), c.phase0);
        if (mayDrop) {
            EXPECT_LE(countIn(calls, "1+gl"), c.phase1);
            EXPECT_EQ(countIn(calls, "2+gl"), countIn(calls, "1+gl"));
            EXPECT_LE(countIn(calls, "m1+gl"), sets);
            EXPECT_EQ(countIn(calls, "m2+gl"), countIn(calls, "m1+gl"));
        } else {
            EXPECT_EQ(countIn(calls, "1+gl"), c.phase1);
            EXPECT_EQ(countIn(calls, "2+gl"), c.phase2);
            // Multi-camera frames go out on their own, paired or not: each is bracketed.
            EXPECT_EQ(countIn(calls, "m1+gl"), sets);
            EXPECT_EQ(countIn(calls, "m2+gl"), sets);
        }
        EXPECT_EQ(countIn(calls, "m0+gl"), 0);
        // Phase 2 always follows its phase 1 on the same thread.
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i] == "2+gl") {
                EXPECT_TRUE(i > 0 && calls[i - 1] == "1+gl");
            }
            if (calls[i] == "m2+gl") {
                EXPECT_TRUE(i > 0 && calls[i - 1] == "m1+gl");
            }
        }
        // The calling thread's binding is restored after each call.
        EXPECT_EQ(kvegl::HiddenGLContext::current(), nullptr);
    }
}

TEST_F(BVRPlayback, WithoutHooksTheHolderDoesNothing)
{
    KV::ColorFrameHookHolder holder;
    EXPECT_FALSE(holder.hasVisibleHook());
    EXPECT_FALSE(holder.hasMultiCameraHook());
    auto frame = ColorFrameData::create();
    holder.callVisible(*frame, KV::ColorFrameHookBeforeEarly); // no hook, no context: nothing
    bv::MultiCameraColorFrame multi;
    holder.callMultiCamera(multi, KV::ColorFrameHookAfterEarly);
    // A factory that makes nothing leaves the hook absent.
    EXPECT_FALSE(holder.setHooks([] { return std::unique_ptr<KV::ColorFrameHook>(); }, nullptr));
}

TEST_F(BVRPlayback, HooksRestoreTheCallersContextUnlessAskedToKeepTheirs)
{
    KV::ColorFrameHookHolder holder;
    std::mutex mutex;
    std::vector<std::string> calls;
    if (!holder.setHooks([&] { return std::make_unique<RecordingHook>(&calls, &mutex); }, nullptr))
        GTEST_SKIP() << "no hidden OpenGL context on this machine";
    auto frame = ColorFrameData::create();
    auto own = kvegl::HiddenGLContext::create();
    ASSERT_NE(own, nullptr);
    ASSERT_TRUE(own->makeCurrent());
    holder.callVisible(*frame, KV::ColorFrameHookBeforeEarly);
    EXPECT_EQ(kvegl::HiddenGLContext::current(), own.get()) << "the caller's context comes back";
    holder.setKeepCurrent(true);
    holder.callVisible(*frame, KV::ColorFrameHookAfterEarly);
    EXPECT_NE(kvegl::HiddenGLContext::current(), own.get()) << "the hook's context stays current";
    EXPECT_NE(kvegl::HiddenGLContext::current(), nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"1+gl", "2+gl"}));
    kvegl::HiddenGLContext::setCurrent(nullptr);
}
