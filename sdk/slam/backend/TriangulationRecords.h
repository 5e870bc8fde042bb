#pragma once

// What new-point triangulation hands from the job that creates candidates (off the World's queue)
// to the insertion that turns them into landmarks (on the World's queue): one candidate per new
// point or line, seen by a feature of a first frame (which will host the landmark) and a feature
// of a second frame, and the job's result that carries them. Plain values.

#include "slam/records/FrameId.h"
#include "slam/records/FrameParts.h"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace bv {
namespace slam {

struct PointCandidate {
    // How the world point was found.
    static constexpr int32_t kFromTwoRays = 1;
    static constexpr int32_t kFromStereoDepth = 2;

    FrameId firstFrame;  // hosts the new point
    FrameId secondFrame;
    int32_t firstCamera = 0; // camera index (FeatureRef::kFrameCamera: the frame's own keypoints)
    int32_t firstKeypoint = 0;
    int32_t secondCamera = 0;
    int32_t secondKeypoint = 0;
    Vector3 worldPoint = kNaNVector3;   // metres
    Vector3 cameraPoint = kNaNVector3;  // the point in the first camera's coordinates
    Vector3 viewingDirection = kNaNVector3; // half the sum of the unit rays from both centres
    double minDistance = std::numeric_limits<double>::quiet_NaN();
    double maxDistance = std::numeric_limits<double>::quiet_NaN();
    int32_t kind = kFromTwoRays;
};

struct LineCandidate {
    FrameId firstFrame;
    FrameId secondFrame;
    int32_t firstCamera = 0;
    int32_t firstSegment = 0;
    int32_t secondCamera = 0;
    int32_t secondSegment = 0;
    Vector3 worldStart = kNaNVector3;
    Vector3 worldEnd = kNaNVector3;
    Vector3 cameraStart = kNaNVector3; // in the first camera's coordinates
    Vector3 cameraEnd = kNaNVector3;
};

// The map gauge a job saw: the scale and translation (x, y, z) of the last map similarity.
using MapGauge = std::array<double, 4>;

struct TriangulationResult {
    FrameId keyframe;             // unset until the job body names it
    std::vector<FrameId> frames;  // the keyframe, then every neighbour in job order
    std::vector<PointCandidate> points;
    std::vector<LineCandidate> lines;
    std::unique_ptr<MapGauge> gauge; // none: inserted as computed
    double jobMilliseconds = std::numeric_limits<double>::quiet_NaN();
};

} // namespace slam
} // namespace bv
