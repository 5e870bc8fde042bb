// The keyframe pools: their grid settings, the wanted flag, snapshots taken while another thread
// adds, and the records kept along the true path of the recorded TUM stretch, played from its BVR
// recording by the capture session.

#include "engine/pools/KeyframePool.h"

#include "base/geometry/Rotations.h"

#include "kvtest/TumStretch.h"
#include "slam/tests/tum_capture_playback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cmath>
#include <string>
#include <thread>

namespace {

Pose3f at(float x, float y, float z, float yaw = 0)
{
    return Pose3f::fromRotationAndTranslation(rotationMatrixFromEulerAngles3f({0, 0, yaw}), {x, y, z});
}

bv::KeyframeRecord recordAt(const Pose3f& pose, int index)
{
    bv::KeyframeRecord record;
    record.timestamp = index;
    record.colorPose = pose;
    record.cameraPose = pose;
    record.status = index;
    // Long enough to live on the heap, so that a torn copy would show.
    record.firstLabel = std::string(64, char('a' + index % 26)) + std::to_string(index);
    return record;
}

} // namespace

TEST(KeyframePool, DefaultsAndSettingsReachTheGrid)
{
    const auto pool = bv::KeyframePool::create();
    auto grid = pool->gridCopy();
    EXPECT_FLOAT_EQ(grid->translationCell(), 0.1f);
    EXPECT_FLOAT_EQ(grid->rotationCell(), 0.2617994f);
    EXPECT_EQ(grid->capacity(), 50);
    EXPECT_EQ(grid->perCellLimit(), 50);

    pool->setCellSizes(0.25f, 30.0f);
    pool->setLimits(300);
    grid = pool->gridCopy();
    EXPECT_FLOAT_EQ(grid->translationCell(), 0.25f);
    EXPECT_FLOAT_EQ(grid->rotationCell(), 0.5235988f);
    EXPECT_EQ(grid->capacity(), 300);
    EXPECT_EQ(grid->perCellLimit(), 300);
    pool->setCellSizes(0.1f, 15.0f);
    EXPECT_FLOAT_EQ(pool->gridCopy()->rotationCell(), 0.2617994f);
}

TEST(KeyframePool, AcceptsNovelPosesOnlyWhenWantedAndKeepsEveryAddedRecord)
{
    const auto pool = bv::KeyframePool::create();
    EXPECT_TRUE(pool->acceptsPose(at(0, 0, 0), true));
    EXPECT_FALSE(pool->acceptsPose(at(0, 0, 0), false));
    pool->add(recordAt(at(0, 0, 0), 0));
    // Within 0.1 m and 15° of the kept pose: refused; farther in translation or rotation: kept.
    EXPECT_FALSE(pool->acceptsPose(at(0.05f, 0, 0), true));
    EXPECT_TRUE(pool->acceptsPose(at(0.5f, 0, 0), true));
    EXPECT_TRUE(pool->acceptsPose(at(0, 0, 0, 0.5f), true));
    EXPECT_FALSE(pool->acceptsPose(at(0.5f, 0, 0), false));
    // add does not ask: a refused pose added anyway is kept too.
    pool->add(recordAt(at(0.05f, 0, 0), 1));
    std::vector<bv::KeyframeRecord> records;
    pool->snapshot(records);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].status, 1);
    EXPECT_EQ(records[1].colorPose.m[9], 0.05f);
    EXPECT_EQ(pool->gridCopy()->poses().size(), 2u);
    // A snapshot replaces what the list held.
    records.assign(5, recordAt(at(9, 9, 9), 9));
    pool->snapshot(records);
    EXPECT_EQ(records.size(), 2u);

    // The grid's capacity: with limits 1 a second distant pose is still kept (one over the
    // capacity is allowed), the next not.
    const auto small = bv::KeyframePool::create();
    small->setLimits(1);
    small->add(recordAt(at(0, 0, 0), 0));
    EXPECT_TRUE(small->acceptsPose(at(5, 0, 0), true));
    small->add(recordAt(at(5, 0, 0), 1));
    EXPECT_FALSE(small->acceptsPose(at(10, 0, 0), true));
}

