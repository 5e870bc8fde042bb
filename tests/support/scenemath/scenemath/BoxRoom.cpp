/*
 * Builds one scene, a cube room around a sphere at the origin, as ray-castable primitives, as a
 * distance function and as a triangle mesh. All three take their size from the same two constants
 * of the header, so results from one form can be checked against another. The functions keep no
 * shared state and can be called in any order.
 */
#include "scenemath/BoxRoom.h"

#include <algorithm>
#include <cmath>

namespace scenemath {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kOrbitRadius = 1.0;  // metres from the sphere's centre
constexpr double kOrbitHeight = 0.2;  // metres above it
// Checker cubes of the textured room: wide on the walls, narrow on the sphere.
constexpr double kWallChecker = 0.3;
constexpr double kSphereChecker = 0.12;

} // namespace

AnalyticScene boxRoomWithSphere()
{
    AnalyticScene scene;
    scene.addBox(Eigen::Vector3d::Constant(-kBoxRoomHalfSize), Eigen::Vector3d::Constant(kBoxRoomHalfSize),
                 Surface());
    scene.addSphere(Eigen::Vector3d::Zero(), kBoxRoomSphereRadius, Surface());
    return scene;
}

AnalyticScene texturedBoxRoomWithSphere()
{
    AnalyticScene scene;
    scene.addBox(Eigen::Vector3d::Constant(-kBoxRoomHalfSize), Eigen::Vector3d::Constant(kBoxRoomHalfSize),
                 Surface::checker({{210, 190, 150}}, {{70, 90, 120}}, kWallChecker));
    scene.addSphere(Eigen::Vector3d::Zero(), kBoxRoomSphereRadius,
                    Surface::checker({{230, 80, 60}}, {{40, 60, 170}}, kSphereChecker));
    return scene;
}

double distanceToBoxRoomWithSphere(const Eigen::Vector3d& point)
{
    // The absolute value makes this work from inside the sphere as well as from outside.
    double d = std::abs(point.norm() - kBoxRoomSphereRadius);
    // Within the room the nearest wall is the smallest gap over the three axes. At (1, 0, 0) the
    // sphere is 0.5 away and the +x wall 0.2, so the result is 0.2.
    for (int a = 0; a < 3; ++a)
        d = std::min(d, std::abs(kBoxRoomHalfSize - std::abs(point[a])));
    return d;
}

Eigen::Vector3d boxRoomOrbitEye(double degrees)
{
    // 0 degrees gives (0, 0.2, −1) and 90 degrees gives (1, 0.2, 0).
    const double a = degrees * kPi / 180.0;
    return Eigen::Vector3d(kOrbitRadius * std::sin(a), kOrbitHeight, -kOrbitRadius * std::cos(a));
}

TriangleMesh boxRoomWithSphereMesh(int wallDivisions, int sphereRings)
{
    TriangleMesh mesh;
    // At least one square per wall, which also keeps the divisions by n below defined.
    const int n = std::max(wallDivisions, 1);
    const float h = float(kBoxRoomHalfSize);
    for (int axis = 0; axis < 3; ++axis) {
        // The cyclic order makes u × v point along +axis for all three axes (y: z × x), which the
        // winding below relies on.
        const int uAxis = (axis + 1) % 3, vAxis = (axis + 2) % 3;
        for (int sign = -1; sign <= 1; sign += 2) {
            // Each wall has its own vertices, so those along the room's edges are repeated, not
            // shared.
            const int32_t first = int32_t(mesh.vertices.size());
            for (int j = 0; j <= n; ++j)
                for (int i = 0; i <= n; ++i) {
                    Eigen::Vector3f p;
                    p[axis] = float(sign) * h;
                    p[uAxis] = -h + 2 * h * float(i) / float(n);
                    p[vAxis] = -h + 2 * h * float(j) / float(n);
                    mesh.vertices.push_back(p);
                }
            // (u, v) turns counter-clockwise about +axis; the wall at +h faces −axis.
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i) {
                    // Rows are n + 1 vertices apart: with n = 8, i = 2, j = 1 the corners are
                    // first + 11, 12, 20 and 21.
                    const int32_t a = first + j * (n + 1) + i, b = a + 1, c = a + n + 1, d = c + 1;
                    if (sign < 0) {
                        mesh.faces.push_back({a, b, d});
                        mesh.faces.push_back({a, d, c});
                    } else {
                        mesh.faces.push_back({a, d, b});
                        mesh.faces.push_back({a, c, d});
                    }
                }
        }
    }
    // A single ring would have only the two poles and give no triangles.
    const int rings = std::max(sphereRings, 2), segments = 2 * rings;
    const float r = float(kBoxRoomSphereRadius);
    const int32_t first = int32_t(mesh.vertices.size());
    for (int k = 0; k <= rings; ++k) {
        const double theta = kPi * double(k) / double(rings); // from the top (+y)
        // The last column repeats the first at 2π, so b = a + 1 below needs no wrap-around.
        for (int s = 0; s <= segments; ++s) {
            const double phi = 2 * kPi * double(s) / double(segments);
            mesh.vertices.emplace_back(r * float(std::sin(theta) * std::cos(phi)),
                                       r * float(std::cos(theta)),
                                       r * float(std::sin(theta) * std::sin(phi)));
        }
    }
    for (int k = 0; k < rings; ++k)
        for (int s = 0; s < segments; ++s) {
            const int32_t a = first + k * (segments + 1) + s, b = a + 1;
            const int32_t c = a + segments + 1, d = c + 1;
            // Outward: seen from outside, top-left, bottom-left, bottom-right turn clockwise in
            // (phi, theta), which is counter-clockwise on the sphere seen from outside.
            if (k > 0)
                mesh.faces.push_back({a, b, c});
            // In the last band c and d both lie on the bottom pole, so this triangle would have no
            // area; the test on k above drops the one at the top pole likewise.
            if (k + 1 < rings)
                mesh.faces.push_back({b, d, c});
        }
    return mesh;
}

} // namespace scenemath
