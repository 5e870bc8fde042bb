#pragma once

// A sparse tracker whose World holds one keyframe with map features given in world coordinates,
// and the 4 × 5 m room the layout tests share: the floor 1.5 m below the camera (y down), points
// on it, and a horizontal line segment along each wall at five heights.

#include "slam/records/Frame.h"
#include "slam/records/SparseConfig.h"
#include "slam/tracker/SparseTracker.h"
#include "slam/world/World.h"

#include <cmath>
#include <memory>

namespace layouttest {

using bv::slam::FeatureRef;
using bv::slam::Frame;
using bv::slam::Vector3;

constexpr double kHalfWidth = 2.0;  // the room spans x in [-2, 2]
constexpr double kHalfDepth = 2.5;  // and z in [-2.5, 2.5]
constexpr double kFloorY = 1.5;     // metres below the camera
constexpr double kWallHeights[] = {-0.6, -0.1, 0.4, 0.9, 1.4};

// The keyframe sits at the identity; every line counts as established.
class MapWorld
{
public:
    MapWorld()
    {
        config.minLineObservations() = 0;
        tracker = std::make_unique<bv::SparseTracker>(config, nullptr);
        keyframe = std::make_shared<Frame>();
        keyframe->id = {0, 1};
        keyframe->setPose(Pose3d::identity());
    }

    void addPoint(const Vector3& p)
    {
        keyframe->addPointFeature(Frame::kFrameCamera, points++, 0, p, {}, {0.0, 0.0, 1.0}, 0.1, 10.0);
    }
    FeatureRef addSegment(const Vector3& start, const Vector3& end)
    {
        const FeatureRef ref = keyframe->addLineFeature(Frame::kFrameCamera, lines++, 0, start, end, nullptr);
        keyframe->lineFeature(ref)->assignSegmentParameters(0.0, 0.0);
        return ref;
    }
    // The keyframe enters the map once it holds everything.
    bv::SparseTracker& finished()
    {
        tracker->world()->map.insert(keyframe);
        return *tracker;
    }

    bv::SparseConfig config;
    std::unique_ptr<bv::SparseTracker> tracker;
    std::shared_ptr<Frame> keyframe;
    int32_t points = 0;
    int32_t lines = 0;
};

// The room: a grid of floor points with a little height jitter, a few points on the walls and a
// horizontal segment per wall and height, kept 0.5 m from the corners, and one vertical segment.
inline void buildRoom(MapWorld& map)
{
    for (double x = -1.8; x <= 1.8; x += 0.3)
        for (double z = -2.3; z <= 2.3; z += 0.3)
            map.addPoint({x, kFloorY + 0.01 * std::sin(7 * x + 3 * z), z});
    for (double y = 0.2; y < 1.4; y += 0.4) {
        map.addPoint({-kHalfWidth, y, 0.3});
        map.addPoint({0.4, y, kHalfDepth});
    }
    for (double y : kWallHeights) {
        map.addSegment({-kHalfWidth, y, -2.0}, {-kHalfWidth, y, 2.0});
        map.addSegment({kHalfWidth, y, 2.0}, {kHalfWidth, y, -2.0});
        map.addSegment({-1.5, y, kHalfDepth}, {1.5, y, kHalfDepth});
        map.addSegment({1.5, y, -kHalfDepth}, {-1.5, y, -kHalfDepth});
    }
    map.addSegment({-kHalfWidth, -0.6, 0.0}, {-kHalfWidth, 1.4, 0.0});
}

} // namespace layouttest
