#pragma once

// A check of a tracked frame against the free space the model has seen. Along every ray of the
// reference camera (the model's last raycast) the space in front of the surface it shows was seen
// empty, so with a right pose nothing the new frame measures lies there: only thin slivers along
// silhouettes (one ray hits a near edge, its neighbour the wall behind) and sensor noise. A pose
// that lags behind the camera puts whole patches of the frame there instead, even when the ICP
// converged and passed its own checks (it can settle on the predicted pose when the camera moved
// farther than the pairing distance).

#include <marv/reconstruct/icp_pyramid.h>

namespace vortk {
class WorkerThreadPool;
}

namespace marv {

struct FreeSpaceCheck
{
    float margin = 0.05f; // metres a point must lie in front of the model's surface to count
    // A point counts only when all points within this many pixels count too (at the checked
    // level), which drops silhouette slivers and isolated noise.
    int patchRadius = 3;
    int maxWidth = 320; // checked at the finest pyramid level at most this many pixels wide
};

// The share, among the frame's points that fall on a surface of the model, of those that the
// corrected pose puts in front of that surface (see FreeSpaceCheck). `source` is the frame's
// pyramid back-projected with the `predicted` pose, `corrected` the tracked one; `reference` the
// model's raycast pyramid. 0 when no point falls on the model. With a pool, bands of rows go to
// its workers unless another thread's pass holds it (the result is the same).
double freeSpaceViolationShare(const IcpPyramid& reference, const IcpPyramid& source,
                               const ntk::Pose3D& predicted, const ntk::Pose3D& corrected,
                               const FreeSpaceCheck& check = FreeSpaceCheck(),
                               vortk::WorkerThreadPool* pool = nullptr);

} // namespace marv
