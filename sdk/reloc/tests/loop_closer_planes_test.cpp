// Keyframe plane extraction: a rendered floor and table top become the keyframe's planes, and the
// rules that keep, orient and anchor a segmented region.
#include "loop_closer_scene.h"

#include "frames/camera/CameraModel.h"
#include "frames/camera/UndistortionMapCache.h"
#include "reloc/loop_closure/KeyframePlaneDetection.h"
#include "reloc/loop_closure/PoseGraph.h"
#include "tracking/planes/PlaneSegmenter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using kvloop::FakeLoopCloserHost;

constexpr float kPitchDegrees = 35.0f;
constexpr float kFloorDepth = 1.5f; // metres below the camera (world y points down)
constexpr float kTableDepth = 0.8f;

void addQuad(bv::BigMesh& mesh, float y, float x0, float x1, float z0, float z1)
{
    const int32_t base = int32_t(mesh.vertices.size());
    mesh.vertices.push_back({x0, y, z0});
    mesh.vertices.push_back({x1, y, z0});
    mesh.vertices.push_back({x1, y, z1});
    mesh.vertices.push_back({x0, y, z1});
    for (int i = 0; i < 4; ++i)
        mesh.normals.push_back({0.0f, -1.0f, 0.0f});
    mesh.faces.push_back({{base, base + 1, base + 2}});
    mesh.faces.push_back({{base, base + 2, base + 3}});
}

// A floor 1.5 m and a table top 0.8 m below the world origin (y down).
bv::BigMesh floorAndTable()
{
    bv::BigMesh mesh;
    addQuad(mesh, kFloorDepth, -5.0f, 5.0f, -1.0f, 4.5f);
    addQuad(mesh, kTableDepth, -0.4f, 0.4f, 1.0f, 1.8f);
    return mesh;
}

// A camera at the origin looking along +z, pitched down by degrees.
Pose3f pitchedDown(float degrees)
{
    const float a = degrees * float(M_PI) / 180.0f;
    Pose3f pose = Pose3f::identity();
    pose.r(1, 1) = std::cos(a);
    pose.r(2, 1) = -std::sin(a);
    pose.r(1, 2) = std::sin(a);
    pose.r(2, 2) = std::cos(a);
    return pose;
}

struct PlaneRenderer {
    kvgltest::OffscreenGL gl{8, 8};
    bv::MeshRendererVboGLES2 renderer;
    bool ready = false;
    PlaneRenderer()
    {
        if (!gl.ready() || !renderer.initialize(gl.context()))
            return;
        renderer.uploadMesh(floorAndTable(), bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kTriangles |
                                                 bv::GLMeshBuffers::kNormals);
        ready = true;
    }
};

// A keyframe of the room's 320 × 240 camera at pose, gravity (world +y) in its camera frame.
std::unique_ptr<LoopClosureKeyframe> keyframeAt(const Pose3f& pose)
{
    auto keyframe = std::make_unique<LoopClosureKeyframe>();
    keyframe->pose = pose;
    keyframe->depthCamera = std::make_unique<CameraModel>(CameraModel::fromIntrinsics(kvloop::smallRoomCamera()));
    for (int k = 0; k < 3; ++k)
        keyframe->gravity[k] = pose.r(1, k);
    return keyframe;
}

double planeResidual(const KeyframePlaneDetection& d, const std::array<float, 3>& p)
{
    return d.plane[0] * p[0] + d.plane[1] * p[1] + d.plane[2] * p[2] + d.plane[3];
}

