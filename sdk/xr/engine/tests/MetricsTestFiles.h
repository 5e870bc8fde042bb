#pragma once

// What the metrics tests share: the whole text of a file the metrics call wrote, and the
// engine's pose of an Eigen isometry.

#include "base/geometry/Pose3.h"

#include <Eigen/Geometry>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace xrenginetest {

inline std::string readText(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Pose3f poseOf(const Eigen::Isometry3d& pose)
{
    Pose3f out = Pose3f::identity();
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            out.r(r, c) = float(pose.linear()(r, c));
    for (int r = 0; r < 3; ++r)
        out.m[9 + r] = float(pose.translation()[r]);
    return out;
}

} // namespace xrenginetest
