#include "slam/window/ViewDirectionScoring.h"

#include "slam/records/Frame.h"

#include "base/geometry/PoseHelpers.h"

#include <algorithm>

namespace bv {
namespace slam {

namespace {

// Cosines with the reference at or below this (60°) give no candidate.
constexpr double kCosineFloor = 0.5;
constexpr int kRotationValues = 9;

} // namespace

void poseViewingDirection(const Pose3d& pose, double view[3])
{
    double rotation[kRotationValues];
    std::copy(pose.m, pose.m + kRotationValues, rotation);
    orthonormalizeRotation3dInPlace(rotation);
    std::copy(rotation + 6, rotation + 9, view); // the rotation applied to (0, 0, 1)
}

void scoreFrameByViewDirection(const ViewDirectionSelection& selection,
                               const std::shared_ptr<Frame>& frame,
                               std::vector<ViewDirectionCandidate>& candidates)
{
    const std::shared_ptr<Frame> held = frame; // kept while the frame is scored
    if (!held)
        return;
    double view[3];
    poseViewingDirection(held->pose, view);
    const double x = double(selection.direction[0]) * view[0] +
                     double(selection.direction[1]) * view[1] +
                     double(selection.direction[2]) * view[2] - kCosineFloor;
    if (!(x > 0.0))
        return;
    const double n = static_cast<double>(selection.counts.at(held->id));
    candidates.push_back({x * (n * x), held->id});
}

} // namespace slam
} // namespace bv
