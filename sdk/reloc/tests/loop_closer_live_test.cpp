// The loop closer's live path on the test-support room: when results start keyframes, the
// global model that follows the current keyframe, the view that follows the camera, corrected
// submaps, and relocalisation into a keyframe.
#include "loop_closer_scene.h"

#include "keyframe_room_scene.h"
#include "reloc/keyframes/KeyframeIndex.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"
#include "reloc/loop_closure/PoseGraph.h"
#include "render/scene/SharedMapMesh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

namespace {

// A 16-bit TSDF mapper that counts the volumes added to and withdrawn from it, by map id.
class CountingMapper : public bv::TsdfMapper16
{
public:
    CountingMapper(SharedMapMesh* mesh, bv::MeshRendererVboGLES2* renderer)
        : bv::TsdfMapper16(nullptr, mesh, renderer, kvloop::submapMapperOptions(), bv::TsdfOptions())
    {
    }
    void addVolume(bv::VolumetricMapper& other) override
    {
        {
            std::lock_guard<std::mutex> lock(countMutex);
            ++added[other.mapId];
        }
        bv::TsdfMapper16::addVolume(other);
    }
    int32_t subtractVolume(bv::VolumetricMapper& other) override
    {
        {
            std::lock_guard<std::mutex> lock(countMutex);
            ++withdrawn[other.mapId];
        }
        return bv::TsdfMapper16::subtractVolume(other);
    }
    std::mutex countMutex;
    std::map<int32_t, int> added;
    std::map<int32_t, int> withdrawn;
};

// The orbit's first camera turned by radians about its own vertical axis.
Pose3f roomYawed(double radians)
{
    return kvtest::roomOrbitPose(0.0) * kvloop::posed(0, 0, 0, float(radians));
}

// The keyframe index takes a grey image with a depth frame registered to it.
void colourQueries(LoopCloserOptions& options)
{
    options.keyframeRelocalizationSettings.inputMode = 1;
}

TrackedFrameResult unknownKind(TrackedFrameResult r)
{
    r.pose.frameId = 5;
    return r;
}

// Starts a keyframe at r and fuses r into it, as the live path does with a new keyframe.
void startKeyframeAt(LoopCloser& closer, const TrackedFrameResult& r)
{
    ASSERT_TRUE(closer.enqueueFrameTask([&closer, r] {
        LoopClosureKeyframe* old = closer.currentKeyframe();
        if (old)
            old->current = false;
        closer.createKeyframe(r, old ? old->index : -1);
        closer.updateKeyframeGraph(r);
        if (old)
            closer.finishKeyframe(*old);
        closer.integrateFrame(r);
        closer.afterIntegration(r);
    }));
}

// The keyframes along the orbit at the given angles.
void buildChain(LoopCloser& closer, const std::vector<double>& degrees)
{
    for (size_t i = 0; i < degrees.size(); ++i)
        startKeyframeAt(closer, kvloop::roomResult(degrees[i], 1.0 + 0.1 * double(i)));
}

BVVector3<double> meshCentroid(SharedMapMesh& mesh)
{
    std::lock_guard<std::recursive_mutex> lock(mesh.lock);
    BVVector3<double> sum{0, 0, 0};
    for (const auto& v : mesh.vertices) {
        sum.x += v.x;
        sum.y += v.y;
        sum.z += v.z;
    }
    const double n = double(std::max<size_t>(mesh.vertices.size(), 1));
    return {sum.x / n, sum.y / n, sum.z / n};
}

std::vector<int32_t> activeIndices(LoopCloser& closer)
{
    std::vector<int32_t> out;
    for (const LoopClosureKeyframe* k : closer.globalModel()->activeKeyframes)
        out.push_back(k->index);
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

// When results start keyframes: the first always; then a heading change above 15 degrees, only
// while the global mesh was updated, not when the test is off; one per result with
// keyframePerResult; a pose of unknown kind is no change.
TEST(LoopCloserLive, ResultsStartKeyframesByTheViewChangeTest)
{
    struct Case {
        const char* name;
        std::vector<double> degrees;
        bool force;
        bool clearMeshFlag;
        bool testDisabled;
        bool perResult;
        bool lastOfUnknownKind;
        size_t keyframes;
    };
    const std::vector<double> orbit = {0, 5, 10, 20, 25, 30, 45};
    for (const Case& c : {Case{"heading changes above 15 degrees", orbit, false, false, false, false, false, 3},
                          Case{"a single result", {0}, false, false, false, false, false, 1},
                          Case{"small turns with force", {0, 2, 4}, true, false, false, false, false, 3},
                          Case{"mesh flag clear, even with force", orbit, true, true, false, false, false, 1},
                          Case{"test disabled, even with force", orbit, true, false, true, false, false, 1},
                          Case{"one per result", {0, 1, 2}, false, false, false, true, false, 4},
                          Case{"unknown pose kind", {0, 5, 40}, false, false, false, false, true, 1}}) {
        SCOPED_TRACE(c.name);
        kvloop::SceneCloser f(0);
        KVLOOP_REQUIRE_SCENE(f);
        f.host.options.keyframeTestDisabled = c.testDisabled;
        f.host.options.keyframePerResult = c.perResult;
        LoopCloser& closer = *f.closer;
        for (size_t i = 0; i < c.degrees.size(); ++i) {
            TrackedFrameResult r = kvloop::roomResult(c.degrees[i], 1.0 + 0.1 * double(i));
            if (c.lastOfUnknownKind && i + 1 == c.degrees.size())
                r = unknownKind(r);
            if (c.clearMeshFlag) {
                ASSERT_TRUE(closer.enqueueFrameTask([&closer] {
                    std::lock_guard<std::recursive_mutex> lock(closer.globalModel()->mesh->lock);
                    closer.globalModel()->mesh->changed = false;
                }));
            }
            ASSERT_TRUE(closer.addResult(r, c.force));
        }
        EXPECT_EQ(closer.poseGraph()->keyframes().size(), c.keyframes);
        ASSERT_NE(closer.currentKeyframe(), nullptr);
        EXPECT_TRUE(closer.currentKeyframe()->current);
        EXPECT_EQ(closer.currentKeyframe()->index, int32_t(c.keyframes) - 1);
        EXPECT_FALSE(closer.liveTaskPending());
    }
}

// The published mesh's version follows the global mesh's, one step per fused frame.
TEST(LoopCloserLive, ThePublishedMeshFollowsEveryFusedFrame)
{
    kvloop::SceneCloser f(2);
    KVLOOP_REQUIRE_SCENE(f);
    LoopCloser& closer = *f.closer;
    int32_t last = 0;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(closer.addResult(kvloop::roomResult(3.0 * i, 1.0 + 0.1 * i), false));
        closer.waitForTasks(2);
        std::lock_guard<std::recursive_mutex> lock(f.host.publishedMesh.lock);
        EXPECT_GT(f.host.publishedMesh.updateCount, last) << "frame " << i;
        EXPECT_TRUE(f.host.publishedMesh.changed);
        last = f.host.publishedMesh.updateCount;
    }
    EXPECT_EQ(closer.integratedFrameCount(), 4);
    EXPECT_TRUE(closer.hasIntegrated());
    std::lock_guard<std::recursive_mutex> lock(closer.globalModel()->mesh->lock);
    EXPECT_EQ(closer.globalModel()->mesh->updateCount, last);
}

// The active set is the keyframes within four hops of the current one; each keyframe enters the
// global volume once when it comes into range and leaves it once when it goes out.
TEST(LoopCloserLive, KeyframesEnterAndLeaveTheGlobalVolumeOnce)
{
    kvloop::FakeLoopCloserHost host;
    host.options.loopCloserMode = 0;
    kvloop::EngineRenderer engine;
    if (!engine.ready)
        GTEST_SKIP() << "no OpenGL on this machine";
    LoopCloser closer(host);
    CountingMapper* global = nullptr;
    ASSERT_TRUE(closer.setUp(
        [&global](SharedMapMesh* mesh, bv::MeshRendererVboGLES2* renderer) -> std::unique_ptr<bv::VolumetricMapper> {
            auto made = std::make_unique<CountingMapper>(mesh, renderer);
            if (!global)
                global = made.get();
            return made;
        },
        &engine.renderer));
    ASSERT_NE(global, nullptr);
    buildChain(closer, {0, 4, 8, 12, 16, 20, 24});
    EXPECT_EQ(activeIndices(closer), (std::vector<int32_t>{2, 3, 4, 5, 6}));
    for (const auto& k : closer.poseGraph()->keyframes())
        EXPECT_EQ(k->inNeighbourhood, k->index >= 2) << k->index;
    for (int32_t id = 0; id <= 6; ++id)
        EXPECT_EQ(global->added[id], 1) << id;
    EXPECT_EQ(global->withdrawn, (std::map<int32_t, int>{{0, 1}, {1, 1}}));

    // Back at the first keyframe: 0 and 1 enter again, 5 and 6 leave; a second update of the same
    // set changes nothing.
    const TrackedFrameResult back = kvloop::roomResult(0, 3.0);
    ASSERT_TRUE(closer.enqueueFrameTask([&] { closer.switchToKeyframe(back, 0); }));
    EXPECT_EQ(closer.currentKeyframe()->index, 0);
    EXPECT_EQ(activeIndices(closer), (std::vector<int32_t>{0, 1, 2, 3, 4}));
    ASSERT_TRUE(closer.enqueueFrameTask([&] { closer.updateKeyframeGraph(back); }));
    EXPECT_EQ(global->added[0], 2);
    EXPECT_EQ(global->added[1], 2);
    EXPECT_EQ(global->added[2], 1);
    EXPECT_EQ(global->withdrawn, (std::map<int32_t, int>{{0, 1}, {1, 1}, {5, 1}, {6, 1}}));
    // The keyframe switched away from was finished; the one switched to takes frames again.
    EXPECT_TRUE(closer.poseGraph()->keyframes()[6]->finalised);
    ASSERT_TRUE(closer.enqueueFrameTask([&] { closer.integrateFrame(back); }));
    EXPECT_FALSE(closer.poseGraph()->keyframes()[0]->mapper->isFrozen());
    EXPECT_EQ(closer.poseGraph()->keyframes()[0]->posedFrames.size(), 2u);
}

// The view follows the camera: a pose 1.4 m and 19 degrees from the last view keeps the mesh,
// 1.6 m re-extracts it for the new view; a lost result re-extracts it without a view.
TEST(LoopCloserLive, TheViewIsReextractedOnlyBeyondItsLimits)
{
    kvloop::SceneCloser f(0);
    KVLOOP_REQUIRE_SCENE(f);
    LoopCloser& closer = *f.closer;
    ASSERT_TRUE(closer.addResult(kvloop::roomResult(0, 1.0), false));
    const Pose3f start = closer.lastViewPose();
    ASSERT_FALSE(start.hasNaN());
    const float turn = 19.0f * float(M_PI) / 180.0f;
    struct Case {
        const char* name;
        float distance;
        float yaw;
        int32_t status;
        bool reextracted;
        bool withView;
    };
    for (const Case& c : {Case{"1.4 m and 19 degrees", 1.4f, turn, 4, false, true},
                          Case{"1.6 m", 1.6f, 0.0f, 4, true, true},
                          Case{"21 degrees", 0.0f, 21.0f * float(M_PI) / 180.0f, 4, true, true},
                          Case{"lost", 0.0f, 0.0f, 2, true, false}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(closer.enqueueFrameTask([&] { closer.reextractGlobalMesh(&start); }));
        TrackedFrameResult r;
        r.status = c.status;
        r.pose.frameId = 0;
        r.pose.pose = start * kvloop::posed(c.distance, 0, 0, c.yaw);
        int32_t before = 0;
        {
            std::lock_guard<std::recursive_mutex> lock(closer.globalModel()->mesh->lock);
            before = closer.globalModel()->mesh->updateCount;
        }
        ASSERT_TRUE(closer.enqueueFrameTask([&] { closer.updateView(r, false); }));
        EXPECT_EQ(closer.lastViewPoseInvalid(), !c.withView);
        if (c.reextracted && c.withView) {
            for (int i = 0; i < 12; ++i)
                EXPECT_FLOAT_EQ(closer.lastViewPose().m[i], r.pose.pose.m[i]);
        } else if (!c.reextracted) {
            for (int i = 0; i < 12; ++i)
                EXPECT_FLOAT_EQ(closer.lastViewPose().m[i], start.m[i]);
        }
        std::lock_guard<std::recursive_mutex> lock(closer.globalModel()->mesh->lock);
        EXPECT_EQ(closer.globalModel()->mesh->updateCount, c.reextracted ? before + 1 : before);
    }
}

// A keyframe whose pose the graph corrected is re-fused (mode 0) or moved (mode 1) to it before
// it is merged again, and frozen unless it is current.
TEST(LoopCloserLive, CorrectedKeyframesMoveBeforeTheyAreMerged)
{
    for (const int32_t mode : {0, 1}) {
        SCOPED_TRACE(mode);
        kvloop::SceneCloser f(0);
        KVLOOP_REQUIRE_SCENE(f);
        f.host.options.submapCorrectionMode = mode;
        LoopCloser& closer = *f.closer;
        buildChain(closer, {0, 20, 40});
        LoopClosureKeyframe& moved = *closer.poseGraph()->keyframes()[1];
        const BVVector3<double> before = meshCentroid(*moved.mesh);
        const Pose3f corrected = Pose3f::fromTranslation(0.1f, 0.0f, 0.0f) * moved.pose;
        ASSERT_TRUE(closer.enqueueFrameTask([&] {
            moved.pose = corrected;
            moved.poseUpdated = true;
            closer.updateKeyframeGraph(kvloop::roomResult(40, 2.0));
        }));
        EXPECT_FALSE(moved.poseUpdated);
        for (int i = 0; i < 12; ++i)
            EXPECT_FLOAT_EQ(moved.integratedPose.m[i], corrected.m[i]);
        EXPECT_TRUE(moved.mapper->isFrozen());
        EXPECT_EQ(moved.sourceVolume() != nullptr, mode == 1);
        const BVVector3<double> after = meshCentroid(*moved.mesh);
        EXPECT_NEAR(after.x - before.x, 0.1, 0.02);
        EXPECT_NEAR(after.y - before.y, 0.0, 0.02);
        EXPECT_NEAR(after.z - before.z, 0.0, 0.02);
    }
}

// Relocalisation against the keyframe index: a lost frame seen near keyframe 2 makes it current
// and fills the result; a miss, an unknown index entry, or the current keyframe itself leave the
// map as it is.
TEST(LoopCloserLive, RelocalisationSwitchesToTheKeyframeFound)
{
    kvloop::SceneCloser f(0, true, colourQueries);
    KVLOOP_REQUIRE_SCENE(f);
    LoopCloser& closer = *f.closer;
    const std::vector<double> yaws = {-0.6, -0.3, 0.0, 0.3};
    std::vector<keyframetest::RoomFrameSet> views;
    for (size_t i = 0; i < yaws.size(); ++i)
        views.push_back(keyframetest::roomFrameSetAt(10.0 + double(i), roomYawed(yaws[i])));
    for (size_t i = 0; i < views.size(); ++i) {
        TrackedFrameResult r;
        r.status = 4;
        r.pose.pose = views[i].truth;
        r.pose.frameId = 0;
        r.depthFrame = views[i].depth;
        r.colorFrame = views[i].colour;
        startKeyframeAt(closer, r);
        views[i].depth->millimeterImage.metadata = views[i].depth->metadata;
        // Entries 100 + i are the relocaliser keyframes the back end adds; keyframe 3 gets none.
        if (i < 3) {
            ASSERT_TRUE(closer.keyframeIndex()->insertKeyframe(int64_t(100 + i), views[i].depth->millimeterImage,
                                                                views[i].colour->sharedImage(),
                                                                keyframetest::cameraGravity(), views[i].truth, nullptr,
                                                                true));
            ASSERT_EQ(closer.currentKeyframe()->index, int32_t(i));
            ASSERT_TRUE(closer.addRelocalizerTrainingImage(int64_t(100 + i), views[i].truth));
        }
    }
    ASSERT_EQ(closer.currentKeyframe()->index, 3);
    EXPECT_TRUE(closer.relocalizerReady());
    const float down[3] = {0.0f, 1.0f, 0.0f};

    // A miss: a view whose image is black has no features to match.
    const keyframetest::RoomFrameSet dark = keyframetest::roomFrameSetAt(20.0, roomYawed(0.0));
    dark.depth->millimeterImage.metadata = dark.depth->metadata;
    CameraImage& luma = *dark.colour->sharedImage();
    std::fill(luma.pixels.data(), luma.pixels.data() + luma.pixels.size(), uint8_t(0));
    ASSERT_TRUE(closer.relocalize(*dark.depth, dark.depth.get(), dark.colour, down));
    EXPECT_EQ(closer.currentKeyframe()->index, 3);
    EXPECT_EQ(closer.relocalization().key, -1);

    // Near keyframe 2 (0.03 rad from it).
    const keyframetest::RoomFrameSet lost = keyframetest::roomFrameSetAt(21.0, roomYawed(0.03));
    lost.depth->millimeterImage.metadata = lost.depth->metadata;
    ASSERT_TRUE(closer.relocalize(*lost.depth, lost.depth.get(), lost.colour, down));
    ASSERT_EQ(closer.relocalization().key, 102);
    EXPECT_LT(keyframetest::translationError(closer.relocalization().cameraPose, lost.truth), 0.05);
    EXPECT_EQ(closer.currentKeyframe()->index, 2);
    EXPECT_TRUE(closer.poseGraph()->keyframes()[2]->current);
    EXPECT_FALSE(closer.poseGraph()->keyframes()[3]->current);
    EXPECT_TRUE(closer.poseGraph()->keyframes()[3]->finalised) << "the keyframe left was finished";
    EXPECT_TRUE(closer.lastViewPoseInvalid()) << "the view was re-extracted without a pose";

    // Into the current keyframe: only the result changes.
    closer.setRelocalization(Relocalization());
    const size_t records = f.host.records().size();
    ASSERT_TRUE(closer.relocalize(*lost.depth, lost.depth.get(), lost.colour, down));
    EXPECT_EQ(closer.relocalization().key, 102);
    EXPECT_EQ(closer.currentKeyframe()->index, 2);
    EXPECT_EQ(f.host.records().size(), records);
}

// An index entry the loop closer was never told about names no keyframe: nothing changes.
TEST(LoopCloserLive, AnUnknownIndexEntryChangesNothing)
{
    kvloop::SceneCloser f(0, true, colourQueries);
    KVLOOP_REQUIRE_SCENE(f);
    LoopCloser& closer = *f.closer;
    keyframetest::RoomFrameSet view = keyframetest::roomFrameSetAt(10.0, roomYawed(0.0));
    TrackedFrameResult r;
    r.status = 4;
    r.pose.pose = view.truth;
    r.pose.frameId = 0;
    r.depthFrame = view.depth;
    ASSERT_TRUE(closer.enqueueFrameTask([&] {
        closer.createKeyframe(r, -1);
        closer.createKeyframe(r, 0);
    }));
    view.depth->millimeterImage.metadata = view.depth->metadata;
    ASSERT_TRUE(closer.keyframeIndex()->insertKeyframe(7, view.depth->millimeterImage, view.colour->sharedImage(),
                                                        keyframetest::cameraGravity(), view.truth, nullptr, true));
    // The index finds the view as entry 7, but the loop closer was never told which keyframe
    // that entry belongs to.
    auto grey = std::make_shared<CameraImage>();
    view.colour->copyPixelsTo(*grey);
    ASSERT_EQ(closer.keyframeIndex()
                  ->relocalize(view.depth->millimeterImage, grey, nullptr, keyframetest::cameraGravity(), nullptr)
                  .key,
              7);
    EXPECT_EQ(closer.keyframeOfRelocalizerKey(7), -1);
    const float down[3] = {0.0f, 1.0f, 0.0f};
    ASSERT_TRUE(closer.relocalize(*view.depth, view.depth.get(), view.colour, down));
    EXPECT_EQ(closer.currentKeyframe()->index, 1);
    EXPECT_EQ(closer.relocalization().key, -1);
}

// Poses fed from the frame thread are recorded relative to the keyframe that is current when
// their task runs.
TEST(LoopCloserLive, FedResultsAreRecordedRelativeToTheCurrentKeyframe)
{
    kvloop::SceneCloser f(0);
    KVLOOP_REQUIRE_SCENE(f);
    LoopCloser& closer = *f.closer;
    const TrackedFrameResult first = kvloop::roomResult(0, 1.0);
    closer.feedResult(first, f.host.poses);
    ASSERT_TRUE(closer.addResult(first, false));
    const TrackedFrameResult second = kvloop::roomResult(5, 1.1);
    closer.feedResult(second, f.host.poses);
    ASSERT_EQ(f.host.poses.size(), 2u);
    EXPECT_EQ(f.host.poses[0].keyframeIndex, -1);
    EXPECT_EQ(f.host.poses[1].keyframeIndex, 0);
    EXPECT_DOUBLE_EQ(f.host.poses[1].time, second.depthFrame->metadata.computeExposureTiming().midExposure);
    const Pose3f back = closer.poseGraph()->keyframes()[0]->pose * f.host.poses[1].pose.pose;
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(back.m[i], second.depthPose().m[i], 1e-5f);
}

// The frame thread posts results (some refused while one is queued) and feeds poses, the
// detection queue is busy with slow jobs, and another thread reads what the frame thread reads;
// everything posted and admitted runs, in order, once.
TEST(LoopCloserLive, TheFrameThreadTheQueuesAndAReaderRunTogether)
{
    kvloop::SceneCloser f(2);
    KVLOOP_REQUIRE_SCENE(f);
    f.host.options.refuseWhenQueued = true;
    LoopCloser& closer = *f.closer;
    std::vector<TrackedFrameResult> results;
    for (int i = 0; i < 12; ++i)
        results.push_back(kvloop::roomResult(4.0 * i, 1.0 + 0.1 * i));
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            const Relocalization r = closer.relocalization();
            EXPECT_EQ(r.key, -1);
            (void)closer.hasIntegrated();
            (void)closer.integratedFrameCount();
            (void)closer.taskQueued();
            ++reads;
        }
    });
    std::atomic<int> detectionJobs{0};
    int accepted = 0;
    std::vector<ReprocessedPose> fed;
    for (const TrackedFrameResult& r : results) {
        closer.postDetectionJob([&detectionJobs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++detectionJobs;
        });
        accepted += closer.addResult(r, false);
        closer.feedResult(r, fed);
    }
    closer.waitForTasks(2);
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(detectionJobs.load(), int(results.size()));
    EXPECT_GE(accepted, 1);
    EXPECT_EQ(closer.integratedFrameCount(), accepted);
    EXPECT_EQ(fed.size(), results.size());
    EXPECT_FALSE(closer.taskQueued());
    EXPECT_FALSE(closer.liveTaskPending());
}
