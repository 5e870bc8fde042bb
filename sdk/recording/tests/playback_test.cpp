// Real-time playback of recordings: the time-ordered reader, the player's order, pacing,
// re-stamping, dropping on busy streams and its stop guarantee.

#include "recording/BVRFilePlayer.h"
#include "recording/BVRTimeOrderedReader.h"

#include "base/profiling/SteadyClock.h"
#include "frames/calibration/DeviceCalibrationRegistry.h"
#include "frames/color/ColorFrameData.h"
#include "frames/color/MultiCameraColorFrame.h"
#include "frames/depth/DepthFrameData.h"
#include "frames/infrared/InfraredFrameData.h"
#include "kvtest/CalibrationRegistryScope.h"
#include "kvtest/ScriptedRecording.h"
#include "kvtest/SyntheticRecording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;
using kvtest::ScriptedEvent;
using kvtest::ScriptedKind;

namespace {

using namespace std::chrono_literals;
// Long enough never to be reached on a working build, even on a loaded machine.
constexpr auto kPatience = 60s;

// Builds a path under kv_playback, in the directory named by MARAVEL_TEST_TMP or in /tmp. The
// directory is made but the file is not, so a name that no test writes serves as a missing file.
// The directory is shared and its files stay, so each test here needs file names of its own.
std::string scratchFile(const std::string& name)
{
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    const fs::path dir = fs::path(root ? root : "/tmp") / "kv_playback";
    fs::create_directories(dir);
    return (dir / name).string();
}

// The values index the delegate's arrays and StreamCount sizes them. callCountLocked() adds up the
// three streams by hand, so a further stream needs a change there too.
enum Stream { ImuStream = 0, IOSCameraStream = 1, SensorStream = 2, StreamCount = 3 };

// One delegate call: the event kind, its (possibly re-stamped) time and the value the
// recording placed in it.
struct Call {
    int kind;
    double time;
    // Infrared, multi-camera and JSON calls carry 0, and a frame without pixels carries -1.
    double value;
    double liveTime; // when the call was made
};

// The first luma sample of a colour frame (-1 when a damaged recording gave it no pixels).
double firstLuma(const ColorFrameData& frame)
{
    // Both checks come before the read, since the planes may be null and the pixel buffer may be
    // empty. A luma sample is a byte, so -1 cannot be mistaken for one.
    if (!frame.planes || frame.planes->luma.pixels.size() == 0)
        return -1;
    return frame.planes->luma.pixels.data()[0];
}

// Records every call per stream, checks that calls of one stream never overlap and flags any
// call made after `stopped` was set. Optional per-call delay and hook to slow or hold streams.
class RecordingDelegate : public BVRPlaybackDelegate
{
public:
    // Guards calls, endOfStreamCalls and callsAtFirstEnd. The flags set by enter() are atomic
    // because it runs outside this lock.
    std::mutex mutex;
    // Notified after each recorded call and each end-of-stream call, so that the two wait
    // functions check their condition again.
    std::condition_variable changed;
    std::vector<Call> calls[StreamCount];
    // A count and not a flag, because the player repeats the end-of-stream call and tests wait for
    // several of them.
    int endOfStreamCalls = 0;
    // The number of calls recorded when the first end-of-stream call came. If it equals the number
    // of events expected, nothing was delivered after the end.
    size_t callsAtFirstEnd = 0;
    // Set by a test once stop() or the destructor has returned; from then on enter() counts a call
    // as late.
    std::atomic<bool> stopped{false};
    std::atomic<int> lateCalls{0};
    std::atomic<bool> overlapped{false};
    // Read without a lock on the delivering threads, so it must be set before start(), as must the
    // hook.
    std::chrono::milliseconds delay{0};
    // Runs first in every call (outside the delegate's lock).
    std::function<void(int kind)> hook;

