/*
 * Drives a pair of depth models through fusing, handover and warm-up, and checks which of the two
 * serves at each point. Frames come from a rendered room seen along an orbit, or from a flat wall,
 * and go into fuse() with their pose. handover() moves the current model to the previous place,
 * leaves an empty current one and returns a snapshot of the finished run. Which model serves then
 * depends on the new model's frame count and on the time held by the shared mesh, which the tests
 * set by hand. The last test needs OpenGL and is skipped without it.
 */
#include "engine/keyframes/KeyframeModelPair.h"

#include "frames/depth/DepthFrameData.h"
#include "render/gl/GLContext.h"
#include "render/renderer/SceneMeshRenderer.h"
#include "render/scene/SharedMapMesh.h"

#include "kvgl/OffscreenGL.h"
#include "kvtest/RoomFrames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

KV::Intrinsics smallRoomCamera()
{
    return KV::Intrinsics(160, 120, 131.25f, 131.25f, 80.0f, 60.0f, 0, 0, 0, 0, 0);
}

// Room frames along the orbit, stamped one tenth of a second apart from 10 s.
class RoomOrbit
{
public:
    // The depth frame at orbit position degrees, frame number index.
    DepthFrameData& frameAt(double degrees, int index)
    {
        // Noise and quantising are off, so the same position gives the same depth on each run.
        kvtest::RoomFrameOptions options;
        options.noise = false;
        options.quantise = false;
        kvtest::renderRoomFrame(m_room, kvtest::roomOrbitPose(degrees), options, smallRoomCamera());
        m_frame.reset();
        m_frame.millimeterImage.assign(m_room.depth);
        // The stamps are written after the metadata is copied, since the copy would overwrite
        // them; the frame's own metadata is taken last so that it carries them too. Index 3 gives
        // 10.3 s.
        m_frame.millimeterImage.metadata = m_room.depth.metadata;
        m_frame.millimeterImage.metadata.timestamp = 10.0 + 0.1 * index;
        m_frame.millimeterImage.metadata.recordedTimestamp = 10.0 + 0.1 * index;
        m_frame.metadata = m_frame.millimeterImage.metadata;
        m_frame.markChanged();
        // The one member frame is handed out by reference and refilled by the next call, so a
        // caller must fuse it before asking for another.
        return m_frame;
    }

private:
    kvtest::RoomRgbdFrame m_room;
    DepthFrameData m_frame;
};

// A flat frame at millimetres.
void makeFlatFrame(DepthFrameData& frame, float millimetres)
{
    const KV::Intrinsics in = smallRoomCamera();
    frame.reset();
    frame.millimeterImage.resetTo(in.width, in.height);
    for (int32_t y = 0; y < in.height; ++y)
        for (int32_t x = 0; x < in.width; ++x)
            frame.millimeterImage.row(y)[x] = millimetres;
    // The image takes its size from the same intrinsics that are recorded here, so pixels and
    // camera agree.
    frame.millimeterImage.metadata.intrinsics = in;
    frame.millimeterImage.metadata.recordedIntrinsics = in;
    frame.metadata = frame.millimeterImage.metadata;
    frame.markChanged();
}

// Mode 0 makes the handover depend on the frame count alone; tests of the other modes overwrite
// handoverMode afterwards.
KeyframeModelPairConfig frameCountConfig(int32_t limit)
{
    KeyframeModelPairConfig config;
    config.frameLimit = limit;
    config.handoverMode = 0;
    return config;
}

// Takes the model's mutex itself, and std::mutex is not recursive, so the caller must not already
// hold it.
int32_t framesOf(DenseKeyframeModel& model)
{
    std::lock_guard<std::mutex> lock(model.mutex());
    return model.frameCount();
}

// The time is on the same scale as the frame stamps, which start at 10 s; the pair compares the
// two.
void setMeshTime(SharedMapMesh& mesh, double seconds)
{
    std::lock_guard<std::recursive_mutex> lock(mesh.lock);
    mesh.meshTime = seconds;
}

} // namespace

