// The loop detector: keyframe registration, the candidate lists and their gates, and matching
// admission.
#include "loop_closer_scene.h"

#include "base/dispatch/DispatchTime.h"
#include "frames/mesh/BigMesh.h"
#include "reloc/loop_closure/LoopDetector.h"
#include "reloc/loop_closure/PoseGraph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

using Candidate = LoopDetector::LoopCandidate;

Pose3f turnedAboutY(float radians, float shift)
{
    return Pose3f::fromTranslationAndQuaternion({shift, 0.0f, 0.0f},
                                                {0.0f, std::sin(radians / 2), 0.0f, std::cos(radians / 2)});
}


} // namespace

// An entry per pair: an equal or higher score replaces it, a lower one is ignored.
TEST(LoopDetectorLists, MergeKeepsOneEntryPerPair)
{
    LoopClosureKeyframe a, b, c;
    std::vector<Candidate> list;
    LoopDetector::mergeCandidate(list, kvloop::loopCandidate(&a, &b, 2.0f));
    LoopDetector::mergeCandidate(list, kvloop::loopCandidate(&a, &c, 1.0f));
    ASSERT_EQ(list.size(), 2u);
    struct Case {
        float score;
        int32_t marker;
        int32_t expectedMarker;
    } cases[] = {{2.0f, 1, 1}, {1.5f, 2, 1}, {3.0f, 3, 3}};
    for (const Case& k : cases) {
        Candidate next = kvloop::loopCandidate(&a, &b, k.score);
        next.kind = k.marker;
        LoopDetector::mergeCandidate(list, next);
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0].kind, k.expectedMarker) << "score " << k.score;
    }
    // (b, a) is another pair.
    LoopDetector::mergeCandidate(list, kvloop::loopCandidate(&b, &a, 0.0f));
    EXPECT_EQ(list.size(), 3u);
}

// A near check's step may turn the view by 1 degree and move it by 0.1 m, no more.
TEST(LoopDetectorLists, GatedChecksAcceptAtMostOneDegreeAndTenCentimetres)
{
    const float degree = 0.017453292f;
    struct Case {
        float radians;
        float metres;
        bool accepted;
    } cases[] = {{0.0f, 0.0f, true},           {degree, 0.0f, true},           {degree, 0.1f, true},
                 {-degree, 0.1f, true},        {1.01f * degree, 0.0f, false},  {0.0f, 0.101f, false},
                 {0.5f * degree, 0.05f, true}, {-1.01f * degree, 0.1f, false}};
    for (const Case& c : cases)
        EXPECT_EQ(LoopDetector::withinCorrectionGates(turnedAboutY(c.radians, c.metres)), c.accepted)
            << c.radians << " rad, " << c.metres << " m";
    EXPECT_FALSE(LoopDetector::withinCorrectionGates(Pose3f()));
}

// The nearest relocalised candidate wins; at equal distances the first; unrelocalised ones never.
TEST(LoopDetectorLists, TheFirstNearestRelocalisedCandidateWins)
{
    EXPECT_EQ(LoopDetector::nearestMatch({{2.0f, true}, {1.0f, true}, {1.0f, true}}), 1);
    EXPECT_EQ(LoopDetector::nearestMatch({{0.5f, false}, {3.0f, true}}), 1);
    EXPECT_EQ(LoopDetector::nearestMatch({{10.5f, true}}), 0);
    EXPECT_EQ(LoopDetector::nearestMatch({{1.0f, false}, {2.0f, false}}), -1);
    EXPECT_EQ(LoopDetector::nearestMatch({}), -1);
    // A camera kind outside 0, 1, 2, 3 and 6 converts every pose to NaN: nothing can win.
    TrackedPose found;
    found.pose = Pose3f::identity();
    found.frameId = 1;
    EXPECT_EQ(bv::sensorCodeOfCameraKind(5), -2);
    EXPECT_TRUE(found.poseForSensor(bv::sensorCodeOfCameraKind(5)).hasNaN());
}

