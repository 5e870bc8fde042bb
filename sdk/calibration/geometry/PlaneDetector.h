#pragma once

// The narrow view of the tracker framework's plane detector that camera placement needs: planes
// found in an image of 3-D points, the points on each and the candidate indices.

#include <array>
#include <cstdint>
#include <vector>

struct PointImage;

// The detector's settings, passed through unchanged: square cells of cellSize pixels are grown
// into planes; a plane keeps at least minPlanePixels pixels; a point joins a plane within
// distanceThreshold metres, widened by the depth noise σ(z) = noiseQuadratic·z² + noiseLinear·z +
// noiseConstant (metres); the candidate planes are those touching the central window of
// windowCellsX × windowCellsY cells.
struct PlaneDetectionSettings
{
    float unused = 0.0f;
    std::int32_t cellSize = 20;
    std::int32_t minPlanePixels = 400;
    double distanceThreshold = 0.01;
    double noiseQuadratic = 0.0075;
    double noiseLinear = 0.0;
    double noiseConstant = 0.0;
    std::int32_t windowCellsX = 8;
    std::int32_t windowCellsY = 6;
};

// Normal x, y, z and offset d of n·p + d = 0 (metres).
using PointImagePlane = std::array<float, 4>;

class PlaneDetector
{
public:
    virtual ~PlaneDetector() = default;
    // Fills planes, the point count of each and the candidate plane indices.
    virtual void detect(const PlaneDetectionSettings& settings, const PointImage& points,
                        std::vector<PointImagePlane>& planes, std::vector<std::int32_t>& pointCounts,
                        std::vector<std::int32_t>& candidates) = 0;
};
