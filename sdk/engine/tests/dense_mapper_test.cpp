// The dense mapper facade: its options, the box room fused at known poses into the scene's mesh,
// the clean-up of small pieces at finalisation, the scene upload and the pose matrix it reads.

#include "engine/mapping/DenseMapperThat.h"
#include "frames/depth/DepthFrameThat.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/renderer/MeshRendererVboGLES2.h"
#include "render/scene/SceneAccess.h"
#include "render/scene/SharedMapMesh.h"

#include "kvtest/RoomFrames.h"
#include "kvtest/SyntheticRecording.h"

#include <KV/OpenGLContext.h>
#include <KV/Scene.h>

#include <scenemath/BoxRoom.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Zero bounds count as set, whereas the default of -1 on any axis makes the options invalid, as
// the validity table below shows.
KV::DenseMapperOptions roomOptions(int type, float voxel)
{
    KV::DenseMapperOptions options;
    options.mapperType = type;
    options.voxelSizeInMeters = voxel;
    options.volumeBoundsInVoxels = {0, 0, 0};
    return options;
}

// The room seen from the orbit at `degrees`, without the sensor's faults.
KV::DepthFrame roomFrame(double degrees, double time, Pose3f& cameraToWorld)
{
    // `cameraToWorld` is an output: it receives the orbit pose that the frame is rendered from, so
    // the depth and the pose handed back always belong together.
    kvtest::RoomFrameOptions options;
    // With noise, quantisation and edge holes off, the mesh error measured later comes from the
    // fusion and not from a simulated sensor.
    options.noise = options.quantise = options.edgeHoles = false;
    kvtest::RoomRgbdFrame frame;
    cameraToWorld = kvtest::roomOrbitPose(degrees);
    kvtest::renderRoomFrame(frame, cameraToWorld, options);
    const KV::Intrinsics k = kvtest::roomCameraIntrinsics();
    // Packs the depth row by row without padding: pixel (x, y) goes to y * width + x, so in an
    // image 640 wide, pixel (3, 2) would land at 1283.
    std::vector<float> mm(size_t(k.width) * size_t(k.height));
    for (int y = 0; y < k.height; ++y)
        for (int x = 0; x < k.width; ++x)
            mm[size_t(y) * size_t(k.width) + size_t(x)] = *frame.depth.pixelAt(x, y);
    return KV::DepthFrame(new KV::DepthFrame::That(kvtest::millimetreDepthPayload(k, time, mm.data())));
}

// Returns only the vertices that some face uses, once each and in order of first use, so leftover
// unreferenced vertices do not affect the checks. `faces`, if given, receives the full face count,
// read under the same lock as the vertices.
std::vector<bv::BigMesh::Point3> sceneVertices(const KV::Scene& scene, size_t* faces = nullptr)
{
    const auto mesh = bv::sceneMeshOf(scene);
    std::lock_guard<std::recursive_mutex> lock(mesh->lock);
    if (faces)
        *faces = mesh->faces.size();
    std::vector<bv::BigMesh::Point3> used;
    // Neighbouring triangles share corners, so without these marks a strip of two triangles would
    // give six vertices instead of four. Negative or out-of-range indices are skipped before the
    // marks are consulted.
    std::vector<bool> seen(mesh->vertices.size(), false);
    for (const auto& f : mesh->faces)
        for (int i = 0; i < 3; ++i)
            if (f[i] >= 0 && size_t(f[i]) < seen.size() && !seen[size_t(f[i])]) {
                seen[size_t(f[i])] = true;
                used.push_back(mesh->vertices[size_t(f[i])]);
            }
    return used;
}

