#pragma once

// Poses the plane-height tests share (matcher world: gravity-aligned, y down).

#include "base/geometry/Pose3.h"
#include "reloc/planes/ColorSamplingRecords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace planetest {

// A camera at (x, y, z) looking straight down the world's y axis: camera x is world x, camera y
// (image down) world −z, the optical axis world +y.
inline Pose3f downwardPose(float x, float y, float z)
{
    Pose3f pose = Pose3f::identity();
    const float columns[9] = {1, 0, 0, 0, 0, -1, 0, 1, 0};
    std::copy(columns, columns + 9, pose.m);
    pose.m[9] = x;
    pose.m[10] = y;
    pose.m[11] = z;
    return pose;
}

// A cost curve of the given costs at heights 1.02, 1.04, ... (metres).
inline std::vector<bv::planes::CostAtHeight> costCurve(std::initializer_list<float> costs)
{
    std::vector<bv::planes::CostAtHeight> out;
    float h = 1.0f;
    for (float c : costs)
        out.push_back({c, h += 0.02f});
    return out;
}

// Expects the global bins to be the bin-by-bin sum of the stored histograms (a map whose values
// have bins); returns the sum of all bins.
template <class Histograms>
float expectBinsAreTheSum(const std::vector<float>& global, const Histograms& stored)
{
    std::vector<float> sum(global.size(), 0.0f);
    for (const auto& entry : stored)
        for (size_t b = 0; b < sum.size() && b < entry.second.bins.size(); ++b)
            sum[b] += entry.second.bins[b];
    float total = 0;
    for (size_t b = 0; b < sum.size(); ++b) {
        EXPECT_NEAR(global[b], sum[b], 1e-3f) << b;
        total += sum[b];
    }
    return total;
}

} // namespace planetest
