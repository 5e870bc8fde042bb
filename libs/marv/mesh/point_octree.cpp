/*
 * Points are copied into a PCL cloud in the order given, and an octree is built over them once, in
 * the constructor. Both searches return positions in that order, so a result also indexes the
 * caller's own array and can be passed to color(); -1 means nothing was found.
 */
#include "point_octree.h"

#include <pcl/octree/octree_search.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

#include <cmath>

namespace marv {

struct PointOctree::Impl
{
    explicit Impl(double resolution) : cloud(new pcl::PointCloud<pcl::PointXYZRGB>), tree(resolution) {}

    pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud;
    pcl::octree::OctreePointCloudSearch<pcl::PointXYZRGB> tree;
};

namespace {

// PCL's octree cannot hold a resolution of zero or less.
constexpr double kMinResolution = 1e-6;
// PCL compares single-precision squared distances: a point exactly at the radius can round to
// just beyond it. The search radius is widened by this fraction so that it counts as inside.
constexpr double kRadiusSlack = 1e-6;

} // namespace

PointOctree::PointOctree(const std::vector<cv::Point3f>& points, const std::vector<cv::Vec3b>* colors,
                         double resolution)
    : m(new Impl(std::isfinite(resolution) && resolution > kMinResolution ? resolution : kMinResolution))
{
    // Colours count only when there is one per point; otherwise all points are white.
    const bool colored = colors && colors->size() == points.size();
    m->cloud->points.resize(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        pcl::PointXYZRGB& p = m->cloud->points[i];
        p.x = points[i].x;
        p.y = points[i].y;
        p.z = points[i].z;
        const cv::Vec3b c = colored ? (*colors)[i] : cv::Vec3b(255, 255, 255);
        // Packs alpha 255 on top, then the three channels in their given order: (1, 2, 3) becomes
        // 0xff010203. color() unpacks the same layout.
        p.rgba = (std::uint32_t(255) << 24) | (std::uint32_t(c[0]) << 16) | (std::uint32_t(c[1]) << 8) |
                 std::uint32_t(c[2]);
    }
    m->cloud->width = static_cast<std::uint32_t>(points.size());
    m->cloud->height = 1;
    // Tells PCL that coordinates may be non-finite. Such points keep their index and count in
    // size(), but are not put into the tree.
    m->cloud->is_dense = false;
    // The tree reads from this cloud, so the points have to be filled in before it is attached and
    // indexed.
    m->tree.setInputCloud(m->cloud);
    m->tree.addPointsFromInputCloud();
}

PointOctree::~PointOctree() = default;

int PointOctree::size() const { return static_cast<int>(m->cloud->points.size()); }

// Returns the first hit the tree reports, which need not be the closest; use nearest() for that.
// Non-finite queries are turned away first because PCL requires finite coordinates.
int PointOctree::firstWithinRadius(const cv::Point3f& query, double radius) const
{
    if (m->cloud->points.empty() || !std::isfinite(query.x) || !std::isfinite(query.y) || !std::isfinite(query.z))
        return -1;
    pcl::PointXYZRGB q;
    q.x = query.x;
    q.y = query.y;
    q.z = query.z;
    std::vector<int> indices;
    std::vector<float> squaredDistances;
    if (m->tree.radiusSearch(q, radius * (1.0 + kRadiusSlack), indices, squaredDistances) <= 0 || indices.empty())
        return -1;
    return indices.front();
}

int PointOctree::nearest(const cv::Point3f& query) const
{
    if (m->cloud->points.empty() || !std::isfinite(query.x) || !std::isfinite(query.y) || !std::isfinite(query.z))
        return -1;
    pcl::PointXYZRGB q;
    q.x = query.x;
    q.y = query.y;
    q.z = query.z;
    std::vector<int> indices;
    std::vector<float> squaredDistances;
    if (m->tree.nearestKSearch(q, 1, indices, squaredDistances) <= 0 || indices.empty())
        return -1;
    return indices.front();
}

// The index must lie in 0 to size() - 1; it is not checked, so a -1 from a search has to be
// handled before calling.
cv::Vec3b PointOctree::color(int index) const
{
    const std::uint32_t rgba = m->cloud->points[index].rgba;
    return cv::Vec3b((rgba >> 16) & 0xff, (rgba >> 8) & 0xff, rgba & 0xff);
}

} // namespace marv
