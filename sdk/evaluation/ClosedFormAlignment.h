#pragma once

#include "evaluation/PoseTrajectory.h"

// The least-squares rigid transform (optionally with a uniform scale) that maps the positions of
// one run of poses onto the index-paired positions of another: Kabsch/Umeyama in closed form
// (centroids, cross-covariance, SVD with the reflection corrected). The alignment uses it for its
// starting world transform and, through its error, to rank the candidate clock shifts.

namespace bv {

// The error closedFormAlignment returns when it has nothing to fit: the largest double.
constexpr double kNoAlignmentError = 1.7976931348623157e308;

// Fits world1FromWorld0 to the samples [first0, last0) of trajectory 0 and as many samples of
// trajectory 1 from first1, paired by index (trajectory 1 must hold at least that many). Only the
// translations are used; a pair counts when the x translation of both samples is not NaN. The
// fitted map is b ≈ s·R·a + t: `world1FromWorld0` receives R and t, `scale` (when given) s, in
// which case t is s times the unscaled fit's translation. The work is in single precision.
// Returns the RMS residual distance of the fit in trajectory-0 units; kNoAlignmentError, with
// both outputs untouched, for an empty range, no usable pair, or (with the scale asked for) a run
// of trajectory 0 whose positions all coincide.
double closedFormAlignment(const StampedPose* first0, const StampedPose* last0,
                           const StampedPose* first1, Pose3f& world1FromWorld0,
                           double* scale = nullptr);

} // namespace bv