TEST(KeyframeModelPair, NewModelWarmsUpWhileThePreviousOneServes)
{
    SharedMapMesh mesh;
    KeyframeModelPair pair(frameCountConfig(4), &mesh, nullptr);
    RoomOrbit orbit;
    EXPECT_EQ(pair.servingModel(), KeyframeModelPair::kNone);
    int index = 0;
    // index is declared outside the loop and runs on through the test, so positions and stamps
    // keep rising across the handover: 0 to 3 here, 4 to 8 in the warm-up, 9 at the end.
    for (; index < 4; ++index)
        pair.fuse(orbit.frameAt(index, index), kvtest::roomOrbitPose(index));
    EXPECT_EQ(pair.servingModel(), KeyframeModelPair::kCurrent);
    ASSERT_TRUE(pair.handoverDue(kvtest::roomOrbitPose(index)));

    const std::unique_ptr<KeyframeSnapshot> first = pair.handover();
    EXPECT_EQ(first->frameCount, 4);
    EXPECT_EQ(pair.framesSinceHandover(), 0);
    EXPECT_EQ(framesOf(pair.currentModel()), 0);
    EXPECT_EQ(framesOf(pair.previousModel()), 4);
    EXPECT_EQ(pair.servingModel(), KeyframeModelPair::kPrevious);

    // The mesh has not caught up with the previous model's first frame (10 s).
    setMeshTime(mesh, 9.5);
    // The current model has its three frames from k = 2 on. In the last two passes it is the mesh
    // time alone, 9.5 against 10.0, that keeps the previous model serving.
    for (int k = 0; k < 5; ++k, ++index) {
        SCOPED_TRACE(k);
        pair.fuse(orbit.frameAt(index, index), kvtest::roomOrbitPose(index));
        EXPECT_EQ(framesOf(pair.currentModel()), k + 1);
        // Fewer than three frames, or the mesh behind: the previous one still serves and fuses.
        EXPECT_EQ(framesOf(pair.previousModel()), 4 + k + 1);
        EXPECT_EQ(pair.servingModel(), KeyframeModelPair::kPrevious);
    }
    // The mesh now holds the previous model's time: the warm current model serves alone.
    setMeshTime(mesh, 10.0);
    // Equal times are enough: 10.0 is the stamp of the previous model's first frame, not of its
    // last. The answer changes without another frame being fused.
    EXPECT_EQ(pair.servingModel(), KeyframeModelPair::kCurrent);
    pair.fuse(orbit.frameAt(index, index), kvtest::roomOrbitPose(index));
    // The sixth frame goes to the current model alone. The previous one stays at 9, its 4 frames
    // plus the 5 of the warm-up, because it no longer serves.
    EXPECT_EQ(framesOf(pair.currentModel()), 6);
    EXPECT_EQ(framesOf(pair.previousModel()), 9);
}

TEST(KeyframeModelPair, WarmModelServesAtOnceBeforeAnyMeshIsPublished)
{
    SharedMapMesh mesh;
    KeyframeModelPair pair(frameCountConfig(2), &mesh, nullptr);
    RoomOrbit orbit;
    for (int i = 0; i < 2; ++i)
        pair.fuse(orbit.frameAt(i, i), kvtest::roomOrbitPose(i));
    // The caller decides when to hand over; handover() does its work without handoverDue() being
    // asked first.
    pair.handover();
    for (int i = 2; i < 4; ++i)
        pair.fuse(orbit.frameAt(i, i), kvtest::roomOrbitPose(i));
    // Two frames are one short of warm, whatever the mesh says.
    EXPECT_EQ(pair.servingModel(), KeyframeModelPair::kPrevious);
    pair.fuse(orbit.frameAt(4, 4), kvtest::roomOrbitPose(4));
    // Three frames and a mesh time of zero.
    EXPECT_EQ(pair.servingModel(), KeyframeModelPair::kCurrent);
}

TEST(KeyframeModelPair, WithoutTheSharedMeshNothingServes)
{
    // A mesh is passed in all the same, so it is the flag that switches sharing off and not a null
    // pointer.
    KeyframeModelPairConfig config = frameCountConfig(2);
    SharedMapMesh mesh;
    config.shareRendererAndMesh = false;
    KeyframeModelPair pair(config, &mesh, nullptr);
    EXPECT_FALSE(pair.sharesRenderer());
    RoomOrbit orbit;
    for (int i = 0; i < 2; ++i)
        pair.fuse(orbit.frameAt(i, i), kvtest::roomOrbitPose(i));
    pair.handover();
    pair.fuse(orbit.frameAt(2, 2), kvtest::roomOrbitPose(2));
    EXPECT_EQ(pair.servingModel(), KeyframeModelPair::kNone);
    // The previous model gets no frames of the new run.
    EXPECT_EQ(framesOf(pair.previousModel()), 2);
    EXPECT_FALSE(pair.refreshRenderer());
}

