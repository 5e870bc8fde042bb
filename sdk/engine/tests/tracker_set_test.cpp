// The tracker set with scripted trackers: the voting chooser's order and stickiness, agreement
// between trackers, disagreement with a gyroscope stream of a known trajectory, re-selection,
// the choice's log line, the alignment of the other trackers, the keyframe snapshot in the
// output, and concurrent tracking with inertial samples arriving from another thread.

#include "ScriptedSetTracker.h"

#include "engine/trackers/TrackerSet.h"

#include "base/dispatch/ConcurrentDispatchQueue.h"
#include "base/visual/VisualLogger.h"
#include "frames/depth/DepthFrameData.h"
#include "kvtest/ImuFixture.h"
#include "kvgl/OffscreenGL.h"
#include "kvtrack/ReplayTracker.h"
#include "render/gl/GLContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using bv::TrackerSet;
using settest::ScriptedSetTracker;
using settest::TrackerScript;

// A device turning at 0.4 rad/s about its z axis for 2 s from 100 s.
const kvtest::ImuFixture& turningFixture()
{
    static const kvtest::ImuFixture fixture = [] {
        kvtest::ImuFixtureSettings settings;
        settings.spinRate = 0.4;
        settings.velocity[0] = 0.2;
        return kvtest::ImuFixture(settings);
    }();
    return fixture;
}

constexpr double kFrameInterval = 1.0 / 30.0;

std::shared_ptr<const DepthFrameData> depthFrameAt(double time)
{
    return kvtest::replayDepthFrame(time);
}

TrackerScript script(std::vector<int32_t> statuses, int32_t report = 0)
{
    TrackerScript s;
    s.statuses = std::move(statuses);
    s.report = report;
    return s;
}

double frameTime(int i) { return turningFixture().settings().startTime + 0.1 + i * kFrameInterval; }

// A chooser window made by hand: one result per status (a pose when not negative).
std::shared_ptr<bv::TrackerSetEntry> scriptedEntry(int32_t index, int32_t priority,
                                                   const std::vector<int32_t>& statuses,
                                                   const std::vector<double>& disagreements = {})
{
    auto entry = std::make_shared<bv::TrackerSetEntry>();
    entry->index = index;
    entry->priority = priority;
    entry->label = "t" + std::to_string(index);
    for (int32_t status : statuses) {
        bv::TrackerFrameResult result;
        result.status = status;
        result.tracked = status >= 0;
        if (result.tracked) {
            result.pose.pose = Pose3f::identity();
            result.pose.frameId = 0;
        }
        entry->history.addResult(result);
    }
    for (double d : disagreements)
        entry->history.addRotationDifference(d);
    return entry;
}

TEST(TrackerSetChooser, VoteOrderFailedWeakGoodPriority)
{
    const bv::TrackerChooserParameters votes;
    const struct {
        const char* name;
        std::vector<int32_t> a, b;
        int32_t priorityA, priorityB;
        int32_t chosen;
    } kCases[] = {
        {"fewer failed wins over fewer weak", {-1, 4, 4}, {2, 2, 2}, 1, 1, 1},
        {"fewer weak wins over more good", {2, 4, 4}, {3, 3, 3}, 1, 1, 1},
        {"more good", {3, 4, 3}, {4, 4, 3}, 1, 1, 1},
        {"equal counts: the higher priority", {4, 4, 4}, {4, 4, 4}, 2, 1, 0},
        {"equal counts: the higher priority, listed second", {4, 4, 4}, {4, 4, 4}, 1, 2, 1},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const bv::TrackerSetEntries entries{scriptedEntry(0, c.priorityA, c.a),
                                            scriptedEntry(1, c.priorityB, c.b)};
        EXPECT_EQ(TrackerSet::chooseByVotes(entries, votes)->index, c.chosen);
        EXPECT_EQ(TrackerSet::chooseFirst(entries, votes)->index, 0);
    }
}

TEST(TrackerSetChooser, StickinessKeepsAHigherPriorityTrackerUntilMostlyWeak)
{
    bv::TrackerChooserParameters sticky;
    sticky.priorityStickiness = true;
    // The priority-2 tracker ranks last by its weak results; it keeps the choice at exactly half
    // of the window weak and loses it above.
    const bv::TrackerSetEntries half{scriptedEntry(0, 1, {4, 4, 4, 4}),
                                     scriptedEntry(1, 2, {2, 2, 4, 4})};
    EXPECT_EQ(TrackerSet::chooseByVotes(half, sticky)->index, 1);
    const bv::TrackerSetEntries more{scriptedEntry(0, 1, {4, 4, 4, 4}),
                                     scriptedEntry(1, 2, {2, 2, 2, 4})};
    EXPECT_EQ(TrackerSet::chooseByVotes(more, sticky)->index, 0);
    // Without stickiness the fewer weak results win either way.
    EXPECT_EQ(TrackerSet::chooseByVotes(half, bv::TrackerChooserParameters())->index, 0);
}

