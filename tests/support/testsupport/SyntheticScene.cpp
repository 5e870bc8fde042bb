#include "SyntheticScene.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace testsupport {

namespace {

constexpr double kNoHit = -1.0;
constexpr double kMinRayDistance = 1e-9;
constexpr double kAmbient = 0.35;
constexpr double kDiffuse = 0.65;

double intersectPlane(const Eigen::Vector3d& o, const Eigen::Vector3d& d, const Eigen::Vector3d& p,
                      const Eigen::Vector3d& n)
{
    const double denom = n.dot(d);
    if (std::abs(denom) < 1e-12)
        return kNoHit;
    const double t = n.dot(p - o) / denom;
    return t > kMinRayDistance ? t : kNoHit;
}

// Slab test; from inside the box the exit face is hit.
double intersectBox(const Eigen::Vector3d& o, const Eigen::Vector3d& d, const Eigen::Vector3d& lo,
                    const Eigen::Vector3d& hi, Eigen::Vector3d& normal)
{
    double tNear = -std::numeric_limits<double>::infinity();
    double tFar = std::numeric_limits<double>::infinity();
    int nearAxis = -1, farAxis = -1;
    for (int axis = 0; axis < 3; ++axis) {
        if (std::abs(d[axis]) < 1e-15) {
            if (o[axis] < lo[axis] || o[axis] > hi[axis])
                return kNoHit;
            continue;
        }
        double t0 = (lo[axis] - o[axis]) / d[axis];
        double t1 = (hi[axis] - o[axis]) / d[axis];
        if (t0 > t1)
            std::swap(t0, t1);
        if (t0 > tNear) {
            tNear = t0;
            nearAxis = axis;
        }
        if (t1 < tFar) {
            tFar = t1;
            farAxis = axis;
        }
        if (tNear > tFar)
            return kNoHit;
    }
    double t;
    int axis;
    if (tNear > kMinRayDistance) {
        t = tNear;
        axis = nearAxis;
    } else if (tFar > kMinRayDistance) {
        t = tFar;
        axis = farAxis;
    } else {
        return kNoHit;
    }
    normal = Eigen::Vector3d::Zero();
    normal[axis] = d[axis] > 0 ? -1.0 : 1.0;
    return t;
}

double intersectSphere(const Eigen::Vector3d& o, const Eigen::Vector3d& d, const Eigen::Vector3d& c,
                       double r)
{
    const Eigen::Vector3d oc = o - c;
    const double a = d.squaredNorm();
    const double b = oc.dot(d);
    const double cc = oc.squaredNorm() - r * r;
    const double disc = b * b - a * cc;
    if (disc < 0)
        return kNoHit;
    const double s = std::sqrt(disc);
    const double t0 = (-b - s) / a;
    if (t0 > kMinRayDistance)
        return t0;
    const double t1 = (-b + s) / a;
    return t1 > kMinRayDistance ? t1 : kNoHit;
}

} // namespace

void SyntheticScene::addPlane(const Eigen::Vector3d& point, const Eigen::Vector3d& normal,
                              const Material& material)
{
    m_primitives.push_back({Kind::Plane, point, normal.normalized(), 0.0, material});
}

void SyntheticScene::addBox(const Eigen::Vector3d& min, const Eigen::Vector3d& max,
                            const Material& material)
{
    m_primitives.push_back({Kind::Box, min.cwiseMin(max), min.cwiseMax(max), 0.0, material});
}

void SyntheticScene::addSphere(const Eigen::Vector3d& centre, double radius, const Material& material)
{
    m_primitives.push_back({Kind::Sphere, centre, Eigen::Vector3d::Zero(), radius, material});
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
    scene.addBox({-0.9, -h.y(), -1.2}, {-0.3, -h.y() + 0.7, -0.6},
                 Material::checker({30, 30, 220}, {220, 220, 30}, 0.1));
    scene.addSphere({0.6, -h.y() + 0.4, -1.0}, 0.4, Material::checker({200, 100, 240}, {40, 20, 60}, 0.15));
    return scene;
}

double SyntheticScene::intersect(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction,
                                 Eigen::Vector3d* normal, int* primitive) const
{
    double best = kNoHit;
    Eigen::Vector3d bestNormal = Eigen::Vector3d::Zero();
    int bestIndex = -1;
    for (size_t i = 0; i < m_primitives.size(); ++i) {
        const Primitive& p = m_primitives[i];
        Eigen::Vector3d n;
        double t = kNoHit;
        switch (p.kind) {
        case Kind::Plane:
            t = intersectPlane(origin, direction, p.a, p.b);
            n = p.b;
            break;
        case Kind::Box: t = intersectBox(origin, direction, p.a, p.b, n); break;
        case Kind::Sphere:
            t = intersectSphere(origin, direction, p.a, p.radius);
            if (t > 0)
                n = (origin + t * direction - p.a) / p.radius;
            break;
        }
        if (t > 0 && (best < 0 || t < best)) {
            best = t;
            bestNormal = n;
            bestIndex = int(i);
        }
    }
    if (normal)
        *normal = bestNormal;
    if (primitive)
        *primitive = bestIndex;
    return best;
}

cv::Vec3b SyntheticScene::surfaceColor(const Primitive& primitive, const Eigen::Vector3d& point) const
{
    const Material& m = primitive.material;
    if (m.checkerSize <= 0)
        return m.color;
    const long parity = long(std::floor(point.x() / m.checkerSize))
                        + long(std::floor(point.y() / m.checkerSize))
                        + long(std::floor(point.z() / m.checkerSize));
    return (parity & 1) ? m.color2 : m.color;
}

SyntheticFrame SyntheticScene::render(const SyntheticCamera& camera, const RenderOptions& options) const
{
    const CameraIntrinsics& k = camera.intrinsics();
    SyntheticFrame frame;
    frame.depth.create(k.height, k.width, CV_32FC1);
    frame.color.create(k.height, k.width, CV_8UC3);
    const Eigen::Isometry3d cameraToWorld = camera.cameraToWorld();
    const Eigen::Matrix3d rotation = cameraToWorld.linear();
    const Eigen::Vector3d origin = cameraToWorld.translation();

    cv::parallel_for_(cv::Range(0, k.height), [&](const cv::Range& rows) {
        for (int v = rows.start; v < rows.end; ++v) {
            // Per-row generator: the noise does not depend on how rows are split between threads.
            std::mt19937_64 rng(options.noiseSeed * 0x9E3779B97F4A7C15ull + uint64_t(v));
            std::normal_distribution<double> noise(0.0, std::max(options.depthNoiseStdDev, 1e-12));
            float* depthRow = frame.depth.ptr<float>(v);
            cv::Vec3b* colorRow = frame.color.ptr<cv::Vec3b>(v);
            for (int u = 0; u < k.width; ++u) {
                // Camera direction with z = -1, so the ray parameter equals the depth.
                const Eigen::Vector3d direction = rotation * camera.pixelDirection(u, v);
                Eigen::Vector3d normal;
                int index = -1;
                const double t = intersect(origin, direction, &normal, &index);
                if (t <= 0 || t > options.maxDepth) {
                    depthRow[u] = 0.f;
                    colorRow[u] = options.background;
                    continue;
                }
                double depth = t;
                if (options.depthNoiseStdDev > 0)
                    depth = std::max(0.0, depth + noise(rng));
                depthRow[u] = float(depth);
                const Eigen::Vector3d point = origin + t * direction;
                cv::Vec3b color = surfaceColor(m_primitives[size_t(index)], point);
                if (options.shading) {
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
