#pragma once

// The narrow view of the tracker framework's plane detector that camera placement needs: planes
// found in an image of 3-D points, the points on each and the candidate indices.

#include <array>
#include <cstdint>
#include <vector>

struct PointImage;

// The detector's settings, passed through unchanged.
struct PlaneDetectionSettings
{
    float minAngle = 0.0f;
    std::int32_t minPoints = 20;
    std::int32_t maxPlanes = 400;
    double distanceThreshold = 0.01;
    double mergeThreshold = 0.0075;
    std::int64_t reserved0 = 0;
    std::int64_t reserved1 = 0;
    std::int32_t blockSize = 8;
    std::int32_t minBlocks = 6;
};

// Normal x, y, z and offset d of n·p + d = 0 (metres).
using DetectedPlane = std::array<float, 4>;

class PlaneDetector
{
public:
    virtual ~PlaneDetector() = default;
    // Fills planes, the point count of each and the candidate plane indices.
    virtual void detect(const PlaneDetectionSettings& settings, const PointImage& points,
                        std::vector<DetectedPlane>& planes, std::vector<std::int32_t>& pointCounts,
                        std::vector<std::int32_t>& candidates) = 0;
};
