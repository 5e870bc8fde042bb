// The sparse map as geometry: keyframe poses, point and line exports with their handles, and the
// map mesh of point and line boxes with their colours.

#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/world/SparseMapMesh.h"
#include "slam/world/World.h"

#include "frames/images/CameraImage.h"
#include "frames/mesh/BigMesh.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

namespace sparse_map_mesh_test {

using bv::BigMesh;
using bv::slam::FeatureMatch;
using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::FrameId;
using bv::slam::Vector3;

// Hand-made sparse maps are run through the map exports, the one-shot mesh builder and the
// incremental box drawing, and the results compared with known geometry and colours. The fixture
// puts two keyframes, moved off the origin, into one World; helpers add points and lines to them,
// and for an established line also the observations in the World's index. Features are given in
// world coordinates and expected back in world coordinates, so a lost or doubled pose shows as an
// offset. Mesh checks count boxes by their 8 vertices and 12 triangles.
constexpr int32_t kBoxVertices = 8;
constexpr int32_t kBoxFaces = 12;

// Pose3d keeps the translation in m[9] to m[11], after the nine rotation values, so this is the
// identity rotation moved by (x, y, z).
Pose3d shifted(double x, double y, double z)
{
    Pose3d pose = Pose3d::identity();
    pose.m[9] = x;
    pose.m[10] = y;
    pose.m[11] = z;
    return pose;
}

struct SparseMap : ::testing::Test {
    // Members are initialised in this order and it matters: world takes config, and the two
    // keyframe initialisers below insert into world.map. Moving a keyframe above world would use a
    // map that is not yet constructed.
    bv::SparseConfig config;
    bv::slam::World world{config};
    std::shared_ptr<Frame> first = keyframe(FrameId{1, 256}, shifted(1, 0, 0));
    std::shared_ptr<Frame> second = keyframe(FrameId{1, 7}, shifted(0, 2, 0));

    std::shared_ptr<Frame> keyframe(const FrameId& id, const Pose3d& pose)
    {
        auto frame = bv::slam::makeSharedFrame();
        frame->id = id;
        frame->setPose(pose);
        // The map gets the same shared frame that is returned, so features later added or removed
        // through first and second are what the exports see in world.
        world.map.insert(frame);
        return frame;
    }

    // The position is in world coordinates and the frame stores it in its own: on first, moved by
    // 1 along x, world (1, 0, 2) is kept as (0, 0, 2). The parameter hides the fixture's World
    // member of the same name.
    FeatureRef point(Frame& frame, int32_t camera, int32_t status, const Vector3& world)
    {
        return frame.addPointFeature(camera, 0, status, world, {}, {0, 0, 1}, 0.1, 10.0);
    }

