#pragma once

// The scene of the colouring and texturing tests: a sphere and a box standing on a checkered
// floor, with known material colours, as a triangle mesh of about 200k faces and as 640x480
// colour keyframes rendered (without shading) from eight cameras around it.

#include <testsupport/SyntheticSensor.h>

#include <ntk/mesh/mesh.h>

#include <vector>

namespace testsupport {

struct ColoringScene
{
    static constexpr double kFloorY = 0.05;        // metres; keeps the checker parity stable
    static constexpr double kCheckerSize = 0.1;    // metres
    static constexpr float kFloorHalfSize = 0.8f;  // the mesh's floor is a square of this half side

    SyntheticScene scene;
    SyntheticSensor sensor;
    RenderOptions options;
    std::vector<SyntheticCamera> cameras; // world-to-camera of the keyframes (depth = colour camera)
    // The tessellated scene: floor grid, the box's five visible sides, the sphere; vertex colours
    // are the true material colours (R, G, B).
    ntk::Mesh mesh;

    // True material colour (R, G, B) of a point of the mesh's surface.
    cv::Vec3b trueColor(const cv::Point3f& p) const;
    // Distance (metres) from a floor point to the nearest checker edge; large off the floor.
    float checkerEdgeDistance(const cv::Point3f& p) const;
    // Whether a point lies on the floor under the box (at least `margin` metres inside its
    // outline), which no camera can see.
    bool hiddenUnderBox(const cv::Point3f& p, float margin = 0.f) const;
    // The colour keyframe i as the simulated sensor captures it, with `calibration`.
    ntk::RGBDImage capture(size_t i, const ntk::Ptr<ntk::RGBDCalibration>& calibration) const;
};

// Builds the scene; `sphereRings` sets the sphere's share of the mesh (150: about 200k faces in
// all); `cameras` keyframe cameras circle the objects.
ColoringScene coloringScene(int sphereRings = 150, int cameras = 8);

} // namespace testsupport
