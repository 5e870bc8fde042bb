// The simplifier on a scan-sized surface: half a million triangles of a bumpy height field down to
// the scene export's 20,000. The result must be sound (no NaN vertex, no face turned over) and
// stay as close to the input as Open3D's quadric decimation of the same mesh does, measured by
// both results' Hausdorff distance to the input in the same run (Open3D, Debian's
// python3-open3d run by /usr/bin/python3, for comparison only; the comparison is skipped
// where it is not installed).

#include "xr/engine/MeshSimplifier.h"

#include "Open3DSimplification.h"
#include "SimplifierFixtures.h"

#include "frames/mesh/BigMesh.h"
#include "frames/mesh/MeshMath.h"
#include "kvtest/ScratchFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>

namespace {

using bv::BigMesh;

// 500 × 500 cells: 500,000 triangles over a 1 m square with bumps of a few centimetres (the
// steepest slope about 0.6, so every input normal points up).
constexpr int32_t kCells = 500;
constexpr float kAmplitude = 0.03f;
constexpr int32_t kTarget = 20000;
// How much farther from the input than Open3D's result ours may lie.
constexpr double kHausdorffRatioLimit = 1.5;

TEST(MeshSimplifierQuality, ScanSizedSurfaceStaysSoundAndAsCloseAsOpen3D)
{
    const BigMesh input = kvsimplify::heightFieldGrid(kCells, kCells, kAmplitude);
    ASSERT_EQ(input.faceCount(), 2 * kCells * kCells);
    BigMesh mesh = input;
    bv::MeshSimplifier().simplify(mesh, kTarget, true, [](float) { return 1.0f; });

    EXPECT_LE(mesh.faceCount(), kTarget);
    EXPECT_GE(mesh.faceCount(), kTarget - 1);
    int nanVertices = 0;
    for (const BigMesh::Point3& p : mesh.vertices)
        nanVertices += std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z);
    EXPECT_EQ(nanVertices, 0);
    int flipped = 0;
    for (const BigMesh::Face& f : mesh.faces) {
        ASSERT_TRUE(bv::meshmath::faceInRange(f, mesh.vertexCount()));
        const auto& p0 = mesh.vertices[size_t(f[0])];
        const auto n = bv::meshmath::cross(bv::meshmath::sub(mesh.vertices[size_t(f[1])], p0),
                                           bv::meshmath::sub(mesh.vertices[size_t(f[2])], p0));
        flipped += n.z <= 0.0f;
    }
    EXPECT_EQ(flipped, 0);
    // The kept border: the corners of the square are still there (up to rounding).
    int corners = 0;
    const auto near = [](float value, float to) { return std::abs(value - to) < 1e-4f; };
    for (const BigMesh::Point3& p : mesh.vertices)
        corners += (near(p.x, 0.0f) || near(p.x, 1.0f)) && (near(p.y, 0.0f) || near(p.y, 1.0f));
    EXPECT_EQ(corners, 4);

    kvtest::ScratchFolder folder("mesh_simplifier_quality");
    const std::string inputPath = (folder.path() / "input.ply").string();
    const std::string oursPath = (folder.path() / "ours.ply").string();
    ASSERT_TRUE(input.writePly(inputPath, true));
    ASSERT_TRUE(mesh.writePly(oursPath, true));
    std::map<std::string, double> figures =
        kvsimplify::runOpen3DSimplification({"compare", inputPath, oursPath, std::to_string(kTarget)});
    if (figures.count("open3d_hausdorff") == 0 || figures.count("ours_hausdorff") == 0)
        GTEST_SKIP() << "no Open3D figure (apt-get install -y python3-open3d)";
    std::printf("Hausdorff distance to the input at %d triangles: ours %.3g m, Open3D %.3g m (%.0f triangles)\n",
                mesh.faceCount(), figures["ours_hausdorff"], figures["open3d_hausdorff"], figures["open3d_faces"]);
    EXPECT_GT(figures["open3d_hausdorff"], 0.0);
    EXPECT_LE(figures["ours_hausdorff"], kHausdorffRatioLimit * figures["open3d_hausdorff"]);
}

} // namespace
