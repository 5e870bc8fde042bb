// Keyframe submaps on the test-support room: keyframes joined in the graph, frames fused into the
// current keyframe and the global volume and stored at their keyframe-relative poses, finished
// keyframes handed on, keyframe records.
#include "loop_closer_scene.h"

#include "frames/camera/CameraModel.h"
#include "frames/depth/DepthFrameData.h"
#include "recording/KeyframeRecording.h"
#include "reloc/loop_closure/LoopClosureKeyframe.h"
#include "reloc/loop_closure/PoseGraph.h"
#include "render/scene/SharedMapMesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

void expectNear(const Pose3f& a, const Pose3f& b, float tolerance)
{
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(a.m[i], b.m[i], tolerance) << "element " << i;
}

bool sameBits(const Pose3f& a, const Pose3f& b)
{
    return std::memcmp(a.m, b.m, sizeof(a.m)) == 0;
}

float tangentOf(bv::VolumetricMapper* mapper)
{
    return static_cast<bv::TsdfMapper16*>(mapper)->fieldOfViewTangentValue();
}

// Keyframe 0 made from the first of `count` room results 5 degrees apart, all of them fused into
// it, then finished as keyframe 1 takes over; null when the frame task could not run.
LoopClosureKeyframe* finishedFirstKeyframe(LoopCloser& closer, int count)
{
    std::vector<TrackedFrameResult> results;
    for (int i = 0; i < count; ++i)
        results.push_back(kvloop::roomResult(5.0 * i, 1.0 + 0.1 * i));
    LoopClosureKeyframe* k0 = nullptr;
    if (!closer.enqueueFrameTask([&] {
            k0 = closer.createKeyframe(results[0], -1);
            for (const TrackedFrameResult& r : results)
                closer.integrateFrame(r);
            closer.createKeyframe(kvloop::roomResult(30, 2.0), 0);
            k0->current = false;
            closer.finishKeyframe(*k0);
        }))
        return nullptr;
    return k0;
}

} // namespace

TEST(LoopCloserSubmaps, KeyframesAreJoinedByConsecutiveEdges)
{
    kvloop::SceneCloser f;
    KVLOOP_REQUIRE_SCENE(f);
    LoopCloser& closer = *f.closer;
    PoseGraph& graph = *closer.poseGraph();
    f.host.frames = 5;
    const TrackedFrameResult first = kvloop::roomResult(0, 1.0);
    const TrackedFrameResult second = kvloop::roomResult(20, 1.5);
    TrackedFrameResult unknownKind = kvloop::roomResult(40, 2.0);
    unknownKind.pose.frameId = 5;

    // The first keyframe: no edge, the host learns its pose.
    LoopClosureKeyframe* k0 = nullptr;
    ASSERT_TRUE(closer.enqueueFrameTask([&] { k0 = closer.createKeyframe(first, -1); }));
    ASSERT_NE(k0, nullptr);
    EXPECT_EQ(k0->index, 0);
    EXPECT_EQ(closer.currentKeyframe(), k0);
    EXPECT_TRUE(k0->current);
    EXPECT_TRUE(graph.edges().empty());
    ASSERT_EQ(graph.nodes().size(), 1u);
    EXPECT_EQ(f.host.firstKeyframePoseSets.load(), 1);
    EXPECT_TRUE(sameBits(f.host.firstKeyframePose, first.depthPose()));
    EXPECT_TRUE(sameBits(k0->pose, first.depthPose()));
    EXPECT_TRUE(sameBits(k0->integratedPose, first.depthPose()));
    EXPECT_EQ(k0->timestamp, first.depthFrame->metadata.computeExposureTiming().midExposure);
    EXPECT_EQ(k0->creationFrame, 4);
    EXPECT_EQ(k0->gravity[1], 1.0f);
    ASSERT_NE(k0->mapper, nullptr);
    ASSERT_NE(k0->mesh, nullptr);
    EXPECT_EQ(k0->mapper->mapId, 0);
    EXPECT_EQ(k0->renderer, closer.keyframeRenderer());
    EXPECT_NE(k0->renderer, nullptr);
    EXPECT_FLOAT_EQ(tangentOf(k0->mapper.get()), 320.0f / 262.5f);
    EXPECT_FLOAT_EQ(tangentOf(closer.globalModel()->volume.get()), 320.0f / 262.5f);
    EXPECT_EQ(f.mappersMade->load(), 2);

    // The second: one consecutive edge of exactly inverse(first) · second.
    LoopClosureKeyframe* k1 = nullptr;
    ASSERT_TRUE(closer.enqueueFrameTask([&] { k1 = closer.createKeyframe(second, 0); }));
    ASSERT_NE(k1, nullptr);
    EXPECT_EQ(k1->index, 1);
    EXPECT_EQ(closer.currentKeyframe(), k1);
    ASSERT_EQ(graph.edges().size(), 1u);
    const PoseGraph::Edge& edge = graph.edges()[0];
    EXPECT_EQ(edge.type, PoseGraph::kConsecutiveEdge);
    EXPECT_EQ(edge.from, 0);
    EXPECT_EQ(edge.to, 1);
    EXPECT_EQ(edge.weight, graph.weightClasses()[0]);
    EXPECT_TRUE(sameBits(edge.relativePose, first.depthPose().inversed() * second.depthPose()));
    EXPECT_EQ(f.host.firstKeyframePoseSets.load(), 1);
    EXPECT_EQ(k1->mapper->mapId, 1);
    EXPECT_NE(k1->mesh, k0->mesh);
    EXPECT_EQ(k1->renderer, k0->renderer);

    // A pose kind the keyframe cannot resolve gives an unset pose.
    LoopClosureKeyframe* k2 = nullptr;
    ASSERT_TRUE(closer.enqueueFrameTask([&] { k2 = closer.createKeyframe(unknownKind, 1); }));
    ASSERT_NE(k2, nullptr);
    for (int i = 0; i < 12; ++i)
        EXPECT_TRUE(std::isnan(k2->pose.m[i]));
}

