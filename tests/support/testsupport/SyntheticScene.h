#pragma once

// Analytic scenes for tests: planes, axis-aligned boxes and spheres (the maths in scenemath),
// rendered by casting one ray per pixel into a depth image (metres, 0 = nothing hit) and a colour image (8-bit B, G, R) as an
// RGB-D sensor would see them. Rows are rendered in parallel; a 640x480 frame of a room with a
// few objects takes a few milliseconds.

#include <testsupport/SyntheticCamera.h>

#include <scenemath/AnalyticScene.h>

#include <opencv2/core/mat.hpp>

#include <Eigen/Core>

#include <cstdint>
#include <utility>
#include <vector>

namespace testsupport {

// Surface colour: plain, or a 3D checkerboard of two colours with squares of `checkerSize`
// metres (0 = plain).
struct Material
{
    cv::Vec3b color{200, 200, 200};  // B, G, R
    cv::Vec3b color2{60, 60, 60};    // second checker colour
    double checkerSize = 0.0;

    static Material plain(const cv::Vec3b& bgr) { return Material{bgr, bgr, 0.0}; }
    static Material checker(const cv::Vec3b& a, const cv::Vec3b& b, double size)
    {
        return Material{a, b, size};
    }
};

// Rendering settings.
struct RenderOptions
{
    // Standard deviation of the Gaussian noise added to every measured depth, metres (0 = none).
    double depthNoiseStdDev = 0.0;
    // Seed of the noise: equal seeds give equal frames, whatever the thread count.
    uint64_t noiseSeed = 1;
    // Surfaces farther than this (metres) are not measured (depth 0, colour of the background).
    double maxDepth = 10.0;
    // Dim surfaces seen at grazing angles (colour only; depth is never shaded).
    bool shading = true;
    cv::Vec3b background{0, 0, 0};
};

// One rendered view.
struct SyntheticFrame
{
    cv::Mat depth;   // CV_32FC1, metres along -z of the camera; 0 where nothing was hit
    cv::Mat color;   // CV_8UC3, B, G, R
};

class SyntheticScene
{
public:
    SyntheticScene() = default;
    // The scene of the shared scene maths (its colours taken as B, G, R).
    explicit SyntheticScene(scenemath::AnalyticScene scene) : m_scene(std::move(scene)) {}

    // Infinite plane through `point` with unit normal `normal` (both sides are visible).
    void addPlane(const Eigen::Vector3d& point, const Eigen::Vector3d& normal, const Material& material);
    // Axis-aligned box between the corners `min` and `max`, visible from outside and inside.
    void addBox(const Eigen::Vector3d& min, const Eigen::Vector3d& max, const Material& material);
    void addSphere(const Eigen::Vector3d& centre, double radius, const Material& material);

    // A room of `size` metres (x, y, z) centred on the origin with its floor at y = -size.y / 2:
    // checkered floor and walls of different colours, a box on the floor and a sphere, so that
    // every view holds depth edges and texture.
    static SyntheticScene texturedRoom(const Eigen::Vector3d& size = Eigen::Vector3d(4.0, 3.0, 4.0));

    SyntheticFrame render(const SyntheticCamera& camera, const RenderOptions& options = RenderOptions()) const;

    // Distance along the world ray origin + t * direction to the nearest surface (t > 0), or a
    // negative value when nothing is hit; `normal` receives the unit surface normal there.
    double intersect(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction,
                     Eigen::Vector3d* normal = nullptr, int* primitive = nullptr) const
    {
        return m_scene.intersect(origin, direction, normal, primitive);
    }

    size_t primitiveCount() const { return m_scene.primitives().size(); }
    const scenemath::AnalyticScene& analytic() const { return m_scene; }

private:
    scenemath::AnalyticScene m_scene;
};

} // namespace testsupport