    // The record is raw bytes: the time is a double at byte 136 and the value a double at byte 0.
    // memcpy reads them without asking for alignment.
    void didReadDeviceMotion(const DeviceMotionPayload& m) override
    {
        double time, value;
        std::memcpy(&time, m.record + 136, 8);
        std::memcpy(&value, m.record, 8);
        record(ImuStream, RecordedDeviceMotion, time, value);
    }
    // Takes recordedTimestamp, where the other frame callbacks take timestamp; the re-stamping
    // test relies on the player moving this field.
    void didReadDepthFrame(const std::shared_ptr<DepthFrameData>& f) override
    {
        // A damaged recording can give an empty image, and row(0)[0] needs at least one row and
        // one column.
        const bool pixels = f->millimeterImage.width > 0 && f->millimeterImage.height > 0;
        record(SensorStream, RecordedDepthFrame, f->metadata.recordedTimestamp,
               pixels ? f->millimeterImage.row(0)[0] : -1);
    }
    void didReadInfraredFrame(const std::shared_ptr<InfraredFrameData>& f) override
    {
        record(SensorStream, RecordedInfraredFrame, f->metadata.timestamp, 0);
    }
    void didReadVisibleFrame(const std::shared_ptr<ColorFrameData>& f) override
    {
        record(SensorStream, RecordedVisibleFrame, f->metadata.timestamp, firstLuma(*f));
    }
    void didReadIOSColorFrame(const std::shared_ptr<ColorFrameData>& f) override
    {
        record(IOSCameraStream, RecordedIOSColorFrame, f->metadata.timestamp, firstLuma(*f));
    }
    void didReadCameraPose(const CameraPoseRecord& p) override
    {
        record(ImuStream, RecordedCameraPose, p.timestamp, p.pose[0]);
    }
    // A multi-camera frame is timed by its current camera; without one the time is NAN.
    void didReadMultiCameraColorFrame(const std::shared_ptr<bv::MultiCameraColorFrame>& frame) override
    {
        const bv::MultiCameraColorFrame::Camera& current = frame->currentCameraImage();
        record(SensorStream, kRecordedMultiCameraColorFrame, current ? current->metadata.timestamp : NAN, 0);
    }
    void didReadAccelerometerEvent(const ImuEventValues& e) override
    {
        record(ImuStream, RecordedAccelerometer, e.correctedTimestamp, e.x);
    }
    void didReadGyroscopeEvent(const ImuEventValues& e) override
    {
        record(ImuStream, RecordedGyroscope, e.correctedTimestamp, e.x);
    }
    void didReadJsonEntry(const BVRJsonEntry& entry) override { record(ImuStream, kRecordedJsonEntry, entry.timestamp, 0); }
    void didReachEndOfStream() override
    {
        // The end of the stream counts as a call on the IMU stream, so an end that overlaps an IMU
        // call is flagged. The hook and the delay are not applied to it.
        enter(ImuStream);
        std::lock_guard<std::mutex> lock(mutex);
        // The post-increment lets only the first end take the snapshot; the later ones just raise
        // the count.
        if (endOfStreamCalls++ == 0)
            callsAtFirstEnd = callCountLocked();
        changed.notify_all();
        leave(ImuStream);
    }

    // The caller must hold the mutex. It does not lock by itself, so it can be used inside
    // waitFor() conditions.
    size_t callCountLocked() const { return calls[0].size() + calls[1].size() + calls[2].size(); }
    // Returns false when no end came within kPatience, so a hanging player fails the test and does
    // not block it.
    bool waitForEnd()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kPatience, [&] { return endOfStreamCalls > 0; });
    }
    // The condition runs with the mutex held. It may read calls directly but must not call of(),
    // which would lock the same mutex again.
    bool waitFor(const std::function<bool()>& condition)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kPatience, condition);
    }
    // Returns a copy in order of delivery, so the result can be used without the lock. The caller
    // must not hold the mutex.
    std::vector<Call> of(Stream s, int kind)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Call> out;
        for (const Call& c : calls[s])
            if (c.kind == kind)
                out.push_back(c);
        return out;
    }

private:
    std::atomic<int> m_inFlight[StreamCount] = {};

    // A count above 1 on entry means that another call of this stream has not left yet. Lateness
    // is judged on entry too, so a call that began before stopped was set is not late merely for
    // ending after it.
    void enter(Stream s)
    {
        if (stopped)
            ++lateCalls;
        if (++m_inFlight[s] > 1)
            overlapped = true;
    }
    void leave(Stream s) { --m_inFlight[s]; }
    // The hook and the delay run before the lock is taken, so a stream held in one of them does
    // not keep the others from recording. They run between enter() and leave(), so a second call
    // on the same stream meanwhile shows as an overlap. liveTime is read after both.
    void record(Stream s, int kind, double time, double value)
    {
        enter(s);
        if (hook)
            hook(kind);
        if (delay.count() > 0)
            std::this_thread::sleep_for(delay);
        {
            std::lock_guard<std::mutex> lock(mutex);
            calls[s].push_back({kind, time, value, bv::nowInSeconds()});
            changed.notify_all();
        }
        leave(s);
    }
};

