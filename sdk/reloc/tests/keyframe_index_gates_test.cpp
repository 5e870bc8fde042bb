// When the keyframe index collects, queries and hands a pose over: the tracker status and
// quality, gravity, the collection policies, the pool, the depth range, one query at a time, the
// hand-over time, repeated keys, and queries racing insertions.

#include "keyframe_room_scene.h"
#include "keyframe_scripted_tracker.h"

#include "reloc/keyframes/KeyframeIndex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

namespace {

using bv::KeyframeIndex;
using namespace keyframetest;

// Used both as gravity and as tracking quality. An ordered comparison with NaN is false, so these
// inputs show which way a gate falls when its value can't be compared.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Multiplies the turn on the right of the room orbit's pose at 0, so the camera turns about its
// own y axis and stays where it is: yawed(0.0) and yawed(0.3) differ in rotation but not in
// position.
Pose3f yawed(double radians)
{
    Pose3f pose = kvtest::roomOrbitPose(0.0);
    const float c = float(std::cos(radians)), s = float(std::sin(radians));
    Pose3f turn = Pose3f::identity();
    turn.r(0, 0) = c;
    turn.r(0, 2) = s;
    turn.r(2, 0) = -s;
    turn.r(2, 2) = c;
    return pose * turn;
}

// The scripted tracker turning at a steady rate about the camera's y axis from yawed(0).
class GateTracker : public ScriptedTracker
{
public:
    // Read each time poseAt is called, not when the tracker is built, so a test may set it after
    // construction.
    double turnRateDegrees = 0.0;

    GateTracker()
    {
        pose = yawed(0.0);
        // Degrees a second become radians since kStartTime: at 39.9 the pose 0.1 s after the start
        // has turned 3.99 degrees. The lambda keeps this tracker's address, so the tracker must
        // stay where it was built.
        poseAt = [this](double time) { return yawed(turnRateDegrees * M_PI / 180.0 * (time - kStartTime)); };
    }
};

// An index that counts its queries and can hold them until released.
class CountingIndex : public KeyframeIndex
{
public:
    using KeyframeIndex::KeyframeIndex;
    ~CountingIndex() override
    {
        // Has to come before reset(): a query still held in relocalize would wait for m_hold to
        // clear, and draining the queue behind it would not end.
        release();
        reset(); // drains the queues while the override still exists
    }

    // Runs wherever the index runs its queries, so the count and the hold flag are shared between
    // threads under m_mutex. The query is counted before it waits, which lets waitForQueries see
    // one that is being held.
    bv::RelocalizerResult relocalize(const DepthImage& depth, std::shared_ptr<CameraImage> grey,
                                     std::shared_ptr<bv::MultiCameraColorFrame> colour, BVVector3<float> gravity,
                                     std::shared_ptr<CameraImage> debug) override
    {
        {
            // The inner scope drops the lock before the real query starts, so queries(), hold()
            // and release() don't block for as long as the query runs.
            std::unique_lock<std::mutex> lock(m_mutex);
            ++m_queries;
            m_changed.notify_all();
            // With no hold set the predicate is already true and the query goes straight through.
            // It also sends a spurious wake-up, or one meant for waitForQueries, back to waiting.
            m_changed.wait(lock, [this] { return !m_hold; });
        }
        return KeyframeIndex::relocalize(depth, std::move(grey), std::move(colour), gravity, std::move(debug));
    }

    // Stops queries that reach the wait from now on; one already past it runs to its end. Set the
    // hold before submitting the frame whose query is to be caught.
    void hold()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = true;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = false;
        m_changed.notify_all();
    }
    // The count runs from construction, not from the last hold: after one finished query, waiting
    // for the next means passing 2. There is no timeout, so a query that doesn't come hangs the
    // test.
    void waitForQueries(int count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_queries >= count; });
    }
    void drain() { drainQueues(); }
    int queries()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queries;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_hold = false;
    int m_queries = 0;
};

// Mode 1 lets a lost tracker query without choosing the PnP solver; the table below shows that
// mode 0 queries with solverKind 2 and not with the default solver.
KeyframeIndex::RelocalizationSettings modeOneSettings()
{
    KeyframeIndex::RelocalizationSettings s;
    s.inputMode = 1;
    return s;
}