TEST(TrackerSetChooser, RotationDisagreementAndAgreementModes)
{
    bv::TrackerChooserParameters rotation;
    rotation.rotationHistoryMode = true;
    const bv::TrackerSetEntries byRotation{scriptedEntry(0, 2, {4, 4}, {0.1, 9.0}),
                                           scriptedEntry(1, 1, {4, 4}, {0.2, 0.5})};
    EXPECT_EQ(TrackerSet::chooseByVotes(byRotation, rotation)->index, 1);
    // A disagreement that is no number does not count: the priority decides.
    const bv::TrackerSetEntries unknown{scriptedEntry(0, 2, {4, 4}, {0.1, NAN}),
                                        scriptedEntry(1, 1, {4, 4}, {0.2, 0.5})};
    EXPECT_EQ(TrackerSet::chooseByVotes(unknown, rotation)->index, 0);

    // Agreement: with three trackers the one away from the other two ranks last; with two no
    // score is computed and the good counts and priority decide.
    bv::TrackerChooserParameters agreement;
    agreement.agreementMode = true;
    auto moved = [](std::shared_ptr<bv::TrackerSetEntry> entry, float x) {
        bv::TrackerResultSet shifted;
        for (bv::TrackerFrameResult r : entry->history.results()) {
            r.pose.pose = Pose3f::fromTranslation(x, 0.0f, 0.0f);
            shifted.addResult(r);
        }
        entry->history = shifted;
        return entry;
    };
    const bv::TrackerSetEntries three{moved(scriptedEntry(0, 3, {4, 4}), 1.0f),
                                      moved(scriptedEntry(1, 1, {4, 4}), 0.0f),
                                      moved(scriptedEntry(2, 1, {4, 4}), 0.01f)};
    const auto chosen = TrackerSet::chooseByVotes(three, agreement);
    EXPECT_NE(chosen->index, 0);
    EXPECT_DOUBLE_EQ(TrackerSet::trajectoryDistance(*three[1], *three[2], 1.0, 0.5),
                     2 * 0.5 * double(0.01f));
    const bv::TrackerSetEntries two{moved(scriptedEntry(0, 3, {4, 4}), 1.0f),
                                    moved(scriptedEntry(1, 1, {4, 4}), 0.0f)};
    EXPECT_EQ(TrackerSet::chooseByVotes(two, agreement)->index, 0);

    // Windows that cannot be compared are as far apart as can be.
    const double largest = std::numeric_limits<double>::max();
    EXPECT_EQ(TrackerSet::trajectoryDistance(*scriptedEntry(0, 1, {4}), *scriptedEntry(1, 1, {4, 4}),
                                             1.0, 0.5),
              largest);
    EXPECT_EQ(TrackerSet::trajectoryDistance(*scriptedEntry(0, 1, {}), *scriptedEntry(1, 1, {}), 1.0, 0.5),
              largest);
    EXPECT_EQ(TrackerSet::trajectoryDistance(*scriptedEntry(0, 1, {4, -1}),
                                             *scriptedEntry(1, 1, {4, 4}), 1.0, 0.5),
              largest);
}

TEST(TrackerSetConstruction, SettingsCopiedAndRunStateClean)
{
    bv::TrackerSetConfig config;
    config.chooser = &TrackerSet::chooseByVotes;
    config.concurrentTracking = true;
    config.keyframeModel.frameLimit = 9;
    TrackerSet plain(config);
    // Without the rotation-history mode there is no pose history; with it exactly one.
    EXPECT_EQ(plain.poseHistory(), nullptr);
    config.chooserParameters.rotationHistoryMode = true;
    TrackerSet rotation(config);
    EXPECT_NE(rotation.poseHistory(), nullptr);

    // Later changes of the settings do not reach a set made from them.
    config.concurrentTracking = false;
    config.keyframeModel.frameLimit = 1;
    config.chooser = nullptr;
    EXPECT_TRUE(plain.config().concurrentTracking);
    EXPECT_EQ(plain.config().keyframeModel.frameLimit, 9);
    EXPECT_TRUE(bool(plain.config().chooser));
    EXPECT_FALSE(plain.config().chooserParameters.rotationHistoryMode);
    // A new set has no trackers, no primary, no output and no report yet.
    EXPECT_TRUE(plain.entries().empty());
    EXPECT_EQ(plain.primary(), nullptr);
    EXPECT_EQ(plain.lastPrimaryReport(), -2);
    EXPECT_TRUE(plain.takeResults().results().empty());
    bv::ReferencedPose state;
    EXPECT_FALSE(plain.track(depthFrameAt(frameTime(0)), nullptr, state));
}

