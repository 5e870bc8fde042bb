// Pairing of separate capture streams into synchronized frame sets.

#include "frames/color/ColorFrameThat.h"
#include "frames/depth/DepthFrameThat.h"
#include "frames/infrared/InfraredFrameData.h"
#include "frames/session/FramePairing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Feeds frames with hand-picked timestamps into KV::FramePairing and compares the callbacks it
// makes with an expected list. Small builders wrap a timestamp in a depth, infrared or colour
// frame, and Recorder turns the callbacks into short texts and keeps the delivered sets. The table
// test replays one input script per case; the later tests cover derived settings, the frame set
// itself and three threads adding together. Results are read without waiting, so the pairing has
// to report before the add call returns.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// No image is allocated, since the pairing tests need nothing but the metadata timestamp, in
// seconds.
std::shared_ptr<KV::DepthFrame> depthAt(double t)
{
    auto payload = std::make_shared<DepthFrameData>();
    payload->metadata.timestamp = t;
    return std::make_shared<KV::DepthFrame>(new KV::DepthFrame::That(payload));
}

std::shared_ptr<KV::InfraredFrame> infraredAt(double t)
{
    auto payload = std::make_shared<InfraredFrameData>();
    payload->metadata.timestamp = t;
    return std::make_shared<KV::InfraredFrame>(new KV::InfraredFrame::That(payload));
}

std::shared_ptr<KV::ColorFrame> colorAt(double t)
{
    auto payload = ColorFrameData::create();
    // The metadata is copied out, changed and handed back through setMetadata, where the depth and
    // infrared builders write the field directly.
    ImageMetadata m = payload->metadata;
    m.timestamp = t;
    payload->setMetadata(m);
    return std::make_shared<KV::ColorFrame>(new KV::ColorFrame::That(payload));
}

// Dereferences the frame without a check, so the caller must know that it is there; the threaded
// test asserts the stream mask first.
double colorTime(const std::shared_ptr<KV::ColorFrame>& f)
{
    return f->that()->payload->metadata.timestamp;
}

// Records every result as text: "paired 9", "dropped* 1" (star: partial), "early".
struct Recorder : KV::FramePairingCallbacks, KV::PairTimestampObserver {
    // Guards the vectors below, since the threaded test adds frames from three threads and
    // callbacks can run on any of them.
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::pair<double, double>> pairs;
    // Whole sets are kept, so their shared frames stay alive and can be inspected after the
    // pairing has moved on.
    std::vector<KV::SynchronizedFrameSet> paired;

    static std::string describe(const char* kind, const KV::SynchronizedFrameSet& set)
    {
        // The number is the decimal sum of the stream bits: depth 1 and colour 8 give "paired 9",
        // and a partial set with colour alone gives "paired* 8".
        return std::string(kind) + (set.partial ? "* " : " ") + std::to_string(set.streamMask());
    }
    void onPairedFrames(const KV::SynchronizedFrameSet& set) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(describe("paired", set));
        paired.push_back(set);
    }
    void onDroppedPartialFrames(const KV::SynchronizedFrameSet& set) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(describe("dropped", set));
    }
    void onEarlyColorFrame(const std::shared_ptr<KV::ColorFrame>&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back("early");
    }
    void onPairTimestamps(double colorTime, double frameTime) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Colour time comes first, so an expected {1.010, 1.000} means colour at 1.010 s and the
        // other frame at 1.000 s.
        pairs.emplace_back(colorTime, frameTime);
    }
};

// One input: 'd' depth, 'i' infrared, 'v' visible, 'c' colour, 'm' multi-camera colour at a
// time; 'R' reconfigures with the case's settings, 'Z' resets.
struct Input {
    char stream;
    // In seconds; not read for 'R' and 'Z', where the table passes 0.
    double time;
};

struct PairingCase {
    const char* name;
    std::vector<int32_t> streams;
    double depthRate;
    double colorRate;
    bool early;
    std::vector<Input> inputs;
    std::vector<std::string> events;
    std::vector<std::pair<double, double>> pairs;
    // Expected colour frames per depth frame as a whole number: 30 / 15 gives 2, while 33 / 30 =
    // 1.1 gives 1.
    int ratio;
};

