#pragma once

// Recordings of synthetic scenes for reconstruction tests and benchmarks: a scene, the cameras
// that view it in order, the sensor, and the region of interest. The first camera's frame is the
// world frame of a reconstruction (the first frame anchors it), so each recording also gives its
// cameras and its box in that frame.

#include <testsupport/SyntheticSensor.h>
#include <testsupport/Trajectory.h>

#include <ntk/geometry/bounding_box.h>

#include <vector>

namespace testsupport {

struct SyntheticRecording
{
    SyntheticScene scene;
    SyntheticSensor sensor;
    RenderOptions options;
    std::vector<SyntheticCamera> cameras; // in scene coordinates
    // Scene coordinates to the first camera's frame (world-to-camera of the first camera).
    Eigen::Isometry3d sceneToFirstCamera = Eigen::Isometry3d::Identity();
    // Region of interest in the first camera's frame.
    ntk::BoundingBox box;
    int frameIntervalMsecs = 33;

    // World-to-camera of camera i with the first camera's frame as world.
    Eigen::Isometry3d cameraPose(size_t i) const
    {
        return cameras[i].worldToCamera() * sceneToFirstCamera.inverse();
    }
    // Camera centre i in the first camera's frame.
    Eigen::Vector3d cameraCentre(size_t i) const { return cameraPose(i).inverse().translation(); }
};

// A standing figure (legs, torso, arms and head of boxes and a sphere) on a checkered floor,
// 1.8 m in front of the first camera, which then orbits it at that distance, `degrees` in all,
// looking at its waist. The first camera's frame is the scene frame. The box holds the figure and
// a slab of floor; depth noise 1 mm.
SyntheticRecording bodyRecording(int frames, double degrees = 90.0);

// Distance in metres from a point (first camera's frame) to the nearest surface of the figure
// or the floor of bodyRecording.
double distanceToBody(const Eigen::Vector3d& point);

// The scene and orbit of the Open3D reference's synthetic mode: a 2.4 m box room seen from
// inside with a sphere of radius 0.5 m at its centre, cameras on (sin a, 0.2, -cos a) looking at
// the centre, a from 0 to 90 degrees; no noise.
SyntheticRecording roomWithSphereRecording(int frames);

} // namespace testsupport