TEST(KeyframeIndexGates, WhatEachTrackerStateAndSettingCollectsOrQueries)
{
    // One row of the table. The two functions edit the default settings and a fresh tracker, and
    // keyframes and queries are the totals after all three views, so a row that queries on every
    // view expects 3.
    struct Case {
        const char* what;
        std::function<void(KeyframeIndex::IndexSettings&, KeyframeIndex::RelocalizationSettings&)> settings;
        std::function<void(GateTracker&)> tracker;
        BVVector3<float> gravity;
        size_t keyframes;
        int queries;
    };
    const auto none = [](KeyframeIndex::IndexSettings&, KeyframeIndex::RelocalizationSettings&) {};
    const auto tracking = [](GateTracker&) {};
    const BVVector3<float> down = cameraGravity();
    // The plain tracking row is the baseline. It expects 2 keyframes from three views because the
    // third repeats the first view's pose and falls in a pool cell already taken. The other rows
    // change the gravity, a setting or the tracker, and show which gate that moves.
    const Case cases[] = {
        {"tracking collects both views, not the first view's cell again", none, tracking, down, 2, 0},
        {"NaN gravity does nothing", none, tracking, {kNaN, 0, 0}, 0, 0},
        {"NaN gravity while lost does nothing", none, [](GateTracker& t) { t.details.flag0 = true; }, {0, kNaN, 0}, 0, 0},
        {"status −1 opens no gate", none, [](GateTracker& t) { t.code = -1; }, down, 0, 0},
        {"status 3 neither collects nor queries", none, [](GateTracker& t) { t.code = 3; }, down, 0, 0},
        {"status 1 with the second flag clear queries", none, [](GateTracker& t) { t.code = 1; }, down, 0, 3},
        {"status 0 with the second flag set does not", none,
         [](GateTracker& t) {
             // Status 0 with flag2 set closes both gates: nothing is collected and nothing is
             // queried.
             t.code = 0;
             t.details.flag2 = true;
         },
         down, 0, 0},
        {"the lost flag queries whatever the status", none,
         [](GateTracker& t) {
             // Here flag2 is set too, yet all three views query: flag0 alone is enough to ask for
             // a relocalisation, and it also stops collection.
             t.details.flag0 = true;
             t.details.flag2 = true;
         },
         down, 0, 3},
        {"quality below the minimum", [](auto&, auto& r) { r.minTrackingQuality = 1.5f; }, tracking, down, 0, 0},
        {"NaN quality", none, [](GateTracker& t) { t.details.statusValue = kNaN; }, down, 0, 0},
        {"policy 0 never collects", [](auto&, auto& r) { r.keyframePolicy = 0; }, tracking, down, 0, 0},
        // The turn is measured through single-precision poses: 40 itself lies within their rounding.
        {"policy 2 refuses 40.001 degrees a second", [](auto&, auto& r) { r.keyframePolicy = 2; },
         [](GateTracker& t) { t.turnRateDegrees = 40.001; }, down, 0, 0},
        {"policy 2 collects at 39.9 degrees a second", [](auto&, auto& r) { r.keyframePolicy = 2; },
         [](GateTracker& t) { t.turnRateDegrees = 39.9; }, down, 2, 0},
        // The pool holds one frame more than its capacity.
        {"a full pool refuses the second view", [](auto& i, auto&) { i.poolCapacity = 0; }, tracking, down, 1, 0},
        {"mode 0 queries only with PnP", [](auto&, auto& r) { r.inputMode = 0; },
         [](GateTracker& t) { t.details.flag0 = true; }, down, 0, 0},
        {"mode 0 with PnP queries",
         [](auto&, auto& r) {
             // Differs from the row above in the solver alone, so the change from 0 queries to 3
             // comes from solverKind.
             r.inputMode = 0;
             r.solverKind = 2;
         },
         [](GateTracker& t) { t.details.flag0 = true; }, down, 0, 3},
        {"mode −1 never queries", [](auto&, auto& r) { r.inputMode = -1; },
         [](GateTracker& t) { t.details.flag0 = true; }, down, 0, 0},
    };
    // Two views 0.3 rad apart (more than a pool cell), 0.1 s apart, then the first view again.
    const RoomFrameSet views[] = {roomFrameSetAt(frameTime(0), yawed(0.0)), roomFrameSetAt(frameTime(1), yawed(0.3)),
                                  roomFrameSetAt(frameTime(2), yawed(0.0))};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeyframeIndex::IndexSettings indexSettings;
        KeyframeIndex::RelocalizationSettings settings = modeOneSettings();
        // The settings must be edited before the index is built, since the constructor is where it
        // receives them.
        c.settings(indexSettings, settings);
        CountingIndex index(indexSettings, settings);
        GateTracker tracker;
        c.tracker(tracker);
        for (const RoomFrameSet& view : views) {
            // The pose follows the view, but the turn rate of the policy 2 rows comes from poseAt.
            // The views themselves turn 0.3 rad in 0.1 s, about 172 degrees a second, and the 39.9
            // row still collects both.
            tracker.pose = view.truth;
            // The last argument waits for the queued work, so the counts below are final when they
            // are read.
            index.processFrameSet(tracker, view.set, c.gravity, true);
        }
        EXPECT_EQ(index.keyframeCount(), c.keyframes);
        // The pool and the keyframe map must agree: a refused view may leave no pose behind in the
        // pool, where it would block later views of the same cell.
        EXPECT_EQ(index.keyframePool().poses().size(), c.keyframes);
        EXPECT_EQ(index.queries(), c.queries);
    }
}