// Records what the visual logger forwards.
class RecordingSink : public bv::VisualLogSink
{
public:
    void logValue(const std::string& value, const std::string& key, const std::string& window) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(window + "/" + key + "=" + value);
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Sets up sets of scripted trackers over the turning fixture, with the visual logger pointed at
// a recording sink (the logger's sink and verbosity are put back afterwards).
class TrackerSetFrames : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bv::VisualLogger& logger = bv::VisualLogger::instance();
        m_sinkBefore = logger.sink();
        m_verbosityBefore = logger.verbosity();
        logger.setSink(&sink);
        logger.setVerbosity(2);
    }
    void TearDown() override
    {
        bv::VisualLogger& logger = bv::VisualLogger::instance();
        logger.setSink(m_sinkBefore);
        logger.setVerbosity(m_verbosityBefore);
    }

    ScriptedSetTracker* add(TrackerSet& set, const std::string& label, int32_t priority,
                            TrackerScript script, bool single = false, bool models = false)
    {
        auto tracker = std::make_unique<ScriptedSetTracker>(turningFixture(), std::move(script));
        ScriptedSetTracker* raw = tracker.get();
        set.addTracker(std::move(tracker), label, priority, nullptr, nullptr, nullptr, single, models);
        return raw;
    }

    // Feeds the fixture's samples up to frame i's time, then tracks frame i.
    bool trackFrame(TrackerSet& set, int i, bv::ReferencedPose& state)
    {
        const double t = frameTime(i);
        const auto& events = turningFixture().events();
        for (; m_nextEvent < events.size() && events[m_nextEvent].time <= t; ++m_nextEvent) {
            const kvtest::ImuFixture::Event& e = events[m_nextEvent];
            if (e.kind == kvtest::ImuFixture::Gyroscope)
                set.handleGyroscopeEvent(kvtest::ImuFixture::gyroscopeEvent(e.values));
            else if (e.kind == kvtest::ImuFixture::Accelerometer)
                set.handleAccelerometerEvent(kvtest::ImuFixture::accelerometerEvent(e.values));
        }
        return set.track(depthFrameAt(t), nullptr, state);
    }

    // Keyframe models that hand over every `frames` frames, sharing nothing.
    static bv::TrackerSetConfig withModels(int32_t frames)
    {
        bv::TrackerSetConfig config;
        config.keyframeModels = true;
        config.keyframeModel.frameLimit = frames;
        config.keyframeModel.handoverMode = 0;
        config.keyframeModel.shareRendererAndMesh = false;
        config.keyframeModel.exportMode = 1;
        return config;
    }

    // The next frames take the fixture's samples from its start again (a second set).
    void restartSamples() { m_nextEvent = 0; }

    RecordingSink sink;

private:
    bv::VisualLogSink* m_sinkBefore = nullptr;
    int m_verbosityBefore = 0;
    std::size_t m_nextEvent = 0;
};

TEST_F(TrackerSetFrames, LoneTrackerStaysPrimaryKeepsFirstAndLatestAndNeverLogs)
{
    TrackerSet set(withModels(4));
    ScriptedSetTracker* lone = add(set, "lone", 1, script({4, 2, 3, 4}), true, true);
    bv::ReferencedPose state;
    for (int i = 0; i < 4; ++i) {
        trackFrame(set, i, state);
        EXPECT_EQ(set.primary()->tracker.get(), lone);
    }
    // The fourth frame handed over: the output is the window's first and latest results.
    const bv::TrackerResultSet out = set.takeResults();
    ASSERT_EQ(out.results().size(), 2u);
    EXPECT_EQ(out.results()[0].status, 4);
    EXPECT_EQ(out.results()[1].status, 4);
    ASSERT_NE(out.results()[1].depthPayload, nullptr);
    EXPECT_DOUBLE_EQ(out.results()[1].depthPayload->metadata.recordedTimestamp, frameTime(3));
    EXPECT_TRUE(out.rotationDifferencesDeg().empty());
    EXPECT_TRUE(sink.lines().empty());
    EXPECT_EQ(lone->alignments().size(), 0u);
}