TEST(LoopCloserPlanes, RenderedFloorAndTableTopBecomeHorizontalPlanesOnce)
{
    PlaneRenderer scene;
    if (!scene.ready)
        GTEST_SKIP() << "no OpenGL on this machine";
    FakeLoopCloserHost host;
    LoopCloser closer(host);

    auto keyframe = keyframeAt(pitchedDown(kPitchDegrees));
    closer.extractKeyframePlanes(*keyframe, scene.renderer);
    EXPECT_EQ(keyframe->modelDepth.width, 320);
    EXPECT_EQ(keyframe->modelDepth.height, 240);
    ASSERT_EQ(keyframe->detectedPlanes.size(), 2u);
    std::vector<double> distances;
    for (const KeyframePlaneDetection& d : keyframe->detectedPlanes) {
        SCOPED_TRACE(d.plane[3]);
        EXPECT_TRUE(d.horizontal);
        const double length = std::sqrt(d.plane[0] * d.plane[0] + d.plane[1] * d.plane[1] + d.plane[2] * d.plane[2]);
        // Facing the camera: the camera lies on the positive side.
        EXPECT_GT(d.plane[3], 0.0);
        distances.push_back(d.plane[3] / length);
        EXPECT_GT(d.points.size(), 5000u);
        EXPECT_NEAR(planeResidual(d, d.anchor), 0.0, 1e-4);
        EXPECT_NEAR(planeResidual(d, d.points.front()), 0.0, 0.02);
    }
    std::sort(distances.begin(), distances.end());
    EXPECT_NEAR(distances[0], kTableDepth, 0.02);
    EXPECT_NEAR(distances[1], kFloorDepth, 0.02);

    // A processed keyframe is left as it is.
    const std::vector<KeyframePlaneDetection> before = keyframe->detectedPlanes;
    keyframe->pose = pitchedDown(10.0f);
    closer.extractKeyframePlanes(*keyframe, scene.renderer);
    ASSERT_EQ(keyframe->detectedPlanes.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(keyframe->detectedPlanes[i].plane, before[i].plane);
        EXPECT_EQ(keyframe->detectedPlanes[i].points.size(), before[i].points.size());
    }
}

TEST(LoopCloserPlanes, ViewWithoutLargeRegionIsNotRetried)
{
    PlaneRenderer scene;
    if (!scene.ready)
        GTEST_SKIP() << "no OpenGL on this machine";
    FakeLoopCloserHost host;
    LoopCloser closer(host);

    // Looking up: nothing of the mesh is in view.
    auto keyframe = keyframeAt(pitchedDown(-60.0f));
    closer.extractKeyframePlanes(*keyframe, scene.renderer);
    EXPECT_EQ(keyframe->modelDepth.width, 320);
    EXPECT_TRUE(keyframe->detectedPlanes.empty());
    keyframe->pose = pitchedDown(kPitchDegrees);
    closer.extractKeyframePlanes(*keyframe, scene.renderer);
    EXPECT_TRUE(keyframe->detectedPlanes.empty());
}

// A 100 × 60 point image on the plane z = 1 (1 cm pixels) with the first `count` pixels labelled
// 0 and carrying plane.
struct SegmentedView {
    PointImage points;
    PlaneSegmentation segmentation;
    SegmentedView(int32_t count, const std::array<float, 4>& plane)
    {
        points.resize(100, 60);
        segmentation.width = 100;
        segmentation.height = 60;
        segmentation.labels.assign(6000, PlaneSegmentation::kNoPlane);
        for (int32_t y = 0; y < 60; ++y)
            for (int32_t x = 0; x < 100; ++x) {
                float* p = points.at(x, y);
                p[0] = 0.01f * float(x - 50);
                p[1] = 0.01f * float(y - 30);
                p[2] = 1.0f;
            }
        for (int32_t i = 0; i < count; ++i)
            segmentation.labels[size_t(i)] = 0;
        segmentation.planes.push_back(plane);
        segmentation.pixelCounts.push_back(count);
        segmentation.centralPlanes.push_back(0);
    }
};