TEST(KeyframeIndexGates, NaNGravityInsertsNothingButTimesTheInsertion)
{
    KeyframeIndex index(KeyframeIndex::IndexSettings(), modeOneSettings());
    const RoomFrameSet view = roomFrameSetAt(frameTime(3), yawed(0.0));
    // Both start at 0, so the NaN check below proves that the call writes them even when it
    // returns false for want of an insertion.
    double t = 0, ms = 0;
    EXPECT_FALSE(index.lastInsertionTiming(t, ms));
    EXPECT_TRUE(std::isnan(t) && std::isnan(ms));
    // insertKeyframe receives the millimetre image and not the depth frame around it, so the
    // frame's metadata has to be copied onto that image first.
    view.depth->millimeterImage.metadata = view.depth->metadata;
    EXPECT_FALSE(index.insertKeyframe(1, view.depth->millimeterImage, view.colour->sharedImage(), {0, kNaN, 0},
                                      view.truth, nullptr, true));
    // The refused attempt still leaves a timing with the frame's own time, so a timing does not
    // prove that a keyframe was stored; the return value does.
    EXPECT_TRUE(index.lastInsertionTiming(t, ms));
    EXPECT_DOUBLE_EQ(t, frameTime(3));
    EXPECT_EQ(index.pointCount(), 0u);
    EXPECT_FALSE(index.hasKeyframes());
}

TEST(KeyframeIndexGates, FeaturesAtTheDepthLimitsAreKept)
{
    const RoomFrameSet view = roomFrameSetAt(frameTime(0), yawed(0.0));
    struct Case {
        float millimetres;
        bool stored;
    };
    // Both limits are inclusive: 500 and 3000 mm are kept, while 499 and 3001, one millimetre
    // outside, are dropped.
    for (const Case c : {Case{500.0f, true}, Case{3000.0f, true}, Case{499.0f, false}, Case{3001.0f, false}}) {
        SCOPED_TRACE(c.millimetres);
        // One depth for the whole image makes each case all or nothing: no feature can land on a
        // pixel inside the range when the case is outside it.
        DepthImage flat;
        flat.allocate(640, 480);
        flat.metadata = view.depth->metadata;
        for (int32_t y = 0; y < 480; ++y)
            for (int32_t x = 0; x < 640; ++x)
                flat.row(y)[x] = c.millimetres;
        KeyframeIndex index(KeyframeIndex::IndexSettings(), modeOneSettings());
        auto debug = std::make_shared<CameraImage>();
        debug->allocate(640, 480, 4);
        // Cleared to zero so that any pixel that is not zero afterwards must have been drawn by
        // the insertion.
        std::memset(debug->pixels.data(), 0, debug->pixels.size());
        EXPECT_EQ(index.insertKeyframe(1, flat, view.colour->sharedImage(), cameraGravity(), Pose3f::identity(), debug,
                                       true),
                  c.stored);
        EXPECT_EQ(index.pointCount() > 100, c.stored);
        // Every stored feature is marked on the debug image.
        size_t marked = 0;
        for (size_t i = 0; i + 4 <= debug->pixels.size(); i += 4)
            marked += std::memcmp(debug->pixels.data() + i, "\0\0\0\0", 4) != 0;
        // A mark covers several pixels, so the marked pixels outnumber the stored points. When
        // nothing is stored and nothing is drawn, 0 > 0 is false, which is what the refused cases
        // expect.
        EXPECT_EQ(marked > index.pointCount(), c.stored);
    }
}