TEST_F(TrackerSetFrames, PriorityPrimaryUntilReselectionThenVotesAlignAndLog)
{
    bv::TrackerSetConfig config;
    config.chooser = &TrackerSet::chooseByVotes;
    TrackerSet set(config);
    ScriptedSetTracker* first = add(set, "first", 1, script({4}));
    ScriptedSetTracker* second = add(set, "second", 2, script({2}));
    EXPECT_EQ(set.primary()->tracker.get(), second);

    bv::ReferencedPose state;
    EXPECT_TRUE(trackFrame(set, 0, state));
    // Without keyframe models the choice runs on every frame: the good tracker wins it.
    EXPECT_EQ(set.primary()->tracker.get(), first);
    EXPECT_EQ(sink.lines(), (std::vector<std::string>{"Tracker/BestTracker=Best: first"}));
    // The other tracker aligned to the primary's window (one result, primary index 0).
    ASSERT_EQ(second->alignments().size(), 1u);
    EXPECT_EQ(second->alignments()[0].results, 1);
    EXPECT_EQ(second->alignments()[0].primaryIndex, 0);
    EXPECT_TRUE(first->alignments().empty());
    // Both trackers received every sample as it came, and the alignment replayed none again.
    EXPECT_GT(first->gyroscopeSamples(), 0);
    EXPECT_EQ(first->gyroscopeSamples(), second->gyroscopeSamples());

    // Below the logging verbosity the choice is silent.
    bv::VisualLogger::instance().setVerbosity(1);
    trackFrame(set, 1, state);
    EXPECT_EQ(sink.lines().size(), 1u);
}

// Each tracker's diagnostic object comes with it into the set, goes back to it when it aligns
// to the chosen primary, and is made anew for every window; a tracker that makes none aligns
// without one. A lone tracker keeps its first object: there is nothing to align to.
TEST_F(TrackerSetFrames, DiagnosticObjectsPerWindowReachTheAlignment)
{
    bv::TrackerSetConfig config;
    config.chooser = &TrackerSet::chooseByVotes;
    TrackerSet set(config);
    TrackerScript withObjects = script({4});
    withObjects.makeDiagnostics = true;
    ScriptedSetTracker* good = add(set, "good", 1, withObjects);
    TrackerScript weakWithObjects = script({2});
    weakWithObjects.makeDiagnostics = true;
    ScriptedSetTracker* weak = add(set, "weak", 2, weakWithObjects);
    ScriptedSetTracker* plain = add(set, "plain", 0, script({1}));
    EXPECT_EQ(good->diagnosticsMade(), 1);
    EXPECT_EQ(weak->diagnosticsMade(), 1);
    ASSERT_NE(set.entries()[1]->diagnostics, nullptr);
    EXPECT_EQ(set.entries()[2]->diagnostics, nullptr);

    bv::ReferencedPose state;
    for (int i = 0; i < 3; ++i) {
        trackFrame(set, i, state);
        ASSERT_EQ(set.primary()->tracker.get(), good);
        // The weak tracker aligned with the object of the window that just closed.
        ASSERT_EQ(weak->alignments().size(), size_t(i + 1));
        EXPECT_EQ(weak->alignments().back().diagnosticsSerial, i + 1);
        EXPECT_EQ(plain->alignments().back().diagnosticsSerial, 0);
        EXPECT_TRUE(good->alignments().empty());
        // A new window, a new object for every tracker, the primary's too.
        EXPECT_EQ(weak->diagnosticsMade(), i + 2);
        EXPECT_EQ(good->diagnosticsMade(), i + 2);
    }

    TrackerSet alone(withModels(2));
    ScriptedSetTracker* lone = add(alone, "lone", 1, withObjects, true, true);
    for (int i = 0; i < 4; ++i)
        trackFrame(alone, i, state);
    EXPECT_EQ(lone->diagnosticsMade(), 1);
}

