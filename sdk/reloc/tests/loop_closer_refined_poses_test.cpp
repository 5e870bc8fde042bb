// The final pass's refined trajectory: candidate trackers by priority, keyframes and frames
// paired with the nearest refined record, reprocessed poses by exact times; and the rebuild of
// the keyframe pools at the corrected poses.
#include "loop_closer_final_pass.h"

#include "tracking/composite/TrackerWrapper.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using kvloop::FinalPassScene;
using kvloop::TrajectoryTracker;
using Slot = LoopCloserHost::KeyframePoolSlot;

// Records at 1, 2, 3 and 4 s whose pose is x = time.
std::vector<RefinedPose> fourRecords()
{
    std::vector<RefinedPose> records;
    for (int i = 1; i <= 4; ++i)
        records.push_back({Pose3f::fromTranslation(float(i), 0.0f, 0.0f), double(i)});
    return records;
}

// The translation sits in m[9] to m[11]; the tests below read y and z from m[10] and m[11]
// directly.
float x(const Pose3f& pose) { return pose.m[9]; }

// The search returns an index at or after `from`, and on a tie the later one: 2.5 s is 0.5 s from
// both the 2 s and the 3 s record and gives index 2, while 2.4 s is 0.4 s from the 2 s record and
// gives index 1. Since it never looks back, a caller that advances the cursor has to ask its times
// in rising order. An empty range returns `from`, here 4, which is the record count and must not
// be used as an index.
TEST(LoopCloserRefinedPoses, NearestRecordSearch)
{
    const std::vector<RefinedPose> records = fourRecords();
    struct Case {
        const char* name;
        size_t from;
        double time;
        size_t expected;
    };
    const Case cases[] = {
        {"before the first record: the first", 0, 0.2, 0},
        {"after the last record: the last", 0, 7.0, 3},
        {"two equally near: the later", 0, 2.5, 2},
        {"strictly nearer earlier one", 0, 2.4, 1},
        {"exact time", 0, 3.0, 2},
        {"only forward from the cursor", 2, 1.0, 2},
        {"empty range", 4, 1.0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nearestRefinedPose(records, c.from, c.time), c.expected);
    }
}

// The final pass reads a trajectory through the tracker's own query, a wrapper's too; a
// tracker that keeps none answers false and leaves no stale records.
TEST(LoopCloserRefinedPoses, RecordsThroughTheTrackersQuery)
{
    auto log = std::make_shared<std::vector<std::string>>();
    auto inner = std::make_unique<TrajectoryTracker>("inner", log);
    inner->trajectory = fourRecords();
    // The wrapper takes ownership of the tracker, so this raw pointer is valid only as long as the
    // wrapper lives.
    TrajectoryTracker* kept = inner.get();
    bv::TrackerWrapperOptions options;
    options.usePostTrackingFilter = false;
    bv::TrackerWrapper wrapper(std::move(inner), options, bv::WrapperFilterFactory());
    // The list starts with a record at 9 s, so the size check below also shows that a query
    // replaces earlier contents and does not append to them.
    std::vector<RefinedPose> out = {{Pose3f::identity(), 9.0}};
    ASSERT_TRUE(wrapper.refinedPosesAt({1.5, 3.5}, false, out));
    ASSERT_EQ(out.size(), 4u);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].time, double(i + 1));
        EXPECT_EQ(x(out[i].pose), float(i + 1));
    }
    EXPECT_EQ(kept->askedTimes, (std::vector<double>{1.5, 3.5}));

    // `out` still holds the four records from the wrapper's query, which the failing query has to
    // clear.
    bv::Tracker plain;
    EXPECT_FALSE(plain.refinedPosesAt({1.0}, false, out));
    EXPECT_TRUE(out.empty());
}

class LoopCloserRefinedPassTest : public ::testing::Test
{
protected:
    // The scene is built here and not as a plain member because its options depend on `integrate`;
    // a derived fixture has to set that flag before calling this.
    void SetUp() override
    {
        scene = std::make_unique<FinalPassScene>([this](LoopCloserOptions& o) { o.integrateResults = integrate; });
    }
    // Keyframes at 0.5 s (frames at 0.5 and 1.9 s), 2.5 s (2.5, 2.6) and 5 s (5), at x = 10, 20, 30.
    void addKeyframes()
    {
        scene->onWorkQueue([&] {
            PoseGraph& graph = *scene->closer->poseGraph();
            // NaN pads the third keyframe's row, which has a single frame, and is skipped when the
            // frames are added.
            const double times[3][2] = {{0.5, 1.9}, {2.5, 2.6}, {5.0, NAN}};
            for (int i = 0; i < 3; ++i) {
                LoopClosureKeyframe* k = kvloop::addPlainKeyframe(graph, Pose3f::fromTranslation(10.0f * (i + 1), 0, 0),
                                                                  times[i][0]);
                for (double t : times[i])
                    if (!std::isnan(t))
                        k->posedFrames.push_back(kvloop::timedFrame(t, Pose3f::fromTranslation(0.5f, 0, 0)));
            }
        });
    }
    const LoopClosureKeyframe& keyframe(size_t i) { return *scene->closer->poseGraph()->keyframes()[i]; }
    bool apply()
    {
        // `done` is captured by reference and returned straight afterwards, so this relies on
        // onWorkQueue running the task to its end before it returns.
        bool done = false;
        scene->onWorkQueue([&] { done = scene->closer->applyRefinedTrajectory(); });
        return done;
    }