TEST(LoopCloserPlanes, RegionRules)
{
    const float g[3] = {0.0f, 1.0f, 0.0f};
    // Normals of unit length whose dot product with g is -0.75 exactly, and a little below.
    const float edgeZ = std::sqrt(1.0f - 0.75f * 0.75f);
    const float steepZ = std::sqrt(1.0f - 0.8f * 0.8f);
    struct Case {
        const char* name;
        int32_t pixels;
        std::array<float, 4> plane;
        bool kept;
        bool horizontal;
        bool negated;
    };
    const Case cases[] = {
        {"5000 pixels are ignored", 5000, {{0, 0, -1, 1}}, false, false, false},
        {"5001 pixels are kept", 5001, {{0, 0, -1, 1}}, true, false, false},
        {"-0.75 is not horizontal", 6000, {{0, -0.75f, -edgeZ, 1}}, true, false, false},
        {"-0.8 is horizontal", 6000, {{0, -0.8f, -steepZ, 1}}, true, true, false},
        {"a normal towards the first point is negated", 6000, {{0, 0, 1, -1}}, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SegmentedView view(c.pixels, c.plane);
        std::vector<KeyframePlaneDetection> out;
        LoopCloser::collectPlaneDetections(view.points, view.segmentation, g, out);
        ASSERT_EQ(out.size(), c.kept ? 1u : 0u);
        if (!c.kept)
            continue;
        const KeyframePlaneDetection& d = out.front();
        EXPECT_EQ(d.horizontal, c.horizontal);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(d.plane[size_t(k)], double(c.negated ? -c.plane[size_t(k)] : c.plane[size_t(k)])) << k;
        ASSERT_EQ(d.points.size(), size_t(c.pixels));
        // Pixel order: the first labelled pixel is the top left one.
        EXPECT_FLOAT_EQ(d.points.front()[0], -0.5f);
        EXPECT_FLOAT_EQ(d.points.front()[1], -0.3f);
        EXPECT_NEAR(planeResidual(d, d.anchor), 0.0, 1e-5);
    }
}

TEST(LoopCloserPlanes, AnchorIsTheCentroidProjectedOntoThePlane)
{
    // The plane z = 1.1 lies 10 cm behind the points, its normal facing the camera.
    SegmentedView view(6000, {{0, 0, -1, 1.1f}});
    std::vector<KeyframePlaneDetection> out;
    const float g[3] = {0.0f, 1.0f, 0.0f};
    LoopCloser::collectPlaneDetections(view.points, view.segmentation, g, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].anchor[0], -0.005f, 1e-5);
    EXPECT_NEAR(out[0].anchor[1], -0.005f, 1e-5);
    EXPECT_NEAR(out[0].anchor[2], 1.1f, 1e-5);
}

} // namespace

namespace {

TEST(LoopCloserPlanes, FinishedKeyframesGetTheirPlanesWhenAsked)
{
    for (const bool detect : {false, true}) {
        SCOPED_TRACE(detect ? "planes detected" : "planes not detected");
        kvloop::SceneCloser f(0, true, [detect](LoopCloserOptions& o) {
            o.detectKeyframePlanes = detect;
            o.verifyFarLoops = false;
        });
        KVLOOP_REQUIRE_SCENE(f);
        f.onWorkQueue([&] {
            for (int i = 0; i < 2; ++i) {
                const TrackedFrameResult result = kvloop::roomResult(40.0 * i, 10.0 + i);
                kvloop::changeKeyframe(*f.closer, result);
                f.closer->integrateFrame(result);
            }
        });
        f.closer->waitForTasks(2);
        const LoopClosureKeyframe& finished = *f.closer->poseGraph()->keyframes().front();
        // The room seen from the keyframe's pose in its own mesh: walls and floor.
        EXPECT_EQ(finished.modelDepth.width, detect ? 320 : 0);
        EXPECT_EQ(finished.detectedPlanes.empty(), !detect);
        for (const KeyframePlaneDetection& d : finished.detectedPlanes)
            EXPECT_GT(d.points.size(), 5000u);
        // The current keyframe is left to the final pass.
        EXPECT_TRUE(f.closer->poseGraph()->keyframes().back()->detectedPlanes.empty());
    }
}

} // namespace