// The set hands a forwarded operation's argument to every tracker, in the order they were added.
TEST_F(TrackerSetFrames, ForwardedOperationReachesEveryTrackerInOrder)
{
    TrackerSet set{bv::TrackerSetConfig()};
    std::vector<std::string> order;
    const auto recordOrder = [&order](const char* name) {
        TrackerScript s = script({4});
        s.onForward = [&order, name](const void*) { order.push_back(name); };
        return s;
    };
    ScriptedSetTracker* low = add(set, "low", 0, recordOrder("low"));
    ScriptedSetTracker* high = add(set, "high", 5, recordOrder("high"));
    ASSERT_EQ(set.primary()->tracker.get(), high);
    const int argument = 7;
    set.forwardToTrackers(&argument);
    set.forwardToTrackers(nullptr);
    for (ScriptedSetTracker* tracker : {low, high}) {
        ASSERT_EQ(tracker->forwarded().size(), 2u);
        EXPECT_EQ(tracker->forwarded()[0], &argument);
        EXPECT_EQ(tracker->forwarded()[1], nullptr);
    }
    // The base tracker's forwarded operation does nothing (and makes no diagnostic object).
    bv::Tracker base;
    base.forwardedOperation(&argument);
    EXPECT_EQ(base.createDiagnostics(), nullptr);
    EXPECT_EQ(order, (std::vector<std::string>{"low", "high", "low", "high"}));
    EXPECT_EQ(low->frames() + high->frames(), 0) << "forwarding tracks no frame";
}

TEST_F(TrackerSetFrames, AChooserThatPicksNoneKeepsThePrimary)
{
    bv::TrackerSetConfig config;
    config.chooser = [](const bv::TrackerSetEntries&, const bv::TrackerChooserParameters&) {
        return std::shared_ptr<bv::TrackerSetEntry>();
    };
    TrackerSet set(config);
    add(set, "a", 1, script({4}));
    ScriptedSetTracker* b = add(set, "b", 2, script({4}));
    bv::ReferencedPose state;
    EXPECT_TRUE(trackFrame(set, 0, state));
    EXPECT_EQ(set.primary()->tracker.get(), b);
    EXPECT_EQ(sink.lines(), (std::vector<std::string>{"Tracker/BestTracker=Best: b"}));
}

// The trackers keep worlds of their own: "moving" follows the fixture, "still" reports the start
// pose on every frame. When the primary changes, the set's pose goes on from the old primary's
// pose of the frame the choice was made on, moved by the new primary's own motion since; it does
// not jump to where the new primary's world puts the camera. The output window is handed out in
// the set's world too.
TEST_F(TrackerSetFrames, PrimaryChangeHandsThePoseOverBetweenTheTrackersWorlds)
{
    bv::TrackerSetConfig config;
    config.chooser = &TrackerSet::chooseByVotes;
    TrackerSet set(config);
    ScriptedSetTracker* moving = add(set, "moving", 2, script({4, 4, 2, 2, 4}));
    TrackerScript stillScript = script({3});
    stillScript.frozen = true;
    add(set, "still", 1, stillScript);
    const Pose3f start = moving->poseAt(turningFixture().settings().startTime);
    auto at = [&](int i) { return moving->poseAt(frameTime(i)); };
    // The frame's pose from the set: the primary's label (chosen after the frame before) with it.
    const Pose3f a2 = at(2);
    const Pose3f a2FromA4 = a2 * at(4).inversed();
    struct Frame {
        const char* primary;
        Pose3f pose;
    };
    const Frame expected[] = {{"moving", at(0)}, {"moving", at(1)}, {"moving", a2},
                              {"still", a2},      {"still", a2},    {"moving", a2FromA4 * at(5)},
                              {"moving", a2FromA4 * at(6)}};
    for (int i = 0; i < int(std::size(expected)); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(set.primary()->label, expected[i].primary);
        bv::ReferencedPose state;
        ASSERT_TRUE(trackFrame(set, i, state));
        const Pose3f pose = state.resolved();
        for (int k = 0; k < 12; ++k)
            EXPECT_NEAR(pose.m[k], expected[i].pose.m[k], 1e-5f) << k;
        if (i == 4) {
            // The still tracker's window, in the set's world, is the output of the choice.
            const bv::TrackerResultSet out = set.takeResults();
            ASSERT_EQ(out.results().size(), 1u);
            const Pose3f handed = out.results()[0].pose.resolved();
            for (int k = 0; k < 12; ++k)
                EXPECT_NEAR(handed.m[k], a2.m[k], 1e-5f) << k;
        }
    }
    // The still tracker's own world never moved: without the hand-over the set would have
    // reported the start pose, far from the pose it had.
    const BVVector3<float> t2 = a2.translation();
    const BVVector3<float> t0 = start.translation();
    EXPECT_GT(std::hypot(t2.x - t0.x, t2.y - t0.y, t2.z - t0.z), 0.02f);
}

