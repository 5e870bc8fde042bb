#pragma once

// The surfel modeler: fuses posed RGB-D frames into surfels (small oriented discs) kept in a
// spatial hash of cubic cells, and meshes them as hexagonal patches or as points.

#include <ntk/mesh/rgbd_modeler.h>
#include <ntk/mesh/surfel.h>

#include <map>

namespace ntk {

// Cell of a surfel: its location divided by the resolution, truncated toward zero.
struct SurfelCell
{
    int x = 0;
    int y = 0;
    int z = 0;

    bool operator<(const SurfelCell& o) const
    {
        if (x != o.x)
            return x < o.x;
        if (y != o.y)
            return y < o.y;
        return z < o.z;
    }
    bool operator==(const SurfelCell& o) const { return x == o.x && y == o.y && z == o.z; }
};

class SurfelsRGBDModeler : public RGBDModeler
{
public:
    static constexpr float kDefaultResolution = 0.005f;  // metres
    static constexpr int kDefaultMinViews = 2;
    static constexpr float kDefaultMaxNormalAngle = 60.0f; // degrees

    SurfelsRGBDModeler();

    float resolution() const override { return m_resolution; }
    // Stores the new cell size and empties the model, unless it differs from the current one by
    // 0.00001 or less.
    void setResolution(float metres) override;
    int numPoints() const override { return int(m_surfels.size()); }

    // Fuses the frame: surfels seen again are merged with the new observation or, when the frame
    // contradicts them, erased; pixels explained by no surfel create new ones. Pixels need a
    // finite normal (the frame's normal map, camera frame). Returns true.
    bool addNewView(const RGBDImage& frame, const Pose3D& depthPose) override;
    // Rebuilds the mesh from every surfel seen by at least minViews() frames.
    void computeMesh() override;
    void reset() override;

    int minViews() const { return m_minViews; }
    void setMinViews(int views) { m_minViews = views; }

    const std::multimap<SurfelCell, Surfel>& surfels() const { return m_surfels; }
    SurfelCell cellOf(const cv::Point3f& location) const;

    // Depth tolerance of a measurement at `depth` metres: how far a surfel may lie from the
    // measured surface along the ray and still be the same surface.
    static float depthTolerance(float depth);
    // Merges observation `o` into surfel `s` (weighted by their view counts).
    static void mergeSurfel(Surfel& s, const Surfel& o);

private:
    // Observation of one pixel; false when the pixel has no usable normal.
    bool observe(const RGBDImage& frame, const Pose3D& depthPose, const Pose3D& rotation, int row,
                 int col, float depth, Surfel& out) const;
    void updateSurfels(const RGBDImage& frame, const Pose3D& depthPose, const Pose3D& rotation,
                       cv::Mat1b& used);
    void addSurfels(const RGBDImage& frame, const Pose3D& depthPose, const Pose3D& rotation,
                    const cv::Mat1b& used);

    std::multimap<SurfelCell, Surfel> m_surfels;
    int m_minViews = kDefaultMinViews;
    float m_resolution = kDefaultResolution;
    float m_maxNormalAngle = kDefaultMaxNormalAngle;
};

} // namespace ntk
