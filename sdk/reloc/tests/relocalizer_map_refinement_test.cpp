// The relocaliser's refinement against the map on an offscreen GL context: the room's mesh
// rendered at the estimated pose, the live depth aligned onto it, the correction kept within the
// estimation's limits; and the relocaliser refining its own estimate once a render context is set.

#include "reloc/relocalizer/Relocalizer.h"

#include "mapping/places/SharedRendererState.h"
#include "reloc/common/MapAlignment.h"
#include "relocalizer_frames.h"
#include "relocalizer_room.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/renderer/MeshRendererVboGLES2.h"

#include "kvgl/OffscreenGL.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

using namespace bv::reloc;
using relocalizer_test::RoomView;

// Renders the box room's mesh in an offscreen GL context and checks that live depth can pull a
// wrong camera pose back onto it. The fixture uploads the mesh once per test, and the tests read
// it through one scene renderer. Two tests call refinePoseWithMap directly from known offsets to
// the true pose, where a refused refinement shows as a pose with NaN. The last runs a whole
// Relocalizer and reads from its trace whether the map was used. The mask uploads positions,
// triangles and normals, with no colours.
constexpr uint32_t kFaceMask =
    bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kTriangles | bv::GLMeshBuffers::kNormals;

// Starts from identity because the Eigen map overwrites only the nine rotation floats; the
// translation has to be zero already.
Pose3f turnAboutY(double degrees)
{
    Pose3f turn = Pose3f::identity();
    Eigen::Map<Eigen::Matrix3f>(turn.m) =
        Eigen::AngleAxisf(float(degrees * M_PI / 180.0), Eigen::Vector3f::UnitY()).toRotationMatrix();
    return turn;
}

double metresOff(const Pose3f& estimate, const Pose3f& truth)
{
    double metres, degrees;
    relocalizer_test::poseError(estimate, truth, metres, degrees);
    return metres;
}

double degreesOff(const Pose3f& estimate, const Pose3f& truth)
{
    double metres, degrees;
    relocalizer_test::poseError(estimate, truth, metres, degrees);
    return degrees;
}

// The limits are 0.3 m and 15 degrees, so the 35 cm and 16 degree starts below fall just outside
// them while the 3 to 5 cm and 3 degree starts fall well inside.
EstimationOptions refiningOptions()
{
    EstimationOptions o = relocalizer_test::roomEstimation();
    o.refineWithMap = true;
    o.maxRefineTranslation = 0.3f;
    o.maxRefineRotation = 15.0f;
    return o;
}

// The room's mesh on a scene renderer of an offscreen context; skips without OpenGL.
class MapRefinement : public ::testing::Test
{
protected:
    // The renderer is initialised only if the context is ready, since the condition stops at its
    // first failure. GTEST_SKIP returns from here, so the upload is not reached and the test body
    // does not run.
    void SetUp() override
    {
        if (!m_gl.ready() || !m_scene.initialize(m_gl.context()))
            GTEST_SKIP() << "no OpenGL on this machine";
        m_scene.uploadMesh(kvtest::roomMesh(), kFaceMask);
    }

    // Declared before the renderer so that it is built first and destroyed last; the renderer's GL
    // objects need the context. Its 8 x 8 surface is unrelated to the 320 x 240 views being
    // aligned.
    kvgltest::OffscreenGL m_gl{8, 8};
    bv::MeshRendererVboGLES2 m_scene;
};

