// Floor levelling and the minimum-area heading of a mesh (y points down: the floor faces -y).

#include "frames/mesh/BigMesh.h"
#include "frames/mesh/FloorEstimation.h"

#include "base/geometry/Rotations.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

namespace {

using bv::BigMesh;
using P3 = BigMesh::Point3;

constexpr float kDegree = float(M_PI) / 180.0f;

// A square grid of cells × cells quads at height y over [x0, x0 + size] × [z0, z0 + size],
// facing up (-y); its own connected piece.
void addLevelGrid(BigMesh& mesh, float y, float x0, float z0, float size, int cells)
{
    const int32_t base = mesh.vertexCount();
    const float step = size / float(cells);
    for (int i = 0; i <= cells; ++i)
        for (int k = 0; k <= cells; ++k)
            mesh.vertices.push_back({x0 + step * float(i), y, z0 + step * float(k)});
    const auto at = [&](int i, int k) { return base + i * (cells + 1) + k; };
    for (int i = 0; i < cells; ++i)
        for (int k = 0; k < cells; ++k) {
            mesh.faces.push_back({at(i, k), at(i + 1, k), at(i, k + 1)});
            mesh.faces.push_back({at(i + 1, k), at(i + 1, k + 1), at(i, k + 1)});
        }
}

Pose3f rotationPose(const BVVector3<float>& axis, float radians, const BVVector3<float>& t = {0, 0, 0})
{
    return Pose3f::fromRotationAndTranslation(
        rotationMatrixFromQuaternion3f(quaternionFromAngleAxis(radians, axis)), t);
}

TEST(FloorEstimation, HistogramBinAndChoiceAsOneTable)
{
    struct Layer {
        float y, size;
    };
    struct Case {
        const char* what;
        std::vector<Layer> layers;
        int32_t expectBest;
        int32_t expectChosen;
    } cases[] = {
        {"flat at 1.03", {{1.03f, 2.0f}}, 30, 30},
        // The lower layer (larger y) has more than half the upper's area two bins below it.
        {"floor under a table", {{0.55f, 2.0f}, {0.75f, 1.5f}}, 25, 27},
        {"lower layer too small", {{0.55f, 2.0f}, {0.75f, 1.2f}}, 25, 25},
        {"lower layer only one bin away", {{0.55f, 2.0f}, {0.65f, 1.5f}}, 25, 25},
        {"outside the covered heights", {{2.5f, 2.0f}}, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BigMesh mesh;
        for (const Layer& layer : c.layers)
            addLevelGrid(mesh, layer.y, 0, 0, layer.size, 10);
        const bv::FloorHistogram h = bv::floorHeightHistogram(mesh);
        EXPECT_EQ(h.bestBin, c.expectBest);
        EXPECT_EQ(bv::chooseFloorBin(h), c.expectChosen);
        float largest = -FLT_MAX;
        for (const Layer& layer : c.layers)
            largest = std::max(largest, layer.y);
        EXPECT_FLOAT_EQ(h.maxY, largest);
        if (c.expectBest == 30) {
            // Each triangle adds |n| = twice its area: 2 × 4 m² in bin 30 only.
            EXPECT_NEAR(h.area[30], 8.0f, 1e-3f);
            float others = 0;
            for (int b = 0; b < bv::FloorHistogram::kBins; ++b)
                others += b == 30 ? 0.0f : h.area[size_t(b)];
            EXPECT_EQ(others, 0.0f);
        }
    }
}

TEST(FloorEstimation, FloorPoseAsOneTable)
{
    const float tilt = 10.0f * kDegree;
    struct Case {
        const char* what;
        BigMesh mesh;
        // The height the floor pose must bring to 0: of every vertex, or of the lowest.
        bool wholeMeshLevel;
    };
    std::vector<Case> cases;
    {
        Case c{"flat at 1.03", {}, true};
        addLevelGrid(c.mesh, 1.03f, -1, -1, 2, 10);
        cases.push_back(std::move(c));
    }
    {
        // Tilted by 10 degrees about z: too steep for a floor, so the lowest point is used.
        Case c{"tilted 10 degrees", {}, false};
        addLevelGrid(c.mesh, 0.0f, -1, -1, 2, 10);
        c.mesh.transform(rotationPose({0, 0, 1}, tilt, {0, 1.0f, 0}));
        cases.push_back(std::move(c));
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pose3f floorFromMesh;
        ASSERT_TRUE(c.mesh.estimateFloorPose(Pose3f::identity(), floorFromMesh));
        BigMesh levelled = c.mesh;
        levelled.transform(floorFromMesh);
        float maxY = -FLT_MAX, minY = FLT_MAX;
        for (const P3& p : levelled.vertices) {
            maxY = std::max(maxY, p.y);
            minY = std::min(minY, p.y);
        }
        EXPECT_NEAR(maxY, 0.0f, 1e-4f);
        if (c.wholeMeshLevel)
            EXPECT_NEAR(minY, 0.0f, 1e-4f);
        else
            EXPECT_LT(minY, -0.1f);
    }
}

TEST(FloorEstimation, WallAtNegativeHeightLevelsOnItsLowestPoint)
{
    // A vertical wall spanning y = -1.5 .. -0.5: no upward triangle. The fallback plane lies at
    // the lowest point (largest y), -0.5, not at 0.
    BigMesh wall;
    const int cells = 10;
    for (int i = 0; i <= cells; ++i)
        for (int k = 0; k <= cells; ++k)
            wall.vertices.push_back({-1.0f + 0.2f * float(i), -1.5f + 0.1f * float(k), 0.0f});
    for (int i = 0; i < cells; ++i)
        for (int k = 0; k < cells; ++k) {
            const int32_t a = i * (cells + 1) + k;
            wall.faces.push_back({a, a + cells + 1, a + 1});
            wall.faces.push_back({a + cells + 1, a + cells + 2, a + 1});
        }
    const bv::FloorHistogram h = bv::floorHeightHistogram(wall);
    EXPECT_EQ(h.bestBin, -1);
    EXPECT_FLOAT_EQ(h.maxY, -0.5f);
    Pose3f floorFromMesh;
    ASSERT_TRUE(wall.estimateFloorPose(Pose3f::identity(), floorFromMesh));
    BigMesh levelled = wall;
    levelled.transform(floorFromMesh);
    float maxY = -FLT_MAX;
    for (const P3& p : levelled.vertices)
        maxY = std::max(maxY, p.y);
    EXPECT_NEAR(maxY, 0.0f, 1e-5f);
}

TEST(FloorEstimation, TooFewVertices)
{
    BigMesh mesh;
    mesh.vertices = {{0, 0, 0}, {1, 0, 0}};
    Pose3f pose = Pose3f::identity();
    EXPECT_FALSE(mesh.estimateFloorPose(Pose3f::identity(), pose));
}

TEST(FloorEstimation, RoomUnderAKnownPoseComesBackLevel)
{
    // A room in floor coordinates: a 4 m floor at y = 0, a table top 0.8 m above it and two walls.
    BigMesh room;
    addLevelGrid(room, 0.0f, -2, -2, 4, 20);
    addLevelGrid(room, -0.8f, -0.5f, -0.5f, 1, 10);
    {
        BigMesh wall;
        addLevelGrid(wall, 0.0f, -2, -2, 4, 10);
        BigMesh second = wall;
        wall.transform(rotationPose({1, 0, 0}, 90.0f * kDegree, {0, -2, 2}));
        second.transform(rotationPose({0, 0, 1}, 90.0f * kDegree, {2, -2, 0}));
        room.append(wall);
        room.append(second);
    }
    // The mesh as a scanner saw it, and a gravity estimate 2 degrees off.
    const Pose3f floorFromMeshTrue =
        rotationPose({0.2f, 1.0f, -0.1f}, 35.0f * kDegree, {0.3f, -0.4f, 1.1f});
    BigMesh scanned = room;
    scanned.transform(floorFromMeshTrue.inversed());
    scanned.computeVertexNormals();
    const Pose3f gravity = rotationPose({1, 0, 0.3f}, 2.0f * kDegree) * floorFromMeshTrue;

    Pose3f floorFromMesh;
    ASSERT_TRUE(scanned.estimateFloorPose(gravity, floorFromMesh));
    BigMesh levelled = scanned;
    levelled.transform(floorFromMesh);
    const size_t floorVertices = 21 * 21;
    for (size_t v = 0; v < floorVertices; ++v)
        ASSERT_NEAR(levelled.vertices[v].y, 0.0f, 2e-3f) << v;
    for (size_t v = floorVertices; v < floorVertices + 121; ++v)
        ASSERT_NEAR(levelled.vertices[v].y, -0.8f, 2e-3f) << v;
}

TEST(MinimumAreaYaw, TurnsARotatedBoxAxisAligned)
{
    for (const float degrees : {0.0f, 30.0f, 63.3f, 137.0f}) {
        SCOPED_TRACE(degrees);
        BigMesh box;
        box.addBox({0.5f, 0, -0.2f}, {4, 1, 2}, {1, 1, 1});
        box.transform(rotationPose({0, 1, 0}, degrees * kDegree));
        float angle = -1;
        const Pose3f yaw = box.minimumAreaYawRotation(&angle);
        EXPECT_GE(angle, -2.0f);
        EXPECT_LE(angle, 182.0f);
        box.transform(yaw);
        float minX = FLT_MAX, maxX = -FLT_MAX, minZ = FLT_MAX, maxZ = -FLT_MAX;
        for (const P3& p : box.vertices) {
            minX = std::min(minX, p.x);
            maxX = std::max(maxX, p.x);
            minZ = std::min(minZ, p.z);
            maxZ = std::max(maxZ, p.z);
        }
        // Within 0.05 degrees of axis-aligned: the footprint is the box's 4 × 2.
        EXPECT_NEAR((maxX - minX) * (maxZ - minZ), 8.0f, 0.01f);
    }
    BigMesh empty;
    float angle = -1;
    const Pose3f identity = empty.minimumAreaYawRotation(&angle);
    EXPECT_EQ(angle, 0.0f);
    EXPECT_EQ(identity.m[0], 1.0f);
}

} // namespace