TEST(DenseMapperOptions, ValidOnlyWithTypeVoxelBoundsAndADepthAboveOne)
{
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        int type;
        float voxel;
        KV::Vector3<int> bounds;
        float setting8;
        bool valid;
    };
    // Bounds of 0 pass while a single -1 fails, and the depth limit is strict: 1.0 is refused and
    // 1.001 accepted.
    const Case cases[] = {
        {"defaults", -1, nan, {-1, -1, -1}, 4.0f, false},
        {"type, voxel and bounds", 0, 0.01f, {0, 0, 0}, 4.0f, true},
        {"32-bit type, bounded", 1, 0.02f, {100, 50, 100}, 4.0f, true},
        {"no voxel size", 0, nan, {0, 0, 0}, 4.0f, false},
        {"no type", -1, 0.01f, {0, 0, 0}, 4.0f, false},
        {"one bound unset", 0, 0.01f, {0, -1, 0}, 4.0f, false},
        {"depth of 1 m", 0, 0.01f, {0, 0, 0}, 1.0f, false},
        {"depth just above 1 m", 0, 0.01f, {0, 0, 0}, 1.001f, true},
    };
    for (const Case& c : cases) {
        KV::DenseMapperOptions options;
        // False only for the "defaults" row, which therefore tests a default-constructed object
        // with no field written.
        if (c.type != -1 || !std::isnan(c.voxel)) {
            options.mapperType = c.type;
            options.voxelSizeInMeters = c.voxel;
            options.volumeBoundsInVoxels = c.bounds;
            options.mapperSetting8 = c.setting8;
        }
        EXPECT_EQ(options.isValid(), c.valid) << c.name;
        // Copies and moves carry every field.
        KV::DenseMapperOptions copy;
        // Both steps use assignment to an existing object, so the assignment operators are tested,
        // not the copy and move constructors. The result must keep its validity as well as its
        // fields.
        copy = options;
        KV::DenseMapperOptions moved;
        moved = std::move(copy);
        EXPECT_EQ(moved.isValid(), c.valid) << c.name;
        EXPECT_EQ(moved.mapperType, options.mapperType);
        EXPECT_EQ(moved.volumeBoundsInVoxels.y, options.volumeBoundsInVoxels.y);
    }
}

TEST(DenseMapperOptions, TheMapperTakesTheKindsSettings)
{
    KV::DenseMapperOptions options = roomOptions(1, 0.02f);
    options.enableOptionalGroup = true;
    options.mapperFlag2 = true;
    // This value comes out as the mapper's maxDepth, and it is the same field that must exceed 1
    // for the options to be valid.
    options.mapperSetting8 = 3.5f;
    const bv::MapperOptions wide = bv::denseMapperOptionsOf(options);
    EXPECT_TRUE(wide.cutTop);
    EXPECT_FLOAT_EQ(wide.verticalExtension, 0.3f);
    EXPECT_FALSE(wide.extendVertically);
    EXPECT_TRUE(wide.wireframeLines);
    EXPECT_FLOAT_EQ(wide.maxDepth, 3.5f);
    EXPECT_FLOAT_EQ(wide.depthNoiseCoefficient, 0.025f);
    EXPECT_FLOAT_EQ(wide.truncationVoxels, 4.0f);
    EXPECT_TRUE(bv::denseTsdfOptionsOf(options).carveFreeSpace);

    // Neither caller sets the noise coefficient, truncation or vertical extension; the conversion
    // fills them in and gives the two records different values.
    const bv::MapperOptions narrow = bv::denseMapperOptionsOf(roomOptions(0, 0.01f));
    EXPECT_FALSE(narrow.cutTop);
    EXPECT_FLOAT_EQ(narrow.verticalExtension, 0.2f);
    EXPECT_FLOAT_EQ(narrow.depthNoiseCoefficient, 0.012f);
    EXPECT_FLOAT_EQ(narrow.truncationVoxels, 2.5f);
    EXPECT_FALSE(bv::denseTsdfOptionsOf(roomOptions(0, 0.01f)).accumulateSums);
}

TEST(DenseMapper, TheBoxRoomMeshLiesWithinAVoxelOfItsWalls)
{
    for (int type : {0, 1}) {
        SCOPED_TRACE(type);
        // Serves as both the mapper's resolution and the largest distance from the walls allowed
        // below.
        const float voxel = 0.02f;
        auto scene = std::make_shared<KV::Scene>(nullptr);
        KV::DenseMapper mapper(scene, roomOptions(type, voxel));
        // Twelve steps of 30° run from 0° to 330°, a full orbit without repeating the first view.
        for (int i = 0; i < 12; ++i) {
            Pose3f pose;
            // roomFrame fills in `pose`, so it must finish before the next line reads it. Nested
            // in the integrate call, the two arguments would have no fixed order of evaluation.
            const KV::DepthFrame frame = roomFrame(30.0 * i, 1.0 + i / 30.0, pose);
            mapper.integrateDepthFrame(frame, bv::matrixOfPose(pose));
        }
        mapper.finalizeTriangleMesh();
        size_t faces = 0;
        const auto vertices = sceneVertices(*scene, &faces);
        // An empty mesh would leave `worst` at 0 and pass the distance check, so a real number of
        // faces is demanded first.
        ASSERT_GT(faces, 1000u);
        EXPECT_GT(scene->sceneMeshUpdateCount(), 0);
        EXPECT_TRUE(scene->hasSceneMesh());
        // Keeps the maximum, so a single stray vertex fails the test. It shows that the mesh lies
        // on the room's surfaces, not that each surface is covered.
        double worst = 0;
        for (const auto& v : vertices)
            worst = std::max(worst, scenemath::distanceToBoxRoomWithSphere(Eigen::Vector3d(v.x, v.y, v.z)));
        EXPECT_LT(worst, voxel);

        // Reset empties the volume: a finalisation after it has nothing to mesh and keeps the
        // scene's mesh as it was.
        mapper.reset();
        mapper.finalizeTriangleMesh();
        size_t after = 0;
        sceneVertices(*scene, &after);
        EXPECT_EQ(after, faces);
    }
}

