/*
 * Gives depth regions ids that last across requests by comparing each detection with the regions
 * already known. prepare() reads the live depth frame's metadata on the world queue, and update()
 * later takes the current time from it. A match refreshes a region's timestamp, while an unmatched
 * detection becomes a new region. Only after all detections are matched are stale regions dropped
 * and reported, so a region seen again in this request is judged by its new time.
 */
#include "inference/layout/RegionPlaneTracker.h"

#include "inference/layout/LayoutGeometry.h"

#include "frames/depth/DepthFrameData.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/World.h"
#include "slam/world/WorldQueue.h"

#include <cmath>

namespace bv {
namespace layout {

namespace {

using namespace geometry;

// The unit normal of a plane, from its coefficients taken as floats.
Vec3 unitNormalOf(const DetectedPlane& plane)
{
    const Vec3 n{float(plane.plane[0]), float(plane.plane[1]), float(plane.plane[2])};
    return scaled(n, 1.0 / norm(n));
}

// The plane's point nearest the origin.
Vec3 originPointOf(const DetectedPlane& plane)
{
    const Vec3 n{plane.plane[0], plane.plane[1], plane.plane[2]};
    // The point is -d·n/|n|², so neither the scale nor the sign of the coefficients matters: (0,
    // 0, 2, -4) and (0, 0, -2, 4) both give (0, 0, 2).
    return scaled(unit(n), -plane.plane[3] / norm(n));
}

bool sameRegion(const DetectedPlane& a, const DetectedPlane& b)
{
    // The absolute value lets opposite normals match, since negating all four coefficients
    // describes the same plane.
    if (std::fabs(dot(unitNormalOf(a), unitNormalOf(b))) < RegionPlaneTracker::kMinNormalCosine)
        return false;
    return norm(minus(originPointOf(a), originPointOf(b))) <= RegionPlaneTracker::kMaxOriginPointDistance;
}

} // namespace

std::shared_ptr<PlaneTracker::Snapshot> RegionPlaneTracker::prepare(const std::vector<PlaneKind>&, Tracker& tracker,
                                                                    const std::shared_ptr<const PlaneDetector::Snapshot>&)
{
    auto* sparse = dynamic_cast<SparseTracker*>(&tracker);
    if (!sparse || !sparse->world())
        return nullptr;
    auto snapshot = std::make_shared<Snapshot>();
    bool hasDepth = false;
    SparseTracker::runOnWorldQueueReadOnly(
        sparse->config(), sparse->world(), slam::kWorldOperationPriority, "regionTrackerSnapshot",
        [&](const SparseConfig&, const slam::World* world) {
            if (const std::shared_ptr<DepthFrameData>& depth = world->frameInput.primaryFrame) {
                snapshot->metadata = depth->metadata;
                hasDepth = true;
            }
        });
    if (!hasDepth)
        return nullptr;
    snapshot->cameraPose = sparse->initialCameraPose().poseForSensor(1);
    return snapshot;
}

void RegionPlaneTracker::update(const std::vector<DetectedPlane>& detected,
                                const std::shared_ptr<const PlaneTracker::Snapshot>& snapshot,
                                std::vector<DetectedPlane>& current, std::vector<DetectedPlane>& removed)
{
    const auto* own = beginUpdate<Snapshot>(snapshot, current, removed);
    if (!own)
        return;
    // Detections are matched against the regions known before this update only.
    const std::map<int64_t, DetectedPlane> candidates = m_regions;
    for (const DetectedPlane& found : detected) {
        if (found.kind != PlaneKind::DepthRegion)
            continue;
        DetectedPlane region = found;
        region.id = -1;
        for (const auto& [id, candidate] : candidates)
            if (sameRegion(found, candidate)) {
                // The lowest matching id wins, not the nearest region. Plane and outline stay
                // those of the known region, while timestamp, score and feature lists come from
                // the new detection.
                region.id = id;
                region.plane = candidate.plane;
                region.boundary = candidate.boundary;
                break;
            }
        if (region.id < 0)
            region.id = m_nextId++;
        m_regions[region.id] = region;
    }

    const double now = depthFrameTime(own->metadata);
    for (auto it = m_regions.begin(); it != m_regions.end();) {
        // With now at 15.0 s, a region last seen at 10.0 s is removed and one seen at 10.1 s
        // stays. A NaN timestamp fails the comparison too, so such a region is removed at once.
        if (now - it->second.timestamp < kForgetAfterSeconds) {
            current.push_back(it->second);
            ++it;
        } else {
            removed.push_back(removedPlaneRecord(it->second));
            it = m_regions.erase(it);
        }
    }
}

void RegionPlaneTracker::reset()
{
    m_regions.clear();
    m_nextId = 0;
}

} // namespace layout
} // namespace bv
