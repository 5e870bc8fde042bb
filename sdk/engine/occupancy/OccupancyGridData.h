#pragma once

// The occupancy grid of a scene mesh: building it, writing it as a plain PGM image with a JSON
// metadata file, and colouring its cells.

#include "base/geometry/Pose3.h"

#include <KV/OccupancyGrid.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CameraImage;

namespace bv {

class BigMesh;

// Cell bits.
constexpr uint8_t kAboveMinimumHeight = 1; // a vertex with y > minHeightOfInterest
constexpr uint8_t kBelowMaximumHeight = 2; // a vertex with y < maxHeightOfInterest
constexpr uint8_t kOutsideInvertedBand = 4; // y > max and y < min (a band with min > max)

struct OccupancyGridData {
    float originX = NAN; // world x of the centre of column 0
    float originZ = NAN; // world z of the centre of row 0
    float metersPerPixel = NAN;
    float timestamp = NAN; // monotonic clock, seconds, of the last build
    float minHeightOfInterest = NAN;
    float maxHeightOfInterest = NAN;
    std::vector<uint8_t> cells; // rows of stride bytes
    int32_t width = 0;
    int32_t height = 0;
    int64_t stride = 0;

    // None of the six floats is NaN.
    bool isValid() const;
};

struct GridCell {
    int32_t column;
    int32_t row;
};

// Fills grid from the mesh's vertices taken to the world by meshToWorld; the caller sets
// metersPerPixel and the band first. A mesh less than one cell across in x or z leaves the grid
// as it was.
void buildOccupancyGridFromMesh(const BigMesh& mesh, const Pose3f& meshToWorld, OccupancyGridData& grid);

// Writes imageBase + ".pgm" (plain PGM of the raw cell bits) and metadataBase + ".json" (origin,
// cell size, time and band). False when either file cannot be written; the metadata file is
// opened first, so a failing image leaves it empty. A grid whose cells do not hold its rows is
// not written (false).
bool exportOccupancyGrid(const std::string& imageBase, const std::string& metadataBase,
                         const OccupancyGridData& grid);

// The metadata object as written, without a final newline.
std::string occupancyGridMetadataJson(const OccupancyGridData& grid);

// Colours the cells into image (4 bytes a pixel, R, G, B, A), resized to the grid when needed;
// a grid whose cells do not hold its rows gives an empty image.
void renderOccupancyColors(const OccupancyGridData& grid, CameraImage& image);

// The cell of a world point (truncated towards zero; may lie outside the grid).
GridCell cellOfWorldPoint(const OccupancyGridData& grid, float x, float z);

} // namespace bv

struct KV::OccupancyGrid::That {
    std::shared_ptr<bv::OccupancyGridData> grid = std::make_shared<bv::OccupancyGridData>();
    That() = default;
    explicit That(std::shared_ptr<bv::OccupancyGridData> data) : grid(std::move(data)) {}
};
