// Whole frames through the TSDF mapper: a plane and a sphere seen from ten poses, decoded against
// the analytic distances; two mappers integrated at once; and the model depth rendered on the GPU
// from the scene's mesh, which adds blocks where model and measurement disagree.

#include "mapping_test_support.h"

#include "frames/mesh/BigMesh.h"
#include "render/gl/GLContext.h"
#include "render/mesh/GLMeshBuffers.h"
#include "render/renderer/MeshRendererVboGLES2.h"

#include "kvgl/OffscreenGL.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <type_traits>

using kvmaptest::facadeMapperOptions;
using kvmaptest::facadeTsdfOptions;
using kvmaptest::kNaN;

namespace {

using Vec3 = BVVector3<float>;

const kvtest::DepthSceneCamera kCamera{160, 120, 140.0f, 140.0f, 80.0f, 60.0f};
constexpr int kPoses = 10;
constexpr float kPi = 3.14159265f;

Vec3 sub(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
float dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// One analytic surface: the distance along a unit ray from an origin to its first hit, if any.
struct Surface {
    kvtest::DepthScene scene;
    std::function<std::optional<float>(const Vec3& origin, const Vec3& direction)> hit;
    // A ray counts for the comparison only well inside the surface's outline.
    std::function<bool(const Vec3& origin, const Vec3& direction)> wellInside;
};

Surface planeAtOneMetre()
{
    Surface s;
    s.scene.planes = {{0, 0, 1, -1}};
    s.hit = [](const Vec3& o, const Vec3& d) -> std::optional<float> {
        if (d.z <= 0)
            return std::nullopt;
        return (1.0f - o.z) / d.z;
    };
    s.wellInside = [](const Vec3&, const Vec3&) { return true; };
    return s;
}

const Vec3 kSphereCentre{0.0f, 0.0f, 1.3f};
constexpr float kSphereRadius = 0.2f;

Surface sphere()
{
    Surface s;
    s.scene.spheres = {{kSphereCentre.x, kSphereCentre.y, kSphereCentre.z, kSphereRadius}};
    s.hit = [](const Vec3& o, const Vec3& d) -> std::optional<float> {
        const Vec3 oc = sub(o, kSphereCentre);
        const float b = dot(oc, d);
        const float disc = b * b - (dot(oc, oc) - kSphereRadius * kSphereRadius);
        if (disc < 0)
            return std::nullopt;
        return -b - std::sqrt(disc);
    };
    s.wellInside = [](const Vec3& o, const Vec3& d) {
        const Vec3 oc = sub(kSphereCentre, o);
        const float along = dot(oc, d);
        return dot(oc, oc) - along * along < 0.6f * 0.6f * kSphereRadius * kSphereRadius;
    };
    return s;
}

// Ten cameras on a circle of the given radius around the z axis at z = 0, looking at target.
std::vector<Pose3f> circleOfPoses(float radius, const Vec3& target)
{
    std::vector<Pose3f> poses;
    for (int i = 0; i < kPoses; ++i) {
        const float a = 2.0f * kPi * float(i) / float(kPoses);
        poses.push_back(kvmaptest::lookAt({radius * std::cos(a), radius * std::sin(a), 0.0f}, target));
    }
    return poses;
}

// The expected projective distance (measured depth − voxel depth) of the world point X seen by a
// camera at pose: the analytic depth of the pixel X falls on, from that pixel's centre ray.
std::optional<float> projectiveDistance(const Surface& surface, const Pose3f& pose, const Vec3& X)
{
    const Vec3 c = pose.inversed() * X;
    if (c.z <= 0)
        return std::nullopt;
    const float column = kCamera.fx * c.x / c.z + kCamera.cx;
    const float row = kCamera.fy * c.y / c.z + kCamera.cy;
    if (!(column >= 0 && column < float(kCamera.width) && row >= 0 && row < float(kCamera.height)))
        return std::nullopt;
    const Vec3 ray{(std::floor(column) + 0.5f - kCamera.cx) / kCamera.fx,
                   (std::floor(row) + 0.5f - kCamera.cy) / kCamera.fy, 1.0f};
    const float length = std::sqrt(dot(ray, ray));
    const Pose3f rotation = Pose3f::fromRotationAndTranslation(pose.rotation(), {0, 0, 0});
    const Vec3 direction = rotation * Vec3{ray.x / length, ray.y / length, ray.z / length};
    const Vec3 origin = pose.translation();
    const std::optional<float> t = surface.hit(origin, direction);
    if (!t || !surface.wellInside(origin, direction))
        return std::nullopt;
    return *t / length - c.z; // hit depth along the optical axis minus the voxel's
}

template <typename Voxel>
void checkTenPoseFusion(int kind, const Surface& surface, const std::vector<Pose3f>& poses)
{
    kvmaptest::MapperFixture<Voxel> f(facadeMapperOptions(kind), facadeTsdfOptions(kind));
    bv::TsdfMapper<Voxel>& mapper = f.mapper;
    std::vector<DepthFrameData> frames(poses.size());
    for (size_t i = 0; i < poses.size(); ++i) {
        kvmaptest::sceneFrame(frames[i], kCamera, surface.scene, poses[i], double(i));
        mapper.integrateDepthFrame(frames[i], poses[i], false);
    }
    ASSERT_EQ(mapper.integratedFrameCount(), kPoses);

    // Every measured point of every frame lies in an allocated block.
    const float voxel = mapper.mapperOptions().voxelSize;
    for (size_t i = 0; i < poses.size(); ++i)
        for (int32_t y = 0; y < kCamera.height; y += 7)
            for (int32_t x = 0; x < kCamera.width; x += 7) {
                const float d = *frames[i].millimeterImage.pixelAt(x, y) * 0.001f;
                if (std::isnan(d))
                    continue;
                const Vec3 p = poses[i] * Vec3{(x + 0.5f - kCamera.cx) * d / kCamera.fx,
                                               (y + 0.5f - kCamera.cy) * d / kCamera.fy, d};
                const BVVector3<int> block{int(std::floor(std::floor(p.x / voxel) / 4)),
                                           int(std::floor(std::floor(p.y / voxel) / 4)),
                                           int(std::floor(std::floor(p.z / voxel) / 4))};
                ASSERT_NE(mapper.findBlock(block), nullptr) << "frame " << i << " pixel " << x << "," << y;
            }

    // Voxels seen near the surface in all ten frames hold the mean of the ten analytic
    // distances, with weight 10 (one per frame beyond 0.85 m).
    const float unit = mapper.maxTruncationMetres() / float(bv::TsdfMapper<Voxel>::kScaledTruncation);
    int compared = 0;
    for (const auto& block : mapper.blockList()) {
        // No block lies farther from the surface than its half diagonal and the allocation cube.
        for (int z = 0; z < 4; ++z)
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 4; ++x) {
                    const Vec3 X{(4 * block.index.x + x + 0.5f) * voxel, (4 * block.index.y + y + 0.5f) * voxel,
                                 (4 * block.index.z + z + 0.5f) * voxel};
                    const float tau = mapper.truncationFor(1.0f, block);
                    float sum = 0.0f;
                    bool everywhere = true;
                    for (const Pose3f& pose : poses) {
                        const std::optional<float> s = projectiveDistance(surface, pose, X);
                        if (!s || std::fabs(*s) > 0.5f * tau) {
                            everywhere = false;
                            break;
                        }
                        sum += *s;
                    }
                    if (!everywhere)
                        continue;
                    ++compared;
                    const Voxel& v = block.fine(x, y, z);
                    ASSERT_EQ(v.y, kPoses);
                    const float stored = facadeTsdfOptions(kind).accumulateSums ? float(v.x) / float(v.y) : float(v.x);
                    EXPECT_NEAR(stored * unit, sum / float(kPoses), 0.0005f);
                    EXPECT_EQ(v.z, -16 * kPoses); // never seen as free space
                }
    }
    EXPECT_GT(compared, 200);
}

} // namespace

