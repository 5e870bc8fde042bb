// The occupancy grid of the mesh that the dense mapper makes of the recorded slow TUM stretch,
// played from its BVR recording by the capture session, at its ground-truth poses: its PGM read
// back by a reader of its own, its cells counted again from the vertices of the PLY written beside
// it, and the true path drawn over it. Skipped when the shared data are absent.

#include "engine/occupancy/OccupancyGridData.h"
#include "frames/mesh/BigMesh.h"
#include "render/scene/SceneAccess.h"
#include "render/scene/SharedMapMesh.h"

#include "PlayedStretch.h"
#include "StretchMapping.h"

#include <KV/Scene.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <unistd.h>

namespace {

// A plain PGM: "P2", width and height, the largest value, then the values.
bool readPlainPgm(const std::string& path, int& width, int& height, std::vector<int>& values)
{
    std::ifstream in(path);
    std::string magic;
    int maxValue = 0;
    if (!(in >> magic >> width >> height >> maxValue) || magic != "P2" || width <= 0 || height <= 0)
        return false;
    values.resize(size_t(width) * size_t(height));
    for (int& v : values)
        if (!(in >> v) || v < 0 || v > maxValue)
            return false;
    std::string rest;
    return !(in >> rest);
}

} // namespace

TEST(OccupancyGridOnRecordedData, TheMappedDeskBecomesAGridItsVerticesAccountFor)
{
    kvtest::TumStretch stretch;
    if (!stretch.open(kvtest::TumStretch::slowStretchPath()) || !stretch.hasGroundTruth())
        GTEST_SKIP() << "the TUM stretch is not in " << kvtest::TumStretch::slowStretchPath();
    // The world moved so that the desk ahead of the first camera lies at the origin (the mapper's
    // volume is unbounded).
    const enginetest::PlayedStretch played =
        enginetest::playAtTruePoses(stretch, tumplayback::scratchPath("occupancy_grid.bvr"), 0, 0.0f);
    ASSERT_EQ(played.depth.size(), stretch.size());
    auto scene = std::make_shared<KV::Scene>(nullptr);
    KV::DenseMapper mapper(scene, enginetest::centimetreMapperOptions());
    std::vector<KV::Vector2<float>> path;
    for (size_t i = 0; i < played.depth.size(); ++i) {
        mapper.integrateDepthFrame(KV::DepthFrame(new KV::DepthFrame::That(played.depth[i])),
                                   bv::matrixOfPose(played.poses[i]));
        // Every frame fused: wait for the mapper rather than let the ring drop the oldest.
        mapper.that()->mapper->waitForQueue();
        path.push_back({played.poses[i].m[9], played.poses[i].m[11]});
    }
    const KV::Matrix4 lastPose = bv::matrixOfPose(played.poses.back());
    mapper.finalizeTriangleMesh();

    const char* rootVariable = std::getenv("MARAVEL_TEST_TMP");
    const std::string root = rootVariable ? rootVariable : "/tmp";
    const std::string base = root + "/occupancy_tum_" + std::to_string(::getpid());
    const auto mesh = bv::sceneMeshOf(*scene);
    auto grid = std::make_shared<bv::OccupancyGridData>();
    grid->metersPerPixel = 0.02f;
    {
        std::lock_guard<std::recursive_mutex> lock(mesh->lock);
        ASSERT_GT(mesh->vertices.size(), 1000u);
        // A band through the middle of the scene's heights.
        float low = std::numeric_limits<float>::infinity(), high = -low;
        for (const auto& v : mesh->vertices) {
            low = std::min(low, v.y);
            high = std::max(high, v.y);
        }
        grid->minHeightOfInterest = low + 0.3f * (high - low);
        grid->maxHeightOfInterest = low + 0.7f * (high - low);
        std::string error;
        ASSERT_TRUE(mesh->writePly(base + ".ply", true, &error)) << error;
        bv::buildOccupancyGridFromMesh(*mesh, Pose3f::identity(), *grid);
    }
    ASSERT_TRUE(grid->isValid());
    ASSERT_TRUE(bv::exportOccupancyGrid(base, base + "_metadata", *grid));

    int width = 0, height = 0;
    std::vector<int> cells;
    ASSERT_TRUE(readPlainPgm(base + ".pgm", width, height, cells));
    EXPECT_EQ(width, grid->width);
    EXPECT_EQ(height, grid->height);

    // The cells again from the written vertices: the bits of every vertex in its cell.
    bv::BigMesh written;
    std::string error;
    ASSERT_TRUE(written.loadPly(base + ".ply", &error)) << error;
    float minX = std::numeric_limits<float>::infinity(), minZ = minX, maxX = -minX, maxZ = -minX;
    for (const auto& v : written.vertices) {
        minX = std::min(minX, v.x);
        maxX = std::max(maxX, v.x);
        minZ = std::min(minZ, v.z);
        maxZ = std::max(maxZ, v.z);
    }
    const float cell = grid->metersPerPixel;
    const int columns = int((maxX - minX) / cell), rows = int((maxZ - minZ) / cell);
    ASSERT_EQ(columns, width);
    ASSERT_EQ(rows, height);
    std::vector<int> recount(size_t(columns) * size_t(rows), 0);
    for (const auto& v : written.vertices) {
        const int c = int(std::floor((v.x - minX) * (1.0f / cell)));
        const int r = int(std::floor((v.z - minZ) * (1.0f / cell)));
        if (c < 0 || r < 0 || c >= columns || r >= rows)
            continue;
        int bits = 0;
        if (v.y > grid->minHeightOfInterest)
            bits |= 1;
        if (v.y < grid->maxHeightOfInterest)
            bits |= 2;
        recount[size_t(r) * size_t(columns) + size_t(c)] |= bits;
    }
    std::array<int, 8> byValue{}, byRecount{};
    for (size_t i = 0; i < cells.size(); ++i) {
        ++byValue[size_t(cells[i] & 7)];
        ++byRecount[size_t(recount[i])];
    }
    EXPECT_EQ(byValue, byRecount);
    EXPECT_EQ(cells, recount);
    std::printf("TUM slow stretch (played): %zu vertices, grid %d x %d at 2 cm; cells 0/1/2/3: %d %d %d %d\n",
                written.vertices.size(), width, height, byValue[0], byValue[1], byValue[2], byValue[3]);
    EXPECT_GT(byValue[3], 0) << "vertices inside the band";

    // The true path and the last camera drawn over the grid.
    KV::OccupancyGrid publicGrid(new KV::OccupancyGrid::That(grid));
    KV::ColorFrame frame;
    publicGrid.toColorFrameWithNavigationDataOverlayed(&frame, path, lastPose);
    ASSERT_TRUE(frame.isValid());
    EXPECT_EQ(frame.width(), width);
    EXPECT_EQ(frame.height(), height);
    EXPECT_EQ(frame.ySize(), uint64_t(width) * uint64_t(height));

    for (const std::string& file : {base + ".ply", base + ".pgm", base + "_metadata.json"})
        std::remove(file.c_str());
}