TEST(DenseMapper, OnlyTheUpperThreeRowsOfThePoseAreRead)
{
    // Each run has its own scene and mapper, so nothing fused in the first can reach the second.
    auto meshOf = [](bool garbageBottomRow) {
        auto scene = std::make_shared<KV::Scene>(nullptr);
        KV::DenseMapper mapper(scene, roomOptions(0, 0.03f));
        Pose3f pose;
        const KV::DepthFrame frame = roomFrame(40.0, 2.0, pose);
        KV::Matrix4 matrix = bv::matrixOfPose(pose);
        if (garbageBottomRow) {
            // A rigid pose ends in the row 0, 0, 0, 1. If this row were read, the NaN would spread
            // through the arithmetic, and the 4 would rescale a homogeneous division.
            matrix.atRowCol(3, 0) = 1.0f;
            matrix.atRowCol(3, 1) = 2.0f;
            matrix.atRowCol(3, 2) = std::nanf("");
            matrix.atRowCol(3, 3) = 4.0f;
        }
        mapper.integrateDepthFrame(frame, matrix);
        mapper.finalizeTriangleMesh();
        return sceneVertices(*scene);
    };
    const auto plain = meshOf(false);
    const auto other = meshOf(true);
    // Two empty meshes would compare as equal, so the plain run must have produced vertices.
    ASSERT_FALSE(plain.empty());
    ASSERT_EQ(plain.size(), other.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        // Exact comparison by index also requires both runs to emit their vertices in the same
        // order.
        EXPECT_EQ(plain[i].x, other[i].x);
        EXPECT_EQ(plain[i].z, other[i].z);
    }
}

// A strip of `count` triangles joined edge to edge, starting at x.
void addStrip(bv::BigMesh& mesh, int count, float x)
{
    // Indices start after the vertices already present, so strips added in turn share no vertex
    // and count as separate pieces.
    const int32_t first = int32_t(mesh.vertices.size());
    // `count` triangles need count + 2 vertices. The integer halves and remainders form a zigzag:
    // (x, 0), (x, 0.01), (x + 0.01, 0) and so on. Triangle i uses vertices i to i + 2 and shares
    // an edge with the next one.
    for (int i = 0; i < count + 2; ++i)
        mesh.vertices.push_back({x + 0.01f * float(i / 2), 0.01f * float(i % 2), 1.0f});
    for (int i = 0; i < count; ++i)
        mesh.faces.push_back({first + i, first + i + 1, first + i + 2});
}

TEST(DenseMapper, FinalisationRemovesThePiecesBelowTheVoxelsMinimum)
{
    // The minimum is (0.03 / voxel)², but at least 8: 0.03 / 0.01 squared gives 9, and 0.03 /
    // 0.005 squared gives 36. A voxel size of 0 yields the largest integer instead of a division
    // by zero.
    EXPECT_EQ(bv::smallestKeptPiece(0.01f), 9);
    EXPECT_EQ(bv::smallestKeptPiece(0.02f), 8) << "(0.03 / 0.02)² is 2, below the floor";
    EXPECT_EQ(bv::smallestKeptPiece(0.005f), 36);
    EXPECT_EQ(bv::smallestKeptPiece(0.0f), std::numeric_limits<int32_t>::max());

    struct Case {
        float voxel;
        std::vector<int> pieces;
        size_t keptFaces;
    };
    // The minimum is inclusive: at 0.01 the piece of 9 stays, leaving 20 + 9 = 29 faces. At 0.02
    // the limit is 8, so 20 + 9 + 8 = 37 remain. At 0.005 both pieces are below 36 and only the
    // larger survives.
    const Case cases[] = {
        {0.01f, {20, 9, 8, 3}, 29},  // 8 and 3 go
        {0.02f, {20, 9, 8, 3}, 37},  // only 3 goes
        {0.01f, {3}, 3},             // the largest piece always stays
        {0.005f, {20, 30}, 30},      // the largest, not the first
    };
    for (const Case& c : cases) {
        auto scene = std::make_shared<KV::Scene>(nullptr);
        // No frame is integrated: the strips are put straight into the scene's mesh, and
        // finalisation cleans up that mesh.
        KV::DenseMapper mapper(scene, roomOptions(0, c.voxel));
        {
            const auto mesh = bv::sceneMeshOf(*scene);
            std::lock_guard<std::recursive_mutex> lock(mesh->lock);
            float x = 0;
            for (int n : c.pieces) {
                addStrip(*mesh, n, x);
                // The longest strip, 30 triangles, is 0.15 wide, so a step of 1 keeps the pieces
                // well apart.
                x += 1.0f;
            }
        }
        mapper.finalizeTriangleMesh();
        size_t faces = 0;
        sceneVertices(*scene, &faces);
        EXPECT_EQ(faces, c.keptFaces) << c.voxel << ", " << c.pieces.size() << " pieces";
    }
}

