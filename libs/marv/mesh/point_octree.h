#pragma once

// marv::PointOctree: radius and nearest-point search over a mesh's vertices, on PCL's octree
// (its headers stay inside point_octree.cpp).

#include <opencv2/core/types.hpp>

#include <memory>
#include <vector>

namespace marv {

// The points are kept as coloured points in vertex order: colour bytes packed first byte in
// bits 16-23, second in 8-15, third in 0-7, or 255, 255, 255 without colours. Non-finite points
// are not searchable.
class PointOctree
{
public:
    // `colors` may be null or of another size than `points` (no colours then).
    PointOctree(const std::vector<cv::Point3f>& points, const std::vector<cv::Vec3b>* colors, double resolution);
    ~PointOctree();
    PointOctree(const PointOctree&) = delete;
    PointOctree& operator=(const PointOctree&) = delete;

    // The first point the octree's radius search returns within `radius` (inclusive, a point at
    // exactly that distance counts), or -1.
    int firstWithinRadius(const cv::Point3f& query, double radius) const;
    // The nearest point, or -1 when there is none.
    int nearest(const cv::Point3f& query) const;
    // The colour bytes stored with a point, in the order given.
    cv::Vec3b color(int index) const;
    int size() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

} // namespace marv
