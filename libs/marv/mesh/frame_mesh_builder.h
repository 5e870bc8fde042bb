#pragma once

// Builds the live-view mesh of one calibrated RGB-D frame, in the coordinates of the frame's
// depth camera: a coloured point cloud, small surfel patches, or a textured triangle mesh over
// the depth pixel grid.

#include <ntk/mesh/mesh.h>

namespace ntk {

class Pose3D;
class RGBDImage;

// Reads the frame's processed planes: colour (B, G, R), depth (metres), depth mask, and where
// present the normal, amplitude and intensity images. Used by one thread at a time.
class FrameMeshBuilder
{
public:
    enum MeshType { Points = 0, Surfels = 1, Triangles = 2 };

    // Largest depth difference (metres) across a triangle edge; the second triangle of a pixel
    // scales it by the depth from 1 m on.
    static constexpr float kDefaultMaxDepthStep = 0.05f;

    FrameMeshBuilder();

    // Points and surfels sample every 1 / factor pixels along rows and columns.
    void setSamplingFactor(double factor) { m_samplingFactor = factor; }
    void setMeshType(int type) { m_meshType = type; }
    // On: colours (and the triangle texture) from the colour image through the colour camera;
    // off: grey values from intensity, amplitude or depth.
    void setUseColor(bool useColor) { m_useColor = useColor; }

    // Replaces the mesh with the one of `image`. Poses without camera parameters are taken from
    // the frame's calibration; without calibration (or without its two poses) the previous mesh
    // stays.
    void build(const RGBDImage& image, const Pose3D& depthPose, const Pose3D& colorPose);

    const Mesh& mesh() const { return m_mesh; }

private:
    void buildPoints(const RGBDImage& image, const Pose3D& depthPose, const Pose3D& colorPose);
    void buildSurfels(const RGBDImage& image, const Pose3D& depthPose, const Pose3D& colorPose);
    void buildTriangles(const RGBDImage& image, const Pose3D& depthPose, const Pose3D& colorPose);
    cv::Mat samplingMask(const cv::Mat& depthMask) const;

    Mesh m_mesh;
    bool m_useColor = false;
    int m_meshType = Points;
    double m_samplingFactor = 1.0;
    float m_maxDepthStep = kDefaultMaxDepthStep;
};

} // namespace ntk