    bool integrate = false;
    std::unique_ptr<FinalPassScene> scene;
    // One log shared by all the trackers of a test, so the order of calls across different
    // trackers can be compared.
    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
};

TEST_F(LoopCloserRefinedPassTest, KeyframesAndFramesTakeTheBestTrackersRecords)
{
    KVLOOP_REQUIRE_SCENE(*scene);
    addKeyframes();
    TrajectoryTracker low("low", log), failing("failing", log), best("best", log), none("none", log);
    // An x of -1 matches no expected value, so a keyframe posed from this lowest priority tracker
    // would show up.
    low.trajectory = {{Pose3f::fromTranslation(-1, 0, 0), 0.0}};
    failing.ready = false;
    best.trajectory = fourRecords();
    none.keepsTrajectory = false;
    // The entries are deliberately out of order. By falling priority, `none` (9) is passed over
    // without a refine call, `failing` (5) is refined but not ready, and `best` (3) delivers;
    // `low` (1) is then never asked.
    scene->host.entries = {{&low, 1}, {&none, 9}, {&failing, 5}, {&best, 3}};

    ASSERT_TRUE(apply());
    EXPECT_EQ(*log, (std::vector<std::string>{"failing.refine", "best.refine", "best.poses"}));
    // These are the posed frames' times in rising order. Each keyframe's own time equals that of
    // its first frame and is asked only once.
    EXPECT_EQ(best.askedTimes, (std::vector<double>{0.5, 1.9, 2.5, 2.6, 5.0}));
    // Keyframes: the first record, the later of two equally near, the last.
    EXPECT_EQ(x(keyframe(0).pose), 1.0f);
    EXPECT_EQ(x(keyframe(1).pose), 3.0f);
    EXPECT_EQ(x(keyframe(2).pose), 4.0f);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(keyframe(i).poseUpdated) << i;
    // Frames relative to their keyframe's new pose: 1.9 s takes the 2 s record.
    EXPECT_EQ(x(keyframe(0).posedFrames[0].relativePose), 0.0f);
    // The 2 s record has x = 2 and keyframe 0 now stands at x = 1, so the frame's relative x is 2
    // − 1 = 1, replacing the 0.5 it was given.
    EXPECT_EQ(x(keyframe(0).posedFrames[1].relativePose), 1.0f);
    // 2.6 s is nearest to the 3 s record, the same one keyframe 1 took, hence 3 − 3 = 0.
    EXPECT_EQ(x(keyframe(1).posedFrames[1].relativePose), 0.0f);
}

TEST_F(LoopCloserRefinedPassTest, WithoutARefinedTrajectoryNothingChanges)
{
    KVLOOP_REQUIRE_SCENE(*scene);
    addKeyframes();
    TrajectoryTracker failing("failing", log), none("none", log), empty("empty", log);
    failing.ready = false;
    // `failing` and `none` do hold records, so they are turned down for not being ready and for
    // keeping no trajectory, not for having nothing to give.
    failing.trajectory = fourRecords();
    none.keepsTrajectory = false;
    none.trajectory = fourRecords();
    scene->host.entries = {{&failing, 1}, {&none, 2}, {nullptr, 3}, {&empty, 4}};

    EXPECT_FALSE(apply());
    // A trajectory answering none of the times does not count: the next one is asked.
    EXPECT_EQ(*log, (std::vector<std::string>{"empty.refine", "empty.poses", "failing.refine"}));
    EXPECT_EQ(x(keyframe(0).pose), 10.0f);
    EXPECT_FALSE(keyframe(0).poseUpdated);
    EXPECT_EQ(x(keyframe(0).posedFrames[1].relativePose), 0.5f);
}

class LoopCloserReprocessedPassTest : public LoopCloserRefinedPassTest
{
protected:
    void SetUp() override
    {
        // Must come before the base SetUp, which reads the flag while building the scene.
        integrate = true;
        LoopCloserRefinedPassTest::SetUp();
    }
};