TEST_F(MapRefinement, CorrectsSmallErrorsWithinTheLimitsAndRefusesLargeOnes)
{
    const std::unique_ptr<bv::SharedRendererState> map = bv::shareMapRenderer(&m_scene);
    ASSERT_NE(map, nullptr);
    RoomView view;
    // Rendered without noise, quantisation or edge holes, so the error left after refinement comes
    // from the alignment and not from the simulated sensor.
    relocalizer_test::renderRoomView(99.0, view, false);
    const Pose3f truth = view.pose;
    EstimationOptions tight = refiningOptions();
    // Both limits lie below the offsets they are tried on (3 cm against 5 cm, 1 degree against 3).
    // The 5 cm start is the same one that succeeds under the wider limits, so the refusal is due
    // to the limit alone.
    tight.maxRefineTranslation = 0.03f;
    tight.maxRefineRotation = 1.0f;

    struct Case {
        const char* what;
        Pose3f start;
        EstimationOptions options;
        bool refined;
    };
    // The offsets multiply the true pose from the right, so they act in the camera's own axes.
    // Turning about the camera centre does not move it, hence the second case is exactly 3 cm and
    // 3 degrees off.
    const Case cases[] = {
        {"5 cm off", truth * Pose3f::fromTranslation(0.05f, 0.0f, 0.0f), refiningOptions(), true},
        {"3 degrees and 3 cm off", truth * turnAboutY(3.0) * Pose3f::fromTranslation(0.0f, 0.03f, 0.0f),
         refiningOptions(), true},
        {"5 cm off, 3 cm allowed", truth * Pose3f::fromTranslation(0.05f, 0.0f, 0.0f), tight, false},
        {"3 degrees off, 1 degree allowed", truth * turnAboutY(3.0), tight, false},
        {"35 cm off", truth * Pose3f::fromTranslation(0.35f, 0.0f, 0.0f), refiningOptions(), false},
        {"16 degrees off", truth * turnAboutY(16.0), refiningOptions(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pose3f correction;
        // Identity extrinsics, because depth and colour come from the same camera in this view.
        const Pose3f refined =
            refinePoseWithMap(*map, c.options, view.depth, Pose3f::identity(), c.start, &correction);
        ASSERT_EQ(!refined.hasNaN(), c.refined);
        if (c.refined) {
            // The bounds are tighter than the smallest accepted start (3 cm off), so handing back
            // the start unchanged would fail.
            EXPECT_LT(metresOff(refined, truth), 0.01);
            EXPECT_LT(degreesOff(refined, truth), 0.5);
            EXPECT_FALSE(correction.hasNaN());
        }
    }
}

TEST_F(MapRefinement, TheDepthCameraIsAlignedThroughItsExtrinsics)
{
    // Depth 10 cm to the side of the colour camera: the refined colour pose is still the truth.
    const std::unique_ptr<bv::SharedRendererState> map = bv::shareMapRenderer(&m_scene);
    ASSERT_NE(map, nullptr);
    RoomView besideView;
    // Maps depth-camera points into the colour camera, which puts the depth camera at x = -0.1 m
    // there. Multiplying the colour pose by it on the right gives the depth camera's pose in the
    // room, used for the rendering below.
    const Pose3f depthToColour = Pose3f::fromTranslation(-0.1f, 0.0f, 0.0f);
    // Only the pose of this view is used, as the true colour pose; the depth that gets aligned is
    // rendered separately from the shifted camera.
    relocalizer_test::renderRoomView(99.0, besideView, false);
    RoomView view;
    {
        kvtest::RoomRgbdFrame frame;
        kvtest::RoomFrameOptions options;
        options.noise = options.quantise = options.edgeHoles = false;
        options.headlight = false;
        kvtest::renderRoomFrame(frame, besideView.pose * depthToColour, options, relocalizer_test::roomIntrinsics());
        view.depth.assign(frame.depth);
        view.depth.metadata.intrinsics = relocalizer_test::roomIntrinsics();
    }
    // The start is about 4.5 cm off (4 cm and 2 cm at right angles), within the 30 cm limit.
    const Pose3f start = besideView.pose * Pose3f::fromTranslation(0.04f, 0.02f, 0.0f);
    const Pose3f refined = refinePoseWithMap(*map, refiningOptions(), view.depth, depthToColour, start);
    ASSERT_FALSE(refined.hasNaN());
    // Mixing up the two cameras would leave an error of about 10 cm, ten times this bound.
    EXPECT_LT(metresOff(refined, besideView.pose), 0.01);
    EXPECT_LT(degreesOff(refined, besideView.pose), 0.5);
}

TEST_F(MapRefinement, TheRelocaliserRefinesOnlyWithARenderContextAndTheOptionSet)
{
    RoomView view;
    relocalizer_test::renderRoomView(99.0, view);
    struct Case {
        const char* what;
        bool context;
        bool option;
    };
    // The second and third cases each take away one of the two conditions, so neither alone may
    // trigger refinement.
    const Case cases[] = {
        {"context and option", true, true},
        {"no context", false, true},
        {"option off", true, false},
    };
    double unrefinedError = NAN;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EstimationOptions o = refiningOptions();
        o.refineWithMap = c.option;
        Relocalizer relocalizer(relocalizer_test::roomTraining(), o, 3);
        const std::vector<uint8_t>& form = relocalizer_test::roomForestForm();
        ASSERT_EQ(relocalizer.deserialize(ByteBuffer::view(form.data(), form.size()), 0), form.size());
        relocalizer.setRenderContext(nullptr); // ignored
        EXPECT_FALSE(relocalizer.hasMapRenderer());
        if (c.context) {
            relocalizer.setRenderContext(&m_scene);
            ASSERT_TRUE(relocalizer.hasMapRenderer());
            relocalizer.setRenderContext(nullptr); // keeps the one it has
            EXPECT_TRUE(relocalizer.hasMapRenderer());
        }
        EstimationTrace trace;
        const bv::RelocalizerResult r =
            relocalizer.estimatePose(view.depth, view.grey, view.rgb, view.up, nullptr, &trace);
        ASSERT_FALSE(r.cameraPose.hasNaN());
        EXPECT_EQ(trace.refinedWithMap, c.context && c.option);
        // Must hold in the unrefined cases too: a refinement that was not tried must not count as
        // a rejection.
        EXPECT_FALSE(trace.rejectedByRefinement);
        const double error = metresOff(r.cameraPose, view.pose);
        if (trace.refinedWithMap) {
            EXPECT_FALSE(trace.mapCorrection.hasNaN());
            // Twice the bounds of the direct tests, on a view that is rendered with noise and
            // starts from the relocaliser's own estimate.
            EXPECT_LT(error, 0.02);
            EXPECT_LT(degreesOff(r.cameraPose, view.pose), 1.0);
        } else {
            unrefinedError = error;
        }
    }
    std::printf("room view at 99 degrees: %.2f cm off unrefined\n", unrefinedError * 100);
}

} // namespace