// The same motion seen from two worlds: "first" in the fixture's, "offset" in one turned and
// shifted from it. A tracker that adopts the primary's pose at each choice tracks on in the set's
// world: its own poses become the primary's from the first choice on, it needs no offset when it
// becomes primary and has none to carry when the first tracker takes over again. One that keeps
// its own world (and a set where no tracker follows) is re-anchored when it becomes primary and
// keeps that offset afterwards. Either way the set's pose follows the motion without a jump.
TEST_F(TrackerSetFrames, AnAdoptingTrackerTracksOnInTheSetsWorld)
{
    BVMatrix3<float> turn;
    const float c = std::cos(0.5f), sn = std::sin(0.5f);
    const float rotation[9] = {c, 0, sn, 0, 1, 0, -sn, 0, c};
    std::copy(rotation, rotation + 9, turn.m);
    const Pose3f world = Pose3f::fromRotationAndTranslation(turn, {0.4f, -0.2f, 0.1f});
    for (bool adopts : {true, false}) {
        SCOPED_TRACE(adopts ? "adopting" : "own world");
        restartSamples();
        bv::TrackerSetConfig config;
        config.chooser = &TrackerSet::chooseByVotes;
        TrackerSet set(config);
        ScriptedSetTracker* first = add(set, "first", 2, script({4, 4, 2, 2, 4}));
        TrackerScript offsetScript = script({3});
        offsetScript.world = world;
        offsetScript.adopts = adopts;
        ScriptedSetTracker* offset = add(set, "offset", 1, offsetScript);
        const auto& offsetEntry = set.entries()[1];
        // "first" is the primary for frames 0 to 2, "offset" for 3 and 4, "first" again for 5.
        const char* primaries[] = {"first", "first", "first", "offset", "offset", "first"};
        for (int i = 0; i < int(std::size(primaries)); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(set.primary()->label, primaries[i]);
            bv::ReferencedPose state;
            ASSERT_TRUE(trackFrame(set, i, state));
            const Pose3f truth = first->poseAt(frameTime(i));
            const Pose3f pose = state.resolved();
            for (int k = 0; k < 12; ++k)
                EXPECT_NEAR(pose.m[k], truth.m[k], 1e-4f) << k;
            // Where the offset tracker's world puts the frame after the choice.
            const Pose3f own = offset->world() * offset->poseAt(frameTime(i));
            const Pose3f expected = adopts ? truth : world * truth;
            for (int k = 0; k < 12; ++k)
                EXPECT_NEAR(own.m[k], expected.m[k], 1e-4f) << k;
        }
        // Adopting, the tracker took the primary's window at each choice "first" won and never
        // needed an offset of the set; in its own world it still carries the one of its turn.
        EXPECT_EQ(offsetEntry->worldMoved, !adopts);
        EXPECT_EQ(offset->alignments().size(), 4u);
        if (!adopts) {
            const Pose3f kept = offsetEntry->world * world;
            for (int k = 0; k < 12; ++k)
                EXPECT_NEAR(kept.m[k], Pose3f::identity().m[k], 1e-4f) << k;
        }
    }
}

// A tracker that keeps its own world while the other takes the primary's pose holds the set's
// world: "follower" stands still (it reports the pose it last took) and adopts, "moving" keeps
// the fixture's world. No primary is moved onto the old primary's pose: while the follower is
// primary the set reports the pose it took at the choice before (one frame back, the follower's
// disagreement over its window); when the moving tracker is chosen again the set's pose is its
// own, with no offset taken from the follower's window (which would stay in the set's pose from
// then on).
TEST_F(TrackerSetFrames, TheTrackerThatKeepsItsWorldHoldsTheSetsWorld)
{
    bv::TrackerSetConfig config;
    config.chooser = &TrackerSet::chooseByVotes;
    TrackerSet set(config);
    ScriptedSetTracker* moving = add(set, "moving", 2, script({4, 4, 2, 2, 4}));
    TrackerScript followerScript = script({3});
    followerScript.frozen = true;
    followerScript.adopts = true;
    followerScript.world = Pose3f::fromTranslation(0.3f, 0.0f, -0.1f);
    add(set, "follower", 1, followerScript);
    auto at = [&](int i) { return moving->poseAt(frameTime(i)); };
    struct Frame {
        const char* primary;
        Pose3f pose;
    };
    const Frame expected[] = {{"moving", at(0)},  {"moving", at(1)}, {"moving", at(2)},
                              {"follower", at(1)}, {"follower", at(1)}, {"moving", at(5)},
                              {"moving", at(6)}};
    for (int i = 0; i < int(std::size(expected)); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(set.primary()->label, expected[i].primary);
        bv::ReferencedPose state;
        ASSERT_TRUE(trackFrame(set, i, state));
        const Pose3f pose = state.resolved();
        for (int k = 0; k < 12; ++k)
            EXPECT_NEAR(pose.m[k], expected[i].pose.m[k], 1e-4f) << k;
    }
    EXPECT_FALSE(set.entries()[0]->worldMoved);
    EXPECT_FALSE(set.entries()[1]->worldMoved);
}