TEST(KeyframeIndexGates, AKeyInsertedTwiceAppendsTwiceAndKeepsTheSecondRange)
{
    KeyframeIndex index(KeyframeIndex::IndexSettings(), modeOneSettings());
    const RoomFrameSet view = roomFrameSetAt(frameTime(0), yawed(0.0));
    view.depth->millimeterImage.metadata = view.depth->metadata;
    ASSERT_TRUE(index.insertKeyframe(5, view.depth->millimeterImage, view.colour->sharedImage(), cameraGravity(),
                                     view.truth, nullptr, true));
    const size_t once = index.pointCount();
    // The same pose is accepted again: a direct insertion does not go through the pool check that
    // makes processFrameSet skip a repeated view.
    ASSERT_TRUE(index.insertKeyframe(5, view.depth->millimeterImage, view.colour->sharedImage(), cameraGravity(),
                                     view.truth, nullptr, true));
    EXPECT_EQ(index.pointCount(), 2 * once);
    // The first insertion's rows stay in the index and still carry key 5, although the record no
    // longer covers them.
    EXPECT_EQ(index.rowKeys(), std::vector<int64_t>(2 * once, 5));
    KeyframeIndex::KeyframeRecord record;
    ASSERT_TRUE(index.keyframe(5, record));
    // With 300 features the first insertion fills rows 0 to 299 and the second 300 to 599; the
    // record then reads 300 to 600, the end being exclusive.
    EXPECT_EQ(record.firstRow, int32_t(once));
    EXPECT_EQ(record.endRow, int32_t(2 * once));
    EXPECT_EQ(index.keyframeCount(), 1u);
}

TEST(KeyframeIndexGates, OneQueryAtATimeAndEachResultHandedOverOnceAfterTheLastCollection)
{
    CountingIndex index(KeyframeIndex::IndexSettings(), modeOneSettings());
    GateTracker tracker;
    const RoomFrameSet collected = roomFrameSetAt(frameTime(0), yawed(0.0));
    tracker.pose = collected.truth;
    index.processFrameSet(tracker, collected.set, cameraGravity(), true);
    ASSERT_EQ(index.keyframeCount(), 1u);

    // Lost at the collection time: the result is not newer than the last collection.
    tracker.details.flag0 = true;
    // The query runs on the frame that was just collected, so its result carries exactly the time
    // of the last collection.
    index.processFrameSet(tracker, collected.set, cameraGravity(), true);
    ASSERT_EQ(index.queries(), 1);
    // Checked first, so that the empty hand-over below can be put down to the time and not to a
    // failed query.
    ASSERT_TRUE(index.pendingReport().result.isValid());
    index.applyLatestResult(tracker);
    EXPECT_TRUE(tracker.appliedTimes.empty());

    // A query held on the queue: a second lost frame meanwhile enqueues nothing.
    const RoomFrameSet later = roomFrameSetAt(frameTime(2), yawed(0.02));
    // Set before the frame is submitted; otherwise the query could run to its end before the
    // second lost frame arrives.
    index.hold();
    // Must not wait for the queue: this thread would block on the query that it alone can release.
    index.processFrameSet(tracker, later.set, cameraGravity(), false);
    // Returns once the query is inside relocalize, so the next frame surely meets one still
    // running.
    index.waitForQueries(2);
    // Asks to wait and yet returns while the first query is held, because this frame enqueues
    // nothing to wait for.
    index.processFrameSet(tracker, later.set, cameraGravity(), true);
    // Release first, then drain: the other way round the drain would wait for a held query. The
    // count of 2 afterwards shows that the skipped frame was dropped and not put off.
    index.release();
    index.drain();
    EXPECT_EQ(index.queries(), 2);

    // The newer result goes over once; not while the tracker is fine.
    GateTracker fine;
    // A tracker that is not lost must leave the result in place, since the lost tracker is still
    // to receive it below.
    index.applyLatestResult(fine);
    EXPECT_TRUE(fine.appliedTimes.empty());
    index.applyLatestResult(tracker);
    ASSERT_EQ(tracker.appliedTimes.size(), 1u);
    EXPECT_DOUBLE_EQ(tracker.appliedTimes[0], frameTime(2));
    index.applyLatestResult(tracker);
    EXPECT_EQ(tracker.appliedTimes.size(), 1u);
}