TEST(TsdfFusion, PlaneAtOneMetreFromTenPosesInBothVoxelKinds)
{
    const std::vector<Pose3f> poses = circleOfPoses(0.1f, {0.0f, 0.0f, 1.0f});
    {
        SCOPED_TRACE("16-bit");
        checkTenPoseFusion<BVVector3<short>>(0, planeAtOneMetre(), poses);
    }
    {
        SCOPED_TRACE("32-bit");
        checkTenPoseFusion<BVVector3<int>>(1, planeAtOneMetre(), poses);
    }
}

TEST(TsdfFusion, SphereFromTenPosesInBothVoxelKinds)
{
    const std::vector<Pose3f> poses = circleOfPoses(0.3f, kSphereCentre);
    {
        SCOPED_TRACE("16-bit");
        checkTenPoseFusion<BVVector3<short>>(0, sphere(), poses);
    }
    {
        SCOPED_TRACE("32-bit");
        checkTenPoseFusion<BVVector3<int>>(1, sphere(), poses);
    }
}

namespace {

template <typename Voxel>
void checkDualIntegration(int kind)
{
    const std::vector<Pose3f> poses = circleOfPoses(0.3f, kSphereCentre);
    kvmaptest::MapperFixture<Voxel> a(facadeMapperOptions(kind), facadeTsdfOptions(kind));
    kvmaptest::MapperFixture<Voxel> b(facadeMapperOptions(kind), facadeTsdfOptions(kind));
    // Different histories: a saw the plane, b the sphere from another pose.
    DepthFrameData planeFrame, sphereFrame, dualFrame;
    kvmaptest::sceneFrame(planeFrame, kCamera, planeAtOneMetre().scene, poses[0], 0.0);
    kvmaptest::sceneFrame(sphereFrame, kCamera, sphere().scene, poses[5], 1.0);
    kvmaptest::sceneFrame(dualFrame, kCamera, sphere().scene, poses[2], 2.0);
    a.mapper.integrateDepthFrame(planeFrame, poses[0], false);
    b.mapper.integrateDepthFrame(sphereFrame, poses[5], false);

    const auto aBefore = kvmaptest::snapshotOf(a.mapper);
    const auto bBefore = kvmaptest::snapshotOf(b.mapper);
    a.mapper.integrateDepthFrameDual(dualFrame, poses[2], false, &b.mapper, false, false);
    const auto aAfter = kvmaptest::snapshotOf(a.mapper);
    const auto bAfter = kvmaptest::snapshotOf(b.mapper);

    EXPECT_EQ(b.mapper.integratedFrameCount(), 2);
    EXPECT_EQ(b.mapper.lastIntegratedFrameTime(), 2.0);
    const std::vector<Voxel> zeros(bv::kBlockVoxels, Voxel{0, 0, 0});
    int changed = 0;
    auto same = [](const Voxel& a, const Voxel& b) { return a.x == b.x && a.y == b.y && a.z == b.z; };
    for (const auto& [index, after] : aAfter) {
        const auto aOld = aBefore.find(index);
        const std::vector<Voxel>& a0 = aOld == aBefore.end() ? zeros : aOld->second;
        bool touched = aOld == aBefore.end();
        for (int i = 0; i < bv::kBlockVoxels && !touched; ++i)
            touched = !same(after[size_t(i)], a0[size_t(i)]);
        if (!touched)
            continue; // a block of the plane the dual frame did not reach
        const auto found = bAfter.find(index);
        ASSERT_NE(found, bAfter.end()) << "block missing in the second mapper";
        const auto bOld = bBefore.find(index);
        const std::vector<Voxel>& b0 = bOld == bBefore.end() ? zeros : bOld->second;
        for (int i = 0; i < bv::kBlockVoxels; ++i) {
            const Voxel& a1 = after[size_t(i)];
            const Voxel& b1 = found->second[size_t(i)];
            ASSERT_EQ(b1.x - b0[size_t(i)].x, a1.x - a0[size_t(i)].x);
            ASSERT_EQ(b1.y - b0[size_t(i)].y, a1.y - a0[size_t(i)].y);
            ASSERT_EQ(b1.z - b0[size_t(i)].z, a1.z - a0[size_t(i)].z);
            changed += a1.y != a0[size_t(i)].y;
        }
    }
    // And the second mapper changed nowhere else.
    for (const auto& [index, after] : bAfter) {
        if (aAfter.count(index))
            continue;
        const auto bOld = bBefore.find(index);
        ASSERT_NE(bOld, bBefore.end());
        for (int i = 0; i < bv::kBlockVoxels; ++i)
            ASSERT_TRUE(same(after[size_t(i)], bOld->second[size_t(i)]));
    }
    EXPECT_GT(changed, 1000);

    // A mapper of the other voxel kind is no second mapper: only this one changes.
    using Other = std::conditional_t<std::is_same_v<Voxel, BVVector3<short>>, BVVector3<int>, BVVector3<short>>;
    kvmaptest::MapperFixture<Other> other(facadeMapperOptions(1 - kind), facadeTsdfOptions(1 - kind));
    const size_t blocksBefore = a.mapper.blockCount();
    a.mapper.integrateDepthFrameDual(planeFrame, poses[7], false, &other.mapper, false, false);
    EXPECT_EQ(other.mapper.blockCount(), 0u);
    EXPECT_EQ(other.mapper.integratedFrameCount(), 0);
    EXPECT_EQ(a.mapper.integratedFrameCount(), 3);
    EXPECT_GT(a.mapper.blockCount(), blocksBefore);
}

} // namespace

