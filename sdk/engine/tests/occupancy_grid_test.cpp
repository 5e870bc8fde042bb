// The occupancy grid: building it from a mesh, its PGM and JSON files, its colours and the
// camera and path drawn over it into a colour frame.

#include "engine/occupancy/OccupancyGridData.h"

#include "frames/color/ColorFrameThat.h"
#include "frames/images/CameraImage.h"
#include "frames/mesh/BigMesh.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

std::string tempBase(const std::string& name)
{
    const char* root = std::getenv("MARAVEL_TEST_TMP");
    return std::string(root ? root : "/tmp") + "/occupancy_" + std::to_string(getpid()) + "_" + name;
}

std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool fileExists(const std::string& path) { return std::ifstream(path).good(); }

bv::BigMesh meshOf(const std::vector<BVVector3<float>>& points)
{
    bv::BigMesh mesh;
    mesh.vertices = points;
    return mesh;
}

bv::OccupancyGridData bandGrid(float minHeight, float maxHeight, float cell = 0.1f)
{
    bv::OccupancyGridData grid;
    grid.metersPerPixel = cell;
    grid.minHeightOfInterest = minHeight;
    grid.maxHeightOfInterest = maxHeight;
    return grid;
}

// A built grid of the given cells, column 0 and row 0 centred on (0.05, 0.05), 0.1 m cells.
std::shared_ptr<bv::OccupancyGridData> gridOfCells(int32_t width, int32_t height, const std::vector<uint8_t>& cells)
{
    auto grid = std::make_shared<bv::OccupancyGridData>(bandGrid(0.2f, 1.8f));
    grid->originX = grid->originZ = 0.05f;
    grid->timestamp = 1.0f;
    grid->width = width;
    grid->height = height;
    grid->stride = width;
    grid->cells = cells.empty() ? std::vector<uint8_t>(size_t(width * height), 0) : cells;
    return grid;
}

// The luma of the frame, row by row.
std::vector<uint8_t> lumaOf(const KV::ColorFrame& frame)
{
    return std::vector<uint8_t>(frame.yData(), frame.yData() + frame.ySize());
}

// Lumas as rows of letters: each the colour whose BT.601 luma it is within one unit of (the
// block path of the conversion rounds differently from the pixel path), '?' for none.
std::string picture(const std::vector<uint8_t>& luma, int width)
{
    struct Named {
        int luma;
        char name;
    };
    // (77 R + 150 G + 29 B) / 256.
    const Named colours[] = {{0, '.'}, {76, 'r'}, {149, 'g'}, {226, 'y'}, {100, 'o'}};
    std::string text;
    for (size_t i = 0; i < luma.size(); ++i) {
        char name = '?';
        for (const Named& c : colours)
            if (std::abs(int(luma[i]) - c.luma) <= 1)
                name = c.name;
        text += name;
        if (int(i % size_t(width)) == width - 1)
            text += '\n';
    }
    return text;
}

} // namespace