TEST_F(TrackerSetFrames, AllFailedReselectsThoughTheModelsAskNoHandover)
{
    bv::TrackerSetConfig config = withModels(1000);
    config.chooser = &TrackerSet::chooseByVotes;
    TrackerSet set(config);
    add(set, "a", 1, script({4, 4, -1}, 11), false, true);
    add(set, "b", 2, script({4, 4, -1}, 22), false, true);
    bv::ReferencedPose state;
    EXPECT_TRUE(trackFrame(set, 0, state));
    EXPECT_TRUE(trackFrame(set, 1, state));
    EXPECT_TRUE(sink.lines().empty()); // the models asked for no handover
    EXPECT_EQ(set.lastPrimaryReport(), 22);
    state = bv::ReferencedPose();
    EXPECT_FALSE(trackFrame(set, 2, state));
    EXPECT_TRUE(state.pose.hasNaN()); // no pose: the state is left alone
    EXPECT_EQ(sink.lines().size(), 1u);
    // The failed frame does not change the last report.
    EXPECT_EQ(set.lastPrimaryReport(), 22);
}

TEST_F(TrackerSetFrames, HandoverSnapshotReachesTheOutput)
{
    TrackerSet set(withModels(3));
    add(set, "a", 1, TrackerScript(), false, true);
    add(set, "b", 2, TrackerScript(), false, true);
    bv::ReferencedPose state;
    for (int i = 0; i < 2; ++i)
        trackFrame(set, i, state);
    EXPECT_FALSE(set.takeResults().hasPosedFrame());
    EXPECT_EQ(set.takeKeyframeSnapshot(), nullptr);
    trackFrame(set, 2, state);
    const bv::TrackerResultSet out = set.takeResults();
    EXPECT_EQ(out.results().size(), 3u);
    ASSERT_TRUE(out.hasPosedFrame());
    EXPECT_EQ(out.posedFrame()->value, 3);
    const std::unique_ptr<KeyframeSnapshot> snapshot = set.takeKeyframeSnapshot();
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(snapshot->frameCount, 3);
    // Taking moves: nothing is left for the next caller.
    EXPECT_TRUE(set.takeResults().results().empty());
    EXPECT_EQ(set.takeKeyframeSnapshot(), nullptr);
    // A new window started for every tracker.
    for (const auto& entry : set.entries())
        EXPECT_EQ(entry->models->framesSinceHandover(), 0);
}

TEST_F(TrackerSetFrames, RotationDisagreementAgainstTheGyroscope)
{
    // Two trackers over twelve frames of a 0.4 rad/s turn: one follows the trajectory, the other
    // stays at the start pose. The window spans 11 frame intervals: about 14.7 degrees.
    const double turn = 0.4 * 11 * kFrameInterval * 57.29577951308232;
    TrackerScript frozen;
    frozen.frozen = true;
    for (bool votes : {true, false}) {
        SCOPED_TRACE(votes ? "votes" : "first");
        bv::TrackerSetConfig config = withModels(12);
        if (votes)
            config.chooser = &TrackerSet::chooseByVotes;
        config.chooserParameters.rotationHistoryMode = true;
        TrackerSet set(config);
        ASSERT_NE(set.poseHistory(), nullptr);
        // The stuck tracker first, with the higher priority: only the rotation can rank it last.
        ScriptedSetTracker* stuck = add(set, "stuck", 2, frozen, false, true);
        ScriptedSetTracker* truth = add(set, "truth", 1, TrackerScript(), false, true);
        restartSamples();
        bv::ReferencedPose state;
        for (int i = 0; i < 12; ++i)
            trackFrame(set, i, state);
        const bv::TrackerResultSet out = set.takeResults();
        ASSERT_EQ(out.rotationDifferencesDeg().size(), 12u);
        if (votes) {
            EXPECT_EQ(set.primary()->tracker.get(), truth);
            EXPECT_LT(out.rotationDifferencesDeg().back(), 0.5);
            EXPECT_EQ(stuck->alignments().size(), 1u);
        } else {
            // The first tracker's window: it disagrees by the whole turn.
            EXPECT_EQ(set.primary()->tracker.get(), stuck);
            EXPECT_NEAR(out.rotationDifferencesDeg().back(), turn, 0.5);
        }
    }
}