TEST(TsdfFusion, DualIntegrationChangesBothMappersByTheSameAmounts)
{
    {
        SCOPED_TRACE("16-bit");
        checkDualIntegration<BVVector3<short>>(0);
    }
    {
        SCOPED_TRACE("32-bit");
        checkDualIntegration<BVVector3<int>>(1);
    }
}

TEST(TsdfFusion, ModelDepthFromTheSceneAddsBlocksWhereItDisagrees)
{
    kvgltest::OffscreenGL gl(8, 8);
    bv::MeshRendererVboGLES2 sceneRenderer;
    if (!gl.ready() || !sceneRenderer.initialize(gl.context()))
        GTEST_SKIP() << "no OpenGL on this machine";
    // The model: a wall at z = 2 m for x ≥ −0.3 and y < 0 (the upper half of the view).
    constexpr float kWallX = -0.3f, kWallZ = 2.0f;
    bv::BigMesh wall;
    const int32_t base = 0;
    wall.vertices = {{kWallX, -10, kWallZ}, {10, -10, kWallZ}, {10, 0, kWallZ}, {kWallX, 0, kWallZ}};
    wall.normals.assign(4, {0, 0, -1});
    wall.faces = {{base, base + 1, base + 2}, {base, base + 2, base + 3}};
    sceneRenderer.uploadMesh(wall, bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kTriangles |
                                       bv::GLMeshBuffers::kNormals);

    // Measured: 1 m in columns 0-99, 2 m (where the model agrees) in 100-129, nothing beyond.
    std::vector<float> mm(size_t(kCamera.width * kCamera.height));
    for (int32_t y = 0; y < kCamera.height; ++y)
        for (int32_t x = 0; x < kCamera.width; ++x)
            mm[size_t(y * kCamera.width + x)] = x < 100 ? 1000.0f : x < 130 ? 2000.0f : 0.0f;
    const Pose3f pose = Pose3f::fromTranslation(0.1f, 0.0f, 0.0f);
    DepthFrameData frame;
    kvmaptest::makeDepthFrame(frame, kvmaptest::intrinsicsOf(kCamera), mm, 1.0);

    // The world x of column c on the wall plane.
    auto wallX = [&](float c) { return (c + 0.5f - kCamera.cx) / kCamera.fx * kWallZ + 0.1f; };
    // The lowest block x among blocks at the wall's depth.
    auto lowestWallBlockX = [](const bv::TsdfMapper16& mapper) {
        int lowest = 1 << 30;
        for (const auto& block : mapper.blockList())
            if (block.index.z >= 45)
                lowest = std::min(lowest, block.index.x);
        return lowest;
    };
    auto blockXOf = [](float x) { return int(std::floor((std::floor(x / 0.01f) - 2) / 4)); };

    struct Case {
        bool hasModel;
        float firstWallColumn; // first column whose points lie on the wall
    };
    // The model begins at the column where x = −0.3 at 2 m; without it only the measured 2 m do.
    const float modelColumn = (kWallX - 0.1f) / kWallZ * kCamera.fx + kCamera.cx;
    for (const Case c : {Case{true, std::ceil(modelColumn)}, Case{false, 100.0f}}) {
        SCOPED_TRACE(c.hasModel ? "with model" : "without model");
        SharedMapMesh sceneMesh;
        sceneMesh.hasModel = c.hasModel;
        bv::TsdfMapper16 mapper(nullptr, &sceneMesh, &sceneRenderer, facadeMapperOptions(0), facadeTsdfOptions(0));
        mapper.integrateDepthFrame(frame, pose, false);
        EXPECT_EQ(bv::currentGLContext(), gl.context());

        const std::vector<float>& model = mapper.lastModelDepth();
        if (c.hasModel) {
            // The rendered depth against a CPU ray-cast of the wall, away from its outline.
            ASSERT_EQ(model.size(), mm.size());
            int checked = 0;
            for (int32_t y = 0; y < kCamera.height; ++y)
                for (int32_t x = 0; x < kCamera.width; ++x) {
                    const bool onWall = wallX(float(x)) >= kWallX && y + 0.5f < kCamera.cy;
                    if (std::fabs(float(x) - modelColumn) < 1.5f || std::fabs(y + 0.5f - kCamera.cy) < 1.5f)
                        continue;
                    const float got = model[size_t(y * kCamera.width + x)];
                    if (onWall)
                        EXPECT_NEAR(got, kWallZ, 0.001f) << x << "," << y;
                    else
                        EXPECT_TRUE(std::isnan(got)) << x << "," << y;
                    ++checked;
                }
            EXPECT_GT(checked, 15000);
        } else {
            EXPECT_TRUE(model.empty());
        }
        EXPECT_NEAR(lowestWallBlockX(mapper), blockXOf(wallX(c.firstWallColumn)), 1);
        // No model point lies in the rows below the wall's edge, where the model is empty.
        for (const auto& block : mapper.blockList()) {
            if (block.index.z >= 45 && block.index.x < blockXOf(wallX(100.0f)) - 1) {
                EXPECT_LE(block.index.y, 0);
            }
        }
    }
}