TEST(OccupancyGrid, BuildsCellsFromTheMeshInTheWorld)
{
    const KV::OccupancyGrid empty;
    EXPECT_FALSE(empty.isValid());
    EXPECT_EQ(empty.size(), 0);

    // 1.0 m in x, 0.5 m in z; the pose moves the mesh by +2 in x.
    bv::OccupancyGridData grid = bandGrid(0.2f, 1.8f);
    const Pose3f shift = Pose3f::fromTranslation(2.0f, 0.0f, 0.0f);
    buildOccupancyGridFromMesh(meshOf({{-0.5f, 1.0f, 0.0f}, {0.5f, 1.0f, 0.5f}, {-0.45f, 0.1f, 0.02f},
                                       {-0.25f, 0.1f, 0.02f}, {-0.25f, 2.5f, 0.02f}, {-0.05f, 2.5f, 0.22f}}),
                               shift, grid);
    ASSERT_EQ(grid.width, 10);
    ASSERT_EQ(grid.height, 5);
    EXPECT_EQ(grid.stride, 10);
    EXPECT_FLOAT_EQ(grid.originX, 1.5f + 0.05f);
    EXPECT_FLOAT_EQ(grid.originZ, 0.05f);
    EXPECT_FLOAT_EQ(grid.minHeightOfInterest, 0.2f);
    EXPECT_FLOAT_EQ(grid.maxHeightOfInterest, 1.8f);
    EXPECT_TRUE(grid.isValid());
    auto at = [&](int x, int y) { return int(grid.cells[size_t(y * 10 + x)]); };
    EXPECT_EQ(at(0, 0), 3); // y = 1.0 (3) and y = 0.1 (2) in one cell
    EXPECT_EQ(at(2, 0), 3);     // y = 0.1 and y = 2.5: both bits
    EXPECT_EQ(at(4, 2), 1);     // y = 2.5 only
    EXPECT_EQ(at(5, 2), 0);
    // The far corner (column 10, row 5) is dropped: no cell holds y = 1.0 there.
    EXPECT_EQ(at(9, 4), 0);

    // Only y = 0.1 → 2; an inverted band sets bit 4 between its bounds.
    bv::OccupancyGridData low = bandGrid(0.2f, 1.8f);
    buildOccupancyGridFromMesh(meshOf({{0, 0.1f, 0}, {0.3f, 0.1f, 0.3f}}), Pose3f::identity(), low);
    EXPECT_EQ(low.cells[0], 2);
    bv::OccupancyGridData inverted = bandGrid(1.8f, 0.2f);
    buildOccupancyGridFromMesh(meshOf({{0, 1.0f, 0}, {0.3f, 0.1f, 0.3f}}), Pose3f::identity(), inverted);
    EXPECT_EQ(inverted.cells[0], 4);

    // An extent below one cell in x or z changes nothing, not even the floats.
    bv::OccupancyGridData before = grid;
    buildOccupancyGridFromMesh(meshOf({{0, 1, 0}, {0.05f, 1, 3}}), Pose3f::identity(), grid);
    EXPECT_EQ(grid.cells, before.cells);
    EXPECT_EQ(grid.width, 10);
    EXPECT_EQ(grid.timestamp, before.timestamp);
    buildOccupancyGridFromMesh(bv::BigMesh(), Pose3f::identity(), grid);
    EXPECT_EQ(grid.cells, before.cells);

    // The public copy is deep.
    KV::OccupancyGrid shared(new KV::OccupancyGrid::That(std::make_shared<bv::OccupancyGridData>(grid)));
    const KV::OccupancyGrid copy(shared);
    shared.that()->grid->cells[0] = 0;
    EXPECT_EQ(copy(0, 0), 3);
    EXPECT_EQ(copy.width(), 10);
    EXPECT_EQ(copy.size(), 50);
    EXPECT_FLOAT_EQ(copy.originX(), 1.55f);
    EXPECT_TRUE(copy.isValid());
}

TEST(OccupancyGrid, ExportsAPlainPgmAndItsMetadata)
{
    const auto grid = gridOfCells(2, 1, {3, 0});
    grid->originX = 0.1f;
    grid->originZ = -2.0f;
    grid->metersPerPixel = 0.05f;
    grid->timestamp = NAN;
    const std::string image = tempBase("image"), metadata = tempBase("metadata");
    ASSERT_TRUE(bv::exportOccupancyGrid(image, metadata, *grid));
    EXPECT_EQ(fileText(image + ".pgm"), "P2\n2 1\n255\n3 0 \n");
    EXPECT_EQ(fileText(metadata + ".json"),
              "{\"MaxHeightOfInterest\": 1.7999999523162842, \"MetersPerPixel\": 0.05000000074505806, "
              "\"MinHeightOfInterest\": 0.20000000298023224, \"OriginX\": 0.10000000149011612, "
              "\"OriginZ\": -2, \"Timestamp\": null}");
    std::remove((image + ".pgm").c_str());
    std::remove((metadata + ".json").c_str());

    // The metadata cannot be opened: false, no image either.
    const std::string missing = tempBase("no_such_folder") + "/grid";
    EXPECT_FALSE(bv::exportOccupancyGrid(image, missing, *grid));
    EXPECT_FALSE(fileExists(image + ".pgm"));
    // The image cannot be written: false, the metadata file left empty.
    EXPECT_FALSE(bv::exportOccupancyGrid(missing, metadata, *grid));
    EXPECT_TRUE(fileExists(metadata + ".json"));
    EXPECT_EQ(fileText(metadata + ".json"), "");
    std::remove((metadata + ".json").c_str());
}

