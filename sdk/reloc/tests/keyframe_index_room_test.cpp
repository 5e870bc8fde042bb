// The keyframe index end to end on the room: keyframes collected while the replay tracker tracks,
// the tracker lost, the live frame relocalised on the index's queue and the pose handed over on
// the next frame, in the tracking back end's order, with each of the three solvers.

#include "keyframe_room_scene.h"

#include "reloc/keyframes/KeyframeIndex.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using bv::KeyframeIndex;
using namespace keyframetest;

KeyframeIndex::IndexSettings roomIndexSettings()
{
    KeyframeIndex::IndexSettings s;
    // The pan turns 0.1 rad a frame: cells below that keep every frame.
    s.poolTranslationCell = 0.05f;
    s.poolRotationCell = 0.08f;
    return s;
}

KeyframeIndex::RelocalizationSettings roomRelocalizationSettings(int32_t solver)
{
    KeyframeIndex::RelocalizationSettings s;
    s.inputMode = 1;
    s.solverKind = solver;
    return s;
}

// One frame in the back end's order: hand over a finished result, track, then collect or query
// (waiting for the queued work), then the two timings.
void runFrame(KeyframeIndex& index, RoomTracker& tracker, const RoomFrameSet& frames)
{
    index.applyLatestResult(tracker);
    tracker.processSample(sampleOf(frames));
    index.processFrameSet(tracker, frames.set, cameraGravity(), true);
    double t = 0, ms = 0;
    index.lastQueryTiming(t, ms);
    index.lastInsertionTiming(t, ms);
}

class KeyframeIndexRoom : public ::testing::TestWithParam<int32_t>
{
};

TEST_P(KeyframeIndexRoom, CollectsWhileTrackingRelocalisesWhenLostAndHandsThePoseOver)
{
    const int32_t solver = GetParam();
    KeyframeIndex index(roomIndexSettings(), roomRelocalizationSettings(solver));
    RoomTracker tracker(goodThenLost(kCollectedFrames, 2));

    for (int i = 0; i < kCollectedFrames; ++i)
        runFrame(index, tracker, roomFrameSet(tracker, i));
    ASSERT_EQ(index.keyframeCount(), size_t(kCollectedFrames));
    EXPECT_TRUE(index.hasKeyframes());
    EXPECT_GT(index.pointCount(), size_t(kCollectedFrames) * 100);
    double insertedAt = 0, insertionMs = 0;
    ASSERT_TRUE(index.lastInsertionTiming(insertedAt, insertionMs));
    EXPECT_DOUBLE_EQ(insertedAt, frameTime(kCollectedFrames - 1));
    // Keys are the colour times in milliseconds; every keyframe owns its rows.
    KeyframeIndex::KeyframeRecord record;
    ASSERT_TRUE(index.keyframe(int64_t(std::llround(frameTime(7) * 1000)), record));
    EXPECT_LT(record.firstRow, record.endRow);

    // Lost after the last keyframe, back at 0.02 rad past keyframe 12: the query runs on this
    // frame, the pose goes over on the next.
    const RoomFrameSet lost = roomFrameSetAt(frameTime(kCollectedFrames + 1), tracker.truthAt(frameTime(12.2)));
    runFrame(index, tracker, lost);
    const KeyframeIndex::QueryReport report = index.pendingReport();
    ASSERT_TRUE(report.result.isValid()) << "solver " << solver << ", pairs " << report.pairCount3d << "/"
                                         << report.pairCount2d << ", inliers " << report.inlierCount3d << "/"
                                         << report.inlierCount2d;
    EXPECT_EQ(report.result.key, int64_t(std::llround(frameTime(12) * 1000)));
    EXPECT_DOUBLE_EQ(report.result.timestamp, lost.time);
    double queriedAt = 0, queryMs = 0;
    ASSERT_TRUE(index.lastQueryTiming(queriedAt, queryMs));
    EXPECT_DOUBLE_EQ(queriedAt, lost.time);

    // The next frame starts by handing the result over.
    index.applyLatestResult(tracker);
    ASSERT_EQ(tracker.applied.size(), 1u);
    EXPECT_DOUBLE_EQ(tracker.applied[0].time, lost.time);
    const Pose3f handed = tracker.applied[0].sample.resolved();
    EXPECT_LT(translationError(handed, lost.truth), 0.02);
    EXPECT_LT(rotationErrorDegrees(handed, lost.truth), 1.0);
    // Handed over once only.
    index.applyLatestResult(tracker);
    EXPECT_EQ(tracker.applied.size(), 1u);

    // Asked without waiting (as the engine asks), the query is still answered at the next frame,
    // however long it runs: the hand-over waits for it.
    const RoomFrameSet again = roomFrameSetAt(frameTime(kCollectedFrames + 2), tracker.truthAt(frameTime(12.2)));
    tracker.processSample(sampleOf(again));
    index.processFrameSet(tracker, again.set, cameraGravity(), false);
    index.applyLatestResult(tracker);
    ASSERT_EQ(tracker.applied.size(), 2u);
    EXPECT_DOUBLE_EQ(tracker.applied[1].time, again.time);
}

std::string solverName(const ::testing::TestParamInfo<int32_t>& info)
{
    static const char* const kNames[] = {"Rigid", "Hybrid", "Pnp"};
    return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Solvers, KeyframeIndexRoom, ::testing::Values(0, 1, 2), solverName);

} // namespace
