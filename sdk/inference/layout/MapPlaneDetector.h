#pragma once

// The plane detector of the sparse map: the floor as one horizontal plane fitted to the map's 3-D
// points, the walls as vertical planes grown from the map's near-horizontal 3-D line segments,
// with the endpoints of all segments as their evidence. The world's y axis points down, so the
// floor lies below the camera at larger y. Depth-region requests give nothing.

#include "inference/layout/PlaneDetector.h"

#include "base/geometry/Pose3.h"

#include <array>
#include <memory>
#include <vector>

struct HeightPlaneEstimator;

namespace bv {
namespace layout {

class MapPlaneDetector : public PlaneDetector
{
public:
    // Height bin of the floor fit and the span below the initial camera it looks at (metres).
    static constexpr float kFloorBinWidth = 0.05f;
    static constexpr float kFloorSearchSpan = 2.0f;
    // A floor peak needs this fraction of the fullest bin.
    static constexpr float kFloorPeakFraction = 0.2f;
    // Fewer remembered inliers than this leave a wall out; more kept points than this make a
    // re-fit.
    static constexpr size_t kMinWallInliers = 3;

    struct Settings {
        float minSegmentLength = 0.5f;      // metres; also the unit of the score's length term
        float minLengthRatio = 0.2f;        // of the longest usable segment, for a candidate
        float minAngleFromVertical = 80.0f; // degrees between a usable segment and the vertical
        float inlierDistance = 0.25f;       // metres from a wall that an endpoint supports it
        float minHeight = 1.0f;             // metres of vertical extent of a wall's support
        // Take the endpoints of all map segments as wall evidence; without it there is no
        // evidence, so no wall.
        bool useEndpoints = true;
        float maxBehindRatio = 0.1f; // of the inliers, endpoints behind a wall that reject it
        int32_t minInliers = 10;
        bool refineWalls = true; // re-fit an accepted wall to its supporting endpoints
        float refineAngle = 30.0f; // degrees of tolerance of the re-fit
        // The floor fitter, built on the first floor request from the initial camera height.
        std::shared_ptr<HeightPlaneEstimator> floorFitter;
    };

    // A map segment: start x, y, z, end x, y, z.
    using Segment = std::array<float, 6>;

    class Snapshot : public PlaneDetector::Snapshot
    {
    public:
        Settings settings;
        std::shared_ptr<HeightPlaneEstimator> floorFitter;
        std::shared_ptr<const std::vector<std::array<float, 3>>> points;
        std::shared_ptr<const std::vector<Segment>> segments;
        std::shared_ptr<const std::vector<slam::FeatureRef>> segmentIds; // one per segment
        Pose3f cameraPose = Pose3f::identity(); // of the last tracked frame, world from camera
    };

    MapPlaneDetector();
    explicit MapPlaneDetector(const Settings& settings);
    ~MapPlaneDetector() override;

    const Settings& settings() const { return m_settings; }

    // Drops the floor fitter.
    void reset() override;
    // The tracker must be the sparse tracker; any other gives no snapshot.
    std::shared_ptr<PlaneDetector::Snapshot> prepare(const std::vector<PlaneKind>& kinds,
                                                     Tracker& tracker) override;
    std::vector<DetectedPlane> detect(const std::vector<PlaneKind>& kinds,
                                      const std::shared_ptr<const PlaneDetector::Snapshot>& snapshot) override;

    // The two steps of detect() on a snapshot.
    static std::vector<DetectedPlane> detectFloor(const Snapshot& snapshot);
    static std::vector<DetectedPlane> detectWalls(const Snapshot& snapshot);

private:
    Settings m_settings;
};

} // namespace layout
} // namespace bv