// The query of a camera with no pose in the map yet: at once, whatever the tracker's state, and
// only with both images and a gravity direction.
TEST(KeyframeIndexGates, AnImmediateQueryNeedsNoTrackerAndRefusesWhatItCannotUse)
{
    KeyframeIndex index(KeyframeIndex::IndexSettings(), modeOneSettings());
    GateTracker tracker;
    const RoomFrameSet collected = roomFrameSetAt(frameTime(0), yawed(0.0));
    tracker.pose = collected.truth;
    index.processFrameSet(tracker, collected.set, cameraGravity(), true);
    ASSERT_EQ(index.keyframeCount(), 1u);

    // Turned 0.02 rad from the stored view, so the query has to solve for a pose near the
    // keyframe's and not one equal to it.
    const RoomFrameSet later = roomFrameSetAt(frameTime(2), yawed(0.02));
    const bv::RelocalizerResult found = index.relocalizeFrameSetNow(later.set, cameraGravity());
    ASSERT_TRUE(found.isValid());
    const Pose3f pose = bv::referencedPoseOf(found).poseForSensor(0);
    const BVVector3<float> at = pose.translation(), truth = later.truth.translation();
    EXPECT_NEAR(at.x, truth.x, 0.02f);
    EXPECT_NEAR(at.y, truth.y, 0.02f);
    EXPECT_NEAR(at.z, truth.z, 0.02f);
    EXPECT_TRUE(tracker.appliedTimes.empty()) << "the query hands nothing to a tracker";

    EXPECT_FALSE(index.relocalizeFrameSetNow(later.set, {kNaN, kNaN, kNaN}).isValid());
    // Only the copy gives up its depth frame; later.set keeps its own, which the depth-only case
    // below still needs.
    KV::SynchronizedFrameSet colourOnly = later.set;
    colourOnly.depthFrame.reset();
    EXPECT_FALSE(index.relocalizeFrameSetNow(colourOnly, cameraGravity()).isValid());
    KV::SynchronizedFrameSet depthOnly;
    depthOnly.depthFrame = later.set.depthFrame;
    EXPECT_FALSE(index.relocalizeFrameSetNow(depthOnly, cameraGravity()).isValid());
}

TEST(KeyframeIndexGates, QueriesRacingInsertionsOnlyNameWholeRows)
{
    // Keyframes of random descriptors inserted on one thread while another queries with the
    // descriptors of the first: every answer names a key that owns the matched row.
    KeyframeIndex::IndexSettings settings;
    settings.lshKeySize = 8;
    KeyframeIndex index(settings, modeOneSettings());
    // A fixed seed gives the same descriptors in every run, so just the interleaving of the
    // threads varies.
    std::mt19937 random(3);
    std::uniform_int_distribution<int> byte(0, 255);
    constexpr size_t kRows = 50;
    // All rows share one point, so the descriptors alone tell them apart. Two unrelated random
    // descriptors differ in about 128 of their 256 bits, while a stored row differs from its own
    // query in none.
    const auto makeKeyframe = [&](std::vector<std::array<float, 3>>& points, std::vector<uint8_t>& bytes) {
        points.assign(kRows, {0.1f, 0.2f, 1.5f});
        bytes.resize(kRows * 32);
        for (auto& b : bytes)
            b = uint8_t(byte(random));
    };
    std::vector<std::array<float, 3>> firstPoints;
    std::vector<uint8_t> firstBytes;
    makeKeyframe(firstPoints, firstBytes);
    // Key 0 goes in before the thread starts, so the first query already has rows to match.
    ASSERT_TRUE(index.insertKeyframeFeatures(0, Pose3f::identity(), firstPoints, {firstBytes.data(), kRows, 32},
                                             nullptr, true));
    // All the data is made before the thread starts: the generator is not shared between threads,
    // and the buffers outlive the insertions that read them.
    std::vector<std::vector<uint8_t>> later(30);
    std::vector<std::vector<std::array<float, 3>>> laterPoints(30);
    for (size_t k = 0; k < later.size(); ++k)
        makeKeyframe(laterPoints[k], later[k]);

    std::atomic<bool> done{false};
    std::thread inserter([&] {
        for (size_t k = 0; k < later.size(); ++k)
            index.insertKeyframeFeatures(int64_t(k + 1), Pose3f::identity(), laterPoints[k],
                                         {later[k].data(), kRows, 32}, nullptr, true);
        done = true;
    });
    KeyframeIndex::QueryFeatures query;
    query.pixels.assign(kRows, {320.0f, 240.0f});
    query.points = firstPoints;
    query.descriptors = {firstBytes.data(), kRows, 32};
    size_t rounds = 0;
    // The second condition forces one round even if the inserter finishes before the loop is
    // reached.
    while (!done || rounds == 0) {
        KeyframeIndex::Correspondences matches;
        ASSERT_TRUE(index.matchFeatures(query, matches));
        // All 50 query rows must find their twins under key 0 however many keyframes have gone in
        // meanwhile; another key or a missing row would mean a half-inserted state was seen.
        EXPECT_EQ(matches.keys3d, std::vector<int64_t>(matches.keys3d.size(), 0));
        EXPECT_EQ(matches.keys3d.size(), kRows);
        ++rounds;
    }
    // Joined before counting, so the totals cover the first keyframe and the 30 later ones: 31 ×
    // 50 = 1550 rows.
    inserter.join();
    EXPECT_EQ(index.pointCount(), kRows * 31);
    EXPECT_EQ(index.rowKeys().size(), kRows * 31);
}

} // namespace
