#pragma once

// The box room with a sphere that the reconstruction and tracking tests share: a cube room of
// 2.4 m seen from inside with a sphere of radius 0.5 m at its centre (the world origin), and an
// orbit of cameras around the sphere. World axes: y up.

#include "scenemath/AnalyticScene.h"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <vector>

namespace scenemath {

constexpr double kBoxRoomHalfSize = 1.2;     // metres
constexpr double kBoxRoomSphereRadius = 0.5; // metres

// The room and the sphere with plain grey surfaces.
AnalyticScene boxRoomWithSphere();
// The same geometry with checkered walls, floor, ceiling and sphere of distinct colours, so
// that every view holds intensity texture as well as depth edges.
AnalyticScene texturedBoxRoomWithSphere();
// Distance in metres from a point to the nearest surface of that room.
double distanceToBoxRoomWithSphere(const Eigen::Vector3d& point);

// The eye of the orbit, `degrees` along it: 1 m from the sphere's centre in the horizontal
// plane and 0.2 m above it, (sin a, 0.2, −cos a). The orbit's cameras look at the origin.
Eigen::Vector3d boxRoomOrbitEye(double degrees);

// A triangle mesh: vertices in metres, faces as vertex indices, counter-clockwise seen from the
// side the surface faces.
struct TriangleMesh
{
    std::vector<Eigen::Vector3f> vertices;
    std::vector<std::array<int32_t, 3>> faces;
};

// The room as a mesh: six walls facing inwards, each split into `wallDivisions`² squares, and
// the sphere facing outwards as a latitude-longitude grid of `sphereRings` rings and twice as
// many segments.
TriangleMesh boxRoomWithSphereMesh(int wallDivisions = 8, int sphereRings = 24);

} // namespace scenemath
