/*
 * Builds the configured plane tracker, and holds the tracker that keeps no state together with the
 * removal record that RegionPlaneTracker reports.
 */
#include "inference/layout/PlaneTracker.h"

#include "inference/layout/LayoutPlaneTracker.h"
#include "inference/layout/RegionPlaneTracker.h"

namespace bv {
namespace layout {

namespace {

// The configured plane tracker values.
constexpr int32_t kConfiguredLayoutTracker = 0;
constexpr int32_t kConfiguredRegionTracker = 1;
constexpr int32_t kConfiguredPassThroughTracker = 2;

} // namespace

DetectedPlane removedPlaneRecord(const DetectedPlane& plane)
{
    DetectedPlane record(plane.kind);
    record.id = plane.id;
    return record;
}

std::shared_ptr<PlaneTracker::Snapshot> PassThroughPlaneTracker::prepare(const std::vector<PlaneKind>&, Tracker&,
                                                                         const std::shared_ptr<const PlaneDetector::Snapshot>&)
{
    // An empty snapshot rather than null, because null means that the frame is to be skipped.
    return std::make_shared<PlaneTracker::Snapshot>();
}

void PassThroughPlaneTracker::update(const std::vector<DetectedPlane>& detected,
                                     const std::shared_ptr<const PlaneTracker::Snapshot>&,
                                     std::vector<DetectedPlane>& current, std::vector<DetectedPlane>&)
{
    // No plane is remembered between requests, so a plane stays current only while each request
    // detects it again.
    current = detected;
}

std::unique_ptr<PlaneTracker> createPlaneTracker(int32_t configuredKind)
{
    switch (configuredKind) {
    case kConfiguredLayoutTracker: return std::make_unique<LayoutPlaneTracker>();
    case kConfiguredRegionTracker: return std::make_unique<RegionPlaneTracker>();
    case kConfiguredPassThroughTracker: return std::make_unique<PassThroughPlaneTracker>();
    // Reached for -1, the setting for no tracker, and for other unlisted numbers, so the result
    // needs a null test before use.
    default: return nullptr;
    }
}

} // namespace layout
} // namespace bv