TEST_F(TrackerSetFrames, ConcurrentTrackingWithInertialSamplesFromAnotherThread)
{
    // The trackers run on the global queue's workers; as many as there are (up to three) meet.
    const int kTrackers = int(std::min<std::size_t>(3, bv::processConcurrentDispatchWorkerCount()));
    if (kTrackers < 2)
        GTEST_SKIP() << "one queue worker: trackers cannot run side by side";
    bv::TrackerSetConfig config;
    config.chooser = &TrackerSet::chooseByVotes;
    config.concurrentTracking = true;
    config.chooserParameters.rotationHistoryMode = true;
    TrackerSet set(config);

    // Every tracker waits in its frame until all have entered it: the frame completes only when
    // the trackers run at the same time.
    std::mutex mutex;
    std::condition_variable met;
    int entered = 0;
    int frame = 0;
    bool timedOut = false;
    auto rendezvous = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        const int target = (frame + 1) * kTrackers;
        if (++entered == target) {
            ++frame;
            met.notify_all();
            return;
        }
        if (!met.wait_for(lock, std::chrono::seconds(120), [&] { return entered >= target; }))
            timedOut = true;
    };
    std::vector<ScriptedSetTracker*> trackers;
    for (int i = 0; i < kTrackers; ++i) {
        TrackerScript script;
        script.hook = rendezvous;
        script.statuses = {i == 1 ? 4 : 2};
        trackers.push_back(add(set, "t" + std::to_string(i), 1, script));
    }

    std::atomic<bool> stop{false};
    std::thread sensor([&] {
        const auto& events = turningFixture().events();
        std::size_t k = 0;
        while (!stop.load()) {
            const kvtest::ImuFixture::Event& e = events[k++ % events.size()];
            if (e.kind == kvtest::ImuFixture::Gyroscope)
                set.handleGyroscopeEvent(kvtest::ImuFixture::gyroscopeEvent(e.values));
            else if (e.kind == kvtest::ImuFixture::Accelerometer)
                set.handleAccelerometerEvent(kvtest::ImuFixture::accelerometerEvent(e.values));
            else
                set.handleDeviceMotionEvent(e.motion);
        }
    });
    // The samples are flowing before the frames come, so that they keep coming while the set
    // tracks (on a loaded machine the thread may start late).
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (trackers[0]->gyroscopeSamples() == 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::yield();
    bv::ReferencedPose state;
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(set.track(depthFrameAt(frameTime(i)), nullptr, state));
    stop = true;
    sensor.join();

    EXPECT_FALSE(timedOut);
    for (ScriptedSetTracker* t : trackers)
        EXPECT_EQ(t->frames(), 5);
    EXPECT_EQ(set.primary()->tracker.get(), trackers[1]);
    EXPECT_GT(trackers[0]->gyroscopeSamples(), 0);
}

// A tracker that renders makes the renderer's context current on its worker and leaves it so, as
// the depth tracker's model view does; the frame thread holds that context while it calls the set.
// Each frame the tracker gets the context, and the frame thread has it back afterwards.
TEST_F(TrackerSetFrames, ConcurrentTrackersRenderWithTheFrameThreadsContext)
{
    if (bv::processConcurrentDispatchWorkerCount() < 2)
        GTEST_SKIP() << "one queue worker: trackers cannot run side by side";
    kvgltest::OffscreenGL gl{16, 16};
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    bv::OpenGLContextWrapper* context = gl.context();
    ASSERT_EQ(bv::currentGLContext(), context);

    bv::TrackerSetConfig config;
    config.chooser = &TrackerSet::chooseByVotes;
    config.concurrentTracking = true;
    TrackerSet set(config);
    std::atomic<int> bound{0}, refused{0};
    TrackerScript rendering;
    rendering.hook = [&] { (bv::makeGLContextCurrent(context) ? bound : refused)++; };
    TrackerScript plain;
    plain.hook = [&] {
        if (bv::currentGLContext() == context)
            refused++; // a worker must not be left holding it from an earlier frame
    };
    add(set, "renders", 2, rendering);
    add(set, "plain", 1, plain);

    bv::ReferencedPose state;
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(trackFrame(set, i, state)) << "frame " << i;
        EXPECT_EQ(bv::currentGLContext(), context) << "frame " << i << ": the frame thread has its context back";
    }
    EXPECT_EQ(bound.load(), 4);
    EXPECT_EQ(refused.load(), 0);
}

} // namespace