// Without a dense step the measured relative pose is the graph's.
TEST(LoopDetectorLists, TheCheckedRelativePoseFollowsTheDenseStep)
{
    const Pose3f keyframe = turnedAboutY(0.3f, 2.0f), checked = turnedAboutY(-0.2f, 0.5f);
    const Pose3f camera = turnedAboutY(0.1f, 0.2f);
    const Pose3f relative = LoopDetector::checkedRelativePose(keyframe, checked, camera, Pose3f::identity());
    const Pose3f expected = keyframe.inversed() * checked;
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(relative.m[i], expected.m[i], 1e-5f);
}

// Every finished keyframe leaves one snapshot (its far list may be empty); a mesh whose normals
// and vertices differ in count none.
TEST(LoopDetectorRegistration, OneSnapshotPerFinishedKeyframe)
{
    kvloop::SceneCloser f(0);
    KVLOOP_REQUIRE_SCENE(f);
    LoopCloser& closer = *f.closer;
    for (double degrees : {0.0, 20.0, 40.0, 60.0})
        ASSERT_TRUE(closer.addResult(kvloop::roomResult(degrees, 1.0 + degrees / 100.0), false));
    closer.waitForTasks(2);
    ASSERT_EQ(closer.poseGraph()->keyframes().size(), 4u);
    LoopDetector& detector = *closer.detector();
    size_t snapshots = 0;
    bool depthRendered = false;
    cxx_dispatch_sync(closer.detectionQueue(), kDispatchPriorityOrdinary, [&] {
        snapshots = detector.snapshots().size();
        for (const auto& entry : detector.snapshots()) {
            EXPECT_EQ(entry.second.keyframeId, entry.first->index);
            ASSERT_TRUE(entry.second.index);
            for (int32_t y = 0; y < entry.second.depth.height && !depthRendered; ++y)
                for (int32_t x = 0; x < entry.second.depth.width; ++x)
                    depthRendered = depthRendered || std::isfinite(entry.second.depth.row(y)[x]);
        }
    });
    EXPECT_EQ(snapshots, 3u); // the current keyframe is not finished
    EXPECT_TRUE(depthRendered);
    // Defaults: near checks off, so registration never fills nearLoops.
    EXPECT_TRUE(detector.nearLoops().empty());

    LoopClosureKeyframe* last = closer.currentKeyframe();
    auto mismatched = std::make_shared<LoopCloser::FinishedKeyframe>();
    mismatched->globalMesh = std::make_unique<bv::BigMesh>();
    mismatched->globalMesh->vertices.resize(3);
    mismatched->globalMesh->normals.resize(2);
    cxx_dispatch_sync(closer.detectionQueue(), kDispatchPriorityOrdinary, [&] {
        detector.registerKeyframe(*last, mismatched);
        EXPECT_EQ(detector.snapshots().count(last), 0u);
        EXPECT_EQ(detector.snapshots().size(), 3u);
    });
}

// While a matching job runs longer than 1 ms, a second start is refused and starts nothing.
TEST(LoopDetectorMatching, TryStartMatchingRefusesWhileAJobRuns)
{
    kvloop::SceneCloser f(3);
    KVLOOP_REQUIRE_SCENE(f);
    LoopCloser& closer = *f.closer;
    for (double degrees : {0.0, 20.0})
        ASSERT_TRUE(closer.addResult(kvloop::roomResult(degrees, 1.0 + degrees / 100.0), false));
    closer.waitForTasks(2);
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    int started = 0;
    closer.detector()->setMatchingHook([&] {
        std::unique_lock<std::mutex> lock(mutex);
        ++started;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    bool first = false, second = true;
    f.onWorkQueue([&] {
        closer.globalModel()->farCandidates = {closer.poseGraph()->keyframes()[0].get()};
        first = closer.detector()->tryStartMatching();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return started == 1; });
    }
    f.onWorkQueue([&] { second = closer.detector()->tryStartMatching(); });
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    closer.detector()->waitForMatching();
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(started, 1);
    closer.detector()->setMatchingHook(nullptr);
}