    // A line that passes the establishment test: settled parameters and enough observations.
    FeatureRef establishedLine(Frame& frame, int32_t detection, const Vector3& a, const Vector3& b)
    {
        const FeatureRef ref = frame.addLineFeature(Frame::kFrameCamera, detection, 0, a, b, nullptr);
        // Zero for both parameters counts as settled; DrawingRewritesAndHidesBoxes later sets both
        // to 1.0 to make the same line fail.
        frame.lineFeature(ref)->assignSegmentParameters(0.0, 0.0);
        // The number of observations comes from the configuration, so the line stays just
        // established if that limit changes. Each one has its own frame id, and none of those
        // frames needs to be in the map.
        for (uint64_t i = 0; i < uint64_t(config.minLineObservations()); ++i) {
            FeatureMatch o;
            o.frameId = FrameId{9, i};
            o.feature = ref;
            o.cameraIndex = Frame::kFrameCamera;
            o.keypointIndex = detection;
            world.observationIndex.addLineObservation(o);
        }
        return ref;
    }
};

TEST_F(SparseMap, EmptyMapGivesNothing)
{
    bv::slam::World empty(config);
    // The outputs start filled so that clearing can be seen: point and line exports replace what
    // the vectors held, even when there is nothing to export.
    std::vector<bv::slam::MapPoint> points(3);
    std::vector<bv::slam::MapLine> lines(2);
    std::vector<FeatureRef> refs(4);
    bv::slam::exportMapPoints(empty, points, &refs);
    EXPECT_TRUE(points.empty());
    EXPECT_TRUE(refs.empty());
    // The point export has just emptied refs, so it is filled again to give the line export
    // something to clear.
    refs.resize(2);
    bv::slam::exportMapLines(empty, config, false, lines, &refs);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(refs.empty());
    // Unlike the exports above, poses are appended: the one already in the vector must survive.
    std::vector<Pose3f> poses(1, Pose3f::identity());
    bv::slam::exportKeyframePoses(empty, poses);
    EXPECT_EQ(poses.size(), 1u);
    BigMesh mesh;
    // The mesh builder appends as well, so this single box is still all there is after an empty
    // map is added.
    mesh.addBox({0, 0, 0}, {1, 1, 1}, {1, 1, 1});
    bv::slam::buildMapMesh(empty, config, mesh);
    EXPECT_EQ(mesh.vertexCount(), kBoxVertices);
    EXPECT_EQ(mesh.faces.size(), size_t(kBoxFaces));
}

TEST_F(SparseMap, ExportsInWorldCoordinatesWithoutFreedSlots)
{
    const FeatureRef kept = point(*first, Frame::kFrameCamera, 0, {1.5, 0.5, 2.0});
    const FeatureRef freed = point(*first, Frame::kFrameCamera, 0, {1.0, 1.0, 1.0});
    const FeatureRef other = point(*second, 0, 1, {0.0, 2.0, 3.0});
    first->removePointFeature(freed);
    std::vector<bv::slam::MapPoint> points;
    std::vector<FeatureRef> refs;
    bv::slam::exportMapPoints(world, points, &refs);
    ASSERT_EQ(points.size(), 2u);
    ASSERT_EQ(refs.size(), 2u);
    // The order of points across keyframes is not assumed. The handle at the same index tells
    // which position to expect, and the check that it is kept or other stops a wrong handle from
    // passing as the second point.
    for (size_t i = 0; i < refs.size(); ++i) {
        const bv::slam::MapPoint expected = refs[i] == kept ? bv::slam::MapPoint{1.5f, 0.5f, 2.0f}
                                                            : bv::slam::MapPoint{0.0f, 2.0f, 3.0f};
        EXPECT_TRUE(refs[i] == kept || refs[i] == other);
        for (size_t k = 0; k < 3; ++k)
            EXPECT_FLOAT_EQ(points[i][k], expected[k]);
    }

    const FeatureRef settled = establishedLine(*second, 0, {0, 2, 1}, {1, 2, 1});
    // This line has no observations, so it appears in the full export but not in the one
    // restricted to established lines.
    const FeatureRef young =
        second->addLineFeature(Frame::kFrameCamera, 1, 0, {0, 0, 1}, {0, 1, 1}, nullptr);
    const FeatureRef gone =
        second->addLineFeature(Frame::kFrameCamera, 2, 0, {0, 0, 2}, {0, 1, 2}, nullptr);
    second->removeLineFeature(gone);
    std::vector<bv::slam::MapLine> lines;
    bv::slam::exportMapLines(world, config, false, lines, &refs);
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(refs, (std::vector<FeatureRef>{settled, young}));
    bv::slam::exportMapLines(world, config, true, lines, &refs);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(refs, (std::vector<FeatureRef>{settled}));
    const bv::slam::MapLine expected = {0, 2, 1, 1, 2, 1};
    for (size_t k = 0; k < 6; ++k)
        EXPECT_FLOAT_EQ(lines[0][k], expected[k]);

    std::vector<Pose3f> poses;
    bv::slam::exportKeyframePoses(world, poses);
    // The second call appends the same two poses in the same order, giving four, with entry i
    // equal to entry i + 2.
    bv::slam::exportKeyframePoses(world, poses);
    ASSERT_EQ(poses.size(), 4u);
    for (size_t i = 0; i < 2; ++i)
        for (int k = 0; k < 12; ++k)
            EXPECT_EQ(poses[i].m[k], poses[i + 2].m[k]);
}

TEST_F(SparseMap, MeshBoxesAndTheirColours)
{
    struct Case {
        int32_t camera;
        int32_t status;
        BigMesh::Point3 colour;
    };
    const Case cases[] = {{Frame::kFrameCamera, 0, {1, 0, 0}}, // from the frame's depth
                          {0, 1, {0, 1, 0}},                   // triangulated, camera 0
                          {Frame::kFrameCamera, 1, {0, 1, 0}}, // the frame's own camera
                          {2, 1, {0, 0, 0}}};                  // another camera
    for (const Case& c : cases) {
        // A fresh World for each case leaves exactly one box in the mesh, so colours[0] can only
        // belong to the point under test.
        bv::slam::World single(config);
        auto frame = bv::slam::makeSharedFrame();
        frame->id = {2, 1};
        frame->setPose(Pose3d::identity());
        single.map.insert(frame);
        point(*frame, c.camera, c.status, {0.5, 0.25, 2.0});
        BigMesh mesh;
        bv::slam::buildMapMesh(single, config, mesh);
        ASSERT_EQ(mesh.vertexCount(), kBoxVertices);
        ASSERT_EQ(mesh.colors.size(), size_t(kBoxVertices));
        EXPECT_EQ(mesh.colors[0].x, c.colour.x) << c.camera << " " << c.status;
        EXPECT_EQ(mesh.colors[0].y, c.colour.y) << c.camera << " " << c.status;
        EXPECT_EQ(mesh.colors[0].z, c.colour.z) << c.camera << " " << c.status;
        // Vertices 0 and 7 are opposite corners, so their x difference is the full edge length of
        // the box.
        EXPECT_NEAR(mesh.vertices[7].x - mesh.vertices[0].x, bv::slam::kPointBoxSize, 1e-6f);
    }

    // Lines: colour from the low bytes of the frame index (256: 0) and the segment index (1).
    establishedLine(*first, 1, {0, 0, 2}, {0, 1, 2});
    BigMesh mesh;
    bv::slam::buildMapMesh(world, config, mesh);
    // The two keyframes have no points here, so the only box is the line's.
    ASSERT_EQ(mesh.vertexCount(), kBoxVertices);
    EXPECT_FLOAT_EQ(mesh.colors[0].x, 51.0f / 255.0f);
    EXPECT_FLOAT_EQ(mesh.colors[0].y, 239.0f / 255.0f);
    EXPECT_FLOAT_EQ(mesh.colors[0].z, 149.0f / 255.0f);
}

TEST_F(SparseMap, GreyPointsTakeTheirKeypointsPixel)
{
    // The switch is read from the configuration passed to buildMapMesh, so it may be set after the
    // World was built.
    config.greyMapPointColours = true;
    auto image = std::make_shared<CameraImage>();
    image->allocate8bit(64, 48);
    // Row 20, column 10, addressed through the stride because rows may be padded. The keypoint at
    // (10.7, 20.2) must truncate to this pixel; rounding would read column 11. The value 51
    // becomes 51 / 255 = 0.2.
    image->pixels.data()[20 * image->stride + 10] = 51;
    first->primaryImage = image;
    first->griddedKeypoints.keypoints = {bv::KeyPoint(10.7f, 20.2f, 7, 0, 1)};
    const FeatureRef ref = point(*first, Frame::kFrameCamera, 0, {1, 0, 2});
    // This observation leads from the point to keypoint 0 of its own frame, and from there to the
    // pixel.
    FeatureMatch own;
    own.frameId = first->id;
    own.feature = ref;
    own.cameraIndex = Frame::kFrameCamera;
    own.keypointIndex = 0;
    world.observationIndex.addPointObservation(own);
    point(*first, Frame::kFrameCamera, 0, {1, 1, 2}); // no observation: black

    BigMesh mesh;
    bv::slam::buildMapMesh(world, config, mesh);
    ASSERT_EQ(mesh.vertexCount(), 2 * kBoxVertices);
    EXPECT_FLOAT_EQ(mesh.colors[0].x, 0.2f);
    EXPECT_FLOAT_EQ(mesh.colors[0].z, 0.2f);
    // The second point's box starts at vertex 8, after the first box.
    EXPECT_EQ(mesh.colors[kBoxVertices].x, 0.0f);
    EXPECT_NEAR(mesh.vertices[7].x - mesh.vertices[0].x, bv::slam::kGreyPointBoxSize, 1e-6f);
}

TEST_F(SparseMap, DrawingRewritesAndHidesBoxes)
{
    const FeatureRef ref = point(*first, Frame::kFrameCamera, 0, {1, 0, 2});
    bv::slam::SparseMapDrawing drawing;
    EXPECT_EQ(drawing.updatePointBox(ref, world, config), 0);
    // Held by reference, so each check below reads the chunk as the latest update left it.
    const BigMesh& chunk = drawing.meshLists[bv::slam::SparseMapDrawing::kPointChunks][0];
    ASSERT_EQ(chunk.vertexCount(), kBoxVertices);

    // The point moves: its box is rewritten in place, not added again.
    first->pointFeature(ref)->assignPosition({0, 0, 3}); // body coordinates: world (1, 0, 3)
    drawing.updatePointBox(ref, world, config);
    ASSERT_EQ(chunk.vertexCount(), kBoxVertices);
    // Vertex 0 is the lowest corner: the centre's z of 3 less half an edge.
    EXPECT_NEAR(chunk.vertices[0].z, 3.0f - 0.5f * bv::slam::kPointBoxSize, 1e-6f);

    // The point goes: the box is hidden.
    first->removePointFeature(ref);
    drawing.updatePointBox(ref, world, config);
    // Hiding keeps the eight vertices and sets them to NaN, so the chunk does not shrink.
    ASSERT_EQ(chunk.vertexCount(), kBoxVertices);
    EXPECT_TRUE(std::isnan(chunk.vertices[0].x));

    // A line that is no longer established keeps its old box.
    const FeatureRef line = establishedLine(*first, 0, {0, 0, 2}, {0, 1, 2});
    drawing.updateLineBox(line, world, config);
    const BigMesh& lines = drawing.meshLists[bv::slam::SparseMapDrawing::kLineChunks][0];
    ASSERT_EQ(lines.vertexCount(), kBoxVertices);
    const float before = lines.vertices[0].y;
    // The observations are still there; the parameters alone make the line fail the test, so the
    // new endpoints are not drawn.
    first->lineFeature(line)->assignSegmentParameters(1.0, 1.0);
    first->lineFeature(line)->assignEndpoints({0, 0, 5}, {0, 1, 5});
    drawing.updateLineBox(line, world, config);
    EXPECT_EQ(lines.vertices[0].y, before);

    // A box index naming a chunk that does not exist is refused.
    drawing.featureTableA[ref] = {0, 5};
    // The stored index is checked even though the point itself has already been removed.
    EXPECT_THROW(drawing.updatePointBox(ref, world, config), std::out_of_range);
}

TEST_F(SparseMap, MeshWrittenAsPlyKeepsEveryBox)
{
    point(*first, Frame::kFrameCamera, 0, {1, 0, 2});
    point(*second, 0, 1, {0, 2, 2});
    establishedLine(*second, 0, {0, 2, 1}, {1, 2, 1});
    BigMesh mesh;
    bv::slam::buildMapMesh(world, config, mesh);
    const std::filesystem::path folder = std::filesystem::path(MARAVEL_TEST_TMP_DIR) / "map_mesh";
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "map.ply").string();
    std::string error;
    ASSERT_TRUE(mesh.writePly(path, true, &error)) << error;
    BigMesh read;
    ASSERT_TRUE(read.loadPly(path, &error)) << error;
    // Two points and one established line make three boxes: 24 vertices, 24 colours and 36 faces.
    EXPECT_EQ(read.vertexCount(), 3 * kBoxVertices);
    EXPECT_EQ(read.faces.size(), size_t(3 * kBoxFaces));
    EXPECT_EQ(read.colors.size(), size_t(3 * kBoxVertices));
}

} // namespace sparse_map_mesh_test
