#pragma once

// Analytic scenes for tests, on Eigen alone: infinite planes, axis-aligned boxes and spheres with
// plain or checkered surfaces, and the casting of one ray into them. The renderers of the test-
// support libraries (the program's and the SDK's) put their cameras and image types around it.
// Lengths are metres; colours are three bytes in whatever channel order the caller uses.

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <vector>

namespace scenemath {

using Colour = std::array<uint8_t, 3>;

// Surface colour: plain, or a 3D checkerboard of two colours with cubes of `checkerSize` metres
// (0 = plain).
struct Surface
{
    Colour colour{{200, 200, 200}};
    Colour colour2{{60, 60, 60}};
    double checkerSize = 0.0;

    static Surface plain(const Colour& c) { return Surface{c, c, 0.0}; }
    static Surface checker(const Colour& a, const Colour& b, double size) { return Surface{a, b, size}; }
};

class AnalyticScene
{
public:
    enum class Kind { Plane, Box, Sphere };
    struct Primitive
    {
        Kind kind;
        Eigen::Vector3d a; // plane point, box min, sphere centre
        Eigen::Vector3d b; // plane unit normal, box max
        double radius;
        Surface surface;
    };

    // Infinite plane through `point` with normal `normal` (both sides visible).
    void addPlane(const Eigen::Vector3d& point, const Eigen::Vector3d& normal, const Surface& surface);
    // Axis-aligned box between two corners, visible from outside and from inside.
    void addBox(const Eigen::Vector3d& corner, const Eigen::Vector3d& opposite, const Surface& surface);
    void addSphere(const Eigen::Vector3d& centre, double radius, const Surface& surface);

    // Distance along origin + t · direction to the nearest surface (t > 0), or a negative value
    // when nothing is hit; `normal` receives the unit surface normal there (as the primitive
    // defines it: the plane's normal, the box face's axis pointing against the ray, the sphere's
    // outward normal) and `primitive` its index.
    double intersect(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction,
                     Eigen::Vector3d* normal = nullptr, int* primitive = nullptr) const;

    // The colour of a primitive's surface at a point on it.
    Colour surfaceColour(int primitive, const Eigen::Vector3d& point) const;

    const std::vector<Primitive>& primitives() const { return m_primitives; }

private:
    std::vector<Primitive> m_primitives;
};

} // namespace scenemath