// Every event of a recording as the plain reader gives it, with its arrival time.
struct FileEvent {
    int kind;
    double time;
    double arrival;
};

// Returns the events in file order. The IMU delay lookup is set before opening because IMU times
// are corrected by the device model's delay, and the tests match these times exactly with the
// played ones.
std::vector<FileEvent> readWithPlainReader(const std::string& path)
{
    BVRFileReader reader;
    reader.imuDelayLookup = [](int32_t model) { return imuDelayForDevice(model); };
    EXPECT_TRUE(reader.open(path));
    std::vector<FileEvent> out;
    RecordedEvent e;
    // Ends at the end-of-file event or at the first read that fails. Events without a payload are
    // left out, so the size of the result can be compared with the number of delegate calls.
    while (reader.readNextPacket(e) && e.kind != RecordedEndOfFile)
        if (e.kind > 0 && e.payload)
            out.push_back({e.kind, e.timestamp, e.arrivalTime});
    return out;
}

// Mirrors the stream that each delegate callback records under. The iOS colour kind is tested
// first, so it keeps its own stream whatever its number is.
Stream streamOfKind(int kind)
{
    if (kind == RecordedIOSColorFrame)
        return IOSCameraStream;
    if (kind >= 7 && kind <= 11)
        return SensorStream;
    return ImuStream;
}

// The settings are changed before start(). The player is given a plain pointer to the delegate, so
// the delegate must outlive it: the tests declare the delegate first and it is destroyed last.
std::unique_ptr<BVRFilePlayer> fastPlayer(RecordingDelegate& delegate, const std::string& path, bool restamp)
{
    auto player = BVRFilePlayer::create(&delegate, path, restamp);
    player->settings().fastMode = true;
    player->settings().dispatchWaitTimeout = NAN; // lose nothing to a slow, loaded machine
    return player;
}

// Opening a recording publishes its IMU extrinsics into the process-wide registry.
class TimeOrderedReader : public ::testing::Test
{
protected:
    kvtest::CalibrationRegistryScope m_registry;
};

TEST_F(TimeOrderedReader, ReturnsEventsByArrivalTime)
{
    const std::string path = scratchFile("ordered.bvr");
    // Written order: iOS colour (arrives 1.036), depth (1.03), gyroscope (1.052), visible colour
    // (1.046), an accelerometer sample early enough to pass them all (0.902), and a frame whose
    // arrival lies beyond the window.
    ASSERT_TRUE(kvtest::writeScriptedRecording(path, {{ScriptedKind::IOSColor, 1.0, 1},
                                                      {ScriptedKind::Depth, 1.0, 2},
                                                      {ScriptedKind::Gyro, 1.05, 3},
                                                      {ScriptedKind::Visible, 1.01, 4},
                                                      {ScriptedKind::Accel, 0.9, 5},
                                                      {ScriptedKind::Depth, 2.0, 6}}));
    BVRTimeOrderedReader reader;
    ASSERT_TRUE(reader.open(path));
    std::vector<int> kinds;
    RecordedEvent e;
    while (reader.nextSample(e))
        kinds.push_back(e.kind);
    // Depth and iOS colour share the time 1.0, but their delays of 0.03 s and 0.036 s put depth
    // first. Visible colour at 1.01 + 0.036 = 1.046 comes ahead of the gyroscope at 1.05 + 0.002 =
    // 1.052, although it was written after it.
    EXPECT_EQ(kinds, (std::vector<int>{RecordedAccelerometer, RecordedDepthFrame, RecordedIOSColorFrame,
                                       RecordedVisibleFrame, RecordedGyroscope, RecordedDepthFrame}));
    // Once drained, the reader keeps answering false and does not start over.
    EXPECT_FALSE(reader.nextSample(e));
    EXPECT_FALSE(BVRTimeOrderedReader().open(scratchFile("missing.bvr")));
}