TEST(KeyframeModelPair, HandoverRulesByMode)
{
    struct Case {
        const char* name;
        int32_t mode;
        int32_t limit;
        double stepDegrees; // orbit step between frames
        int dueAtFrame;     // 0: never within 12 frames
    };
    // The limits and steps are picked so that the wrong rule would give another frame. With 6
    // degree steps the turn passes 15 degrees early, yet mode 0 waits for frame 10; in mode 1 a
    // limit of 2 would fire at frame 2 if it counted.
    const Case cases[] = {
        {"frame count: the tenth frame, whatever the motion", 0, 10, 6.0, 10},
        {"frame count: a still camera too", 0, 10, 0.0, 10},
        {"motion: beyond 15 degrees and not before", 1, 2, 4.0, 4},
        {"motion: no turn never", 1, 2, 0.0, 0},
        {"either: the turn comes first", 2, 10, 4.0, 4},
        {"either: the count comes first", 2, 3, 1.0, 3},
    };
    RoomOrbit orbit;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyframeModelPairConfig config = frameCountConfig(c.limit);
        config.handoverMode = c.mode;
        // A new pair for each case starts the count and the reference pose afresh. The rules need
        // neither mesh nor renderer.
        KeyframeModelPair pair(config, nullptr, nullptr);
        int due = 0;
        // Twelve frames reach past the largest limit, 10, so a due of 0 means the rule did not
        // fire.
        for (int frame = 1; frame <= 12 && due == 0; ++frame) {
            // Frame 1 lies at 0 degrees and is the pose turns are measured from. With 4 degree
            // steps, the pose asked about after frame 3 is at 12 degrees and after frame 4 at 16,
            // the first beyond 15.
            const double degrees = c.stepDegrees * (frame - 1);
            pair.fuse(orbit.frameAt(degrees, frame), kvtest::roomOrbitPose(degrees));
            // The next frame's pose is asked about, as the back end does after tracking it.
            const bool isDue = c.mode == 0 ? pair.handoverDue(kvtest::roomOrbitPose(degrees))
                                           : pair.handoverDue(kvtest::roomOrbitPose(
                                                 c.stepDegrees * frame));
            if (isDue)
                due = frame;
        }
        EXPECT_EQ(due, c.dueAtFrame);
    }
}

TEST(KeyframeModelPair, MotionRuleFiresJustBeyondTheAngle)
{
    KeyframeModelPairConfig config = frameCountConfig(100);
    config.handoverMode = 1;
    KeyframeModelPair pair(config, nullptr, nullptr);
    // No model yet: nothing to turn away from.
    EXPECT_FALSE(pair.handoverDue(kvtest::roomOrbitPose(40)));
    RoomOrbit orbit;
    pair.fuse(orbit.frameAt(0, 0), kvtest::roomOrbitPose(0));
    EXPECT_FALSE(pair.handoverDue(kvtest::roomOrbitPose(14.5)));
    EXPECT_TRUE(pair.handoverDue(kvtest::roomOrbitPose(15.5)));
    // The size of the turn counts, not its direction.
    EXPECT_TRUE(pair.handoverDue(kvtest::roomOrbitPose(-15.5)));
}