TEST(FramePairing, PairsStreamsByTime)
{
    const std::vector<int32_t> depthColor = {KV::StreamDepth, KV::StreamColor};
    // In the first case the 1.020 colour frame stays pending without a callback, being newer than
    // the set that completes. Six depth frames 100 ms apart cause one drop, so five can wait at a
    // time. When a set completes, older slots are reported as dropped first, in time order, and
    // the pair follows. With three streams the time observer gets the infrared frame's 1.001 and
    // not the depth frame's 1.000.
    const PairingCase cases[] = {
        {"colour 10 ms after depth joins it, 20 ms does not", depthColor, 30, 30, false,
         {{'d', 1.000}, {'c', 1.020}, {'c', 1.010}}, {"paired 9"}, {{1.010, 1.000}}, 1},
        {"colour at twice the depth rate pairs with a placeholder", depthColor, 15, 30, false,
         {{'d', 1.000}, {'c', 1.000}, {'c', 1.000 + 1.0 / 30}},
         {"paired 9", "paired* 8"}, {{1.000, 1.000}}, 2},
        {"a quotient of 1.1 keeps one depth frame per colour frame", depthColor, 30, 33, false,
         {{'d', 1.000}, {'c', 1.040}, {'c', 1.005}}, {"paired 9"}, {{1.005, 1.000}}, 1},
        {"an unwanted infrared frame goes out alone as partial", depthColor, 30, 30, false,
         {{'i', 2.000}}, {"paired* 2"}, {}, 1},
        {"full slots give up the oldest", depthColor, 30, 30, false,
         {{'d', 1.0}, {'d', 1.1}, {'d', 1.2}, {'d', 1.3}, {'d', 1.4}, {'d', 1.5}},
         {"dropped* 1"}, {}, 1},
        {"a completed set drops older pending slots", depthColor, 30, 30, false,
         {{'d', 1.0}, {'c', 1.05}, {'d', 1.1}, {'c', 1.1}},
         {"dropped* 1", "dropped* 8", "paired 9"}, {{1.1, 1.1}}, 1},
        {"colour first, handed over early, then joined by depth", depthColor, 30, 30, true,
         {{'c', 1.0}, {'d', 1.005}}, {"early", "paired 9"}, {{1.0, 1.005}}, 1},
        {"three streams complete only together", {1, 2, 8}, 30, 30, false,
         {{'d', 1.0}, {'c', 1.0}, {'i', 1.001}}, {"paired 11"}, {{1.0, 1.001}}, 1},
        {"reconfiguring clears pending slots silently", depthColor, 30, 30, false,
         {{'d', 1.0}, {'R', 0}, {'c', 1.0}, {'d', 2.0}, {'Z', 0}, {'c', 2.0}}, {}, {}, 1},
        {"visible and multi-camera colour", {4, 16}, 30, 30, false,
         {{'m', 3.0}, {'v', 3.01}}, {"paired 20"}, {}, 1},
    };
    for (const PairingCase& c : cases) {
        SCOPED_TRACE(c.name);
        KV::FramePairingSettings settings;
        settings.streams = c.streams;
        settings.depthFrameRate = c.depthRate;
        settings.colorFrameRate = c.colorRate;
        settings.deliverColorEarly = c.early;
        Recorder recorder;
        KV::FramePairing pairing;
        pairing.setCallbacks(&recorder);
        pairing.setTimestampObserver(&recorder);
        pairing.configure(settings);
        EXPECT_EQ(pairing.ratio(), c.ratio);
        // Each add is expected to return true, also for a frame of an unwanted stream and for one
        // that pushes out an older slot.
        for (const Input& in : c.inputs) {
            switch (in.stream) {
            case 'd': EXPECT_TRUE(pairing.addDepthFrame(depthAt(in.time))); break;
            case 'i': EXPECT_TRUE(pairing.addInfraredFrame(infraredAt(in.time))); break;
            case 'v': EXPECT_TRUE(pairing.addVisibleFrame(colorAt(in.time))); break;
            case 'c': EXPECT_TRUE(pairing.addColorFrame(colorAt(in.time))); break;
            case 'm': EXPECT_TRUE(pairing.addMultiCameraColorFrame(colorAt(in.time))); break;
            case 'R': pairing.configure(settings); break;
            case 'Z': pairing.reset(); break;
            }
        }
        // Whole vectors are compared, so a missing, extra or reordered callback fails the case.
        // The times on the next line must match exactly, without rounding.
        EXPECT_EQ(recorder.events, c.events);
        EXPECT_EQ(recorder.pairs, c.pairs);
    }
}

TEST(FramePairing, DerivesToleranceAndMaskAndNumbersSets)
{
    KV::FramePairing pairing;
    KV::FramePairingSettings settings = KV::FramePairingSettings::fromStreamMask(0x9, 15, 30);
    settings.depthFrameRate = 15;
    pairing.configure(settings);
    EXPECT_EQ(pairing.ratio(), 2);
    // Half a colour period plus 1 ms, about 0.01767 s. Half a depth period at 15 frames per second
    // would be 0.0333 s, which with the extra 1 ms would already take in the next colour frame.
    EXPECT_NEAR(pairing.tolerance(), 0.5 / 30 + 0.001, 1e-12);
    EXPECT_EQ(pairing.wantedMask(), 9);

    Recorder recorder;
    pairing.setCallbacks(&recorder);
    pairing.addDepthFrame(depthAt(1.0));
    pairing.addColorFrame(colorAt(1.0));
    // One colour period after the depth frame and so beyond the tolerance; with a ratio of 2 it is
    // still delivered, in a set without depth.
    pairing.addColorFrame(colorAt(1.0 + 1.0 / 30));
    ASSERT_EQ(recorder.paired.size(), 2u);
    // colorAt does not set sampleNumber, so these values come from the pairing: counting starts at
    // 1 and includes the partial set.
    EXPECT_EQ(recorder.paired[0].colorFrame->that()->payload->metadata.sampleNumber, 1);
    EXPECT_EQ(recorder.paired[1].colorFrame->that()->payload->metadata.sampleNumber, 2);
    EXPECT_EQ(recorder.paired[1].depthFrame, nullptr); // the placeholder stays inside
}