// A mapper that drops its frame buffers (and the GL context of its model depth renders) between
// frames makes them again for the next frame and fuses exactly what a mapper that kept them does:
// the same model depth, the same voxels, the same mesh.
TEST(TsdfFusion, DroppingTheFrameBuffersBetweenFramesChangesNoVoxel)
{
    kvgltest::OffscreenGL gl(8, 8);
    bv::MeshRendererVboGLES2 sceneRenderer;
    if (!gl.ready() || !sceneRenderer.initialize(gl.context()))
        GTEST_SKIP() << "no OpenGL on this machine";
    // The model: a wall at z = 2 m over the upper half of the view, so that model points count.
    bv::BigMesh wall;
    wall.vertices = {{-0.3f, -10, 2}, {10, -10, 2}, {10, 0, 2}, {-0.3f, 0, 2}};
    wall.normals.assign(4, {0, 0, -1});
    wall.faces = {{0, 1, 2}, {0, 2, 3}};
    sceneRenderer.uploadMesh(wall, bv::GLMeshBuffers::kPositions | bv::GLMeshBuffers::kTriangles |
                                       bv::GLMeshBuffers::kNormals);
    std::vector<float> mm(size_t(kCamera.width * kCamera.height));
    for (int32_t y = 0; y < kCamera.height; ++y)
        for (int32_t x = 0; x < kCamera.width; ++x)
            mm[size_t(y * kCamera.width + x)] = x < 100 ? 1000.0f + 2.0f * float(y) : x < 130 ? 2000.0f : 0.0f;
    DepthFrameData frame;
    kvmaptest::makeDepthFrame(frame, kvmaptest::intrinsicsOf(kCamera), mm, 1.0);

    SharedMapMesh keptMesh, droppedMesh;
    keptMesh.hasModel = droppedMesh.hasModel = true;
    bv::TsdfMapper16 kept(nullptr, &keptMesh, &sceneRenderer, facadeMapperOptions(0), facadeTsdfOptions(0));
    bv::TsdfMapper16 dropped(nullptr, &droppedMesh, &sceneRenderer, facadeMapperOptions(0), facadeTsdfOptions(0));
    const Pose3f poses[] = {Pose3f::fromTranslation(0.1f, 0.0f, 0.0f), Pose3f::fromTranslation(0.05f, 0.02f, 0.1f),
                            Pose3f::fromTranslation(-0.04f, 0.0f, 0.2f)};
    for (size_t i = 0; i < std::size(poses); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        kept.integrateDepthFrame(frame, poses[i], false);
        dropped.integrateDepthFrame(frame, poses[i], false);
        ASSERT_TRUE(dropped.hasOwnGLContext());
        // The model depth of this frame, rendered through a context made again after every drop.
        const std::vector<float>& a = kept.lastModelDepth();
        const std::vector<float>& b = dropped.lastModelDepth();
        ASSERT_EQ(b.size(), mm.size());
        ASSERT_EQ(a.size(), b.size());
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
        dropped.releaseFrameBuffers();
        EXPECT_FALSE(dropped.hasOwnGLContext());
        EXPECT_TRUE(dropped.lastModelDepth().empty());
        EXPECT_TRUE(kept.hasOwnGLContext());
    }

    ASSERT_EQ(kept.blockList().size(), dropped.blockList().size());
    ASSERT_GT(kept.blockList().size(), 100u);
    size_t differing = 0;
    for (size_t i = 0; i < kept.blockList().size(); ++i) {
        const auto& k = kept.blockList()[i];
        const auto& d = dropped.blockList()[i];
        differing += !(k.index.x == d.index.x && k.index.y == d.index.y && k.index.z == d.index.z) ||
                     std::memcmp(k.voxels.get(), d.voxels.get(), sizeof(k.voxels[0]) * bv::kBlockVoxels) != 0;
    }
    EXPECT_EQ(differing, 0u);
    // The block meshes stay through a drop: assembled after one, the mesh is the kept mapper's.
    bv::BigMesh keptSurface, droppedSurface;
    for (auto* m : {&kept, &dropped})
        m->remeshBlocks(true);
    dropped.releaseFrameBuffers();
    kept.buildMesh(keptSurface, nullptr);
    dropped.buildMesh(droppedSurface, nullptr);
    ASSERT_GT(keptSurface.vertices.size(), 100u);
    ASSERT_EQ(keptSurface.vertices.size(), droppedSurface.vertices.size());
    ASSERT_EQ(keptSurface.faces.size(), droppedSurface.faces.size());
    EXPECT_EQ(std::memcmp(keptSurface.vertices.data(), droppedSurface.vertices.data(),
                          keptSurface.vertices.size() * sizeof(keptSurface.vertices[0])),
              0);
}
