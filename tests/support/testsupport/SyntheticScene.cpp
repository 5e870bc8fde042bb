/*
 * Builds analytic scenes and turns them into depth and colour images by following one ray per
 * pixel. The add methods pass shapes and converted materials to the shared scene maths; render()
 * asks it for the nearest hit and the surface colour there, then applies noise to the depth and
 * shading to the colour. Rows run in parallel without a lock because each writes its own part of
 * the output and the scene is only read.
 */
#include "SyntheticScene.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace testsupport {

namespace {

// The two factors sum to 1, so a surface seen head-on keeps its full colour and one seen edge-on
// keeps 35 %.
constexpr double kAmbient = 0.35;
constexpr double kDiffuse = 0.65;

scenemath::Surface surfaceOf(const Material& m)
{
    return scenemath::Surface{{{m.color[0], m.color[1], m.color[2]}},
                              {{m.color2[0], m.color2[1], m.color2[2]}},
                              m.checkerSize};
}

} // namespace

void SyntheticScene::addPlane(const Eigen::Vector3d& point, const Eigen::Vector3d& normal,
                              const Material& material)
{
    m_scene.addPlane(point, normal, surfaceOf(material));
}

void SyntheticScene::addBox(const Eigen::Vector3d& min, const Eigen::Vector3d& max,
                            const Material& material)
{
    m_scene.addBox(min, max, surfaceOf(material));
}

void SyntheticScene::addSphere(const Eigen::Vector3d& centre, double radius, const Material& material)
{
    m_scene.addSphere(centre, radius, surfaceOf(material));
}

SyntheticScene SyntheticScene::texturedRoom(const Eigen::Vector3d& size)
{
    SyntheticScene scene;
    const Eigen::Vector3d h = size / 2;
    const double tile = 0.25;
    scene.addPlane({0, -h.y(), 0}, Eigen::Vector3d::UnitY(),
                   Material::checker({90, 120, 160}, {40, 60, 90}, tile)); // floor
    scene.addPlane({0, h.y(), 0}, -Eigen::Vector3d::UnitY(), Material::plain({235, 235, 235})); // ceiling
    scene.addPlane({-h.x(), 0, 0}, Eigen::Vector3d::UnitX(),
                   Material::checker({60, 170, 60}, {30, 90, 30}, tile * 2)); // left wall
    scene.addPlane({h.x(), 0, 0}, -Eigen::Vector3d::UnitX(),
                   Material::checker({170, 60, 60}, {90, 30, 30}, tile * 2)); // right wall
    scene.addPlane({0, 0, -h.z()}, Eigen::Vector3d::UnitZ(),
                   Material::checker({60, 60, 190}, {200, 200, 200}, tile)); // back wall
    scene.addPlane({0, 0, h.z()}, -Eigen::Vector3d::UnitZ(),
                   Material::checker({0, 160, 200}, {0, 80, 100}, tile)); // front wall
    // Box and sphere rest on the floor, but their x and z places are fixed whatever the size. The
    // sphere reaches z = -1.4 and x = 1.0, so a room under 2.8 m deep or 2 m wide would cut it.
    scene.addBox({-0.9, -h.y(), -1.2}, {-0.3, -h.y() + 0.7, -0.6},
                 Material::checker({30, 30, 220}, {220, 220, 30}, 0.1));
    scene.addSphere({0.6, -h.y() + 0.4, -1.0}, 0.4, Material::checker({200, 100, 240}, {40, 20, 60}, 0.15));
    return scene;
}

SyntheticFrame SyntheticScene::render(const SyntheticCamera& camera, const RenderOptions& options) const
{
    const CameraIntrinsics& k = camera.intrinsics();
    SyntheticFrame frame;
    // create() does not clear the pixels, so both the hit and the miss path below must write depth
    // and colour.
    frame.depth.create(k.height, k.width, CV_32FC1);
    frame.color.create(k.height, k.width, CV_8UC3);
    const Eigen::Isometry3d cameraToWorld = camera.cameraToWorld();
    const Eigen::Matrix3d rotation = cameraToWorld.linear();
    const Eigen::Vector3d origin = cameraToWorld.translation();

    cv::parallel_for_(cv::Range(0, k.height), [&](const cv::Range& rows) {
        for (int v = rows.start; v < rows.end; ++v) {
            // Per-row generator: the noise does not depend on how rows are split between threads.
            std::mt19937_64 rng(options.noiseSeed * 0x9E3779B97F4A7C15ull + uint64_t(v));
            // A normal distribution needs a positive deviation, hence the tiny lower bound; with a
            // deviation of 0 no noise is drawn.
            std::normal_distribution<double> noise(0.0, std::max(options.depthNoiseStdDev, 1e-12));
            float* depthRow = frame.depth.ptr<float>(v);
            cv::Vec3b* colorRow = frame.color.ptr<cv::Vec3b>(v);
            for (int u = 0; u < k.width; ++u) {
                // Camera direction with z = -1, so the ray parameter equals the depth.
                const Eigen::Vector3d direction = rotation * camera.pixelDirection(u, v);
                Eigen::Vector3d normal;
                int index = -1;
                const double t = intersect(origin, direction, &normal, &index);
                // A miss comes back negative. The range limit is tested on the exact depth, before
                // noise.
                if (t <= 0 || t > options.maxDepth) {
                    depthRow[u] = 0.f;
                    colorRow[u] = options.background;
                    continue;
                }
                // t is a depth and not a distance because the ray direction is left unnormalised:
                // along camera direction (0.75, 0, -1), a hit at t = 2 is 2.5 m away.
                double depth = t;
                if (options.depthNoiseStdDev > 0)
                    depth = std::max(0.0, depth + noise(rng));
                depthRow[u] = float(depth);
                // Uses t rather than the noisy depth, so noise does not disturb the checker
                // pattern.
                const Eigen::Vector3d point = origin + t * direction;
                const scenemath::Colour c = m_scene.surfaceColour(index, point);
                cv::Vec3b color(c[0], c[1], c[2]);
                if (options.shading) {
                    // abs() shades both faces of a surface alike. At cosine 0.5 the factor is 0.35
                    // + 0.65 * 0.5 = 0.675, so a channel of 200 becomes 135.
                    const double cosine = std::abs(normal.dot(direction.normalized()));
                    const double f = kAmbient + kDiffuse * cosine;
                    for (int c = 0; c < 3; ++c)
                        color[c] = cv::saturate_cast<unsigned char>(color[c] * f);
                }
                colorRow[u] = color;
            }
        }
    });
    return frame;
}

} // namespace testsupport