TEST(FramePairing, StreamMaskSettings)
{
    // The expected colour rate is the second rate when it is given, else the first, else the
    // base's 12; NaN stands for a rate not given. Bit 0x20 adds no stream, so 0x20 | 0x2 yields
    // just {2}.
    struct Case {
        int32_t mask;
        double first, second;
        std::vector<int32_t> streams;
        double colorRate;
    } cases[] = {
        {0x1F, 30, 60, {1, 2, 4, 8, 16}, 60},
        {0x14, 30, kNaN, {4, 16}, 30},
        {0x20 | 0x2, kNaN, kNaN, {2}, 12},
    };
    for (const Case& c : cases) {
        KV::FramePairingSettings base;
        base.colorFrameRate = 12;
        const auto settings = KV::FramePairingSettings::fromStreamMask(c.mask, c.first, c.second,
                                                                        base);
        EXPECT_EQ(settings.streams, c.streams) << c.mask;
        EXPECT_EQ(settings.colorFrameRate, c.colorRate) << c.mask;
    }
}

TEST(SynchronizedFrameSet, ClearSwapAndMask)
{
    KV::SynchronizedFrameSet a, b;
    EXPECT_FALSE(a.hasAnyFrame());
    a.depthFrame = depthAt(1);
    a.colorFrame = colorAt(1);
    a.partial = true;
    EXPECT_EQ(a.streamMask(), 9);
    // b is still empty, so a must end up without frames and with partial false: the flag moves
    // along with the frames.
    a.swap(b);
    EXPECT_FALSE(a.hasAnyFrame());
    EXPECT_FALSE(a.partial);
    EXPECT_TRUE(b.partial);
    EXPECT_EQ(b.streamMask(), 9);
    b.clear();
    EXPECT_FALSE(b.hasAnyFrame());
}

// Three stream threads add the frames of each moment at once; every moment becomes one
// complete set holding that moment's frames.
TEST(FramePairing, ThreeProducersPairEveryMoment)
{
    constexpr int kMoments = 200;
    KV::FramePairingSettings settings;
    settings.streams = {1, 4, 8};
    // Keeps "early" events out of the record, because the last loop accepts nothing but "paired
    // 13" (1 + 4 + 8).
    settings.deliverColorEarly = false;
    KV::FramePairing pairing;
    Recorder recorder;
    pairing.setCallbacks(&recorder);
    pairing.configure(settings);

    std::mutex mutex;
    std::condition_variable changed;
    int moment = 0;
    int arrived = 0;
    auto producer = [&](char stream) {
        for (int i = 0; i < kMoments; ++i) {
            // The threads compute the same expression from the same i, so the times of one moment
            // are exactly equal and can be compared with EXPECT_EQ below.
            const double t = 1.0 + i / 30.0;
            if (stream == 'd')
                pairing.addDepthFrame(depthAt(t));
            else if (stream == 'v')
                pairing.addVisibleFrame(colorAt(t));
            else
                pairing.addColorFrame(colorAt(t));
            // Taken after the add, so the three adds of a moment can overlap; just the counting of
            // arrivals is serialised.
            std::unique_lock<std::mutex> lock(mutex);
            // Works as a barrier: the third arrival resets the count and opens the next moment, so
            // frames of different moments are not added at the same time.
            if (++arrived == 3) {
                arrived = 0;
                ++moment;
                changed.notify_all();
            } else {
                // Each thread waits on its own i: after adding moment 0, two threads sleep until
                // moment becomes 1. The predicate also covers spurious wake-ups.
                changed.wait(lock, [&] { return moment > i; });
            }
        }
    };
    std::thread d(producer, 'd'), v(producer, 'v'), c(producer, 'c');
    d.join();
    v.join();
    c.join();

    ASSERT_EQ(recorder.paired.size(), size_t(kMoments));
    for (size_t i = 0; i < recorder.paired.size(); ++i) {
        const auto& set = recorder.paired[i];
        EXPECT_FALSE(set.partial);
        // An assertion that ends the test, since the lines below dereference the colour, visible
        // and depth frames.
        ASSERT_EQ(set.streamMask(), 13);
        EXPECT_EQ(colorTime(set.colorFrame), colorTime(set.visibleFrame));
        EXPECT_EQ(colorTime(set.colorFrame), set.depthFrame->that()->payload->metadata.timestamp);
    }
    for (const auto& e : recorder.events)
        EXPECT_EQ(e, "paired 13");
}

} // namespace