// Four frames into one keyframe: each lands in both volumes and is stored at its keyframe-relative
// pose; which records keep their pixels and colour frames follows the correction mode.
TEST(LoopCloserSubmaps, FusedFramesAreStoredByCorrectionMode)
{
    struct Case {
        int32_t correctionMode;
        bool forceFinish;
        size_t stored;
        bool middleReleased;   // records between the first and the newest
        bool middleColourKept;
    };
    for (const Case& c : {Case{0, false, 4, true, true}, Case{0, true, 4, true, true}, Case{1, true, 4, true, false},
                          Case{1, false, 2, false, true}}) {
        SCOPED_TRACE(testing::Message() << "mode " << c.correctionMode << " force " << c.forceFinish);
        kvloop::SceneCloser f;
        KVLOOP_REQUIRE_SCENE(f);
        f.host.options.submapCorrectionMode = c.correctionMode;
        f.host.options.forceFinishKeyframes = c.forceFinish;
        LoopCloser& closer = *f.closer;
        std::vector<TrackedFrameResult> results;
        for (int i = 0; i < 4; ++i)
            results.push_back(kvloop::roomResult(5.0 * i, 1.0 + 0.1 * i, i == 3 ? 3 : 0));
        LoopClosureKeyframe* keyframe = nullptr;
        ASSERT_TRUE(closer.enqueueFrameTask([&] { keyframe = closer.createKeyframe(results[0], -1); }));
        ASSERT_NE(keyframe, nullptr);
        for (const TrackedFrameResult& r : results)
            ASSERT_TRUE(closer.enqueueFrameTask([&] { closer.integrateFrame(r); }));

        EXPECT_EQ(keyframe->integratedFrames, 4);
        ASSERT_EQ(keyframe->posedFrames.size(), c.stored);
        // The newest record is always the last frame.
        const PosedDepthFrame& newest = keyframe->posedFrames.back();
        expectNear(keyframe->pose * newest.relativePose, results[3].depthPose(), 1e-5f);
        EXPECT_EQ(newest.poseKind, 4); // colour camera kind 3
        EXPECT_EQ(keyframe->posedFrames.front().poseKind, 1);
        EXPECT_TRUE(keyframe->posedFrames.front().hasDepthPixels());
        EXPECT_TRUE(newest.hasDepthPixels());
        EXPECT_NE(newest.colorFrame, nullptr);
        EXPECT_NE(newest.depthFrame, results[3].depthFrame) << "the frame is stored as a copy";
        EXPECT_EQ(newest.gravity[1], 1.0f);
        for (size_t i = 1; i + 1 < keyframe->posedFrames.size(); ++i) {
            PosedDepthFrame& middle = keyframe->posedFrames[i];
            EXPECT_EQ(!middle.hasDepthPixels(), c.middleReleased) << i;
            EXPECT_EQ(middle.colorFrame != nullptr, c.middleColourKept) << i;
            expectNear(keyframe->pose * middle.relativePose, results[i].depthPose(), 1e-5f);
            // Released pixels are decoded again on demand.
            EXPECT_TRUE(middle.ensureDepthPixels());
            EXPECT_EQ(middle.depthFrame->millimeterImage.width, 320);
        }
        ASSERT_NE(keyframe->depthCamera, nullptr);
        EXPECT_FLOAT_EQ(keyframe->depthCamera->fx, 262.5f);
        EXPECT_EQ(closer.frameKeyframes().size(), 4u);
        const double newestTime = results[3].depthFrame->metadata.computeExposureTiming().midExposure;
        ASSERT_EQ(closer.frameKeyframes().count(int32_t(newestTime * 1000.0)), 1u);
        EXPECT_EQ(closer.frameKeyframes().at(int32_t(newestTime * 1000.0)), 0);
        expectNear(closer.lastViewPose(), results[3].depthPose(), 0.0f);
        EXPECT_FALSE(closer.lastViewPoseInvalid());
        // Both volumes took the frames.
        EXPECT_GT(keyframe->mapper->integratedFrameCount(), 0);
        EXPECT_EQ(keyframe->mapper->integratedFrameCount(), closer.globalModel()->volume->integratedFrameCount());
        EXPECT_GT(keyframe->mapper->blockCount(), 100u);
        EXPECT_EQ(keyframe->mapper->blockCount(), closer.globalModel()->volume->blockCount());
    }
}