TEST(OccupancyGrid, ColoursEachCombinationOfBits)
{
    struct Case {
        uint8_t cell;
        uint8_t r, g, b;
    };
    const Case cases[] = {
        {7, 255, 255, 0}, {3, 255, 0, 0}, {5, 255, 255, 255}, {0, 0, 0, 0},
        {1, 100, 100, 100}, {2, 0, 0, 255}, {6, 0, 0, 255}, {4, 0, 255, 0},
    };
    std::vector<uint8_t> cells;
    for (const Case& c : cases)
        cells.push_back(c.cell);
    const auto grid = gridOfCells(4, 2, cells);
    CameraImage image;
    bv::renderOccupancyColors(*grid, image);
    ASSERT_EQ(image.width, 4);
    ASSERT_EQ(image.height, 2);
    ASSERT_EQ(image.stride, 16);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(int(cases[i].cell));
        const uint8_t* p = image.pixels.data() + i * 4;
        EXPECT_EQ(p[0], cases[i].r);
        EXPECT_EQ(p[1], cases[i].g);
        EXPECT_EQ(p[2], cases[i].b);
        EXPECT_EQ(p[3], 1);
    }
}

TEST(OccupancyGrid, DrawsTheCameraAndThePathIntoTheColourFrame)
{
    // BT.601 luma (77 R + 150 G + 29 B) / 256 of the colours drawn.
    constexpr uint8_t kRed = 76, kGreen = 149, kYellow = 226, kBlack = 0, kGrey = 100;
    EXPECT_EQ(picture({kRed, kGreen, kYellow, kBlack, kGrey, 50}, 6), "rgy.o?\n");
    const KV::OccupancyGrid grid(new KV::OccupancyGrid::That(gridOfCells(20, 20, {})));
    KV::Matrix4 camera; // identity rotation at the centre of cell (5, 5)
    camera.m[12] = 0.57f;
    camera.m[14] = 0.57f;
    KV::ColorFrame frame;
    grid.toColorFrameWithNavigationDataOverlayed(&frame, {}, camera);
    ASSERT_TRUE(frame.isValid());
    ASSERT_EQ(frame.width(), 20);
    ASSERT_EQ(frame.height(), 20);
    std::vector<uint8_t> expected(400, kBlack);
    for (int i = 1; i <= 10; ++i)
        expected[size_t(6 * 20 + 5 + i)] = kRed; // (i, 0, 1): column 5 + i, row 6
    for (int j = 1; j <= 10; ++j)
        expected[size_t((5 + j) * 20 + 6)] = kGreen; // (1, 0, j), drawn second
    EXPECT_EQ(picture(lumaOf(frame), 20), picture(expected, 20));

    // A single path point draws nothing; the camera off the grid draws nothing either.
    camera.m[12] = -50.0f;
    grid.toColorFrameWithNavigationDataOverlayed(&frame, {{0.55f, 0.55f}}, camera);
    EXPECT_EQ(picture(lumaOf(frame), 20), picture(std::vector<uint8_t>(400, kBlack), 20));

    // A path leaving the grid far to the right: only its cells inside the grid are painted
    // (rows 4 and 5, half a cell on either side of row 5), nothing past the image.
    grid.toColorFrameWithNavigationDataOverlayed(&frame, {{0.57f, 0.57f}, {100.57f, 0.57f}, {100.57f, -80.0f}}, camera);
    expected.assign(400, kBlack);
    for (int x = 5; x < 20; ++x)
        expected[size_t(4 * 20 + x)] = expected[size_t(5 * 20 + x)] = kYellow;
    EXPECT_EQ(picture(lumaOf(frame), 20), picture(expected, 20));

    // The frame takes the grid's own size and colours.
    const KV::OccupancyGrid small(new KV::OccupancyGrid::That(gridOfCells(4, 2, {1, 1, 1, 1, 1, 1, 1, 1})));
    small.toColorFrameWithNavigationDataOverlayed(&frame, {}, camera);
    EXPECT_EQ(frame.width(), 4);
    EXPECT_EQ(picture(lumaOf(frame), 4), "oooo\noooo\n");

    // A grid never built, or one whose cells are shorter than its size, draws an empty frame.
    KV::OccupancyGrid().toColorFrameWithNavigationDataOverlayed(&frame, {{0, 0}, {1, 1}}, camera);
    EXPECT_FALSE(frame.isValid());
    auto torn = gridOfCells(4, 2, {1, 1, 1});
    const KV::OccupancyGrid tornGrid(new KV::OccupancyGrid::That(torn));
    tornGrid.toColorFrameWithNavigationDataOverlayed(&frame, {{0, 0}, {1, 1}}, camera);
    EXPECT_FALSE(frame.isValid());
    EXPECT_FALSE(bv::exportOccupancyGrid(tempBase("torn"), tempBase("torn_metadata"), *torn));
    EXPECT_FALSE(fileExists(tempBase("torn_metadata") + ".json"));
}
