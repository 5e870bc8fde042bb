#pragma once

// The plane tracker of the room layout: one floor and the walls. A re-detected plane takes the
// stored plane's id (and is blended into it when close); the floor is reported only once the
// keyframes have looked down in enough headings and the camera stands at a plausible height
// above it, and walls only while a floor is reported. The walls then go through their
// post-processing: rebuilt upright on their map segments, filtered by score, aligned to the room's
// two dominant directions and freed of duplicates. Other kinds are ignored.

#include "inference/layout/MapPlaneDetector.h"
#include "inference/layout/PlaneTracker.h"

#include "base/geometry/Pose3.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace bv {
namespace layout {

class LayoutPlaneTracker : public PlaneTracker
{
public:
    // Width (degrees) of a heading bin of the coverage; 36 bins.
    static constexpr float kHeadingBinDegrees = 10.000277519226074f;
    static constexpr int kHeadingBins = 36;
    // A keyframe counts when it looks down more than this (degrees).
    static constexpr float kMinCoveragePitch = 10.0f;
    // Coverage (degrees) that reports a floor at a plausible camera height, and at any height.
    static constexpr float kMinFloorCoverage = 30.0f;
    static constexpr float kAnyHeightCoverage = 120.0f;
    // Plausible camera heights above the floor (metres, exclusive).
    static constexpr double kMinCameraHeight = 1.2;
    static constexpr double kMaxCameraHeight = 2.2;

    struct Settings {
        float blendWeight = 0.9f;     // weight of the stored plane in a blend
        float wallScoreRatio = 0.25f; // of the best wall's score, below which a wall is not current
        float alignAngle = 25.0f;     // degrees of tolerance of the wall alignment
        bool averageWallDirections = false; // refine the dominant direction by averaging
        float duplicateDistance = 0.25f;    // metres under which a wall is covered by a better one
        float mergeAngle = 30.0f;           // degrees between normals for a blend
        float mergeDistance = 0.25f;        // metres of the new centre from the stored plane
        bool mergeFloor = false;            // blend a re-detected floor into the stored one
        bool rebuildWallsFromSegments = true;
    };

    class Snapshot : public PlaneTracker::Snapshot
    {
    public:
        std::vector<Pose3f> keyframePoses; // world from body
        Pose3f cameraPose;                 // of the initial camera pose record, colour camera
        Pose3f lastFramePose;
        std::shared_ptr<const std::vector<MapPlaneDetector::Segment>> segments;
        std::shared_ptr<const std::vector<slam::FeatureRef>> segmentIds;
    };

    using WallStore = std::unordered_map<slam::FeatureRef, DetectedPlane, slam::FeatureRefHash>;

    LayoutPlaneTracker() = default;
    explicit LayoutPlaneTracker(const Settings& settings) : m_settings(settings) {}

    // Null for a tracker that is not the sparse tracker, or with Floor asked for before anything
    // was tracked.
    std::shared_ptr<PlaneTracker::Snapshot> prepare(const std::vector<PlaneKind>& kinds, Tracker& tracker,
                                                    const std::shared_ptr<const PlaneDetector::Snapshot>& detectorSnapshot) override;
    void update(const std::vector<DetectedPlane>& detected, const std::shared_ptr<const PlaneTracker::Snapshot>& snapshot,
                std::vector<DetectedPlane>& current, std::vector<DetectedPlane>& removed) override;
    void reset() override;

    // The degrees of heading covered by keyframes that look down: 36 bins of kHeadingBinDegrees.
    static float computeHeadingCoverage(const std::vector<Pose3f>& keyframePoses);
    // Blends p into the stored s when their normals lie within mergeAngle and p's centre within
    // mergeDistance of s's plane (s weighs blendWeight); p takes s's id in every case.
    static void mergeInto(const Settings& settings, DetectedPlane& p, const DetectedPlane& s);
    // The wall post-processing: appends the current walls to current and removed-plane records
    // to removed; rebuilds the store's walls and erases the covered ones.
    static void postProcessWalls(const Settings& settings, const Snapshot& snapshot, WallStore& walls,
                                 std::vector<DetectedPlane>& current, std::vector<DetectedPlane>& removed);

    const WallStore& walls() const { return m_walls; }

private:
    Settings m_settings;
    WallStore m_walls;
    std::unordered_map<int64_t, DetectedPlane> m_floors; // at most one
    int64_t m_nextId = 0;
};

} // namespace layout
} // namespace bv