TEST(DenseMapper, UploadMasksFollowTheMeshsArrays)
{
    bv::BigMesh mesh;
    addStrip(mesh, 2, 0.0f);
    struct Case {
        bool colours;
        bool lines;
        bool wireframe;
        uint32_t mask;
    };
    // The masks are sums of bits: 11 is the base, colours add 16 and drawable lines add 4, giving
    // 27, 15 and, with both, 31.
    const Case cases[] = {
        {false, false, false, 11},
        {true, false, false, 27},
        {false, true, true, 15},
        {true, true, true, 31},
        {false, true, false, 11}, // lines without the wireframe option stay on the CPU
    };
    for (const Case& c : cases) {
        // A new copy for each row keeps colours or lines from an earlier row out of the next one.
        bv::BigMesh m = mesh;
        if (c.colours)
            m.colors.assign(m.vertices.size(), {0.5f, 0.5f, 0.5f});
        if (c.lines)
            m.buildWireframeLines();
        EXPECT_EQ(bv::sceneMeshUploadMask(m, c.wireframe), c.mask);
    }
    // Colours that do not cover every vertex are not uploaded.
    bv::BigMesh partial = mesh;
    // One colour for four vertices gives the same mask as no colours at all.
    partial.colors.assign(1, {1, 1, 1});
    EXPECT_EQ(bv::sceneMeshUploadMask(partial, false), 11u);
}

TEST(DenseMapper, TheMeshReachesTheScenesGpuMesh)
{
    std::unique_ptr<KV::OpenGLContext> context = KV::CreateOpenGLContext();
    if (!context)
        GTEST_SKIP() << "no OpenGL on this machine";
    // The scene is given a raw pointer to the context. Declared after it, `scene` releases its
    // reference before the context is destroyed.
    auto scene = std::make_shared<KV::Scene>(context.get());
    ASSERT_NE(bv::sceneRendererOf(*scene), nullptr);
    {
        // The mapper ends with this block, so the checks after it show that the uploaded mesh
        // belongs to the scene and outlives the mapper.
        KV::DenseMapper mapper(scene, roomOptions(0, 0.03f));
        Pose3f pose;
        const KV::DepthFrame frame = roomFrame(10.0, 3.0, pose);
        mapper.integrateDepthFrame(frame, bv::matrixOfPose(pose));
        mapper.finalizeTriangleMesh();
    }
    EXPECT_TRUE(scene->isSceneMeshUploaded());
    EXPECT_TRUE(scene->hasSceneMesh());
    EXPECT_TRUE(bv::sceneRendererOf(*scene)->gpuMesh()->hasDrawableData());
}

TEST(DenseMapper, AnUnsupportedTypeIgnoresItsCalls)
{
    auto scene = std::make_shared<KV::Scene>(nullptr);
    // Constructing with type 7 does not throw; it leaves the inner mapper null, and the calls
    // below must then return without touching the scene.
    KV::DenseMapper mapper(scene, roomOptions(7, 0.02f));
    EXPECT_EQ(mapper.that()->mapper, nullptr);
    Pose3f pose;
    const KV::DepthFrame frame = roomFrame(0.0, 1.0, pose);
    mapper.integrateDepthFrame(frame, bv::matrixOfPose(pose));
    mapper.finalizeTriangleMesh();
    mapper.reset();
    EXPECT_EQ(scene->sceneMeshUpdateCount(), 0);
    // A frame without depth and a mapper without a scene are no faults either.
    KV::DenseMapper valid(scene, roomOptions(0, 0.02f));
    valid.integrateDepthFrame(KV::DepthFrame(), KV::Matrix4::identity());
    // There is no result to compare here: the calls pass by returning normally.
    KV::DenseMapper sceneless(nullptr, roomOptions(0, 0.02f));
    sceneless.finalizeTriangleMesh();
}

} // namespace
