#pragma once

// The points a frame makes blocks for: every measured depth at its pixel (at its undistorted
// position when the camera has a lens model), and every model depth that disagrees with the
// measurement at that pixel by more than a voxel (the surface the frame carves away).

#include "frames/camera/UndistortionMapCache.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace bv {

// Calls visit(px, py, depth) for each point of rows [firstRow, endRow), row by row; maps may be
// null (no lens model). modelDepth takes part when withModel is set (it then holds width × height
// values).
template <typename Visit>
void forEachAllocationPoint(const std::vector<float>& depth, const std::vector<float>& modelDepth,
                            bool withModel, int32_t width, int32_t height, int32_t firstRow, int32_t endRow,
                            const UndistortionMap* maps, float voxelSize, Visit&& visit)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int32_t v = firstRow; v < endRow; ++v)
        for (int32_t u = 0; u < width; ++u) {
            const size_t i = size_t(v) * size_t(width) + size_t(u);
            const float d = depth[i];
            if (!std::isnan(d)) {
                if (maps)
                    visit(maps->undistortedPositions[2 * i], maps->undistortedPositions[2 * i + 1], d);
                else
                    visit(float(u) + 0.5f, float(v) + 0.5f, d);
            }
            if (!withModel)
                continue;
            const float h = modelDepth[i];
            if (std::isnan(h) || h == 0.0f)
                continue;
            float measured = d;
            if (maps) {
                const float dx = maps->distortedPositions[2 * i];
                const float dy = maps->distortedPositions[2 * i + 1];
                measured = dx >= 0.0f && dy >= 0.0f && dx < float(width) && dy < float(height)
                               ? depth[size_t(int32_t(dy)) * size_t(width) + size_t(int32_t(dx))]
                               : nan;
            }
            if (std::fabs(h - measured) > voxelSize)
                visit(float(u) + 0.5f, float(v) + 0.5f, h);
        }
}

} // namespace bv
