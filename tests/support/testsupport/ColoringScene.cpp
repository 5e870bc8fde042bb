/*
 * Builds a scene twice from the same constants, once as analytic shapes for the renderer and once
 * as a triangle mesh, so that rendered keyframes and mesh vertices can be compared. The colour and
 * distance queries work from the position alone and use those constants too. Changing a shape
 * therefore has to keep the renderer's scene, the mesh patches and the queries in step.
 */
#include "ColoringScene.h"

#include <testsupport/MeshShapes.h>

#include <cmath>

namespace testsupport {

namespace {

const Eigen::Vector3d kBoxMin(-0.45, ColoringScene::kFloorY, -0.15);
const Eigen::Vector3d kBoxMax(-0.15, ColoringScene::kFloorY + 0.3, 0.15);
// The centre is one radius above the floor, so the sphere touches it at a single point.
const Eigen::Vector3d kSphereCentre(0.3, ColoringScene::kFloorY + 0.2, 0.0);
constexpr double kSphereRadius = 0.2;
const cv::Vec3b kFloorA(40, 160, 220); // B, G, R
const cv::Vec3b kFloorB(200, 90, 30);
const cv::Vec3b kBoxColor(50, 50, 200);
const cv::Vec3b kSphereColor(60, 200, 60);
// Floor cells are 1.6 m / 200 = 8 mm and give 80000 faces; the five box sides add 5 * 2 * 50 * 50
// = 25000.
constexpr int kFloorCells = 200;
constexpr int kBoxCells = 50;

cv::Point3f toPoint(const Eigen::Vector3d& v) { return cv::Point3f(float(v.x()), float(v.y()), float(v.z())); }

cv::Vec3b rgb(const cv::Vec3b& bgr) { return cv::Vec3b(bgr[2], bgr[1], bgr[0]); }

// A grid of n x n cells from `origin` along e1 and e2, faces turned towards e1 x e2.
void addPatch(ntk::Mesh& mesh, const cv::Point3f& origin, const cv::Point3f& e1, const cv::Point3f& e2, int n)
{
    const int first = int(mesh.vertices.size());
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j <= n; ++j)
            mesh.vertices.push_back(origin + e1 * (float(i) / n) + e2 * (float(j) / n));
    // Vertices are stored row by row, n + 1 to a row, after those already in the mesh. Patches
    // share no vertices, so box edges have duplicates.
    const auto at = [&](int i, int j) { return first + i * (n + 1) + j; };
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            mesh.faces.emplace_back(at(i, j), at(i + 1, j), at(i, j + 1));
            mesh.faces.emplace_back(at(i + 1, j), at(i + 1, j + 1), at(i, j + 1));
        }
}

bool insideBoxShell(const cv::Point3f& p, float margin)
{
    // Tests the filled box grown by margin, except at the bottom, where the bound moves inwards:
    // points at floor height count as floor, the lowest row of the box sides included.
    return p.x >= kBoxMin.x() - margin && p.x <= kBoxMax.x() + margin && p.y >= kBoxMin.y() + margin
           && p.y <= kBoxMax.y() + margin && p.z >= kBoxMin.z() - margin && p.z <= kBoxMax.z() + margin;
}

} // namespace

cv::Vec3b ColoringScene::trueColor(const cv::Point3f& p) const
{
    const Eigen::Vector3d q(p.x, p.y, p.z);
    // The sphere is tested first, so floor points within about 2 cm of the contact point also get
    // its colour: sqrt(0.2^2 + 0.02^2) is just under 0.201.
    if (std::abs((q - kSphereCentre).norm() - kSphereRadius) < 1e-3)
        return rgb(kSphereColor);
    if (insideBoxShell(p, 1e-4f))
        return rgb(kBoxColor);
    // floor, unlike truncation, keeps the cells on both sides of zero apart. For x = 0.25, z =
    // -0.05 the sum is 2 + 0 - 1 = 1, odd, so kFloorB. The bit test also works for negative sums.
    const long parity = long(std::floor(p.x / kCheckerSize)) + long(std::floor(kFloorY / kCheckerSize))
                        + long(std::floor(p.z / kCheckerSize));
    return rgb((parity & 1) ? kFloorB : kFloorA);
}