TEST_F(LoopCloserReprocessedPassTest, ReprocessedPosesMatchExactTimesAndBecomeKeyframeRelative)
{
    KVLOOP_REQUIRE_SCENE(*scene);
    addKeyframes();
    scene->host.anchor = std::make_unique<LoopClosureKeyframe>();
    scene->host.anchor->pose = Pose3f::fromTranslation(0.25f, 0, 0);
    const Pose3f extrinsic = Pose3f::fromTranslation(0, 0.1f, 0);
    // A z of 7 marks a pose the pass has not written, since every refined record has z = 0.
    const Pose3f unchanged = Pose3f::fromTranslation(0, 0, 7);
    auto reprocessed = [&](int32_t keyframeIndex, double depth, double colour, int32_t kind) {
        ReprocessedPose p;
        p.keyframeIndex = keyframeIndex;
        p.time = depth;
        p.colorTime = colour;
        p.pose.pose = unchanged;
        p.pose.frameId = kind;
        p.pose.frameTransform1 = extrinsic;
        p.pose.frameTransform2 = Pose3f::identity();
        return p;
    };
    // Four cases: no keyframe (-1), so relative to the host's anchor; a colour time only; two
    // times that match no record; and an exact match at 4 s placed after the failed one, to show
    // that the pass does not resume.
    scene->host.poses = {reprocessed(-1, 1.0, NAN, 0), reprocessed(1, NAN, 3.0, 1), reprocessed(0, 3.5, 3.6, 0),
                         reprocessed(0, 4.0, NAN, 0)};
    TrajectoryTracker best("best", log);
    best.trajectory = fourRecords();
    scene->host.entries = {{&best, 0}};

    ASSERT_TRUE(apply());
    // One time per reprocessed pose, not the five frame times asked without integrateResults. The
    // third pose has both times and is asked by its depth time, 3.5 s.
    ASSERT_EQ(best.askedTimes.size(), 4u);
    EXPECT_EQ(best.askedTimes[0], 1.0);
    EXPECT_EQ(best.askedTimes[2], 3.5);
    const std::vector<ReprocessedPose>& poses = scene->host.poses;
    // The anchor for -1: 1 − 0.25.
    EXPECT_FLOAT_EQ(x(poses[0].pose.pose), 0.75f);
    // Keyframe 1 took the 3 s record; the colour camera's pose carries the extrinsic.
    EXPECT_FLOAT_EQ(x(poses[1].pose.pose), 0.0f);
    // The 3 s record times the kind 1 extrinsic gives (3, 0.1, 0); relative to keyframe 1 at x = 3
    // that leaves (0, 0.1, 0).
    EXPECT_FLOAT_EQ(poses[1].pose.pose.m[10], 0.1f);
    // No record at 3.5 or 3.6 s: the pass stops there.
    EXPECT_EQ(poses[2].pose.pose.m[11], 7.0f);
    EXPECT_EQ(poses[3].pose.pose.m[11], 7.0f);
}

TEST(LoopCloserPoolRebuild, PoolsHoldWorldPosedRecordsTheOldPoolHeld)
{
    FinalPassScene scene;
    KVLOOP_REQUIRE_SCENE(scene);
    // Epoch times: 32-bit milliseconds would overflow.
    const double base = 1.7e9;
    auto old = std::make_unique<kvloop::SimplePool>();
    // The old pool holds whole milliseconds, 100 and 300 past the base. The records at 100.5 and
    // 300.5 ms still match them, while the one at 200 ms matches nothing and is left out.
    old->heldTimes = {int64_t(base * 1000.0) + 100, int64_t(base * 1000.0) + 300};
    scene.host.pools[Slot::Keyframes] = std::move(old);
    scene.onWorkQueue([&] {
        PoseGraph& graph = *scene.closer->poseGraph();
        LoopClosureKeyframe* k = kvloop::addPlainKeyframe(graph, Pose3f::fromTranslation(1, 0, 0), base);
        for (double offset : {0.1005, 0.2, 0.3005}) {
            RecordedKeyframe r;
            r.timestamp = base + offset;
            r.cameraPose = Pose3f::fromTranslation(0, 2, 0);
            r.colorPose = Pose3f::fromTranslation(0, 0, 3);
            k->records.push_back(r);
        }
        scene.closer->rebuildKeyframePools();
    });
    kvloop::SimplePool* rebuilt = scene.host.pool(Slot::Keyframes);
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_EQ(rebuilt->translationCell, 0.2f);
    EXPECT_EQ(rebuilt->rotationCellDegrees, 30.0f);
    EXPECT_EQ(rebuilt->limit, 12);
    ASSERT_EQ(rebuilt->records.size(), 2u);
    // The timestamp keeps its fraction: one cut to the pool's millisecond would be 0.5 ms off, far
    // beyond the few units in the last place this check allows.
    EXPECT_DOUBLE_EQ(rebuilt->records[0].timestamp, base + 0.1005);
    EXPECT_DOUBLE_EQ(rebuilt->records[1].timestamp, base + 0.3005);
    // Records are stored relative to their keyframe, so the pool gets keyframe pose · record pose:
    // (1, 0, 0) and (0, 2, 0) combine to (1, 2, 0).
    EXPECT_EQ(x(rebuilt->records[0].cameraPose), 1.0f);
    EXPECT_EQ(rebuilt->records[0].cameraPose.m[10], 2.0f);
    EXPECT_EQ(rebuilt->records[0].colorPose.m[11], 3.0f);
    // A slot the back end keeps no pool in stays empty; the host hears of both.
    EXPECT_EQ(scene.host.pool(Slot::Reprocessing), nullptr);
    EXPECT_EQ(scene.host.rebuiltPools.size(), 2u);
}

} // namespace