TEST(LoopCloserSubmaps, FramesWithoutPoseOrKeyframeAreNotFused)
{
    kvloop::SceneCloser f;
    KVLOOP_REQUIRE_SCENE(f);
    LoopCloser& closer = *f.closer;
    const TrackedFrameResult first = kvloop::roomResult(0, 1.0);
    ASSERT_TRUE(closer.enqueueFrameTask([&] { closer.integrateFrame(first); }));
    EXPECT_EQ(closer.globalModel()->volume->integratedFrameCount(), 0);
    LoopClosureKeyframe* keyframe = nullptr;
    ASSERT_TRUE(closer.enqueueFrameTask([&] { keyframe = closer.createKeyframe(first, -1); }));
    TrackedFrameResult unposed = kvloop::roomResult(5, 1.1);
    unposed.pose.frameId = 4; // no depth pose
    ASSERT_TRUE(closer.enqueueFrameTask([&] { closer.integrateFrame(unposed); }));
    EXPECT_EQ(keyframe->integratedFrames, 0);
    EXPECT_TRUE(keyframe->posedFrames.empty());
    EXPECT_EQ(keyframe->mapper->integratedFrameCount(), 0);
}

// A keyframe that stops being current is meshed, compacted, frozen and reported once on the
// detection queue; finishing a finalised keyframe reports it straight away.
TEST(LoopCloserSubmaps, FinishedKeyframesAreMeshedCompactedFrozenAndReported)
{
    for (const bool freeze : {true, false}) {
        SCOPED_TRACE(freeze);
        kvloop::SceneCloser f;
        KVLOOP_REQUIRE_SCENE(f);
        f.host.options.freezeFinishedKeyframes = freeze;
        LoopCloser& closer = *f.closer;
        LoopClosureKeyframe* k0 = finishedFirstKeyframe(closer, 3);
        ASSERT_NE(k0, nullptr);
        EXPECT_EQ(f.host.records(), std::vector<int32_t>{0});
        EXPECT_TRUE(k0->finalised);
        EXPECT_EQ(k0->mapper->isFrozen(), freeze);
        {
            std::lock_guard<std::recursive_mutex> lock(k0->mesh->lock);
            EXPECT_GT(k0->mesh->faces.size(), 1000u);
            EXPECT_TRUE(k0->mesh->changed);
            EXPECT_EQ(k0->mesh->updateCount, 1);
        }
        ASSERT_EQ(k0->posedFrames.size(), 3u);
        EXPECT_TRUE(k0->posedFrames[0].hasDepthPixels());
        EXPECT_FALSE(k0->posedFrames[1].hasDepthPixels());
        EXPECT_FALSE(k0->posedFrames[2].hasDepthPixels());
        for (const PosedDepthFrame& frame : k0->posedFrames)
            EXPECT_EQ(frame.colorFrame, nullptr);

        // A frozen volume takes no frames.
        const int32_t fused = k0->mapper->integratedFrameCount();
        const TrackedFrameResult second = kvloop::roomResult(5.0, 1.1);
        k0->mapper->integrateDepthFrameDual(*second.depthFrame, second.depthPose(), false, nullptr, false, false);
        EXPECT_EQ(k0->mapper->integratedFrameCount(), freeze ? fused : fused + 1);

        // Finishing it again only reports it.
        ASSERT_TRUE(closer.enqueueFrameTask([&] { closer.finishKeyframe(*k0); }));
        EXPECT_EQ(f.host.records(), (std::vector<int32_t>{0, 0}));
        std::lock_guard<std::recursive_mutex> lock(k0->mesh->lock);
        EXPECT_EQ(k0->mesh->updateCount, 1);
    }
}