TEST(KeyframePool, SnapshotsWhileAnotherThreadAddsAreWholePrefixes)
{
    const auto pool = bv::KeyframePool::create();
    constexpr int kRecords = 400;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < kRecords; ++i)
            pool->add(recordAt(at(float(i), 0, 0), i));
        done = true;
    });
    std::vector<bv::KeyframeRecord> records;
    size_t last = 0;
    bool finished = false;
    while (!finished) {
        finished = done;
        pool->snapshot(records);
        ASSERT_GE(records.size(), last);
        last = records.size();
        for (size_t i = 0; i < records.size(); ++i) {
            const bv::KeyframeRecord expected = recordAt(at(float(i), 0, 0), int(i));
            ASSERT_EQ(records[i].status, int(i));
            ASSERT_EQ(records[i].firstLabel, expected.firstLabel);
            ASSERT_EQ(records[i].colorPose.m[9], float(i));
        }
    }
    producer.join();
    EXPECT_EQ(records.size(), size_t(kRecords));
}

namespace {

// The keeping rule written out: the first pose is kept; a later one when the pool holds no more
// than its capacity, its cell holds fewer than the per-cell limit, and neither the last kept pose
// (plain distance) nor any kept pose k (translation of pose · k⁻¹) lies within the translation
// cell and the rotation cell of it at once.
bool bruteForceKeeps(const std::vector<Pose3f>& kept, const Pose3f& pose, const bv::FramePool& cells,
                     float translationCell, float rotationCell, int limit)
{
    if (kept.empty())
        return true;
    if (int(kept.size()) > limit)
        return false;
    int inCell = 0;
    const auto key = cells.cellKeyOfPose(pose);
    for (const Pose3f& k : kept)
        inCell += cells.cellKeyOfPose(k) == key;
    if (inCell >= limit)
        return false;
    auto near = [&](const Pose3f& k, bool relative) {
        const Pose3f between = pose * k.inversed();
        float d2 = 0;
        for (int i = 9; i < 12; ++i) {
            const float d = relative ? between.m[i] : pose.m[i] - k.m[i];
            d2 += d * d;
        }
        // The angle of Rp Rkᵀ from its trace.
        const float cosAngle = std::min(1.0f, (between.m[0] + between.m[4] + between.m[8] - 1.0f) / 2.0f);
        return d2 < translationCell * translationCell && cosAngle > std::cos(rotationCell);
    };
    if (near(kept.back(), false))
        return false;
    for (const Pose3f& k : kept)
        if (near(k, true))
            return false;
    return true;
}

} // namespace

TEST(KeyframePoolOnRecordedData, KeepsTheFramesTheRuleKeepsAlongTheTruePath)
{
    kvtest::TumStretch stretch;
    if (!stretch.open(kvtest::TumStretch::slowStretchPath()) || !stretch.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretch is not in " << kvtest::TumStretch::slowStretchPath();
    // The true poses at the times of the frames the capture session plays from the recording.
    std::vector<Pose3f> path;
    for (const KV::CaptureSessionSample& set :
         tumplayback::playStretch(stretch, tumplayback::scratchPath("keyframe_pool.bvr"))) {
        Pose3f pose;
        if (set.visibleFrame.that() &&
            stretch.groundTruthPose(set.visibleFrame.that()->payload->metadata.timestamp, pose))
            path.push_back(pose);
    }
    ASSERT_EQ(path.size(), stretch.size());

    const auto pool = bv::KeyframePool::create();
    const auto grid = pool->gridCopy();
    std::vector<Pose3f> kept;
    std::vector<int> byPool, byRule;
    for (size_t i = 0; i < path.size(); ++i) {
        if (bruteForceKeeps(kept, path[i], *grid, 0.1f, 0.2617994f, 50)) {
            kept.push_back(path[i]);
            byRule.push_back(int(i));
        }
        if (pool->acceptsPose(path[i], true)) {
            pool->add(recordAt(path[i], int(i)));
            byPool.push_back(int(i));
        }
    }
    std::printf("TUM stretch: %zu true poses, %zu kept\n", path.size(), byPool.size());
    EXPECT_EQ(byPool, byRule);
    EXPECT_GT(byPool.size(), 3u) << "the camera turns well over 15 degrees";
    std::vector<bv::KeyframeRecord> records;
    pool->snapshot(records);
    ASSERT_EQ(records.size(), byPool.size());
    for (size_t i = 0; i < records.size(); ++i)
        EXPECT_EQ(records[i].status, byPool[i]);
}
