/*
 * Turns the vertices of a mesh into a top-down grid over world x and z, where each cell holds bit
 * flags comparing vertex heights with two limits, and saves that grid or draws it as a picture.
 * buildOccupancyGridFromMesh fills an OccupancyGridData, which the export, colouring and
 * world-to-cell functions then read. The public OccupancyGrid class reaches the same data through
 * its m_that record. For a navigation picture the cells are coloured first, the camera strokes and
 * then the path are painted over them, and the result is converted to YCbCr for the caller's
 * frame.
 */
#include "engine/occupancy/OccupancyGridData.h"

#include "base/geometry/PoseHelpers.h"
#include "frames/color/ColorFrameThat.h"
#include "frames/images/CameraImage.h"
#include "frames/images/YCbCrImage.h"
#include "frames/mesh/BigMesh.h"

#include <json/Json.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>

namespace bv {

namespace {

struct Rgba {
    uint8_t r, g, b, a;
};

constexpr Rgba kCameraXStroke{255, 0, 0, 1};
constexpr Rgba kCameraZStroke{0, 255, 0, 1};
constexpr Rgba kPathColor{255, 255, 0, 0};
constexpr int kStrokeCells = 10;
constexpr float kPathStartOffset = 0.001f;
constexpr float kPathWidth = 1.0f;

// Combinations are tested before single bits, since a cell gathers the bits of several vertices
// and a lone-bit test placed first would hide them. What reaches the last return has neither the
// above nor the below bit.
Rgba colorOfCell(uint8_t cell)
{
    const bool above = cell & kAboveMinimumHeight;
    const bool below = cell & kBelowMaximumHeight;
    const bool outside = cell & kOutsideInvertedBand;
    if (above && below && outside)
        return {255, 255, 0, 1};
    if (above && below)
        return {255, 0, 0, 1};
    if (above && outside)
        return {255, 255, 255, 1};
    if (cell == 0)
        return {0, 0, 0, 1};
    if (above)
        return {100, 100, 100, 1};
    if (below)
        return {0, 0, 255, 1};
    return {0, 255, 0, 1};
}

// Paints one pixel when it lies inside the image.
void paint(CameraImage& image, int32_t column, int32_t row, Rgba color)
{
    // Callers rely on this check instead of clipping: strokes and path lines may run off the grid.
    if (column < 0 || row < 0 || column >= image.width || row >= image.height)
        return;
    uint8_t* p = image.pixels.data() + row * image.stride + int64_t(column) * 4;
    p[0] = color.r;
    p[1] = color.g;
    p[2] = color.b;
    p[3] = color.a;
}

// A line of width kPathWidth from cell `from` to cell `to`, in unit steps.
void drawLine(CameraImage& image, GridCell from, GridCell to, Rgba color)
{
    const float dx = float(to.column - from.column);
    const float dy = float(to.row - from.row);
    const float length = std::sqrt(dx * dx + dy * dy);
    // Both ends in one cell give no direction, and the division below would yield NaN.
    if (length == 0.0f)
        return;
    const float ux = dx / length, uy = dy / length;
    // Half the width across the direction.
    const float ax = -uy * 0.5f * kPathWidth, ay = ux * 0.5f * kPathWidth;
    auto strictlyBetween = [](float v, int32_t a, int32_t b) {
        return (v > float(a) && v < float(b)) || (v > float(b) && v < float(a));
    };
    // The small offset puts the start strictly inside the segment; exactly on the end cell, the
    // loop test would fail at once. From column 2 to column 5 along row 5, x takes 2.001, 3.001
    // and 4.001 and stops at 5.001, while the half-width offsets paint rows 5 and 4.
    float x = float(from.column) + kPathStartOffset * ux;
    float y = float(from.row) + kPathStartOffset * uy;
    while (strictlyBetween(x, from.column, to.column) || strictlyBetween(y, from.row, to.row)) {
        paint(image, int32_t(x + ax), int32_t(y + ay), color);
        paint(image, int32_t(x - ax), int32_t(y - ay), color);
        x += ux;
        y += uy;
    }
}

// Whether the cells hold height rows of width bytes at the stride.
bool cellsAreWhole(const OccupancyGridData& grid)
{
    if (grid.width <= 0 || grid.height <= 0)
        return grid.width >= 0 && grid.height >= 0;
    // The last row needs no padding: width 3, height 2 and stride 4 ask for 4 + 3 = 7 bytes.
    return grid.stride >= grid.width &&
           grid.cells.size() >= size_t(grid.stride) * size_t(grid.height - 1) + size_t(grid.width);
}

} // namespace

// NaN marks a number not yet set. The cells and their dimensions are not looked at here;
// cellsAreWhole does that.
bool OccupancyGridData::isValid() const
{
    return !std::isnan(originX) && !std::isnan(originZ) && !std::isnan(metersPerPixel) &&
           !std::isnan(timestamp) && !std::isnan(minHeightOfInterest) && !std::isnan(maxHeightOfInterest);
}

// Only vertices mark cells, so a triangle wider than a cell can leave the cells under its middle
// at 0. The early returns leave the grid as it was, including its previous contents.
void buildOccupancyGridFromMesh(const BigMesh& mesh, const Pose3f& meshToWorld, OccupancyGridData& grid)
{
    const float* m = meshToWorld.m;
    std::vector<BVVector3<float>> world(mesh.vertices.size());
    float minX = std::numeric_limits<float>::infinity(), maxX = -minX, minZ = minX, maxZ = -minX;
    for (size_t i = 0; i < mesh.vertices.size(); ++i) {
        const BVVector3<float>& p = mesh.vertices[i];
        BVVector3<float>& q = world[i];
        q.x = m[0] * p.x + m[3] * p.y + m[6] * p.z + m[9];
        q.y = m[1] * p.x + m[4] * p.y + m[7] * p.z + m[10];
        q.z = m[2] * p.x + m[5] * p.y + m[8] * p.z + m[11];
        // With the running value as first argument, std::min and std::max keep it when the
        // coordinate is NaN, so such a vertex does not spoil the extent; the range test further
        // down drops it.
        minX = std::min(minX, q.x);
        maxX = std::max(maxX, q.x);
        minZ = std::min(minZ, q.z);
        maxZ = std::max(maxZ, q.z);
    }
    const float cell = grid.metersPerPixel;
    if (world.empty() || !(cell > 0.0f))
        return;
    const float columnsF = (maxX - minX) / cell;
    const float rowsF = (maxZ - minZ) / cell;
    // Truncated; an extent of less than one cell (or a size beyond int) leaves the grid alone.
    if (!(columnsF >= 1.0f && rowsF >= 1.0f && columnsF * rowsF < float(std::numeric_limits<int32_t>::max())))
        return;
    // An extent of 1.07 m at 0.1 m cells gives 10 columns. Vertices in the leftover 0.07 m fall in
    // column 10 and are skipped when the cells are marked.
    const int32_t columns = int32_t(columnsF);
    const int32_t rows = int32_t(rowsF);
    const float minHeight = grid.minHeightOfInterest;
    const float maxHeight = grid.maxHeightOfInterest;
    if (columns != grid.width || rows != grid.height || grid.stride != columns ||
        grid.cells.size() != size_t(columns) * size_t(rows)) {
        grid.cells.assign(size_t(columns) * size_t(rows), 0);
        grid.width = columns;
        grid.height = rows;
        grid.stride = columns;
        grid.originX = grid.originZ = grid.timestamp = NAN;
    }
    std::fill(grid.cells.begin(), grid.cells.end(), uint8_t(0));
    const float perMetre = 1.0f / cell;
    for (const BVVector3<float>& q : world) {
        const float c = std::floor((q.x - minX) * perMetre);
        const float r = std::floor((q.z - minZ) * perMetre);
        if (!(c >= 0.0f && c < float(columns) && r >= 0.0f && r < float(rows)))
            continue;
        // With limits 0.2 and 1.5, a height of 0.1 sets only the below bit, 2.0 only the above bit
        // and 1.0 both. Bits are ORed per cell, so vertices at 0.1 and 2.0 together also give
        // both, though neither lies between the limits. The third bit needs a minimum greater than
        // the maximum, and marks heights strictly between the two.
        uint8_t bits = 0;
        if (q.y > minHeight)
            bits |= kAboveMinimumHeight;
        if (q.y < maxHeight)
            bits |= kBelowMaximumHeight;
        if (q.y > maxHeight && q.y < minHeight)
            bits |= kOutsideInvertedBand;
        grid.cells[size_t(r) * size_t(grid.stride) + size_t(c)] |= bits;
    }
    // The origin is the centre of cell (0, 0), half a cell in from the smallest vertex
    // coordinates.
    grid.originX = minX + 0.5f * cell;
    grid.originZ = minZ + 0.5f * cell;
    // Seconds on the steady clock, whose epoch is unspecified: good for comparing ages within one
    // run, not as a calendar time.
    grid.timestamp = float(std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
    grid.minHeightOfInterest = minHeight;
    grid.maxHeightOfInterest = maxHeight;
}

std::string occupancyGridMetadataJson(const OccupancyGridData& grid)
{
    const kvjson::Json metadata(kvjson::Json::object{
        {"OriginX", double(grid.originX)},
        {"OriginZ", double(grid.originZ)},
        {"MetersPerPixel", double(grid.metersPerPixel)},
        {"Timestamp", double(grid.timestamp)},
        {"MinHeightOfInterest", double(grid.minHeightOfInterest)},
        {"MaxHeightOfInterest", double(grid.maxHeightOfInterest)},
    });
    return metadata.dump(kvjson::Json::NumberForm::Standard);
}

bool exportOccupancyGrid(const std::string& imageBase, const std::string& metadataBase,
                         const OccupancyGridData& grid)
{
    if (!cellsAreWhole(grid))
        return false;
    // Opened before the image is written, so an unwritable metadata path fails without touching
    // the image file. It gets its text only after the image has been flushed and closed.
    std::ofstream metadata(metadataBase + ".json", std::ios::out | std::ios::trunc);
    if (!metadata)
        return false;
    // A plain-text PGM whose samples are the raw flag bits, not colours. Stepping by stride but
    // stopping at width keeps row padding out.
    std::string text = "P2\n" + std::to_string(grid.width) + " " + std::to_string(grid.height) + "\n255\n";
    for (int32_t y = 0; y < grid.height; ++y) {
        for (int32_t x = 0; x < grid.width; ++x) {
            text += std::to_string(int(grid.cells[size_t(y) * size_t(grid.stride) + size_t(x)]));
            text += ' ';
        }
        text += '\n';
    }
    {
        std::ofstream image(imageBase + ".pgm", std::ios::out | std::ios::trunc | std::ios::binary);
        if (!image || !image.write(text.data(), std::streamsize(text.size())) || !image.flush())
            return false;
    }
    metadata << occupancyGridMetadataJson(grid);
    metadata.flush();
    return bool(metadata);
}

void renderOccupancyColors(const OccupancyGridData& grid, CameraImage& image)
{
    if (!cellsAreWhole(grid)) {
        image.allocate(0, 0, 4);
        return;
    }
    image.allocate(grid.width, grid.height, 4);
    for (int32_t y = 0; y < grid.height; ++y)
        for (int32_t x = 0; x < grid.width; ++x)
            paint(image, x, y, colorOfCell(grid.cells[size_t(y) * size_t(grid.stride) + size_t(x)]));
}

GridCell cellOfWorldPoint(const OccupancyGridData& grid, float x, float z)
{
    // Converting a float outside the int range is undefined, so large values saturate. NaN fails
    // both comparisons and becomes the smallest int.
    auto truncated = [](float v) {
        if (!(std::abs(v) < 2.0e9f))
            return v > 0 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int32_t>::min();
        return int32_t(v);
    };
    return {truncated((x - grid.originX) / grid.metersPerPixel), truncated((z - grid.originZ) / grid.metersPerPixel)};
}

} // namespace bv

namespace KV {

OccupancyGrid::OccupancyGrid() : m_that(new That) {}
// Takes ownership of the record, which the destructor deletes; a null one is replaced so that
// m_that can be used without checks.
OccupancyGrid::OccupancyGrid(That* that) : m_that(that ? that : new That) {}
// Clones the grid data, whereas assignment below makes both objects share one grid.
OccupancyGrid::OccupancyGrid(const OccupancyGrid& other)
    : m_that(new That(std::make_shared<bv::OccupancyGridData>(*other.m_that->grid)))
{
}
OccupancyGrid& OccupancyGrid::operator=(const OccupancyGrid& other)
{
    m_that->grid = other.m_that->grid;
    return *this;
}
OccupancyGrid::~OccupancyGrid() { delete m_that; }

bool OccupancyGrid::isValid() const { return m_that->grid->isValid(); }
int OccupancyGrid::width() const { return m_that->grid->width; }
int OccupancyGrid::height() const { return m_that->grid->height; }
int OccupancyGrid::size() const { return m_that->grid->width * m_that->grid->height; }
const unsigned char* OccupancyGrid::data() const { return m_that->grid->cells.data(); }
// No bounds check: x and y must lie inside the grid. Rows are stride bytes apart, which also holds
// for readers of data().
unsigned char OccupancyGrid::operator()(int x, int y) const
{
    return m_that->grid->cells[size_t(int64_t(y) * m_that->grid->stride + x)];
}
float OccupancyGrid::metersPerPixel() const { return m_that->grid->metersPerPixel; }
float OccupancyGrid::originX() const { return m_that->grid->originX; }
float OccupancyGrid::originZ() const { return m_that->grid->originZ; }

void OccupancyGrid::toColorFrameWithNavigationDataOverlayed(ColorFrame* frame, const std::vector<Vector2<float>>& path,
                                                            const Matrix4& cameraPose) const
{
    if (!frame)
        return;
    const bv::OccupancyGridData& grid = *m_that->grid;
    CameraImage image;
    bv::renderOccupancyColors(grid, image);

    // The camera: two strokes along its x and z axes, in the nearest rotation to the pose's.
    float r[9];
    // Both matrices are stored by columns, so this takes the upper 3x3 block; the translation sits
    // in elements 12 to 14.
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row)
            r[3 * c + row] = cameraPose.m[4 * c + row];
    orthonormalizeRotation3fInPlace(r);
    const bv::GridCell camera = bv::cellOfWorldPoint(grid, cameraPose.m[12], cameraPose.m[14]);
    // Rotates the camera-space point (px, 0, pz) and drops its height, so an axis tilted out of
    // the ground plane draws shorter. With an identity rotation, (3, 1) lands 3 columns and 1 row
    // from the camera's cell.
    auto stroke = [&](float px, float pz, bv::Rgba color) {
        const float x = r[0] * px + r[6] * pz;
        const float z = r[2] * px + r[8] * pz;
        bv::paint(image, camera.column + int32_t(x), camera.row + int32_t(z), color);
    };
    for (int i = 1; i <= bv::kStrokeCells; ++i)
        stroke(float(i), 1.0f, bv::kCameraXStroke);
    for (int j = 1; j <= bv::kStrokeCells; ++j)
        stroke(1.0f, float(j), bv::kCameraZStroke);

    // A path point's y is world z. Fewer than two points draw nothing.
    for (size_t i = 1; i < path.size(); ++i)
        bv::drawLine(image, bv::cellOfWorldPoint(grid, path[i].x, path[i].y),
                     bv::cellOfWorldPoint(grid, path[i - 1].x, path[i - 1].y), bv::kPathColor);

    auto payload = ColorFrameData::create();
    payload->planes = std::make_shared<YCbCrImage>();
    image.convertToYCbCr(*payload->planes);
    ImageMetadata metadata;
    // The picture comes from no real lens, so it carries identity intrinsics at its own size.
    metadata.intrinsics = Intrinsics::Identity(image.width, image.height);
    payload->setMetadata(metadata);
    frame->that()->payload = std::move(payload);
}

} // namespace KV