// Re-fusing a finished keyframe decodes the depth of the frames compaction released; they are
// released again afterwards (a keyframe moved by every loop closure would otherwise keep all its
// frames decoded), the frame that kept its pixels keeps them, and a second re-fusion from the
// released frames builds the same surface as the first.
TEST(LoopCloserSubmaps, ReFusingAKeyframeReleasesThePixelsItDecoded)
{
    kvloop::SceneCloser f;
    KVLOOP_REQUIRE_SCENE(f);
    LoopCloser& closer = *f.closer;
    const size_t fused = 4;
    LoopClosureKeyframe* k0 = finishedFirstKeyframe(closer, int(fused));
    ASSERT_NE(k0, nullptr);
    ASSERT_EQ(k0->posedFrames.size(), fused);
    auto decoded = [&] {
        std::vector<bool> present;
        for (const PosedDepthFrame& frame : k0->posedFrames)
            present.push_back(frame.hasDepthPixels());
        return present;
    };
    const std::vector<bool> compacted{true, false, false, false};
    ASSERT_EQ(decoded(), compacted);

    auto refuse = [&] {
        std::vector<BVVector3<float>> vertices;
        f.onWorkQueue([&] {
            std::lock_guard<std::mutex> lock(k0->lock);
            k0->refuseAtPose(k0->pose);
            std::lock_guard<std::recursive_mutex> meshLock(k0->mesh->lock);
            vertices = k0->mesh->vertices;
        });
        return vertices;
    };
    const std::vector<BVVector3<float>> first = refuse();
    EXPECT_GT(first.size(), 1000u);
    EXPECT_EQ(decoded(), compacted);
    const std::vector<BVVector3<float>> second = refuse();
    EXPECT_EQ(decoded(), compacted);
    ASSERT_EQ(second.size(), first.size());
    size_t moved = 0;
    for (size_t i = 0; i < first.size(); ++i)
        moved += first[i].x != second[i].x || first[i].y != second[i].y || first[i].z != second[i].z;
    EXPECT_EQ(moved, 0u);
}

TEST(LoopCloserSubmaps, UploadingMarksOnlyMeshesWithFaces)
{
    SharedMapMesh empty;
    LoopCloser::uploadMesh(empty, nullptr, nullptr);
    EXPECT_FALSE(empty.changed);
    EXPECT_EQ(empty.updateCount, 0);
    SharedMapMesh room;
    static_cast<bv::BigMesh&>(room) = kvtest::roomMesh();
    LoopCloser::uploadMesh(room, nullptr, nullptr);
    LoopCloser::uploadMesh(room, nullptr, nullptr);
    EXPECT_TRUE(room.changed);
    EXPECT_EQ(room.updateCount, 2);
}

// Records are stored relative to the current keyframe: with a depth frame the colour pose
// follows from the depth pose and the colour camera's extrinsics; without one both poses are the
// colour pose.
TEST(LoopCloserSubmaps, KeyframeRecordsAreStoredRelativeToTheCurrentKeyframe)
{
    kvloop::SceneCloser f;
    KVLOOP_REQUIRE_SCENE(f);
    LoopCloser& closer = *f.closer;
    const TrackedFrameResult first = kvloop::roomResult(0, 1.0);
    // Before any keyframe a record has nowhere to go.
    RecordedKeyframe early;
    early.colorPose = kvloop::posed(0, 0, 0, 0.1f);
    closer.addKeyframeRecord(early);
    LoopClosureKeyframe* keyframe = nullptr;
    ASSERT_TRUE(closer.enqueueFrameTask([&] { keyframe = closer.createKeyframe(first, -1); }));

    RecordedKeyframe colourOnly;
    colourOnly.colorPose = kvloop::posed(0.3f, 0.0f, 0.2f, 0.2f);
    closer.addKeyframeRecord(colourOnly);

    RecordedKeyframe withDepth;
    withDepth.depthFrame = std::make_shared<DepthFrameData>();
    const float extrinsics[7] = {0.025f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    withDepth.depthFrame->metadata.setReference(0, extrinsics, false);
    withDepth.colorFrame = ColorFrameData::create();
    withDepth.colorFrame->metadata.cameraKind = 0;
    withDepth.cameraPose = kvloop::posed(0.1f, 0.0f, 0.4f, -0.2f);
    closer.addKeyframeRecord(withDepth);

    ASSERT_EQ(keyframe->records.size(), 2u);
    const Pose3f toKeyframe = keyframe->pose.inversed();
    expectNear(keyframe->records[0].cameraPose, toKeyframe * colourOnly.colorPose, 1e-6f);
    EXPECT_TRUE(sameBits(keyframe->records[0].cameraPose, keyframe->records[0].colorPose));
    expectNear(keyframe->records[1].cameraPose, toKeyframe * withDepth.cameraPose, 1e-6f);
    expectNear(keyframe->records[1].colorPose,
               toKeyframe * withDepth.cameraPose * Pose3f::fromTranslation(0.025f, 0, 0), 1e-6f);
}
