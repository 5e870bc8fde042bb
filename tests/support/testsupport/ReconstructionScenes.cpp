#include "ReconstructionScenes.h"

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace testsupport {

namespace {

// The figure, in the first camera's frame: its vertical axis at x = 0, z = -kBodyDistance.
constexpr double kBodyDistance = 1.8;
constexpr double kFloorY = -1.0;

struct Block
{
    Eigen::Vector3d min, max;
};

const Eigen::Vector3d kBodyCentre(0, 0, -kBodyDistance);

std::vector<Block> bodyBlocks()
{
    const Eigen::Vector3d c = kBodyCentre;
    return {
        {c + Eigen::Vector3d(-0.17, kFloorY, -0.09), c + Eigen::Vector3d(-0.03, -0.2, 0.09)},  // left leg
        {c + Eigen::Vector3d(0.03, kFloorY, -0.09), c + Eigen::Vector3d(0.17, -0.2, 0.09)},    // right leg
        {c + Eigen::Vector3d(-0.2, -0.2, -0.12), c + Eigen::Vector3d(0.2, 0.42, 0.12)},        // torso
        {c + Eigen::Vector3d(-0.31, -0.15, -0.06), c + Eigen::Vector3d(-0.22, 0.4, 0.06)},     // left arm
        {c + Eigen::Vector3d(0.22, -0.15, -0.06), c + Eigen::Vector3d(0.31, 0.4, 0.06)},       // right arm
    };
}

const Eigen::Vector3d kHeadCentre = kBodyCentre + Eigen::Vector3d(0, 0.55, 0);
constexpr double kHeadRadius = 0.11;

double distanceToBoxSurface(const Block& b, const Eigen::Vector3d& p)
{
    const Eigen::Vector3d outside = (b.min - p).cwiseMax(p - b.max).cwiseMax(0.0);
    if (outside.squaredNorm() > 0)
        return outside.norm();
    const Eigen::Vector3d inside = (p - b.min).cwiseMin(b.max - p);
    return inside.minCoeff();
}

} // namespace

SyntheticRecording bodyRecording(int frames, double degrees)
{
    SyntheticRecording r;
    r.scene.addPlane({0, kFloorY, 0}, Eigen::Vector3d::UnitY(), Material::checker({90, 120, 160}, {40, 60, 90}, 0.3));
    const Material cloth = Material::checker({60, 60, 200}, {200, 200, 60}, 0.07);
    for (const Block& b : bodyBlocks())
        r.scene.addBox(b.min, b.max, cloth);
    r.scene.addSphere(kHeadCentre, kHeadRadius, Material::plain({140, 170, 220}));
    r.options.depthNoiseStdDev = 0.001;

    // The first camera sits at the scene's origin looking along -z: the scene frame is the first
    // camera's frame.
    for (int i = 0; i < frames; ++i) {
        const double a = (frames > 1 ? degrees * i / (frames - 1) : 0.0) * M_PI / 180.0;
        const Eigen::Vector3d eye = kBodyCentre + Eigen::Vector3d(kBodyDistance * std::sin(a), 0, kBodyDistance * std::cos(a));
        r.cameras.push_back(SyntheticCamera::lookAt(r.sensor.depthIntrinsics, eye, kBodyCentre));
    }
    r.box.box = ntk::Box3f(-0.5f, float(kFloorY - 0.05), float(-kBodyDistance - 0.5), 1.0f, 1.75f, 1.0f);
    return r;
}

double distanceToBody(const Eigen::Vector3d& point)
{
    const Eigen::Vector3d& p = point;
    double best = std::abs(p.y() - kFloorY);
    for (const Block& b : bodyBlocks())
        best = std::min(best, distanceToBoxSurface(b, p));
    best = std::min(best, std::abs((p - kHeadCentre).norm() - kHeadRadius));
    return best;
}

SyntheticRecording roomWithSphereRecording(int frames)
{
    SyntheticRecording r;
    r.scene.addBox({-1.2, -1.2, -1.2}, {1.2, 1.2, 1.2}, Material::plain({128, 128, 128}));
    r.scene.addSphere({0, 0, 0}, 0.5, Material::plain({128, 128, 128}));
    r.options.shading = false;
    for (int i = 0; i < frames; ++i) {
        const double a = 0.5 * M_PI * i / frames;
        const Eigen::Vector3d eye(std::sin(a), 0.2, -std::cos(a));
        // The reference's camera (y down, z forward, x = forward × up) sees the same image as
        // this y-up camera on the same optical axis.
        r.cameras.push_back(SyntheticCamera::lookAt(r.sensor.depthIntrinsics, eye, Eigen::Vector3d::Zero()));
    }
    r.sceneToFirstCamera = r.cameras.front().worldToCamera();
    // The room's corners in the first camera's frame, bounded by an axis-aligned box.
    ntk::Box3f bounds;
    for (int c = 0; c < 8; ++c) {
        const Eigen::Vector3d corner((c & 1) ? 1.2 : -1.2, (c & 2) ? 1.2 : -1.2, (c & 4) ? 1.2 : -1.2);
        const Eigen::Vector3d q = r.sceneToFirstCamera * corner;
        bounds.extend(cv::Point3f(float(q.x()), float(q.y()), float(q.z())));
    }
    r.box.box = bounds;
    return r;
}

} // namespace testsupport
