#pragma once

// The visual residuals of the frame pose optimiser at one camera-from-world pose T = (R, t):
// point reprojection (single camera, rectified stereo, two-camera rig), depth and line
// distances. Every evaluation refreshes the squared errors stored in the records, which drive
// the inlier reclassification; with normal equations requested it also builds the Gauss-Newton
// system of the 6 pose variables with iteratively reweighted Huber weights.
//
// Pose perturbation (rotation first): X' = Exp(w)·X + d for a reference-camera point X = R·P + t.
// A camera other than the reference sees relativePose·X; its rows chain the relative rotation
// in, so every row is the exact derivative of its residual.
//
// Huber weighting of a term with squared error e² and squared threshold k²: when k² is not NaN
// and e² > k², s = sqrt(k²/e²) and the cost grows by weight·s·e²; otherwise s = 1 and it grows by
// weight·e². Each row enters the system with weight·s.

#include "slam/inertial/PoseResidualSets.h"

#include "base/geometry/Pose3.h"

#include <Eigen/Core>

#include <array>

namespace bv {
namespace slam {

// Cost values of one evaluation, by term kind.
enum PoseCostTerm : int {
    kPointAndLineCost = 0,
    kDepthCost = 1,
    kPatchCost = 2,
    kInertialCost = 3,
};
using PoseCosts = std::array<double, 4>;

// The 6x6 normal equations of the pose, accumulated as the packed upper triangle (21 values,
// row by row) one Jacobian row at a time.
class PackedNormalEquations
{
public:
    static constexpr int kPackedSize = 21;

    // h += w·J·Jᵀ (upper triangle), g += w·r·J.
    void addRow(const Eigen::Matrix<double, 1, 6>& j, double r, double w);
    // The full symmetric matrix.
    Eigen::Matrix<double, 6, 6> matrix() const;
    const Eigen::Matrix<double, 6, 1>& gradient() const { return m_g; }

private:
    std::array<double, kPackedSize> m_h{};
    Eigen::Matrix<double, 6, 1> m_g = Eigen::Matrix<double, 6, 1>::Zero();
};

// The Huber factor s of a squared error e2 against a squared threshold k2 (see above).
double huberFactor(double e2, double k2);

// Normal equations of one evaluation: without `h`, only the stored errors are refreshed.
struct VisualSystem {
    Eigen::Matrix<double, 6, 6>* h = nullptr;
    Eigen::Matrix<double, 6, 1>* g = nullptr;
    PoseCosts* cost = nullptr; // the first three values are set
};

// The point terms of a record: the reference-camera reprojection (2 residuals), with a rectified
// right image (3) or a second rig camera (4), and the depth term (1).
enum class PointTerm { Mono, RectifiedStereo, Rig, Depth };
// At most four residuals, without a heap allocation.
using PointTermResiduals = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 4, 1>;

// The residuals of one term of `record` at `pose`, exactly as the accumulation forms them;
// empty when the point lies behind a camera the term projects into (z ≤ 0, or NaN).
PointTermResiduals pointTermResiduals(const PointResidual& record, const Pose3d& pose,
                                      PointTerm term);

// The signed distances of the record's two observed endpoints from the projected line at `pose`,
// with an endpoint behind the camera replaced by its reflection through the other one; both
// 1000 when both endpoints lie behind it. Formed in double precision (the accumulation forms the
// same line in single precision), so that central differences of it resolve the line's rows.
Eigen::Vector2d lineEndpointDistancesAt(const LineResidual& record, const Pose3d& pose);

// Evaluates the point and line records at `pose` (camera-from-world of the reference camera).
// The stored errors of every record are reset to NaN first; then the inliers (`inliersOnly`)
// or all records are evaluated. A point not in front of its camera (z ≤ 0, or NaN) and a line
// with both endpoints behind the camera keep NaN errors; a line endpoint behind the camera is
// replaced by its reflection through the other endpoint. `fiveSampleLines` stores the mean over
// five points of the observed segment instead of the two endpoints; only the two endpoint
// distances enter the normal equations. With the sets' checkJacobians switches on, every analytic
// row is compared with central differences before it is accumulated (PoseJacobianCheck.h).
void accumulateVisualResiduals(const Pose3d& pose, PointResidualSet& pointSet,
                               LineResidualSet& lineSet, const VisualSystem& system,
                               bool inliersOnly, bool fiveSampleLines);

} // namespace slam
} // namespace bv
