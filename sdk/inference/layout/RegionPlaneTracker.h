#pragma once

// The plane tracker of depth regions: a detected region that lies on the plane of a region known
// before the request (normals within about 37°, nearest points to the origin within 0.5 m) takes
// that region's id, plane and outline; every known region unseen for 5 s is reported removed.
// Other kinds are ignored.

#include "inference/layout/PlaneTracker.h"

#include "base/geometry/Pose3.h"
#include "frames/depth/DepthImageMetadata.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace bv {
namespace layout {

class RegionPlaneTracker : public PlaneTracker
{
public:
    // Smallest |cos| between two regions' normals for them to match.
    static constexpr double kMinNormalCosine = 0.8;
    // Largest distance (metres) between the two planes' points nearest the origin.
    static constexpr double kMaxOriginPointDistance = 0.5;
    // A region unseen for this long (seconds) is removed.
    static constexpr double kForgetAfterSeconds = 5.0;

    class Snapshot : public PlaneTracker::Snapshot
    {
    public:
        Pose3f cameraPose;          // of the initial camera pose record, in the colour camera
        DepthImageMetadata metadata; // of the live depth frame: the update's time
    };

    // Null without a sparse tracker or while its live frame has no depth image (its time would
    // be NaN and every known region would be reported removed).
    std::shared_ptr<PlaneTracker::Snapshot> prepare(const std::vector<PlaneKind>& kinds, Tracker& tracker,
                                                    const std::shared_ptr<const PlaneDetector::Snapshot>& detectorSnapshot) override;
    void update(const std::vector<DetectedPlane>& detected, const std::shared_ptr<const PlaneTracker::Snapshot>& snapshot,
                std::vector<DetectedPlane>& current, std::vector<DetectedPlane>& removed) override;
    void reset() override;

    // The known regions by id.
    const std::map<int64_t, DetectedPlane>& regions() const { return m_regions; }

private:
    std::map<int64_t, DetectedPlane> m_regions;
    int64_t m_nextId = 0;
};

} // namespace layout
} // namespace bv