TEST(KeyframeModelPair, ExportPathFollowsTheModeAndTheMeanDepth)
{
    struct Case {
        const char* name;
        int32_t exportMode;
        float millimetres;
        bool converted;
    };
    // Modes 0 and 1 get the depth for which mode 2 would choose the other path, so the mode is
    // seen to decide and not the depth.
    const Case cases[] = {
        {"converted", 0, 1000.0f, true},
        {"direct", 1, 2000.0f, false},
        {"beyond the limit: converted", 2, 2000.0f, true},
        {"within the limit: direct", 2, 1000.0f, false},
        {"a mode without a path: converted", 3, 1000.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyframeModelPairConfig config = frameCountConfig(2);
        config.exportMode = c.exportMode;
        // The limit is in metres while the frames are in millimetres: 2000 mm is 2.0 m and lies
        // beyond 1.5, 1000 mm lies within.
        config.depthLimit = 1.5f;
        KeyframeModelPair pair(config, nullptr, nullptr);
        DepthFrameData frame;
        makeFlatFrame(frame, c.millimetres);
        const Pose3f pose = Pose3f::fromTranslation(0.5f, 0.0f, 0.0f);
        pair.fuse(frame, pose);
        pair.fuse(frame, pose);
        const std::unique_ptr<KeyframeSnapshot> snapshot = pair.handover();
        EXPECT_EQ(snapshot->converted(), c.converted);
        EXPECT_EQ(snapshot->valid, 1);
        EXPECT_EQ(snapshot->frameCount, 2);
        EXPECT_FLOAT_EQ(snapshot->pose.translation().x, 0.5f);
        const DepthImage& depth = snapshot->data.depth;
        ASSERT_GT(depth.width, 0);
        EXPECT_FLOAT_EQ(*depth.pixelAt(depth.width / 2, depth.height / 2), c.millimetres);
        // The keyframe record is read for converted snapshots alone; the direct path is checked
        // through data.depth.
        if (c.converted) {
            const DepthImage& record = snapshot->keyframe->millimeterImage;
            ASSERT_EQ(record.width, depth.width);
            EXPECT_FLOAT_EQ(*record.pixelAt(record.width / 2, record.height / 2), c.millimetres);
        }
        // The retired model stays in place as the previous one.
        EXPECT_EQ(framesOf(pair.previousModel()), 2);
        EXPECT_FALSE(snapshot->pyramid);
    }
}

TEST(KeyframeModelPair, PyramidFlagCopiesTheKeyImagePyramid)
{
    KeyframeModelPairConfig config = frameCountConfig(1);
    config.copyPyramid = true;
    KeyframeModelPair pair(config, nullptr, nullptr);
    RoomOrbit orbit;
    pair.fuse(orbit.frameAt(0, 0), kvtest::roomOrbitPose(0));
    const std::unique_ptr<KeyframeSnapshot> snapshot = pair.handover();
    ASSERT_TRUE(snapshot->pyramid);
    ASSERT_GE(snapshot->pyramid->levels.size(), 2u);
    EXPECT_EQ(snapshot->pyramid->levels[0].width, snapshot->data.depth.width);
    // Each level halves the width: 160 pixels at level 0 would give 80 at level 1.
    EXPECT_EQ(snapshot->pyramid->levels[1].width, snapshot->data.depth.width / 2);
    // A copy: the model's own pyramid goes with the model's next run.
    std::lock_guard<std::mutex> lock(pair.previousModel().mutex());
    EXPECT_NE(&pair.previousModel().keyImagePyramid(), snapshot->pyramid.get());
}

TEST(KeyframeModelPair, BoundsAreSetOnceFromTheFirstRealExtents)
{
    KeyframeModelPair pair(frameCountConfig(10), nullptr, nullptr);
    // Zero extents are ignored and leave the bounds open, so the next call can still set them.
    // Once set they stay: the 8 m box below changes nothing.
    pair.setBounds({0.0f, 0.0f, 0.0f}, true, 2, 0.1f);
    EXPECT_FALSE(pair.boundsSet());
    pair.setBounds({4.0f, 3.0f, 5.0f}, true, 2, 0.1f);
    ASSERT_TRUE(pair.boundsSet());
    pair.setBounds({8.0f, 8.0f, 8.0f}, false, 0, 0.0f);
    const std::shared_ptr<const DepthRoiBoxes> bounds = pair.bounds();
    EXPECT_FLOAT_EQ(bounds->firstSize[0], 4.0f);
    EXPECT_FLOAT_EQ(bounds->firstSize[1], 3.0f);
    EXPECT_FLOAT_EQ(bounds->firstSize[2], 5.0f);
    // The second box is 0.2 m shorter than the first on this axis, 3.0 against 2.8, twice the 0.1
    // passed in.
    EXPECT_FLOAT_EQ(bounds->secondSize[1], 2.8f);
    EXPECT_EQ(bounds->hasSecondBox, 1);
    EXPECT_FLOAT_EQ(bounds->firstOrigin[0], 0.0f);

    // The models fuse only what lies inside: a wall 1 m ahead of a camera at the origin is
    // outside a box that reaches 0.5 m along z.
    KeyframeModelPair bounded(frameCountConfig(10), nullptr, nullptr);
    bounded.setBounds({1.0f, 1.0f, 0.5f}, false, 0, 0.0f);
    EXPECT_EQ(bounded.bounds()->hasSecondBox, 0);
    DepthFrameData frame;
    makeFlatFrame(frame, 1000.0f);
    bounded.fuse(frame, Pose3f::identity());
    const std::unique_ptr<KeyframeSnapshot> snapshot = bounded.handover();
    const DepthImage& depth = snapshot->data.depth;
    ASSERT_GT(depth.width, 0);
    // A pixel with nothing fused holds NaN, not zero, so it has to be tested with isnan; the image
    // keeps its size.
    EXPECT_TRUE(std::isnan(*depth.pixelAt(depth.width / 2, depth.height / 2)));
}

TEST(KeyframeModelPair, RefreshUploadsTheServingModelWithTheCallersContextRestored)
{
    kvgltest::OffscreenGL gl(8, 8);
    if (!gl.ready())
        GTEST_SKIP() << "no OpenGL on this machine";
    auto mesh = std::make_shared<SharedMapMesh>();
    bv::OpenGLContextWrapper* rendererContext = bv::createSharedGLContext(gl.context());
    ASSERT_NE(rendererContext, nullptr);
    {
        // The inner scope ends the pair, then the renderer it points to, before the renderer's
        // context is destroyed below.
        bv::SceneMeshRenderer renderer;
        ASSERT_TRUE(renderer.setContext(rendererContext, mesh));
        // Makes the caller's context current again after setContext, so the later checks can tell
        // that refreshRenderer() puts it back.
        ASSERT_TRUE(bv::makeGLContextCurrent(gl.context()));

        KeyframeModelPair pair(frameCountConfig(2), mesh.get(), &renderer);
        EXPECT_TRUE(pair.sharesRenderer());
        // Nothing fused yet: nothing to show.
        EXPECT_FALSE(pair.refreshRenderer());
        RoomOrbit orbit;
        for (int i = 0; i < 2; ++i)
            pair.fuse(orbit.frameAt(i, i), kvtest::roomOrbitPose(i));
        ASSERT_TRUE(pair.refreshRenderer());
        EXPECT_EQ(bv::currentGLContext(), gl.context());
        // The pose shown is that of the model's first frame, at 0 degrees, not of the latest one
        // at 1 degree.
        EXPECT_FLOAT_EQ(renderer.imagePose().translation().x, kvtest::roomOrbitPose(0).translation().x);
        EXPECT_GT(renderer.depthTexture().width(), 0);

        // During the warm-up the renderer shows the previous model.
        pair.handover();
        // The jump to 20 degrees sets the two models' first poses well apart, so the pose tells
        // which of them was uploaded.
        pair.fuse(orbit.frameAt(20, 2), kvtest::roomOrbitPose(20));
        ASSERT_EQ(pair.servingModel(), KeyframeModelPair::kPrevious);
        ASSERT_TRUE(pair.refreshRenderer());
        EXPECT_FLOAT_EQ(renderer.imagePose().translation().x, kvtest::roomOrbitPose(0).translation().x);
        // Two more frames make three. The mesh time was not touched, so the current model serves
        // at once, and its pose is that of 20 degrees, not of the last frame at 24.
        for (int i = 3; i < 5; ++i)
            pair.fuse(orbit.frameAt(20 + i, i), kvtest::roomOrbitPose(20 + i));
        ASSERT_EQ(pair.servingModel(), KeyframeModelPair::kCurrent);
        ASSERT_TRUE(pair.refreshRenderer());
        EXPECT_FLOAT_EQ(renderer.imagePose().translation().x, kvtest::roomOrbitPose(20).translation().x);
        EXPECT_EQ(bv::currentGLContext(), gl.context());
    }
    bv::destroyGLContext(rendererContext);
}