TEST_F(TimeOrderedReader, OpeningPublishesTheRecordingsImuExtrinsics)
{
    struct Case {
        int32_t slot;
        // Kinds 4 and 2 are published. Kind 7 is not, even though its entry is marked valid.
        int32_t kind;
        bool zeroPose; // how a file keeps an unset pose
        bool published;
    };
    // Each case its own slot: the registry is process-wide and keeps what it was given.
    const Case cases[] = {{3, 4, false, true}, {1, 2, false, true}, {4, 7, false, false},
                          {5, 4, true, false}, {-1, 4, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        ImuCalibrationEntry entry;
        entry.slot = c.slot;
        entry.kind = c.kind;
        entry.valid = true;
        // 90 degrees about z, then (0.1, 0.2, 0.3).
        const float s = std::sqrt(0.5f);
        // The translation comes first, then the quaternion with w last: (0, 0, s, s) with s =
        // sqrt(0.5) is a quarter turn about z.
        const float transform[7] = {0.1f, 0.2f, 0.3f, 0, 0, s, s};
        for (int i = 0; i < 7; ++i)
            entry.transform[i] = c.zeroPose ? 0.0f : transform[i];
        kvtest::ScriptedRecordingOptions options;
        options.imuExtrinsics = entry;
        const std::string path = scratchFile("extrinsics" + std::to_string(c.slot) + ".bvr");
        ASSERT_TRUE(kvtest::writeScriptedRecording(path, {{ScriptedKind::Gyro, 1.0}}, options));
        BVRTimeOrderedReader reader;
        ASSERT_TRUE(reader.open(path));
        DeviceCalibrationRecord record;
        // Slot -1 means that no slot is set. It is not looked up and counts as not found.
        const bool found = c.slot >= 0 && DeviceCalibrationRegistry::instance().extrinsicsForSlot(c.slot, &record);
        // Has to hold before the checks below, because the record is used only when the slot was
        // found.
        ASSERT_EQ(found, c.published);
        if (!found)
            continue;
        EXPECT_EQ(record.kind, c.kind);
        EXPECT_TRUE(record.refined);
        // The file entry carries one pose, so the second pose of the record stays NaN.
        EXPECT_TRUE(record.secondPose.hasNaN());
        // A quarter turn about z takes the x axis to y and the y axis to -x, hence -1 at (0, 1)
        // and 1 at (1, 0).
        EXPECT_NEAR(record.firstPose.r(0, 1), -1.0f, 1e-6);
        EXPECT_NEAR(record.firstPose.r(1, 0), 1.0f, 1e-6);
        EXPECT_NEAR(record.firstPose.r(2, 2), 1.0f, 1e-6);
        EXPECT_NEAR(record.firstPose.translation().y, 0.2f, 1e-7);
    }
}

TEST(RecordingPlayer, PlaysEveryEventOnceInArrivalOrderPerStream)
{
    const std::string path = scratchFile("every_event.bvr");
    kvtest::SyntheticSessionOptions options;
    options.seconds = 2.0;
    ASSERT_TRUE(kvtest::recordSyntheticSession(path, options));
    const std::vector<FileEvent> file = readWithPlainReader(path);
    // Keeps the comparison from passing on a nearly empty file. Two seconds hold about 800 IMU
    // events and 60 frame sets of several packets each.
    ASSERT_GT(file.size(), 1000u);
    // Events are keyed by kind and exact time, which works because this player does not re-stamp.
    // The multiset also counts repeats, so an event played twice or lost shows up.
    std::map<std::pair<int, double>, double> arrivalOf;
    std::multiset<std::pair<int, double>> expected;
    for (const FileEvent& e : file) {
        arrivalOf[{e.kind, e.time}] = e.arrival;
        expected.insert({e.kind, e.time});
    }

    RecordingDelegate delegate;
    auto player = fastPlayer(delegate, path, false);
    ASSERT_TRUE(player->isOpen());
    EXPECT_EQ(player->metadata().depthSensorInfo.sensorName, "synthetic");
    player->start();
    ASSERT_TRUE(delegate.waitForEnd());
    player->stop();

    std::lock_guard<std::mutex> lock(delegate.mutex);
    std::multiset<std::pair<int, double>> played;
    for (int s = 0; s < StreamCount; ++s) {
        // Order is checked within one stream only. The streams are delivered independently, so
        // nothing is asked of the order between them.
        double lastArrival = -1;
        for (const Call& c : delegate.calls[s]) {
            EXPECT_EQ(streamOfKind(c.kind), s);
            played.insert({c.kind, c.time});
            const auto it = arrivalOf.find({c.kind, c.time});
            ASSERT_NE(it, arrivalOf.end()) << c.kind << " " << c.time;
            EXPECT_GE(it->second, lastArrival) << "stream " << s;
            lastArrival = it->second;
        }
    }
    EXPECT_EQ(played, expected);
    // The end is reported only after everything else, and then repeatedly.
    EXPECT_EQ(delegate.callsAtFirstEnd, file.size());
    EXPECT_FALSE(delegate.overlapped);
    EXPECT_EQ(player->outOfOrderCount(), 0);
}

TEST(RecordingPlayer, RestampsOntoTheLiveClockAndMapsBack)
{
    const std::string path = scratchFile("restamp.bvr");
    kvtest::SyntheticSessionOptions options;
    options.seconds = 1.0;
    ASSERT_TRUE(kvtest::recordSyntheticSession(path, options));

    RecordingDelegate delegate;
    auto player = fastPlayer(delegate, path, true);
    const double before = bv::nowInSeconds();
    player->start();
    ASSERT_TRUE(delegate.waitForEnd());
    const double offset = player->clockOffset();
    player->stop();

    // Live origin minus file origin: the first event's arrival was played at about the start.
    EXPECT_NEAR(offset + player->playbackTime(), before, 30.0);
    // The recorded start time moved onto the live clock may lie at most 5 s before the moment the
    // test started the player.
    EXPECT_GT(offset + options.startTime, before - 5.0);
    const std::vector<Call> depth = delegate.of(SensorStream, RecordedDepthFrame);
    const std::vector<Call> visible = delegate.of(SensorStream, RecordedVisibleFrame);
    const std::vector<Call> ios = delegate.of(IOSCameraStream, RecordedIOSColorFrame);
    // The loop below uses one index for all three lists, so their sizes are settled first: one
    // second at 30 frames per second.
    ASSERT_EQ(depth.size(), 30u);
    ASSERT_EQ(visible.size(), 30u);
    ASSERT_EQ(ios.size(), 30u);
    for (size_t i = 0; i < depth.size(); ++i) {
        // The recorded values give each frame's set, and so its recorded time.
        const int set = int(std::lround((depth[i].value - kvtest::syntheticDepth(0, 0, 0)) / 2));
        // Synthetic depth rises by 2 with each set, so a first sample 8 above the base means set
        // 4, recorded four frame periods after the start.
        const double recorded = options.startTime + set / kvtest::kSyntheticFrameRate;
        EXPECT_NEAR(depth[i].time, recorded + offset, 1e-6);
        EXPECT_NEAR(player->mapToFileTime(depth[i].time), recorded, 1e-6);
        // Visible and iOS frames carry no set number here, so the position in the list stands for
        // it. That holds because all 30 were delivered in order.
        EXPECT_NEAR(player->mapToFileTime(visible[i].time), options.startTime + i / kvtest::kSyntheticFrameRate,
                    1e-6);
        EXPECT_NEAR(player->mapToFileTime(ios[i].time), options.startTime + i / kvtest::kSyntheticFrameRate, 1e-6);
    }
    // Without re-stamping times stay and nothing is mapped.
    RecordingDelegate plain;
    auto unstamped = fastPlayer(plain, path, false);
    unstamped->start();
    ASSERT_TRUE(plain.waitForEnd());
    unstamped->stop();
    EXPECT_EQ(unstamped->clockOffset(), 0.0);
    EXPECT_EQ(unstamped->mapToFileTime(123.5), 123.5);
    const std::vector<Call> plainDepth = plain.of(SensorStream, RecordedDepthFrame);
    ASSERT_FALSE(plainDepth.empty());
    // The first depth frame belongs to set 0, whose recorded time is the start time itself.
    EXPECT_DOUBLE_EQ(plainDepth.front().time, options.startTime);
}

TEST(RecordingPlayer, ScriptedRecordings)
{
    struct Expected {
        Stream stream;
        int kind;
        double value;
    };
    struct Case {
        const char* what;
        std::vector<ScriptedEvent> script;
        // An empty function leaves the settings of fastPlayer() as they are; otherwise it runs
        // before start().
        std::function<void(BVRPlaybackSettings&)> settings;
        // The order matters within one stream; entries of different streams may be listed in
        // either order.
        std::vector<Expected> played;
    };
    // A scripted depth value of 8 is read back as 1008. With a start offset of 1.0 the sample at
    // 2.0, exactly one second after the first, is still played. A minimum arrival time of 2.002
    // drops that same sample, because it arrives at 2.0 + 0.002 and the bound itself is excluded.
    const Case cases[] = {
        {"an empty recording only ends", {}, nullptr, {}},
        {"colour written before depth but arriving later",
         {{ScriptedKind::Visible, 1.0, 7}, {ScriptedKind::Depth, 1.0, 8}},
         nullptr,
         {{SensorStream, RecordedDepthFrame, 1008}, {SensorStream, RecordedVisibleFrame, 7}}},
        {"a pose at timestamp 0 is never played",
         {{ScriptedKind::CameraPose, 0.0, 1}, {ScriptedKind::Gyro, 1.0, 2}, {ScriptedKind::CameraPose, 1.0, 3}},
         nullptr,
         {{ImuStream, RecordedCameraPose, 3}, {ImuStream, RecordedGyroscope, 2}}},
        {"device motion, infrared and iOS colour reach their slots",
         {{ScriptedKind::DeviceMotion, 1.0, 4}, {ScriptedKind::Infrared, 1.0, 5}, {ScriptedKind::IOSColor, 1.0, 6}},
         nullptr,
         {{ImuStream, RecordedDeviceMotion, 4}, {SensorStream, RecordedInfraredFrame, 0},
          {IOSCameraStream, RecordedIOSColorFrame, 6}}},
        {"a start offset skips the recording's first seconds",
         {{ScriptedKind::Gyro, 1.0, 1}, {ScriptedKind::Gyro, 1.5, 2}, {ScriptedKind::Gyro, 2.0, 3},
          {ScriptedKind::Gyro, 2.5, 4}},
         [](BVRPlaybackSettings& s) { s.startOffset = 1.0; },
         {{ImuStream, RecordedGyroscope, 3}, {ImuStream, RecordedGyroscope, 4}}},
        {"events arriving no later than the minimum are skipped",
         {{ScriptedKind::Gyro, 1.0, 1}, {ScriptedKind::Gyro, 2.0, 2}, {ScriptedKind::Gyro, 2.5, 3}},
         [](BVRPlaybackSettings& s) { s.minimumArrivalTime = 2.002; },
         {{ImuStream, RecordedGyroscope, 3}}},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = scratchFile("scripted" + std::to_string(index++) + ".bvr");
        ASSERT_TRUE(kvtest::writeScriptedRecording(path, c.script));
        RecordingDelegate delegate;
        auto player = fastPlayer(delegate, path, false);
        if (c.settings)
            c.settings(player->settings());
        player->start();
        ASSERT_TRUE(delegate.waitForEnd());
        // A few more end-of-stream calls, and nothing else meanwhile.
        ASSERT_TRUE(delegate.waitFor([&] { return delegate.endOfStreamCalls >= 3; }));
        // Stop before taking the lock: a delegate call still running needs this mutex to finish,
        // and holding it while stop() waits for that call could hang.
        player->stop();
        std::lock_guard<std::mutex> lock(delegate.mutex);
        // One cursor per stream. Each expected entry is compared with the next unread call of its
        // stream.
        size_t at[StreamCount] = {};
        for (const Expected& e : c.played) {
            ASSERT_LT(at[e.stream], delegate.calls[e.stream].size());
            const Call& call = delegate.calls[e.stream][at[e.stream]++];
            EXPECT_EQ(call.kind, e.kind);
            EXPECT_EQ(call.value, e.value);
        }
        // Every call must have been matched by an expected entry, so an extra event on any stream
        // fails here.
        for (int s = 0; s < StreamCount; ++s)
            EXPECT_EQ(delegate.calls[s].size(), at[s]) << "stream " << s;
        EXPECT_EQ(delegate.callsAtFirstEnd, c.played.size());
    }
}

TEST(RecordingPlayer, EventsFarOutOfOrderAreCountedAndPlayedOrDropped)
{
    // A sample written a second late, well past both reorder windows.
    std::vector<ScriptedEvent> script;
    // Samples 0 to 20 at the times 1.0 to 3.0. The late one at 2.05 belongs between sample 10 at
    // 2.0 and sample 11 at 2.1.
    for (int i = 0; i <= 20; ++i)
        script.push_back({ScriptedKind::Gyro, 1.0 + 0.1 * i, i});
    script.push_back({ScriptedKind::Gyro, 2.05, 99});
    const std::string path = scratchFile("out_of_order.bvr");
    ASSERT_TRUE(kvtest::writeScriptedRecording(path, script));
    for (const bool deliver : {true, false}) {
        SCOPED_TRACE(deliver);
        RecordingDelegate delegate;
        auto player = fastPlayer(delegate, path, false);
        player->settings().deliverOutOfOrder = deliver;
        player->start();
        ASSERT_TRUE(delegate.waitForEnd());
        player->stop();
        // The late sample is counted whether it is delivered or dropped.
        EXPECT_EQ(player->outOfOrderCount(), 1);
        const std::vector<Call> gyro = delegate.of(ImuStream, RecordedGyroscope);
        ASSERT_EQ(gyro.size(), deliver ? 22u : 21u);
        // Played when met, after samples that arrive later than it.
        const auto late = std::find_if(gyro.begin(), gyro.end(), [](const Call& c) { return c.value == 99; });
        EXPECT_EQ(late != gyro.end(), deliver);
        if (late != gyro.end()) {
            // Sorted, the late sample would stand at index 11, after samples 0 to 10. A higher
            // index shows that it was played when met and not moved back into place.
            EXPECT_GT(late - gyro.begin(), 11);
        }
    }
}

TEST(RecordingPlayer, DamagedRecordingsPlayUpToTheDamage)
{
    const std::string path = scratchFile("damaged_source.bvr");
    kvtest::SyntheticSessionOptions options;
    options.seconds = 1.0;
    ASSERT_TRUE(kvtest::recordSyntheticSession(path, options));
    const auto size = fs::file_size(path);
    const size_t total = readWithPlainReader(path).size();
    // The fixed seed makes the same bits flip on each run, so a failing round can be repeated.
    std::mt19937 random(42);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        std::ifstream in(path, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        // Rounds 0 to 3 keep one to four fifths of the file; rounds 4 to 7 keep its length and
        // flip 20 bits at random places.
        if (round < 4) {
            bytes.resize(size_t(double(size) * (round + 1) / 5)); // cut
        } else {
            std::uniform_int_distribution<size_t> at(0, bytes.size() - 1);
            for (int flip = 0; flip < 20; ++flip)
                bytes[at(random)] ^= char(1 << (flip % 8));
        }
        const std::string damaged = scratchFile("damaged" + std::to_string(round) + ".bvr");
        std::ofstream(damaged, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
        RecordingDelegate delegate;
        auto player = fastPlayer(delegate, damaged, false);
        player->start();
        // Whatever the damage, the player must still come to an end and report it.
        ASSERT_TRUE(delegate.waitForEnd());
        player->stop();
        std::lock_guard<std::mutex> lock(delegate.mutex);
        EXPECT_LE(delegate.callCountLocked(), total);
        // Round 0 keeps only a fifth of the file and is not required to yield an event. Flipped
        // bits may hit the start of the file, so those rounds may play nothing either.
        if (round > 0 && round < 4) {
            EXPECT_GT(delegate.callCountLocked(), 0u); // what lies before the cut is played
        }
    }
}

TEST(RecordingPlayer, ALongGapInTheRecordingPlaysAsHalfASecond)
{
    const std::string path = scratchFile("gap.bvr");
    ASSERT_TRUE(kvtest::writeScriptedRecording(path, {{ScriptedKind::Gyro, 1.0, 1},
                                                      {ScriptedKind::Gyro, 1.01, 2},
                                                      {ScriptedKind::Gyro, 11.0, 3},
                                                      {ScriptedKind::Gyro, 11.01, 4}}));
    RecordingDelegate delegate;
    // Made without fastPlayer(), so fast mode stays off and the recording is paced.
    auto player = BVRFilePlayer::create(&delegate, path, false);
    const double start = bv::nowInSeconds();
    player->start();
    ASSERT_TRUE(delegate.waitForEnd());
    const double elapsed = bv::nowInSeconds() - start;
    player->stop();
    const std::vector<Call> gyro = delegate.of(ImuStream, RecordedGyroscope);
    ASSERT_EQ(gyro.size(), 4u);
    // Paced, the ten seconds cost half a second; generous bounds for a loaded machine.
    EXPECT_GE(gyro[2].liveTime - gyro[1].liveTime, 0.45);
    EXPECT_GE(elapsed, 0.45);
    // Played at its real length the recording would take about ten seconds, so this bound tells
    // the shortened gap from the full one.
    EXPECT_LT(elapsed, 5.0);
}

TEST(RecordingPlayer, ABusyStreamDropsWhileTheOthersPlayOn)
{
    const std::string path = scratchFile("busy.bvr");
    kvtest::SyntheticSessionOptions options;
    options.seconds = 2.0;
    ASSERT_TRUE(kvtest::recordSyntheticSession(path, options));

    RecordingDelegate delegate;
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    // Both flags are guarded by gateMutex: depthHeld tells the test that the stream is blocked,
    // open tells the hook to go on.
    bool depthHeld = false, open = false;
    // The first depth frame holds the sensor stream until the IMU stream has gone on without it.
    delegate.hook = [&](int kind) {
        if (kind != RecordedDepthFrame)
            return;
        std::unique_lock<std::mutex> lock(gateMutex);
        // Later depth frames pass straight through; one held frame is enough to block the stream.
        if (depthHeld)
            return;
        depthHeld = true;
        gateChanged.notify_all();
        // The predicate covers spurious wake-ups and the case that the gate was opened before the
        // wait began.
        gateChanged.wait(lock, [&] { return open; });
    };
    // Not made with fastPlayer(), whose NAN timeout gives up on no event. This test needs the
    // limited wait, after which events for a busy stream are dropped.
    auto player = BVRFilePlayer::create(&delegate, path, false);
    player->settings().fastMode = true; // the default 5 ms wait for a busy stream stays
    player->start();
    {
        std::unique_lock<std::mutex> lock(gateMutex);
        ASSERT_TRUE(gateChanged.wait_for(lock, kPatience, [&] { return depthHeld; }));
    }
    size_t imuAtHold;
    {
        std::lock_guard<std::mutex> lock(delegate.mutex);
        imuAtHold = delegate.calls[ImuStream].size();
    }
    // A hundred more IMU calls while the sensor stream is still blocked show that one stream does
    // not hold up another.
    ASSERT_TRUE(delegate.waitFor([&] { return delegate.calls[ImuStream].size() >= imuAtHold + 100; }));
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        open = true;
    }
    gateChanged.notify_all();
    ASSERT_TRUE(delegate.waitForEnd());
    player->stop();
    const size_t depthPlayed = delegate.of(SensorStream, RecordedDepthFrame).size();
    EXPECT_GE(depthPlayed, 1u);
    // Two seconds at 30 frames per second hold 60 depth frames, so fewer than 60 means that some
    // were dropped.
    EXPECT_LT(depthPlayed, 60u); // frames met while the stream was held were dropped, not queued
}

TEST(RecordingPlayer, NoDelegateCallAfterStop)
{
    const std::string path = scratchFile("stop.bvr");
    kvtest::SyntheticSessionOptions options;
    options.seconds = 3.0;
    ASSERT_TRUE(kvtest::recordSyntheticSession(path, options));
    struct Case {
        const char* what;
        std::string path;
        bool byDestructor;
    };
    const Case cases[] = {
        {"playing", path, false},
        {"destroyed while playing", path, true},
        {"the file failed to open", scratchFile("no-such-recording.bvr"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingDelegate delegate;
        // Slow calls keep deliveries queued and running when the stop comes.
        delegate.delay = 3ms;
        auto player = BVRFilePlayer::create(&delegate, c.path, true);
        player->settings().dispatchWaitTimeout = NAN;
        player->start();
        // A file that failed to open delivers no events, so the end-of-stream call has to end the
        // wait as well.
        ASSERT_TRUE(delegate.waitFor([&] { return delegate.callCountLocked() >= 20 || delegate.endOfStreamCalls > 0; }));
        if (c.byDestructor)
            player.reset();
        else
            player->stop();
        // Set only after stop() or the destructor has returned, so a call entering from here on
        // breaks the guarantee. The sleep gives such a call time to appear.
        delegate.stopped = true;
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(delegate.lateCalls, 0);
        EXPECT_FALSE(delegate.overlapped);
        // The player is null in the destructor case, and there is nothing left to stop or start.
        if (player) {
            player->stop(); // again: nothing more to do
            player->start(); // a stopped player does not start again
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(delegate.lateCalls, 0);
        }
    }
}

TEST(RecordingPlayer, AMissingFileIsNotOpenAndOnlyEnds)
{
    RecordingDelegate delegate;
    auto player = fastPlayer(delegate, scratchFile("absent.bvr"), false);
    // A player without a file can still be started. It reports the end of the stream, so a client
    // waiting for it is not left hanging.
    EXPECT_FALSE(player->isOpen());
    player->start();
    ASSERT_TRUE(delegate.waitForEnd());
    player->stop();
    std::lock_guard<std::mutex> lock(delegate.mutex);
    EXPECT_EQ(delegate.callCountLocked(), 0u);
}

} // namespace