float ColoringScene::checkerEdgeDistance(const cv::Point3f& p) const
{
    if (std::abs(p.y - kFloorY) > 1e-4)
        return 1e3f;
    const auto edge = [](float x) {
        const double t = x / kCheckerSize;
        // For x = 0.23, t is 2.3 and the nearest edge is 0.3 cells or 0.03 m away.
        return float(std::abs(t - std::round(t)) * kCheckerSize);
    };
    return std::min(edge(p.x), edge(p.z));
}

bool ColoringScene::hiddenUnderBox(const cv::Point3f& p, float margin) const
{
    return std::abs(p.y - kFloorY) < 1e-4 && p.x > kBoxMin.x() + margin && p.x < kBoxMax.x() - margin
           && p.z > kBoxMin.z() + margin && p.z < kBoxMax.z() - margin;
}

ntk::RGBDImage ColoringScene::capture(size_t i, const ntk::Ptr<ntk::RGBDCalibration>& calibration) const
{
    return sensor.capture(scene, cameras[i], calibration, int(i) * 1000, options);
}

ColoringScene coloringScene(int sphereRings, int cameras)
{
    ColoringScene s;
    s.scene.addPlane({0, ColoringScene::kFloorY, 0}, Eigen::Vector3d::UnitY(),
                     Material::checker(kFloorA, kFloorB, ColoringScene::kCheckerSize));
    s.scene.addBox(kBoxMin, kBoxMax, Material::plain(kBoxColor));
    s.scene.addSphere(kSphereCentre, kSphereRadius, Material::plain(kSphereColor));
    // Without shading the renderer's pixels stay comparable with trueColor.
    s.options.shading = false;

    const Eigen::Vector3d target(0.0, 0.15, 0.0);
    for (int i = 0; i < cameras; ++i) {
        const double a = 2 * M_PI * i / cameras + 0.3;
        const Eigen::Vector3d eye(1.3 * std::sin(a), 1.0, 1.3 * std::cos(a));
        s.cameras.push_back(SyntheticCamera::lookAt(s.sensor.colorIntrinsics, eye, target));
    }

    ntk::Mesh& m = s.mesh;
    const float h = ColoringScene::kFloorHalfSize;
    const float fy = float(ColoringScene::kFloorY);
    addPatch(m, {-h, fy, -h}, {0, 0, 2 * h}, {2 * h, 0, 0}, kFloorCells);
    const cv::Point3f lo = toPoint(kBoxMin), hi = toPoint(kBoxMax), size = hi - lo;
    addPatch(m, {lo.x, hi.y, lo.z}, {0, 0, size.z}, {size.x, 0, 0}, kBoxCells); // top
    addPatch(m, {hi.x, lo.y, lo.z}, {0, size.y, 0}, {0, 0, size.z}, kBoxCells); // +x
    addPatch(m, {lo.x, lo.y, lo.z}, {0, 0, size.z}, {0, size.y, 0}, kBoxCells); // -x
    addPatch(m, {lo.x, lo.y, hi.z}, {size.x, 0, 0}, {0, size.y, 0}, kBoxCells); // +z
    addPatch(m, {lo.x, lo.y, lo.z}, {0, size.y, 0}, {size.x, 0, 0}, kBoxCells); // -z
    m.merge(uvSphere(float(kSphereRadius), toPoint(kSphereCentre), sphereRings, 2 * sphereRings));
    // Colours come last because they need the final vertex count, sphere included.
    m.colors.resize(m.vertices.size());
    for (size_t v = 0; v < m.vertices.size(); ++v)
        m.colors[v] = s.trueColor(m.vertices[v]);
    return s;
}

} // namespace testsupport
